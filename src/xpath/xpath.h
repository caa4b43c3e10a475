// XPath check of response bodies: HTML tree, expression compiler and evaluator.
// xpath answers whether a response body matches a step's XPath expression, on an HTML tree parsed
// by Gumbo.
// May use: text.
#pragma once

#include <atomic>
#include <cstddef>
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
  std::optional<MyErr> error;  // "empty html", "xpath not found", a compile error, a page
                               // too large, memory run out, a stop, or the parser giving no
                               // result (not seen in practice)
};

// The parser's tree takes about 64 bytes per page byte: a larger page fails its check.
inline constexpr std::size_t maxCheckedPage = std::size_t{32} << 20;
// What a check of a page of `bytes` needs at most, tree and evaluation together.
constexpr std::size_t checkMemory(std::size_t bytes) {
  return bytes * 64 + (std::size_t{1} << 20);
}

// Parses `body` as HTML and evaluates the expression from the tree's root.
CheckResult GetByXpath(std::string_view body, std::string_view expression);
// Same with an expression compiled beforehand (the load compiles each entry's once). A check
// ends early, failed, once `stop` turns true.
CheckResult GetByXpath(std::string_view body, const Path& path,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace kestrun::xpath
