// When a read waits its turn: while at least half the reads that waited found their answer.
#include "net/read_turn.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::net {
namespace {

// Runs windows of reads that waited, each finding its answer or not; how many of the reads
// after them go at once.
std::uint32_t readsAtOnceAfter(ReadTurn& turn, const std::string& windows) {
  for (char w : windows) {
    const std::uint32_t hits = w == 'h' ? ReadTurn::window : w == 'e' ? ReadTurn::window / 2 : 0;
    for (std::uint32_t i = 0; i < ReadTurn::window; ++i) {
      EXPECT_TRUE(turn.wait());
      turn.found(i < hits);
    }
  }
  std::uint32_t atOnce = 0;
  while (!turn.wait()) ++atOnce;
  return atOnce;
}

TEST(ReadTurn, WaitsWhileHalfTheWaitsFindTheirAnswer) {
  // h: every read found its answer; e: exactly half; m: none.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0}, {"h", 0}, {"e", 0}, {"hhe", 0}, {"m", ReadTurn::pause}, {"hm", ReadTurn::pause},
  };
  for (const auto& [windows, atOnce] : cases) {
    ReadTurn turn;
    EXPECT_EQ(readsAtOnceAfter(turn, windows), atOnce) << windows;
  }
}

TEST(ReadTurn, TriesAgainAfterThePauseWithAFreshCount) {
  ReadTurn turn;
  ASSERT_EQ(readsAtOnceAfter(turn, "m"), ReadTurn::pause);
  // The window the pause cut short does not count: one poor window pauses again, one good
  // window keeps waiting.
  EXPECT_EQ(readsAtOnceAfter(turn, "m"), ReadTurn::pause);
  EXPECT_EQ(readsAtOnceAfter(turn, "h"), 0u);
  // A window only counts once full.
  for (std::uint32_t i = 0; i + 1 < ReadTurn::window; ++i) turn.found(false);
  EXPECT_TRUE(turn.wait());
}

}  // namespace
}  // namespace kestrun::net
