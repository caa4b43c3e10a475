// Histogram buckets and indices, counts on fresh pages, percentiles and addition.
#include "results/histogram.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

namespace kestrun::results {

namespace {

constexpr int leadingZeroCountBase = 64 - Histogram::subBucketHalfCountMagnitude - 1;
constexpr std::uint64_t subBucketMask = Histogram::subBucketCount - 1;

constexpr std::size_t countsBytes = Histogram::countsLength * sizeof(std::uint64_t);

// Straight from the kernel: calloc hands back reused heap memory once glibc's mmap threshold
// has risen past this size, and clears all of it, so every histogram of a scenario of
// thousands of steps would become resident. Fresh pages stay untouched until a count lands.
std::uint64_t* zeroedCounts() {
  void* p =
      ::mmap(nullptr, countsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint64_t*>(p);
}

// Values up to 2047 are in bucket 0, 2048 to 4095 in bucket 1, and each doubling adds one. Setting
// the low 11 bits keeps small values, and 0, from giving a negative bucket.
int bucketOf(std::uint64_t value) {
  return leadingZeroCountBase - std::countl_zero(value | subBucketMask);
}

}  // namespace

void Histogram::Free::operator()(std::uint64_t* p) const noexcept {
  ::munmap(p, countsBytes);
}

Histogram::Histogram() : counts_(zeroedCounts()) {}

Histogram::Histogram(const Histogram& other)
    : counts_(zeroedCounts()),
      total_(other.total_),
      min_(other.min_),
      max_(other.max_),
      sum_(other.sum_) {
  // Only the counts held: the rest is zero already and its pages stay untouched.
  const std::size_t used = other.usedLength();
  for (std::size_t i = 0; i < used; ++i)
    if (other.counts_[i] != 0) counts_[i] = other.counts_[i];
}

Histogram& Histogram::operator=(const Histogram& other) {
  // The copy is built before it is moved in, so a failed allocation leaves this histogram as it
  // was.
  if (this != &other) *this = Histogram(other);
  return *this;
}

// For 5000 the bucket is 2 and the sub-bucket 5000 >> 2 = 1250, so the slot is (3 << 10) + 1250 -
// 1024 = 3298. Below 2048 the slot is the value itself.
std::size_t Histogram::indexOf(std::int64_t value) noexcept {
  const auto v = static_cast<std::uint64_t>(std::clamp<std::int64_t>(value, 0, highestValue));
  const int bucket = bucketOf(v);
  const auto subBucket = static_cast<std::int64_t>(v >> bucket);
  return static_cast<std::size_t>(((std::int64_t{bucket} + 1) << subBucketHalfCountMagnitude) +
                                  subBucket - subBucketHalfCount);
}

// The inverse of indexOf: slot 3298 gives bucket 2 and sub-bucket 1250, hence 5000. Slots below
// 1024 first come out as bucket -1; they are the lower half of bucket 0, which the correction
// restores.
std::int64_t Histogram::lowestEquivalent(std::size_t index) noexcept {
  auto bucket = static_cast<int>(index >> subBucketHalfCountMagnitude) - 1;
  auto subBucket = static_cast<std::int64_t>(index & (subBucketHalfCount - 1)) + subBucketHalfCount;
  if (bucket < 0) {
    subBucket -= subBucketHalfCount;
    bucket = 0;
  }
  return subBucket << bucket;
}

// Slot 3298 starts at 5000 in bucket 2, so it is 4 wide and ends at 5003.
std::int64_t Histogram::highestEquivalent(std::size_t index) noexcept {
  const std::int64_t low = lowestEquivalent(index);
  // The range's width is that of the bucket the value falls in.
  return low + (std::int64_t{1} << bucketOf(static_cast<std::uint64_t>(low))) - 1;
}

void Histogram::recordCount(std::int64_t micros, std::uint64_t n) noexcept {
  const std::int64_t v = std::clamp<std::int64_t>(micros, 0, highestValue);
  counts_[indexOf(v)] += n;
  // The first value sets both extremes, or the initial 0 would remain the minimum. total_ may
  // change only after these tests.
  if (total_ == 0 || v < min_) min_ = v;
  if (total_ == 0 || v > max_) max_ = v;
  total_ += n;
  sum_ += static_cast<std::uint64_t>(v) * n;
}

void Histogram::add(const Histogram& other) noexcept {
  if (other.total_ == 0) return;
  const std::size_t used = other.usedLength();
  for (std::size_t i = 0; i < used; ++i)
    if (other.counts_[i] != 0) counts_[i] += other.counts_[i];
  min_ = total_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = total_ == 0 ? other.max_ : std::max(max_, other.max_);
  total_ += other.total_;
  sum_ += other.sum_;
}

void Histogram::reset() noexcept {
  // Read before total_ and max_ are cleared, since it depends on both. Slots already zero are not
  // written, so untouched pages stay so.
  const std::size_t used = usedLength();
  for (std::size_t i = 0; i < used; ++i)
    if (counts_[i] != 0) counts_[i] = 0;
  total_ = sum_ = 0;
  min_ = max_ = 0;
}

void Histogram::setCountAt(std::size_t index, std::uint64_t n) noexcept {
  // The slot's old count comes off the total first, so setting a slot twice does not count it
  // double.
  total_ = total_ - counts_[index] + n;
  counts_[index] = n;
}

void Histogram::setExtremes(std::int64_t min, std::int64_t max, std::uint64_t sum) noexcept {
  min_ = min;
  max_ = max;
  sum_ = sum;
}

std::size_t Histogram::usedLength() const noexcept {
  return total_ == 0 ? 0 : indexOf(max_) + 1;
}

std::int64_t Histogram::valueAtPercentile(double percentile) const {
  if (total_ == 0) return 0;
  // As HdrHistogram: the rank is rounded up, a hair below the exact percentile.
  const double requested = std::clamp(std::nextafter(percentile, -INFINITY), 0.0, 100.0);
  // Percentile 99 of 200 values asks for rank 198. The step just below the percentile keeps a
  // rounding error from pushing the product over a whole number and the rank one too high.
  auto rank =
      static_cast<std::uint64_t>(std::ceil(requested / 100.0 * static_cast<double>(total_)));
  // Percentile 0 would give rank 0, which slot 0 meets even when empty.
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < countsLength; ++i) {
    seen += counts_[i];
    if (seen >= rank) return percentile == 0.0 ? lowestEquivalent(i) : highestEquivalent(i);
  }
  return 0;
}

bool Histogram::operator==(const Histogram& other) const noexcept {
  if (total_ != other.total_ || min() != other.min() || max() != other.max() || sum_ != other.sum_)
    return false;
  const std::size_t used = std::max(usedLength(), other.usedLength());
  return std::equal(counts_.get(), counts_.get() + used, other.counts_.get());
}

}  // namespace kestrun::results
