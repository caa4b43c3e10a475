// The HTML tree from Gumbo, parsed on a bump arena that a failed allocation jumps out of.
#include "xpath/tree.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kestrun::xpath {

// A bump arena for the parser's memory: allocation is a pointer move and the whole output is
// dropped at once (the parser's own destroy function recurses once per nesting level). A
// free of the newest block gives its room back, which covers the parser's grow-and-copy
// buffers; other frees wait for the next parse.
//
// The parser cannot report a failed allocation, nor be told to stop. While it runs, the heap
// jumps back out of it instead (armed with a jump buffer): the parser keeps no memory but
// this arena and no state beyond its own call, so nothing is left behind. Only C frames and
// this class's trivially destructible ones lie between the jump and its target.
class Tree::Heap {
 public:
  Heap() = default;
  ~Heap() { release(); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Makes the room of the previous parse reusable as one chunk, so that a thread that checks
  // pages of one size settles on one allocation; beyond keepLimit the room is given back.
  void clear() {
    std::size_t total = 0;
    for (auto& c : chunks_) total += c.size;
    if (total > keepLimit) {
      release();
    } else if (chunks_.size() > 1) {
      release();
      addChunk(total);
    }
    used_ = 0;
    last_ = nullptr;
  }

  // Gives back the room of an unusually large parse.
  void trim() {
    std::size_t total = 0;
    for (auto& c : chunks_) total += c.size;
    if (total > keepLimit) release();
  }

  // The parser's call alone, so that nothing of the caller's lives across a jump back here.
  GumboOutput* run(const GumboOptions& opt, std::string_view body, const std::atomic<bool>* stop,
                   Parse& why) {
    std::jmp_buf jump;
    jump_ = &jump;
    stop_ = stop;
    why = Parse::ok;
    switch (setjmp(jump)) {
      case 0:
        break;
      case jumpStopped:
        why = Parse::stopped;
        break;
      default:
        why = Parse::outOfMemory;
        break;
    }
    GumboOutput* out = nullptr;
    if (why == Parse::ok) out = gumbo_parse_with_options(&opt, body.data(), body.size());
    jump_ = nullptr;
    stop_ = nullptr;
    return out;
  }

  static void* allocate(void* self, std::size_t n) { return static_cast<Heap*>(self)->take(n); }

  static void deallocate(void* self, void* p) {
    auto* h = static_cast<Heap*>(self);
    if (p != nullptr && p == h->last_) {
      h->used_ = static_cast<std::size_t>(static_cast<char*>(p) - h->chunks_.back().data);
      h->last_ = nullptr;
    }
  }

  std::string_view lowerCopy(std::string_view s) {
    char* p = static_cast<char*>(take(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) {
      p[i] = text::toLower(s[i]);
    }
    return {p, s.size()};
  }

 private:
  struct Chunk {
    char* data;
    std::size_t size;
  };
  static constexpr std::size_t alignment = 16;
  static constexpr std::size_t minChunk = 256 * 1024;
  static constexpr std::size_t keepLimit = 16 * 1024 * 1024;

  // The parser allocates for every token, so a stop is seen within one token's work.
  void* take(std::size_t n) {
    if (jump_ != nullptr && stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      std::longjmp(*jump_, jumpStopped);
    }
    n = (n + alignment - 1) & ~(alignment - 1);
    if ((chunks_.empty() || chunks_.back().size - used_ < n) && !addChunk(n)) {
      if (jump_ != nullptr) std::longjmp(*jump_, jumpNoMemory);
      throw std::bad_alloc();
    }
    char* p = chunks_.back().data + used_;
    used_ += n;
    last_ = p;
    return p;
  }

  bool addChunk(std::size_t atLeast) noexcept {
    if (chunks_.size() == chunks_.capacity()) {
      try {
        chunks_.reserve(chunks_.size() * 2 + 8);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    std::size_t size = std::max(atLeast, chunks_.empty() ? minChunk : chunks_.back().size * 2);
    auto* data = static_cast<char*>(
        std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1)));
    if (data == nullptr) return false;
    chunks_.push_back(Chunk{data, size});
    used_ = 0;
    return true;
  }

  void release() {
    for (auto& c : chunks_) std::free(c.data);
    chunks_.clear();
    used_ = 0;
    last_ = nullptr;
  }

  static constexpr int jumpStopped = 1;
  static constexpr int jumpNoMemory = 2;

  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;
  void* last_ = nullptr;
  std::jmp_buf* jump_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
};

namespace {

using text::isSpace;

// `tag` starts with `prefix` (ASCII case-insensitive) followed by the end of the tag name.
bool isTag(std::string_view tag, std::string_view prefix) {
  if (tag.size() <= prefix.size() || !text::istartsWith(tag, prefix)) return false;
  char next = tag[prefix.size()];
  return isSpace(next) || next == '/' || next == '>';
}

struct Span {
  std::size_t start;
  std::size_t end;
};

// The parser hangs a comment that follows </html> under the html element, after body; such a
// comment belongs to the document, not to the tree. Reading back from the comment over the
// tokens that leave the parser after the body (white space, comments, DOCTYPE, <html>)
// tells whether an </html> came first.
bool followsHtmlEndTag(std::string_view in, std::size_t p, const std::vector<Span>& earlier) {
  std::size_t k = earlier.size();
  for (;;) {
    while (p > 0 && isSpace(in[p - 1])) --p;
    if (k > 0 && earlier[k - 1].end == p) {
      p = earlier[--k].start;
      continue;
    }
    if (p == 0 || in[p - 1] != '>') return false;
    std::size_t q = in.rfind('<', p - 1);
    if (q == std::string_view::npos) return false;
    std::string_view tag = in.substr(q, p - q);
    if (isTag(tag, "</html")) return true;
    if (!isTag(tag, "<html") && !isTag(tag, "<!doctype")) return false;
    p = q;
  }
}

}  // namespace

Tree::Tree() : heap_(new Heap) {}
Tree::~Tree() {
  delete heap_;
}

void Tree::trim() {
  heap_->trim();
  nodes_.clear();
  if (nodes_.capacity() * sizeof(Node) > 16 * 1024 * 1024) nodes_ = {};
}

// Turns Gumbo's output into the flat node vector: one pass in document order with an
// explicit stack, so nesting depth costs no call depth.
class Tree::Builder {
 public:
  Builder(std::vector<Node>& nodes, Heap& heap, std::string_view body)
      : nodes_(nodes), heap_(heap), body_(body) {}

  void build(const GumboNode* root) {
    nodes_.reserve(body_.size() / 24 + 16);
    nodes_.push_back(Node{NodeKind::Root, noNode, 0, noNode, 0, {}, {}});
    std::uint32_t html = addElement(root, 0, noNode);
    stack_.push_back(Frame{&root->v.element.children, 0, html, noNode, true, false});
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.children->length) {
        nodes_[f.idx].end = static_cast<std::uint32_t>(nodes_.size());
        stack_.pop_back();
        continue;
      }
      addChild(static_cast<const GumboNode*>(f.children->data[f.next++]));
    }
    nodes_[0].end = static_cast<std::uint32_t>(nodes_.size());
  }

 private:
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::uint32_t idx;
    std::uint32_t last;  // previous sibling of the next child
    bool isHtml;
    bool afterBody;
  };

  std::string_view elementName(const GumboElement& e) {
    const bool svg = e.tag_namespace == GUMBO_NAMESPACE_SVG;
    GumboStringPiece piece;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      const char* n = gumbo_normalized_tagname(e.tag);
      piece = {n, std::strlen(n)};
    } else {
      piece = e.original_tag;
      if (piece.data == nullptr || piece.length == 0) return {};
      gumbo_tag_from_original_text(&piece);
    }
    if (svg) {
      if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
    }
    if (e.tag != GUMBO_TAG_UNKNOWN) return {piece.data, piece.length};
    return heap_.lowerCopy({piece.data, piece.length});
  }

  std::uint32_t addElement(const GumboNode* g, std::uint32_t parent, std::uint32_t prev) {
    const GumboElement& e = g->v.element;
    auto idx = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(
        Node{NodeKind::Element, parent, 0, prev, e.attributes.length, elementName(e), {}});
    for (unsigned a = 0; a < e.attributes.length; ++a) {
      const auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[a]);
      auto ai = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{NodeKind::Attribute, idx, ai + 1, noNode, 0, attr->name, attr->value});
    }
    return idx;
  }

  // A comment after </html> belongs to the document, not under the html element.
  bool dropsComment(const Frame& f, const GumboText& text) {
    const char* src = text.original_text.data;
    if (!f.isHtml || !f.afterBody || src < body_.data() || src >= body_.data() + body_.size())
      return false;
    auto start = static_cast<std::size_t>(src - body_.data());
    Span span{start, start + text.original_text.length};
    bool drop = followsHtmlEndTag(body_, span.start, afterBodyComments_);
    afterBodyComments_.push_back(span);
    return drop;
  }

  void addChild(const GumboNode* c) {
    Frame& f = stack_.back();
    auto idx = static_cast<std::uint32_t>(nodes_.size());
    switch (c->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        addElement(c, f.idx, f.last);
        f.last = idx;
        if (f.isHtml &&
            (c->v.element.tag == GUMBO_TAG_BODY || c->v.element.tag == GUMBO_TAG_FRAMESET)) {
          f.afterBody = true;
        }
        stack_.push_back(Frame{&c->v.element.children, 0, idx, noNode, false, false});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        nodes_.push_back(Node{NodeKind::Text, f.idx, idx + 1, f.last, 0, {}, c->v.text.text});
        f.last = idx;
        break;
      case GUMBO_NODE_COMMENT:
        if (dropsComment(f, c->v.text)) break;
        nodes_.push_back(Node{NodeKind::Comment, f.idx, idx + 1, f.last, 0, {}, c->v.text.text});
        f.last = idx;
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  std::vector<Node>& nodes_;
  Heap& heap_;
  std::string_view body_;
  std::vector<Frame> stack_;
  std::vector<Span> afterBodyComments_;
};

Tree::Parse Tree::parse(std::string_view body, const std::atomic<bool>* stop) {
  heap_->clear();
  nodes_.clear();
  GumboOptions opt = kGumboDefaultOptions;
  opt.allocator = &Heap::allocate;
  opt.deallocator = &Heap::deallocate;
  opt.userdata = heap_;
  opt.fragment_context = GUMBO_TAG_HTML;
  opt.max_errors = 0;  // each error record copies the open-element stack: quadratic when deep
  Parse why = Parse::ok;
  GumboOutput* out = heap_->run(opt, body, stop, why);
  if (why != Parse::ok) {
    heap_->clear();
    heap_->trim();
    return why;
  }
  if (out == nullptr || out->root == nullptr || out->root->type != GUMBO_NODE_ELEMENT) {
    return Parse::noResult;
  }
  Builder(nodes_, *heap_, body).build(out->root);
  return Parse::ok;
}

void Tree::appendStringValue(std::uint32_t i, std::string& out) const {
  const Node& n = nodes_[i];
  if (n.kind != NodeKind::Root && n.kind != NodeKind::Element) {
    out.append(n.value);
    return;
  }
  for (std::uint32_t j = i + 1; j < n.end; ++j) {
    if (nodes_[j].kind == NodeKind::Text) out.append(nodes_[j].value);
  }
}

bool Tree::stringValueEquals(std::uint32_t i, std::string_view s) const {
  const Node& n = nodes_[i];
  if (n.kind != NodeKind::Root && n.kind != NodeKind::Element) return n.value == s;
  std::size_t off = 0;
  for (std::uint32_t j = i + 1; j < n.end; ++j) {
    if (nodes_[j].kind != NodeKind::Text) continue;
    std::string_view v = nodes_[j].value;
    if (s.size() - off < v.size() || s.compare(off, v.size(), v) != 0) return false;
    off += v.size();
  }
  return off == s.size();
}

}  // namespace kestrun::xpath
