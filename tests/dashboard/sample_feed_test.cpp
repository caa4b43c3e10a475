/*
 * Checks the path of a sample from the threads that offer it, through a SampleQueue of fixed
 * capacity that readSamples empties into a SampleBuffer, to the batches that takeNew hands out.
 * Queue and buffer are first tried alone, the one for its refusals and its capacity rule, the
 * other for the positions it reports. The last test joins them across threads and checks that
 * nothing is lost and each producer's order survives.
 */
#include "dashboard/sample_feed.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
using namespace kestrun::dashboard;

TEST(SampleQueue, OffersBeyondTheCapacityAreRefusedUntilTheReaderTakes) {
  SampleQueue q(3);
  EXPECT_TRUE(q.offer(1));
  EXPECT_TRUE(q.offer(2));
  EXPECT_TRUE(q.offer(3));
  EXPECT_FALSE(q.offer(4));
  std::vector<double> got;
  q.takeAll(got);
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(q.offer(5));

  // Capacity 0 refuses the very first sample; it does not mean unlimited.
  SampleQueue none(0);
  EXPECT_FALSE(none.offer(1));
}

TEST(SampleQueue, CapacityIsEntriesTimesUsersWithAFloorAndWithoutOverflow) {
  EXPECT_EQ(sampleCapacity(12, 10), minSampleCapacity);
  EXPECT_EQ(sampleCapacity(1, 1), minSampleCapacity);
  EXPECT_EQ(sampleCapacity(1000, 5000), 5000000u);
  // No users, or a negative number of them, gives 0 and not the floor.
  EXPECT_EQ(sampleCapacity(12, 0), 0u);
  EXPECT_EQ(sampleCapacity(12, -3), 0u);
  // 2^40 * 2^40 is 2^80, which 64 bits cannot hold: the result stops at the maximum instead of
  // wrapping to 0.
  EXPECT_EQ(sampleCapacity(1ULL << 40, 1LL << 40), UINT64_MAX);
}

TEST(SampleBuffer, TakeNewHandsOutEachSampleOnceWithItsPosition) {
  SampleBuffer b;
  b.append({10, 20});
  b.append({30});
  SampleBatch first = b.takeNew();
  EXPECT_EQ(first.pack, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(first.first, 0u);
  EXPECT_EQ(first.total, 3u);
  EXPECT_TRUE(b.takeNew().pack.empty());
  b.append({40});
  SampleBatch second = b.takeNew();
  EXPECT_EQ(second.pack, (std::vector<double>{40}));
  // The position is the number of samples handed out before this batch: three went with the first
  // one.
  EXPECT_EQ(second.first, 3u);
  EXPECT_EQ(second.total, 4u);
  EXPECT_EQ(b.lastDataK(), 4u);
}

TEST(SampleBuffer, WithoutADashboardOnlyTheCountGrows) {
  SampleBuffer b;
  b.keepSamples(false);
  b.append({1, 2, 3});
  SampleBatch batch = b.takeNew();
  EXPECT_TRUE(batch.pack.empty());
  EXPECT_EQ(batch.total, 3u);
}

TEST(SampleFeed, EverySampleOfManyProducersReachesTheBufferInProducerOrder) {
  constexpr int producers = 4, each = 5000;
  // The reader never returns, so the queue and buffer live as long as the process.
  auto& q = *new SampleQueue(producers * each);
  auto& b = *new SampleBuffer;
  std::thread([&q, &b] { readSamples(q, b); }).detach();
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p) {
    ts.emplace_back([&, p] {
      // The capacity equals the 20000 samples offered in all, so no offer may be refused however
      // late the reader runs.
      for (int i = 0; i < each; ++i) ASSERT_TRUE(q.offer(p * each + i));
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  while (all.size() < static_cast<std::size_t>(producers * each)) {
    SampleBatch batch = b.takeNew();
    all.insert(all.end(), batch.pack.begin(), batch.pack.end());
    std::this_thread::yield();
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(producers * each));
  std::vector<int> next(producers);
  for (double v : all) {
    // A value tells its producer and its place: 7003 / 5000 is producer 1, whose next expected
    // place must then be 2003.
    int p = static_cast<int>(v) / each;
    EXPECT_EQ(static_cast<int>(v), p * each + next[p]++);
  }
}

}  // namespace
