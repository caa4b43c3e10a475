// The one result type of the project: a value, or the failure that stopped it.
// base is what every folder shares: this result type, the process-wide random source, the memory
// budget, owned file descriptors and files written whole. Only the run layer turns a failure into a
// process exit; everything below it hands failures back.
// May use: none.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrun {

struct Failure {
  // Every way the process ends but a plain success; the run layer turns each into its exit.
  enum class Kind {
    wrong,        // bad input the run cannot go on with: one bracketed line, status 1
    usage,        // bad use: the bracketed line and the usage listing, status 2
    fatal,        // the system refused (unreadable file, no memory): "kestrun: text", status 2
    script,       // a script's check failed: the line and the usage listing, status 1
    commandLine,  // a bad command line or a help request: the line (if any) and the listing
                  // on standard error, status 2
    interrupted,  // the user stopped the run: "INTERRUPTED", status 0
    threshold,    // the run finished but a threshold failed: the line (if any), status 3
  };
  Kind kind = Kind::wrong;
  std::string text;

  static Failure wrong(std::string t) { return {Kind::wrong, std::move(t)}; }
  static Failure usage(std::string t) { return {Kind::usage, std::move(t)}; }
  static Failure fatal(std::string t) { return {Kind::fatal, std::move(t)}; }
  static Failure script(std::string t) { return {Kind::script, std::move(t)}; }
  static Failure commandLine(std::string t) { return {Kind::commandLine, std::move(t)}; }
  static Failure interrupted() { return {Kind::interrupted, {}}; }
  static Failure threshold(std::string t) { return {Kind::threshold, std::move(t)}; }
  bool operator==(const Failure&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : f_(std::move(failure)) {}
  bool ok() const { return !f_; }
  explicit operator bool() const { return ok(); }
  const Failure& error() const { return *f_; }

 private:
  std::optional<Failure> f_;
};

}  // namespace kestrun
