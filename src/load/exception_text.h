// Internal to src/load: not for use outside it.
// The message of an exception that ended a coroutine, for the one line a fatal failure gets.
#pragma once

#include <exception>
#include <string>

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

}  // namespace kestrun::load
