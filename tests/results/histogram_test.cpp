/*
 * Checks the latency histogram from single values up to its encoded form: which slot a value falls
 * into, clamping, merging, percentiles and the compressed base64 text. Values come back as the
 * slot they fell into, so many checks compare slot indices instead of the numbers themselves.
 * Random inputs use fixed seeds and are compared with results worked out directly from the same
 * values.
 */
#include "results/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kestrun::results {
namespace {

std::vector<std::int64_t> spreadValues(std::size_t n, unsigned seed) {
  // Log-uniform over the whole range, so every bucket gets its share.
  std::mt19937_64 rng(seed);
  // ln(3.6e9) is about 22, so exp of a number drawn evenly from 0..22 gives small and large values
  // equal weight per power of ten.
  std::uniform_real_distribution<double> exponent(0.0, std::log(3.6e9));
  std::vector<std::int64_t> values(n);
  for (auto& v : values) v = static_cast<std::int64_t>(std::exp(exponent(rng)));
  return values;
}

TEST(Histogram, EveryValueComesBackWithinATenthOfAPercent) {
  auto values = spreadValues(20000, 1);
  for (std::int64_t v : {0LL, 1LL, 1023LL, 1024LL, 2047LL, 2048LL, 2049LL, 4095LL, 4096LL,
                         999'999LL, 1'000'000LL, 3'599'999'999LL, 3'600'000'000LL})
    values.push_back(v);
  for (std::int64_t v : values) {
    const std::size_t i = Histogram::indexOf(v);
    ASSERT_LT(i, Histogram::countsLength) << v;
    const std::int64_t low = Histogram::lowestEquivalent(i), high = Histogram::highestEquivalent(i);
    ASSERT_LE(low, v);
    ASSERT_GE(high, v);
    // Below 1000 the allowance is less than 1, so such a value needs a slot of its own; at
    // 1'000'000 the ends may lie 1000 apart.
    ASSERT_LE(static_cast<double>(high - low), std::max(0.0, v * 0.001)) << v;
    // Both ends of a slot have to map back to it, or neighbouring slots would overlap.
    ASSERT_EQ(Histogram::indexOf(low), i);
    ASSERT_EQ(Histogram::indexOf(high), i) << v;
  }
}

TEST(Histogram, OutOfRangeValuesAreClampedNotLost) {
  Histogram h;
  h.record(-5);
  h.record(10'000'000'000);
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(h.min(), 0);
  // The value above the range is counted at the highest one, and -5 at 0.
  EXPECT_EQ(h.max(), Histogram::highestValue);
  EXPECT_EQ(h.countAt(0), 1u);
}

TEST(Histogram, MergeEqualsRecordingEverything) {
  const auto values = spreadValues(5000, 2);
  Histogram all, a, b;
  for (std::size_t i = 0; i < values.size(); ++i) {
    all.record(values[i]);
    (i % 3 == 0 ? a : b).record(values[i]);
  }
  Histogram merged;
  merged.add(a);
  merged.add(b);
  EXPECT_EQ(merged, all);
  EXPECT_EQ(merged.count(), values.size());
  EXPECT_EQ(merged.min(), *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(merged.max(), *std::max_element(values.begin(), values.end()));
  // Adding an empty histogram must not pull the minimum down to 0 or change any count.
  Histogram empty;
  merged.add(empty);
  EXPECT_EQ(merged, all);
}

TEST(Histogram, PercentilesMatchASortedList) {
  for (unsigned seed : {3u, 4u}) {
    auto values = spreadValues(seed == 3 ? 7 : 10001, seed);
    Histogram h;
    for (auto v : values) h.record(v);
    std::sort(values.begin(), values.end());
    for (double p : {0.0, 1.0, 50.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
      // Nearest rank, counted from 1: with 7 values p50 gives ceil(3.5) = 4, so values[3]. The
      // lower bound makes p0 the smallest value instead of rank 0.
      const auto rank = std::max<std::size_t>(
          1, static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size()))));
      const std::int64_t exact = values[rank - 1];
      const std::int64_t got = h.valueAtPercentile(p);
      EXPECT_EQ(Histogram::indexOf(got), Histogram::indexOf(exact)) << "p" << p;
      // Above p0 the answer never understates the exact value, though it stays in the same slot.
      if (p > 0) {
        EXPECT_GE(got, exact) << "p" << p;
      }
    }
  }
  Histogram empty;
  EXPECT_EQ(empty.valueAtPercentile(99), 0);
  EXPECT_EQ(empty.mean(), 0.0);
}

TEST(Histogram, CompressedFormRoundTrips) {
  Histogram h;
  for (auto v : spreadValues(3000, 5)) h.record(v);
  h.recordCount(300'000, 1'000'000'000'000);  // a count that needs many LEB128 bytes
  const Histogram copy = h;
  EXPECT_EQ(copy, h);
  // The null pointer stands for the second round, with an empty histogram, which has to survive
  // the trip as well.
  for (const Histogram* src :
       {static_cast<const Histogram*>(&h), static_cast<const Histogram*>(nullptr)}) {
    Histogram empty;
    const Histogram& in = src ? *src : empty;
    const std::string text = encodeCompressed(in);
    auto back = decodeCompressed(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->count(), in.count());
    for (std::size_t i = 0; i < Histogram::countsLength; ++i)
      ASSERT_EQ(back->countAt(i), in.countAt(i)) << i;
    for (double p : {50.0, 99.0, 100.0})
      EXPECT_EQ(back->valueAtPercentile(p), in.valueAtPercentile(p));
    // Only counts per slot are encoded, so the minimum and maximum come back to within a slot.
    EXPECT_EQ(Histogram::indexOf(back->min()), Histogram::indexOf(in.min()));
    EXPECT_EQ(Histogram::indexOf(back->max()), Histogram::indexOf(in.max()));
  }
}

TEST(Histogram, BrokenEncodingsAreRefused) {
  Histogram h;
  h.record(1234);
  const std::string good = encodeCompressed(h);
  const std::string bytes = *base64Decode(good);
  // In turn: nothing, characters outside the alphabet, text cut in half, a header without payload,
  // and bytes that do not start like a histogram.
  for (std::string bad : {std::string(""), std::string("!!!!"), good.substr(0, good.size() / 2),
                          base64Encode(bytes.substr(0, 8)), base64Encode(std::string(12, 'x'))}) {
    EXPECT_FALSE(decodeCompressed(bad)) << bad;
  }
  // A header claiming a longer payload than it carries.
  std::string longer = bytes;
  // Bytes 4 to 7 hold the payload length, most significant first, so this claims one byte more
  // than follows.
  longer[7] = static_cast<char>(static_cast<unsigned char>(longer[7]) + 1);
  EXPECT_FALSE(decodeCompressed(base64Encode(longer)));
}

TEST(Base64, KnownTextsBothWays) {
  struct Case {
    std::string_view raw, text;
  };
  for (auto [raw, text] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                           Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64Encode(raw), text);
    EXPECT_EQ(*base64Decode(text), raw);
  }
  // Padding ends the text; more characters after it are an error.
  EXPECT_FALSE(base64Decode("Zg==Zg"));
}

}  // namespace
}  // namespace kestrun::results
