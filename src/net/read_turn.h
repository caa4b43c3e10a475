// Internal to src/net: not for use outside it.
// Whether a load thread reads a response as soon as its request is out, or after the
// handlers already waiting have had their turn.
#pragma once

#include <cstdint>

#include "net/tuning.h"

namespace kestrun::net {

// A read tried the moment a request is out finds nothing (the server has not answered yet)
// and costs a failed system call before the socket is watched for the answer. Tried after
// the other ready handlers ran, it often finds the answer there. How often depends on the
// server's pace, so the tries are counted in windows: after a window where fewer than half
// found their answer, the next `pause` reads go at once, and then it tries again.
class ReadTurn {
 public:
  static constexpr std::uint32_t window = Tuning{}.turnWindow;
  static constexpr std::uint32_t pause = Tuning{}.turnPause;

  // Whether this read should wait its turn.
  bool wait() noexcept {
    if (paused_ == 0) return true;
    --paused_;
    return false;
  }

  // What a read that waited found: its answer, or nothing yet.
  void found(bool answered, std::uint32_t window = ReadTurn::window,
             std::uint32_t pause = ReadTurn::pause) noexcept {
    hits_ += answered ? 1 : 0;
    if (++tries_ < window) return;
    if (2 * hits_ < tries_) paused_ = pause;
    tries_ = 0;
    hits_ = 0;
  }

 private:
  std::uint32_t tries_ = 0;
  std::uint32_t hits_ = 0;
  std::uint32_t paused_ = 0;
};

}  // namespace kestrun::net
