// A latency histogram in the HdrHistogram layout: 3 significant digits over 1 µs to one hour.
// It is a fixed array of counts, so recording never allocates and two histograms add exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrun::results {

class Histogram {
 public:
  // The layout HdrHistogram derives from (lowest 1, highest 3,600,000,000, 3 digits).
  static constexpr int significantDigits = 3;
  static constexpr std::int64_t lowestValue = 1;
  static constexpr std::int64_t highestValue = 3'600'000'000;  // one hour in microseconds
  static constexpr int subBucketHalfCountMagnitude = 10;
  static constexpr std::int64_t subBucketHalfCount = std::int64_t{1} << subBucketHalfCountMagnitude;
  static constexpr std::int64_t subBucketCount = subBucketHalfCount * 2;
  static constexpr int bucketCount = 22;
  static constexpr std::size_t countsLength = (bucketCount + 1) * subBucketHalfCount;

  Histogram();
  Histogram(const Histogram& other);
  Histogram& operator=(const Histogram& other);
  Histogram(Histogram&&) noexcept = default;
  Histogram& operator=(Histogram&&) noexcept = default;
  ~Histogram() = default;

  // Values below 0 count as 0, values above an hour as an hour.
  void record(std::int64_t micros) noexcept { recordCount(micros, 1); }
  void recordCount(std::int64_t micros, std::uint64_t n) noexcept;
  // Adds every count of `other`: the same as having recorded both sets of values here.
  void add(const Histogram& other) noexcept;
  void reset() noexcept;

  std::uint64_t count() const { return total_; }
  // Exact extremes and sum of the recorded values (after clamping); 0 when empty.
  std::int64_t min() const { return total_ ? min_ : 0; }
  std::int64_t max() const { return total_ ? max_ : 0; }
  std::uint64_t sum() const { return sum_; }
  double mean() const { return total_ ? static_cast<double>(sum_) / total_ : 0.0; }
  // The highest value equivalent to the one at `percentile` (0 to 100), as HdrHistogram
  // reports it; the lowest equivalent value at 0; 0 when empty.
  std::int64_t valueAtPercentile(double percentile) const;
  // The same, never above the exact maximum: what the reports and thresholds show.
  std::int64_t percentile(double p) const { return std::min(valueAtPercentile(p), max()); }

  std::uint64_t countAt(std::size_t index) const { return counts_[index]; }
  // Sets the count of one slot (decoding); keeps the total, not the extremes or the sum.
  void setCountAt(std::size_t index, std::uint64_t n) noexcept;
  // Extremes and sum for a histogram rebuilt from its counts (decoding, a summary file).
  void setExtremes(std::int64_t min, std::int64_t max, std::uint64_t sum) noexcept;

  static std::size_t indexOf(std::int64_t value) noexcept;
  static std::int64_t lowestEquivalent(std::size_t index) noexcept;
  static std::int64_t highestEquivalent(std::size_t index) noexcept;

  // The slot of the largest value held plus one (0 when empty).
  std::size_t usedLength() const noexcept;

  bool operator==(const Histogram& other) const noexcept;

 private:
  struct Free {
    void operator()(std::uint64_t* p) const noexcept;
  };
  // Fresh anonymous pages, so untouched parts of the array never become resident.
  std::unique_ptr<std::uint64_t[], Free> counts_;
  std::uint64_t total_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::uint64_t sum_ = 0;
};

// The HdrHistogram V2 compressed encoding (zlib-deflated, ZigZag LEB128 counts), in base64:
// what HdrHistogram's own tools read and write.
std::string encodeCompressed(const Histogram& h);
// Reads that form back; the extremes and sum come from the counts (bucket midpoints for the
// sum), since the encoding carries no more. Any histogram with 3 digits whose range fits in
// one hour is accepted.
Result<Histogram> decodeCompressed(std::string_view base64);

std::string base64Encode(std::string_view bytes);
// Nothing when the text is not base64 (blanks are skipped).
Result<std::string> base64Decode(std::string_view text);

}  // namespace kestrun::results
