// The process exits and the one way the process ends. Exits may be called from any thread,
// never return, and end the process through endProcess (no clean-up of other tasks runs).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kestrun::cli {

namespace detail {
inline std::string toText(std::string_view s) {
  return std::string(s);
}
inline std::string toText(const std::string& s) {
  return s;
}
inline std::string toText(const char* s) {
  return s;
}
inline std::string toText(const std::error_code& e) {
  return e.message();
}
inline std::string toText(const std::exception& e) {
  return e.what();
}
template <class T>
requires requires(const T& t) {
  t.message();
}
std::string toText(const T& t) {
  return std::string(t.message());
}

[[noreturn]] void exitBracketed(std::string line, bool withUsage, int status);
}  // namespace detail

// "[v1 v2 ...]" on standard output, status 1.
template <class... V>
[[noreturn]] void Exit(const V&... values) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += detail::toText(values)), ...);
  detail::exitBracketed(std::move(line), false, 1);
}

// "[v1 v2 ...]" on standard output, then the usage listing on standard error, status 2.
template <class... V>
[[noreturn]] void ExitUsage(const V&... values) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += detail::toText(values)), ...);
  detail::exitBracketed(std::move(line), true, 2);
}

// "message error" on standard output, then the usage listing on standard error, status 1.
[[noreturn]] void ExitErr(std::string_view message, std::string_view error);

// An abnormal end the program cannot go on from (unreadable file, terminal that cannot be
// opened): one line "kestrun: what" on standard error, status 2.
[[noreturn]] void Fail(std::string_view what);

// Run before any exit writes its message (the dashboard restores the terminal with it).
// Set from the main thread; cleared with nullptr.
void setBeforeExit(void (*hook)());

// The shutdown list: steps run in the reverse order of their registration when the process
// ends, before standard output and error are flushed. A step registered with
// onFailure = false (closing the script state, say) runs at a normal end only.
// Registered from the main thread during start-up.
void atProcessEnd(void (*step)(), bool onFailure = true);

// Runs the shutdown list, flushes standard output and error and ends the process with
// `status`. `complete` is false for an interruption: the steps for a normal end only are
// skipped then, as the main thread may still be inside them. The first caller wins; a later
// caller from another thread blocks until the process is gone.
[[noreturn]] void endProcess(int status, bool complete = true);

// The invocation name shown in the usage listing (argv[0]).
void setProgramName(std::string_view name);
std::string usageListing();

}  // namespace kestrun::cli
