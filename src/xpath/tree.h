// Node tree of an HTML body: one flat vector in document order, linked by indices.
// Internal to src/xpath: not for use outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::xpath {

enum class NodeKind : std::uint8_t { Root, Element, Attribute, Text, Comment };

inline constexpr std::uint32_t noNode = UINT32_MAX;

// A node's attributes follow it directly, then its children's subtrees; `end` is the index
// just past the node's subtree (attributes included), so subtrees are index ranges.
struct Node {
  NodeKind kind;
  std::uint32_t parent;
  std::uint32_t end;
  std::uint32_t prevSibling;
  std::uint32_t attrCount;
  std::string_view name;
  std::string_view value;  // attributes, text and comments
};

// Owns the parser's memory, which the names and values point into.
class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  enum class Parse { ok, noResult, stopped, outOfMemory };
  // Parses `body` (replacing any previous tree). `stop`, when set, ends the parse as soon as
  // it turns true; so does running out of memory. Neither leaves a tree.
  Parse parse(std::string_view body, const std::atomic<bool>* stop = nullptr);

  // Drops the tree and, after an unusually large body, gives its memory back.
  void trim();

  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& operator[](std::uint32_t i) const { return nodes_[i]; }

  // Root and elements: all text below them in document order; others: their value.
  void appendStringValue(std::uint32_t i, std::string& out) const;
  bool stringValueEquals(std::uint32_t i, std::string_view s) const;

 private:
  class Heap;
  class Builder;
  Heap* heap_;
  std::vector<Node> nodes_;
};

}  // namespace kestrun::xpath
