// Compiled form of an expression, shared by the compiler and the evaluator.
// Internal to src/xpath: not for use outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xpath/xpath.h"

namespace kestrun::xpath {

// Listing order of the axes matters nowhere; the names are looked up by the compiler.
enum class Axis : std::uint8_t {
  Self,
  Child,
  Parent,
  Descendant,
  DescendantOrSelf,
  Ancestor,
  AncestorOrSelf,
  Attribute,
  Following,
  FollowingSibling,
  Preceding,
  PrecedingSibling,
};

// Kind required by a node test.
enum class TestKind : std::uint8_t { Any, Element, Attribute, Text, Comment, ProcInst };

struct Step {
  Axis axis = Axis::Child;
  TestKind kind = TestKind::Any;
  bool fromRoot = false;
  bool anyName = false;     // "*"
  bool positional = false;  // the predicate tests positions, so listings depend on the context
  std::string name;
  int pred = -1;         // index into Path::Impl::preds
  std::uint32_t id = 0;  // unique over the whole expression, keys the evaluator's memo
};

// What a node selected by a path's last step must satisfy.
enum class Match : std::uint8_t { Any, Equals, Contains };

struct StepPath {
  std::vector<Step> steps;
  Match match = Match::Any;
  std::string literal;
};

struct Pred {
  enum class Type : std::uint8_t { Position, Exists, Equals, Contains, Not, And, Or };
  Type type = Type::Exists;
  std::uint64_t position = 0;
  int path = -1;           // Exists, Equals, Contains, Not
  std::vector<int> terms;  // And, Or
};

struct Path::Impl {
  std::vector<StepPath> paths;  // paths[0] is the expression itself
  std::vector<Pred> preds;
  std::uint32_t stepCount = 0;
};

}  // namespace kestrun::xpath
