// The message of an exception that ended a coroutine, for the one line a fatal failure gets.
// Internal to src/load: not for use outside it.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrun::load {

inline std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

// What a spawned coroutine's completion does with an exception that ended it: one fatal
// failure, "<what>: <message>", to `onFatal` when there is one.
inline void reportException(const std::function<void(Failure)>& onFatal, std::string_view what,
                            std::exception_ptr e) {
  if (!e || !onFatal) return;
  onFatal(Failure::fatal(std::string(what) + ": " + exceptionText(e)));
}

}  // namespace kestrun::load
