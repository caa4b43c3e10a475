// XPath check of response bodies: HTML tree, expression compiler and evaluator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::xpath {

// The program's error value that carries only its message.
struct MyErr {
  std::string Msg;
  const std::string& message() const { return Msg; }
};

// A compiled expression. Cheap to copy (shared, immutable), safe to use from many threads.
class Path {
 public:
  struct Impl;
  explicit Path(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Errors: "compiling xml path <quoted expression>:<byte offset>: <reason>", or one of the bare
// literal messages from inside contains(. Predicates and groups nest at most 100 deep; an
// expression holds at most 1,000 steps, those of its predicates included.
struct CompileResult {
  std::optional<Path> path;  // set on success
  std::string error;         // "compiling xml path ..." (or a bare contains() message)
};
CompileResult compile(std::string_view expression);

struct CheckResult {
  std::string value;           // string value of the first node selected
  std::optional<MyErr> error;  // "empty html", "xpath not found", a compile error, or the
                               // parser giving no result (not seen in practice)
};

// Parses `body` as HTML and evaluates the expression from the tree's root.
CheckResult GetByXpath(std::string_view body, std::string_view expression);
// Same with an expression compiled beforehand (the load compiles each entry's once).
CheckResult GetByXpath(std::string_view body, const Path& path);

}  // namespace kestrun::xpath
