// Process-wide settings from the command line. Written only during start-up.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::cli {

struct Settings {
  std::int64_t vusers = 1;        // -vu
  std::string scenario;           // -sc
  std::int64_t fadeInTime = 0;    // -fi, seconds
  std::int64_t critRespTime = 1500;  // -crt, milliseconds
  std::int64_t writeTimeout = 10;    // -tw, seconds
  std::int64_t readTimeout = 10;     // -tr, seconds
  std::int64_t period = -1;          // -t, seconds; below 1: every user runs once
  bool isDebug = false;              // -dbg
  bool isPdf = false;                // -pdf
};

// The one instance, fixed once start-up is done.
extern Settings settings;

inline constexpr const char* version = "0.3.1";

}  // namespace kestrun::cli
