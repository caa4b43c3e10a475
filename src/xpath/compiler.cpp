// Expression compiler: a recursive-descent reader of the path dialect.
// Offsets in error texts are the reader's position when it gave up; the texts are part of the user
// interface.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "xpath/path_impl.h"
#include "xpath/xpath.h"

namespace kestrun::xpath {
namespace {

// Predicates and groups nest by recursion; hand-written expressions never come close.
constexpr int maxNesting = 100;
// The evaluator's memory grows with steps times nodes; no hand-written expression needs more.
constexpr int maxSteps = 1000;

// Bytes from 0x80 up pass undecoded, so names may hold any non-ASCII text. '.' counts too, which
// is how parseStep receives "." and ".." from name(). ':' does not, so a name ends before "::".
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c >= 0x80;
}

using text::isDigit;

struct AxisName {
  std::string_view name;
  Axis axis;
};
constexpr std::array<AxisName, 12> axisNames{{
    {"self", Axis::Self},
    {"child", Axis::Child},
    {"parent", Axis::Parent},
    {"descendant", Axis::Descendant},
    {"descendant-or-self", Axis::DescendantOrSelf},
    {"ancestor", Axis::Ancestor},
    {"ancestor-or-self", Axis::AncestorOrSelf},
    {"attribute", Axis::Attribute},
    {"following", Axis::Following},
    {"following-sibling", Axis::FollowingSibling},
    {"preceding", Axis::Preceding},
    {"preceding-sibling", Axis::PrecedingSibling},
}};

std::optional<Axis> axisByName(std::string_view name) {
  for (const AxisName& a : axisNames) {
    if (a.name == name) return a.axis;
  }
  return std::nullopt;
}

// "element" is no test here: TestKind::Element comes only from '*'.
std::optional<TestKind> kindTestByName(std::string_view name) {
  if (name == "node") return TestKind::Any;
  if (name == "text") return TestKind::Text;
  if (name == "comment") return TestKind::Comment;
  if (name == "processing-instruction") return TestKind::ProcInst;
  return std::nullopt;
}

// Single-use recursive-descent parser. Each parse method reads from i_ and leaves it on the first
// byte it did not use; false means that err_ is already set, and callers must return at once so
// the first error and its offset survive. Paths and predicates live in flat vectors and refer to
// each other by index, because those vectors grow while outer constructs are still being read.
class Compiler {
 public:
  explicit Compiler(std::string_view s) : s_(s) {}

  CompileResult run() {
    CompileResult r;
    if (s_.empty()) {
      fail("empty path");
    } else if (int top = 0; parsePath(true, top) && i_ < s_.size()) {
      // parsePath stops quietly at a byte it cannot use, so leftover input is caught here: "a]"
      // stops at offset 1 and reports an unexpected ']'.
      fail("unexpected " + text::quoteRune(s_.substr(i_)));
    }
    if (err_) {
      r.error = std::move(*err_);
      return r;
    }
    // Ids follow the order of impl_.paths, not the order of reading. For "a[b]/c", a and c in
    // paths[0] get 0 and 1, b in paths[1] gets 2, and stepCount is 3.
    std::uint32_t id = 0;
    for (StepPath& p : impl_.paths) {
      for (Step& st : p.steps) {
        st.id = id++;
        st.positional = st.pred >= 0 && testsPosition(st.pred);
      }
    }
    impl_.stepCount = id;
    r.path.emplace(std::make_shared<const Path::Impl>(std::move(impl_)));
    return r;
  }

 private:
  // Returns false so that a caller can record the error and leave in one statement. The offset is
  // i_ at the time of the call, so advancing i_ beforehand changes the message: "a[" gives 2 with
  // "missing name".
  bool fail(std::string_view msg) {
    err_ = "compiling xml path " + text::quoteText(s_) + ":" + std::to_string(i_) + ": " +
           std::string(msg);
    return false;
  }
  bool failBare(std::string_view msg) {
    err_ = std::string(msg);
    return false;
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // substr throws when i_ lies past the end. It cannot, since i_ moves only over bytes already
  // checked.
  bool lookingAt(std::string_view w) const { return s_.substr(i_).starts_with(w); }
  // Only the space character is skipped; tabs and newlines are ordinary unexpected bytes.
  void skipSpaces() {
    while (at(' ')) ++i_;
  }
  // Longest run of name bytes, as a view into s_; empty when there is none, which callers must
  // test.
  std::string_view name() {
    std::size_t start = i_;
    while (i_ < s_.size() && isNameByte(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }

  // Steps separated by "/". At the top level a leading "/" roots the first step.
  bool parsePath(bool top, int& index) {
    // The slot is taken before any step is read, so the outermost path is paths[0] and paths
    // inside its predicates come later. Steps gather in a local because a nested parsePath may
    // reallocate the vector and invalidate a reference into it.
    index = static_cast<int>(impl_.paths.size());
    impl_.paths.emplace_back();
    StepPath path;
    bool root = false;
    if (top && at('/')) {
      root = true;
      ++i_;
      if (i_ == s_.size()) {  // "/" alone: the root's element children
        Step st;
        st.fromRoot = true;
        st.kind = TestKind::Element;
        st.anyName = true;
        path.steps.push_back(std::move(st));
      }
    }
    while (path.steps.empty() || at('/')) {
      // The first step has no separator to consume; each later one starts by passing its '/'.
      if (!path.steps.empty()) ++i_;
      if (++steps_ > maxSteps) return fail("more than " + std::to_string(maxSteps) + " steps");
      Step st;
      if (!parseStep(st)) return false;
      st.fromRoot = root && path.steps.empty();
      path.steps.push_back(std::move(st));
    }
    impl_.paths[index] = std::move(path);
    return true;
  }

  bool parseStep(Step& st) {
    skipSpaces();
    // The second '/' stays unread for parsePath's loop to consume as the next separator. "a//b"
    // thus becomes three steps: a, descendant-or-self with any kind, b.
    if (at('/')) {  // empty step: the middle of "//"
      st.axis = Axis::DescendantOrSelf;
      st.anyName = true;
      return true;
    }
    if (at('@')) {
      ++i_;
      st.axis = Axis::Attribute;
      st.kind = TestKind::Attribute;
      if (at('*')) {
        ++i_;
        st.anyName = true;
      } else {
        std::string_view n = name();
        if (n.empty()) return fail("missing name after @");
        st.name = n;
      }
      return parseStepPredicate(st);  // no spaces skipped after an attribute name
    }
    if (at('*')) {
      ++i_;
      st.kind = TestKind::Element;
      st.anyName = true;
      skipSpaces();
      return parseStepPredicate(st);
    }
    std::string_view n = name();
    if (n.empty()) return fail("missing name");
    // name() takes the longest run, so only exactly "." or ".." get here; "..a" is an ordinary
    // name.
    if (n == "." || n == "..") {
      st.axis = n.size() == 1 ? Axis::Self : Axis::Parent;
      st.anyName = true;
      skipSpaces();
      return parseStepPredicate(st);
    }
    skipSpaces();
    std::string_view axisName = "child";
    // Only now is it known whether the word was an axis or a node name. A single colon is an
    // error, so prefixed names such as "a:b" are refused, at offset 2.
    if (at(':')) {
      ++i_;
      if (!at(':')) return fail("missing ':'");
      ++i_;
      std::optional<Axis> axis = axisByName(n);
      if (!axis) return fail("unsupported axis: " + text::quoteText(n));
      st.axis = *axis;
      axisName = n;
      skipSpaces();
      if (at('*')) {
        ++i_;
        st.anyName = true;
        st.kind = st.axis == Axis::Attribute ? TestKind::Attribute : TestKind::Element;
        skipSpaces();
        return parseStepPredicate(st);
      }
      n = name();
      if (n.empty()) return fail("missing name");
      skipSpaces();
    }
    if (at('(')) {
      ++i_;
      std::optional<TestKind> kind = kindTestByName(n);
      std::string fn(n);
      if (!kind) return fail("unsupported expression: " + fn + "()");
      if (st.axis == Axis::Attribute) {
        return fail(fn + "() cannot succeed on axis " + text::quoteText(axisName));
      }
      // Without an argument the test accepts any name. Only processing-instruction may carry a
      // literal, which then becomes the required name and clears anyName.
      st.kind = *kind;
      st.anyName = true;
      skipSpaces();
      if (at('\'') || at('"')) {
        if (*kind != TestKind::ProcInst) return fail(fn + "() has no arguments");
        if (!parseLiteral(st.name, false)) return false;
        st.anyName = false;
        skipSpaces();
      }
      if (!at(')')) return fail(fn + "() missing ')'");
      ++i_;
      skipSpaces();
    } else {
      // Unlike '*', a plain name off the attribute axis does not demand an element: the kind stays
      // Any.
      st.name = n;
      st.kind = st.axis == Axis::Attribute ? TestKind::Attribute : TestKind::Any;
    }
    return parseStepPredicate(st);
  }

  // Reads at most one predicate. In "a[1][2]" the second '[' is left over and run() reports it at
  // offset 4.
  bool parseStepPredicate(Step& st) {
    if (!at('[')) return true;
    ++i_;
    skipSpaces();
    // Guards the call stack; the count is shared with groups in parseTerm. It is not restored on
    // failure, since a failure ends the whole parse.
    if (++depth_ > maxNesting) return fail("expression nested too deeply");
    if (!parseOr(true, st.pred)) return false;
    --depth_;
    if (at(')')) return fail("unexpected ')'");
    if (!at(']')) return fail("expected ']'");
    ++i_;
    skipSpaces();
    return true;
  }

  // " and " / " or ": a space before, the word, a space after. The spaces before stay
  // unread when no keyword follows, so an error points at the first of them.
  bool keyword(std::string_view word) {
    if (!at(' ')) return false;
    std::size_t j = i_;
    while (j < s_.size() && s_[j] == ' ') ++j;
    // The word must be followed by a space, so "order" is not taken for "or". The size test comes
    // first to keep the index below in range.
    if (!s_.substr(j).starts_with(word) || j + word.size() >= s_.size() ||
        s_[j + word.size()] != ' ') {
      return false;
    }
    i_ = j + word.size();
    skipSpaces();
    return true;
  }

  // Or is built from And, and And from terms, so "and" binds tighter: "1 or 2 and 3" is Or of 1
  // and And(2, 3). With groupFirst false the first term may not open with '('.
  bool parseOr(bool groupFirst, int& index) {
    return parseJoined(Pred::Type::Or, "or", groupFirst, index);
  }
  bool parseAnd(bool groupFirst, int& index) {
    return parseJoined(Pred::Type::And, "and", groupFirst, index);
  }
  bool parseJoined(Pred::Type type, std::string_view word, bool groupFirst, int& index) {
    int first = -1;
    if (!(type == Pred::Type::Or ? parseAnd(groupFirst, first) : parseTerm(groupFirst, first))) {
      return false;
    }
    // A lone term is passed up as it is, without a joining node.
    if (!keyword(word)) {
      index = first;
      return true;
    }
    Pred joined;
    joined.type = type;
    joined.terms.push_back(first);
    do {
      int next = -1;
      if (!(type == Pred::Type::Or ? parseAnd(true, next) : parseTerm(true, next))) return false;
      joined.terms.push_back(next);
    } while (keyword(word));
    // Added after its terms, so terms have lower indexes than their parent. "a[1 or 2]" stores the
    // positions as 0 and 1 and the Or as 2, which becomes the step's pred.
    index = addPred(std::move(joined));
    return true;
  }

  // Follows And and Or terms only, not the paths of other predicates. In "a[b[1]]" the step b is
  // positional and a is not.
  bool testsPosition(int pred) const {
    const Pred& p = impl_.preds[pred];
    if (p.type == Pred::Type::Position) return true;
    for (int t : p.terms) {
      if (testsPosition(t)) return true;
    }
    return false;
  }

  int addPred(Pred p) {
    impl_.preds.push_back(std::move(p));
    return static_cast<int>(impl_.preds.size()) - 1;
  }

  bool parseTerm(bool allowGroup, int& index) {
    if (allowGroup && at('(')) {
      ++i_;
      if (++depth_ > maxNesting) return fail("expression nested too deeply");
      // A group adds no node; index is that of its content. Passing false refuses a group directly
      // at the start of a group, so "a[((1))]" fails with "missing name".
      if (!parseOr(false, index)) return false;
      --depth_;
      if (!at(')')) return fail("expected ')'");
      ++i_;
      return true;
    }
    Pred p;
    // Must precede the path branch, because '-' and digits are name bytes and "-1" would read as a
    // name. The digits are consumed first, so the error offset lies behind the number.
    if (at('-') && i_ + 1 < s_.size() && isDigit(s_[i_ + 1])) {
      ++i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      return fail("positions must be positive");
    }
    if (i_ < s_.size() && isDigit(s_[i_])) {
      std::uint64_t v = 0;
      for (; i_ < s_.size() && isDigit(s_[i_]); ++i_) {
        std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
        // The bound is tested before multiplying, so nothing wraps. With v at 1844674407370955161,
        // a digit 5 still fits and gives exactly UINT64_MAX, while 6 saturates; further digits
        // keep it there.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;  // saturate: never matches
      }
      if (v == 0) return fail("positions start at 1");
      p.type = Pred::Type::Position;
      p.position = v;
    } else if (lookingAt("contains(")) {
      i_ += 9;
      if (!parsePath(false, p.path)) return false;
      skipSpaces();
      if (!at(',')) return fail("contains() expected ',' followed by a literal string");
      ++i_;
      skipSpaces();
      // This reference is safe to hold only because parsePath has finished and parseLiteral adds
      // no paths. The literal and match mode belong to the path, not to the predicate.
      StepPath& target = impl_.paths[p.path];
      if (!parseLiteral(target.literal, true)) return false;
      target.match = Match::Contains;
      skipSpaces();
      if (!at(')')) return fail("contains() missing ')'");
      ++i_;
      p.type = Pred::Type::Contains;
    } else if (lookingAt("not(")) {
      // Takes a path, not a full expression: "not(contains(" ends in the unsupported expression
      // error.
      i_ += 4;
      if (!parsePath(false, p.path)) return false;
      skipSpaces();
      if (!at(')')) return fail("not() missing ')'");
      ++i_;
      p.type = Pred::Type::Not;
    } else {
      if (!parsePath(false, p.path)) return false;
      skipSpaces();
      p.type = Pred::Type::Exists;
      if (at('=')) {
        ++i_;
        skipSpaces();
        std::string lit;
        if (!parseLiteral(lit, false)) return false;
        impl_.paths[p.path].literal = std::move(lit);
        impl_.paths[p.path].match = Match::Equals;
        p.type = Pred::Type::Equals;
      }
    }
    index = addPred(std::move(p));
    return true;
  }

  // Quoted text without escapes; `bare` gives the messages without the expression around them.
  bool parseLiteral(std::string& out, bool bare) {
    if (!at('\'') && !at('"')) {
      return bare ? failBare("expected a literal string") : fail("expected a literal string");
    }
    char q = s_[i_];
    // Only the same quote character closes the literal, so the other kind may appear inside it.
    std::size_t close = s_.find(q, i_ + 1);
    if (close == std::string_view::npos) {
      i_ = s_.size();
      std::string msg = q == '\'' ? "missing \"'\"" : "missing '\"'";
      return bare ? failBare(msg) : fail(msg);
    }
    out.assign(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    return true;
  }

  // Borrowed from the caller for the duration of run(); names and literals are copied into the
  // steps and paths.
  std::string_view s_;
  std::size_t i_ = 0;
  // Predicates and groups currently open.
  int depth_ = 0;
  int steps_ = 0;  // over the whole expression, predicates included
  Path::Impl impl_;
  std::optional<std::string> err_;
};

}  // namespace

// A new Compiler for each call, since run() moves impl_ into the result.
CompileResult compile(std::string_view expression) {
  return Compiler(expression).run();
}

}  // namespace kestrun::xpath
