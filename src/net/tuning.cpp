// The fast paths' switch in the environment.
#include "net/tuning.h"

#include <cstdlib>
#include <string_view>

namespace kestrun::net {

Tuning Tuning::general() {
  Tuning t;
  t.preparedHeads = t.onePassHead = t.sendAtOnce = t.readAfterTurn = t.naps = false;
  return t;
}

Tuning tuningFromEnvironment() {
  const char* v = std::getenv(fastPathsVariable);
  return v != nullptr && std::string_view(v) == "off" ? Tuning::general() : Tuning{};
}

}  // namespace kestrun::net
