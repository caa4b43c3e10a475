#include "xpath/tree.h"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>

namespace kestrun::xpath {

// Every parser allocation carries a list link, so the whole output is freed by walking the
// list: the parser's own destroy function recurses once per nesting level.
class Tree::Heap {
 public:
  Heap() { head_.prev = head_.next = &head_; }
  ~Heap() { clear(); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  void clear() {
    for (Link* l = head_.next; l != &head_;) {
      Link* next = l->next;
      std::free(l);
      l = next;
    }
    head_.prev = head_.next = &head_;
  }

  static void* allocate(void* self, std::size_t n) {
    auto* l = static_cast<Link*>(std::malloc(sizeof(Link) + n));
    if (l == nullptr) std::abort();  // the parser has no way to report it
    Link& head = static_cast<Heap*>(self)->head_;
    l->prev = &head;
    l->next = head.next;
    head.next->prev = l;
    head.next = l;
    return l + 1;
  }

  static void deallocate(void*, void* p) {
    if (p == nullptr) return;
    Link* l = static_cast<Link*>(p) - 1;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    std::free(l);
  }

  std::string_view lowerCopy(std::string_view s) {
    char* p = static_cast<char*>(allocate(this, s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      p[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return {p, s.size()};
  }

 private:
  struct alignas(16) Link {
    Link* prev;
    Link* next;
  };
  Link head_;
};

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `tag` starts with `prefix` (ASCII case-insensitive) followed by the end of the tag name.
bool isTag(std::string_view tag, std::string_view prefix) {
  if (tag.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = tag[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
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

bool Tree::parse(std::string_view body) {
  heap_->clear();
  nodes_.clear();
  GumboOptions opt = kGumboDefaultOptions;
  opt.allocator = &Heap::allocate;
  opt.deallocator = &Heap::deallocate;
  opt.userdata = heap_;
  opt.fragment_context = GUMBO_TAG_HTML;
  opt.max_errors = 0;  // each error record copies the open-element stack: quadratic when deep
  GumboOutput* out = gumbo_parse_with_options(&opt, body.data(), body.size());
  if (out == nullptr || out->root == nullptr || out->root->type != GUMBO_NODE_ELEMENT) {
    return false;
  }
  nodes_.reserve(body.size() / 24 + 16);

  auto elementName = [&](const GumboElement& e) -> std::string_view {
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
    return heap_->lowerCopy({piece.data, piece.length});
  };

  auto addElement = [&](const GumboNode* g, std::uint32_t parent, std::uint32_t prev) {
    const GumboElement& e = g->v.element;
    auto idx = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(
        Node{NodeKind::Element, parent, 0, prev, e.attributes.length, elementName(e), {}});
    for (unsigned a = 0; a < e.attributes.length; ++a) {
      const auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[a]);
      auto ai = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{NodeKind::Attribute, idx, ai + 1, kNoNode, 0, attr->name, attr->value});
    }
    return idx;
  };

  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::uint32_t idx;
    std::uint32_t last;  // previous sibling of the next child
    bool isHtml;
    bool afterBody;
  };
  std::vector<Frame> stack;
  std::vector<Span> afterBodyComments;

  nodes_.push_back(Node{NodeKind::Root, kNoNode, 0, kNoNode, 0, {}, {}});
  std::uint32_t html = addElement(out->root, 0, kNoNode);
  stack.push_back(Frame{&out->root->v.element.children, 0, html, kNoNode, true, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.children->length) {
      nodes_[f.idx].end = static_cast<std::uint32_t>(nodes_.size());
      stack.pop_back();
      continue;
    }
    const auto* c = static_cast<const GumboNode*>(f.children->data[f.next++]);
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
        const GumboVector* kids = &c->v.element.children;
        stack.push_back(Frame{kids, 0, idx, kNoNode, false, false});  // invalidates f
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        nodes_.push_back(Node{NodeKind::Text, f.idx, idx + 1, f.last, 0, {}, c->v.text.text});
        f.last = idx;
        break;
      case GUMBO_NODE_COMMENT: {
        const char* src = c->v.text.original_text.data;
        if (f.isHtml && f.afterBody && src >= body.data() && src < body.data() + body.size()) {
          auto start = static_cast<std::size_t>(src - body.data());
          Span span{start, start + c->v.text.original_text.length};
          bool drop = followsHtmlEndTag(body, span.start, afterBodyComments);
          afterBodyComments.push_back(span);
          if (drop) break;
        }
        nodes_.push_back(Node{NodeKind::Comment, f.idx, idx + 1, f.last, 0, {}, c->v.text.text});
        f.last = idx;
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  nodes_[0].end = static_cast<std::uint32_t>(nodes_.size());
  return true;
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
