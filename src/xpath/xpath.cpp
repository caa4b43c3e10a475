// The evaluator of compiled expressions on the tree, and the check of a body.
#include "xpath/xpath.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "xpath/path_impl.h"
#include "xpath/tree.h"

namespace kestrun::xpath {
namespace {

// Walks one axis from a context node in the axis's listing order.
struct Cursor {
  Axis axis;
  std::uint32_t cur;
  std::uint32_t end;
  std::uint32_t skip;  // preceding: the next ancestor to leave out
  bool chain = false;  // preceding, after a cut: only ancestors below `skip` are left
};

bool isContainer(const Node& n) {
  return n.kind == NodeKind::Root || n.kind == NodeKind::Element;
}

Cursor startAxis(const Tree& t, Axis axis, std::uint32_t c) {
  const Node& n = t[c];
  Cursor k{axis, noNode, 0, noNode};
  switch (axis) {
    case Axis::Self:
    case Axis::AncestorOrSelf:
      k.cur = c;
      break;
    case Axis::Parent:
    case Axis::Ancestor:
      k.cur = n.parent;
      break;
    case Axis::Child:
      k.cur = c + 1 + n.attrCount;
      k.end = n.end;
      break;
    case Axis::Descendant:
      k.cur = c + 1;
      k.end = n.end;
      break;
    case Axis::DescendantOrSelf:
      if (n.kind != NodeKind::Attribute) {
        k.cur = c;
        k.end = n.end;
      }
      break;
    case Axis::Attribute:
      k.cur = c + 1;
      k.end = c + 1 + n.attrCount;
      break;
    case Axis::Following:
      k.cur = n.end;
      k.end = static_cast<std::uint32_t>(t.nodes().size());
      break;
    case Axis::FollowingSibling:
      if (n.kind != NodeKind::Root && n.kind != NodeKind::Attribute) {
        k.cur = n.end;
        k.end = t[n.parent].end;
      }
      break;
    case Axis::Preceding:
      k.cur = c;
      k.skip = n.parent;
      break;
    case Axis::PrecedingSibling:
      if (n.kind != NodeKind::Root && n.kind != NodeKind::Attribute) k.cur = n.prevSibling;
      break;
  }
  return k;
}

std::uint32_t nextOnAxis(const Tree& t, Cursor& k) {
  std::uint32_t r = k.cur;
  switch (k.axis) {
    case Axis::Self:
      k.cur = noNode;
      return r;
    case Axis::Parent:
      k.cur = noNode;
      return r;
    case Axis::Ancestor:
    case Axis::AncestorOrSelf:
      if (r != noNode) k.cur = t[r].parent;
      return r;
    case Axis::PrecedingSibling:
      if (r != noNode) k.cur = t[r].prevSibling;
      return r;
    case Axis::Child:
    case Axis::FollowingSibling:
      if (r == noNode || r >= k.end) return noNode;
      k.cur = t[r].end;
      return r;
    case Axis::Attribute:
      if (r == noNode || r >= k.end) return noNode;
      ++k.cur;
      return r;
    case Axis::Descendant:
    case Axis::DescendantOrSelf:
    case Axis::Following:
      for (; k.cur != noNode && k.cur < k.end; ++k.cur) {
        if (t[k.cur].kind != NodeKind::Attribute) return k.cur++;
      }
      return noNode;
    case Axis::Preceding:
      if (k.chain) {
        if (r == noNode || r == k.skip) return noNode;
        k.cur = t[r].parent;
        return r;
      }
      while (k.cur != noNode && k.cur > 0) {
        std::uint32_t i = --k.cur;
        if (i == k.skip) {
          k.skip = t[i].parent;
        } else if (t[i].kind != NodeKind::Attribute) {
          return i;
        }
      }
      return noNode;
  }
  return noNode;
}

// `n`, just listed, is a node from which the step has already run dry, and the step's outcome
// does not depend on positions. The rest of the listing that `n`'s own listing covers yields
// nothing either, so the cursor leaves it out; without this, reverse axes from every node of
// a long list or a deep nest walk the same nodes again and again. Returns true when that
// part includes `n` itself.
bool cutAt(const Tree& t, Cursor& k, std::uint32_t n) {
  switch (k.axis) {
    case Axis::Descendant:
      k.cur = t[n].end;
      return false;
    case Axis::DescendantOrSelf:
      k.cur = t[n].end;
      return true;
    case Axis::Following:
      k.end = t[n].end;  // only n's own subtree is left
      return false;
    case Axis::FollowingSibling:
    case Axis::PrecedingSibling:
    case Axis::Ancestor:
      k.cur = noNode;
      return false;
    case Axis::AncestorOrSelf:
      k.cur = noNode;
      return true;
    case Axis::Preceding:
      // Left: n's ancestors up to the first one that is also the context's (`skip`).
      k.cur = t[n].parent;
      k.chain = true;
      return false;
    default:
      return false;
  }
}

bool passesTest(const Step& s, const Node& n) {
  switch (s.kind) {
    case TestKind::Any:
      break;
    case TestKind::Element:
      if (!isContainer(n)) return false;
      break;
    case TestKind::Attribute:
      if (n.kind != NodeKind::Attribute) return false;
      break;
    case TestKind::Text:
      if (n.kind != NodeKind::Text) return false;
      break;
    case TestKind::Comment:
      if (n.kind != NodeKind::Comment) return false;
      break;
    case TestKind::ProcInst:
      return false;  // never produced from HTML
  }
  return s.anyName || n.name == s.name;
}

// Depth-first search for the first node a path selects. The search keeps its own stack, so
// neither deep markup nor long paths deepen the call stack; only predicates recurse, as
// deep as the expression nests them. A (step, context) pair that once yielded nothing is
// remembered and never walked again, which keeps repeated "//" steps from going quadratic.
class Evaluator {
 public:
  struct Stopped {};  // thrown when `stop` turns true

  Evaluator(const Tree& t, const Path::Impl& p, const std::atomic<bool>* stop)
      : t_(t),
        p_(p),
        stop_(stop),
        exhausted_(static_cast<std::size_t>(p.stepCount) * t.nodes().size()) {}

  std::uint32_t first(int pathIndex, std::uint32_t ctx) {
    const StepPath& path = p_.paths[pathIndex];
    const std::size_t base = frames_.size();
    const Step& s0 = path.steps.front();
    if (s0.fromRoot) ctx = 0;
    if (isExhausted(s0, ctx)) return noNode;
    frames_.push_back(Frame{startAxis(t_, s0.axis, ctx), ctx, 0, 0});
    while (frames_.size() > base) {
      if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) throw Stopped{};
      const std::size_t fi = frames_.size() - 1;
      const Step& s = path.steps[frames_[fi].step];
      std::uint32_t n = nextOnAxis(t_, frames_[fi].cursor);
      if (n == noNode) {
        markExhausted(s, frames_[fi].ctx);
        frames_.pop_back();
        continue;
      }
      if (!s.positional && n != frames_[fi].ctx && isSet(s, n) &&
          cutAt(t_, frames_[fi].cursor, n)) {
        continue;
      }
      if (!passesTest(s, t_[n])) continue;
      std::uint64_t pos = ++frames_[fi].position;
      if (s.pred >= 0 && !holds(s.pred, n, pos)) continue;  // may use frames_ above fi
      std::uint32_t nextStep = frames_[fi].step + 1;
      if (nextStep == path.steps.size()) {
        if (matches(path, n)) {
          frames_.resize(base);
          return n;
        }
        continue;
      }
      const Step& s2 = path.steps[nextStep];
      if (isExhausted(s2, n)) continue;
      frames_.push_back(Frame{startAxis(t_, s2.axis, n), n, nextStep, 0});
    }
    return noNode;
  }

 private:
  struct Frame {
    Cursor cursor;
    std::uint32_t ctx;
    std::uint32_t step;
    std::uint64_t position;
  };

  bool isExhausted(const Step& s, std::uint32_t ctx) const { return isSet(s, ctx); }
  bool isSet(const Step& s, std::uint32_t n) const {
    return exhausted_[static_cast<std::size_t>(s.id) * t_.nodes().size() + n];
  }
  void set(const Step& s, std::uint32_t n) {
    exhausted_[static_cast<std::size_t>(s.id) * t_.nodes().size() + n] = true;
  }

  // Without positions a step lists the same nodes with the same outcome from any context, so
  // every context whose listing is part of this one's yields nothing either. Marking them
  // keeps "//a/following-sibling::b" and nested "//" steps linear.
  void markExhausted(const Step& s, std::uint32_t ctx) {
    set(s, ctx);
    if (s.positional) return;
    const Node& c = t_[ctx];
    switch (s.axis) {
      case Axis::Descendant:
      case Axis::DescendantOrSelf:
        for (std::uint32_t j = ctx + 1; j < c.end;) {
          if (isSet(s, j)) {
            j = t_[j].end;  // marked with its whole subtree
          } else {
            set(s, j++);
          }
        }
        break;
      case Axis::FollowingSibling:
        if (c.kind == NodeKind::Root || c.kind == NodeKind::Attribute) break;
        for (std::uint32_t j = c.end; j < t_[c.parent].end && !isSet(s, j); j = t_[j].end) {
          set(s, j);
        }
        break;
      case Axis::PrecedingSibling:
        if (c.kind == NodeKind::Attribute) break;
        for (std::uint32_t j = c.prevSibling; j != noNode && !isSet(s, j); j = t_[j].prevSibling) {
          set(s, j);
        }
        break;
      case Axis::Ancestor:
      case Axis::AncestorOrSelf:
        for (std::uint32_t j = c.parent; j != noNode && !isSet(s, j); j = t_[j].parent) set(s, j);
        break;
      case Axis::Following:
        for (std::uint32_t j = c.end; j < t_.nodes().size() && !isSet(s, j); ++j) set(s, j);
        for (std::uint32_t j = c.parent; j != noNode && !isSet(s, j); j = t_[j].parent) set(s, j);
        break;
      default:
        break;
    }
  }

  bool matches(const StepPath& path, std::uint32_t n) {
    switch (path.match) {
      case Match::Any:
        return true;
      case Match::Equals:
        return t_.stringValueEquals(n, path.literal);
      case Match::Contains:
        if (path.literal.empty()) return true;
        buf_.clear();
        t_.appendStringValue(n, buf_);
        return buf_.find(path.literal) != std::string::npos;
    }
    return false;
  }

  bool holds(int predIndex, std::uint32_t n, std::uint64_t pos) {
    const Pred& p = p_.preds[predIndex];
    switch (p.type) {
      case Pred::Type::Position:
        return pos == p.position;
      case Pred::Type::Exists:
      case Pred::Type::Equals:
      case Pred::Type::Contains:
        return first(p.path, n) != noNode;
      case Pred::Type::Not:
        return first(p.path, n) == noNode;
      case Pred::Type::And:
        for (int term : p.terms) {
          if (!holds(term, n, pos)) return false;
        }
        return true;
      case Pred::Type::Or:
        for (int term : p.terms) {
          if (holds(term, n, pos)) return true;
        }
        return false;
    }
    return false;
  }

  const Tree& t_;
  const Path::Impl& p_;
  const std::atomic<bool>* stop_;
  std::vector<bool> exhausted_;
  std::vector<Frame> frames_;
  std::string buf_;
};

CheckResult fail(std::string msg) {
  return CheckResult{{}, MyErr{std::move(msg)}};
}

}  // namespace

CheckResult GetByXpath(std::string_view body, const Path& path, const std::atomic<bool>* stop) {
  if (body.empty()) return fail("empty html");
  if (body.size() > maxCheckedPage) return fail("page too large for an xpath check (over 32 MiB)");
  // One tree per thread: its parser memory is reused from check to check. A check never
  // suspends, so a coroutine cannot meet another's tree on the same thread.
  thread_local Tree tree;
  CheckResult r;
  try {
    switch (tree.parse(body, stop)) {
      case Tree::Parse::ok:
        break;
      case Tree::Parse::noResult:
        return fail("html parser gave no result");
      case Tree::Parse::stopped:
        return fail("xpath check stopped");
      case Tree::Parse::outOfMemory:
        return fail("out of memory in the xpath check");
    }
    std::uint32_t n = Evaluator(tree, path.impl(), stop).first(0, 0);
    if (n == noNode) r = fail("xpath not found");
    if (n != noNode) tree.appendStringValue(n, r.value);
  } catch (const Evaluator::Stopped&) {
    r = fail("xpath check stopped");
  } catch (const std::bad_alloc&) {
    r = fail("out of memory in the xpath check");
  }
  tree.trim();
  return r;
}

CheckResult GetByXpath(std::string_view body, std::string_view expression) {
  if (body.empty()) return fail("empty html");
  CompileResult c = compile(expression);
  if (!c.path) return fail(std::move(c.error));
  return GetByXpath(body, *c.path);
}

}  // namespace kestrun::xpath
