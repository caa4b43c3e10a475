// When a connection's read waits its turn: after a turn that found nothing it reads at once for
// a while, longer each time, and a turn that found its answer starts over.
#include "net/read_turn.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::net {
namespace {

// Plays turns that found their answer (h) or not (m); how many reads then go at once.
std::uint32_t readsAtOnceAfter(ReadTurn& turn, const std::string& turns,
                               std::uint32_t most = ReadTurn::most) {
  std::uint32_t atOnce = 0;
  for (char t : turns) {
    atOnce = 0;
    while (!turn.wait()) ++atOnce;
    turn.found(t == 'h', most);
  }
  atOnce = 0;
  while (!turn.wait()) ++atOnce;
  return atOnce;
}

TEST(ReadTurn, BacksOffAfterMissesAndStartsOverOnAnswer) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0},     {"h", 0},     {"hhh", 0},  {"m", 1},        {"mm", 2},          {"mmm", 4},
      {"mmmh", 0}, {"mmmhm", 1}, {"hmhm", 1}, {"mmmmmmm", 64}, {"mmmmmmmmmm", 64},
  };
  for (const auto& [turns, atOnce] : cases) {
    ReadTurn turn;
    EXPECT_EQ(readsAtOnceAfter(turn, turns), atOnce) << turns;
  }
  ReadTurn capped;
  EXPECT_EQ(readsAtOnceAfter(capped, "mmmmm", 3), 3u);
  ReadTurn never;  // a cap of none still backs off by one
  EXPECT_EQ(readsAtOnceAfter(never, "mm", 0), 1u);
}

}  // namespace
}  // namespace kestrun::net
