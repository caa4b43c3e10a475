// Whether a connection reads a response at once or after the handlers already waiting.
// Internal to src/net: not for use outside it.
// At once means as soon as its request is out; otherwise the handlers already waiting have their
// turn first.
#pragma once

#include <algorithm>
#include <cstdint>

#include "net/tuning.h"

namespace kestrun::net {

// A read tried the moment a request is out finds nothing (the server has not answered yet)
// and costs a failed system call before the socket is watched for the answer. Tried after
// the other ready handlers ran, it often finds the answer there. Whether it does is the
// server's pace, seen by each connection for itself (one thread's connections may go to a
// fast server and a slow one): after a turn that found nothing, the connection reads at once
// for its next 1, 2, 4... reads, up to `most`, and one that found its answer starts over.
class ReadTurn {
 public:
  static constexpr std::uint32_t most = Tuning{}.turnBackoff;

  // Whether this read should wait its turn.
  bool wait() noexcept {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }

  // What a read that waited found: its answer, or nothing yet.
  void found(bool answered, std::uint32_t most = ReadTurn::most) noexcept {
    if (answered) {
      backoff_ = 0;
      return;
    }
    backoff_ = std::clamp<std::uint32_t>(2 * backoff_, 1, std::max<std::uint32_t>(most, 1));
    skip_ = backoff_;
  }

 private:
  std::uint32_t backoff_ = 0;
  std::uint32_t skip_ = 0;
};

}  // namespace kestrun::net
