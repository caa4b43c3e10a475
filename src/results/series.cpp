// The series' buckets, the threads' windows and the store they hand older intervals to.
#include "results/series.h"

#include <algorithm>
#include <bit>

#include "results/pass.h"

namespace kestrun::results {

namespace {
// How many intervals behind its newest a thread keeps: a pass's steps land in the intervals
// they ended in, and most passes end within a few seconds of their first steps.
constexpr std::size_t windowIntervals = 4;

// The first entry of `from` lands at `offset`. The list grows when it is too short and the entries
// in between start at zero, so a part may begin past the current end.
template <class T>
void addAt(std::vector<T>& to, const std::vector<T>& from, std::size_t offset) {
  if (to.size() < offset + from.size()) to.resize(offset + from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[offset + i].add(from[i]);
}

void addLatency(SeriesLatency& to, const SeriesLatency& from) {
  for (std::size_t b = 0; b < seriesBucketCount; ++b) to[b] += from[b];
}

// Per-step rows (each `length` intervals long) of `from` added to `to` from interval `offset`.
template <class T, class Add>
void addRows(std::vector<std::vector<T>>& to, const std::vector<std::vector<T>>& from,
             std::size_t offset, std::size_t length, Add add) {
  // Steps without a row yet get one of `length` zero entries, as long as the target's other lists.
  if (to.size() < from.size()) to.resize(from.size(), std::vector<T>(length));
  for (std::size_t s = 0; s < from.size(); ++s) {
    if (to[s].size() < offset + from[s].size()) to[s].resize(offset + from[s].size());
    for (std::size_t i = 0; i < from[s].size(); ++i) add(to[s][offset + i], from[s][i]);
  }
}
}  // namespace

// The highest set bit picks the power of two and the next three bits one of its eight buckets. For
// 100 µs, k is 6 and 100 >> 3 is 12, so the bucket is 8 + 3 * 8 + 4 = 36.
std::size_t seriesBucket(std::int64_t micros) {
  if (micros < 8) return micros < 0 ? 0 : static_cast<std::size_t>(micros);
  const auto v = static_cast<std::uint64_t>(micros);
  const int k = std::bit_width(v) - 1;  // v in [2^k, 2^(k+1))
  const std::size_t b = 8 + static_cast<std::size_t>(k - 3) * 8 + ((v >> (k - 3)) - 8);
  // From 2^32 µs on the index would be 240 or more, past the array; those times count in the last
  // bucket.
  return std::min(b, seriesBucketCount - 1);
}

// Undoes seriesBucket: bucket 36 gives k = 6 and 12 << 3 = 96. Its end is 13 << 3 = 104, so 100 µs
// lies within. The three functions must change together.
std::int64_t seriesBucketStart(std::size_t bucket) {
  if (bucket < 8) return static_cast<std::int64_t>(bucket);
  const std::size_t k = (bucket - 8) / 8 + 3;
  return static_cast<std::int64_t>((8 + (bucket - 8) % 8) << (k - 3));
}

std::int64_t seriesBucketEnd(std::size_t bucket) {
  if (bucket < 8) return static_cast<std::int64_t>(bucket) + 1;
  const std::size_t k = (bucket - 8) / 8 + 3;
  return static_cast<std::int64_t>((9 + (bucket - 8) % 8) << (k - 3));
}

// Walks the buckets until the running count reaches q * total. With four values in bucket 36 and q
// = 0.5 the rank is 2, half way into 96 to 104, which gives 100 µs.
double seriesQuantileUs(const SeriesLatency& latency, double q) {
  std::uint64_t total = 0;
  for (std::uint32_t n : latency) total += n;
  if (total == 0) return 0;
  const double rank = q * static_cast<double>(total);
  std::uint64_t below = 0;
  for (std::size_t b = 0; b < seriesBucketCount; ++b) {
    // An empty bucket would satisfy a rank of 0 and then be the divisor below.
    if (latency[b] == 0) continue;
    if (static_cast<double>(below + latency[b]) >= rank) {
      const double start = static_cast<double>(seriesBucketStart(b));
      const double width = static_cast<double>(seriesBucketEnd(b)) - start;
      const double into = (rank - static_cast<double>(below)) / latency[b];
      return start + width * std::clamp(into, 0.0, 1.0);
    }
    below += latency[b];
  }
  // Reached when the rank exceeds the total, as for a `q` above 1.
  return static_cast<double>(seriesBucketEnd(seriesBucketCount - 1));
}

void IntervalTally::add(const IntervalTally& o) {
  requests += o.requests;
  failed += o.failed;
  for (std::size_t i = 0; i < causeCount; ++i) causes[i] += o.causes[i];
  for (std::size_t i = 0; i < statusClasses.size(); ++i) statusClasses[i] += o.statusClasses[i];
  passesStarted += o.passesStarted;
  passesEnded += o.passesEnded;
  addLatency(latency, o.latency);
}

// Users are summed too, so adding two series gives the users of both together.
void IntervalSample::add(const IntervalSample& o) {
  bytesRead += o.bytesRead;
  bytesWritten += o.bytesWritten;
  users += o.users;
}

// Keeps the lists equally long. The number of steps stays as it is; just their rows change length.
void TimeSeries::resize(std::size_t n) {
  intervals.resize(n);
  samples.resize(n);
  for (auto& s : steps) s.resize(n);
  for (auto& s : stepLatency) s.resize(n);
}

// The resize comes first because addRows takes size() as the length of new rows. Interval length
// and origin are not compared or changed, so the caller must have aligned both series.
void TimeSeries::add(const TimeSeries& other, std::size_t offset) {
  if (size() < offset + other.size()) resize(offset + other.size());
  addAt(intervals, other.intervals, offset);
  addAt(samples, other.samples, offset);
  addRows(steps, other.steps, offset, size(), [](StepInterval& to, const StepInterval& from) {
    to.requests += from.requests;
    to.failed += from.failed;
  });
  addRows(stepLatency, other.stepLatency, offset, size(), addLatency);
}

SeriesTotals totalsOf(const TimeSeries& t) {
  SeriesTotals out;
  for (const IntervalTally& i : t.intervals) {
    out.requests += i.requests;
    out.failed += i.failed;
    for (std::size_t c = 0; c < causeCount; ++c) out.causes[c] += i.causes[c];
    for (std::size_t c = 0; c < i.statusClasses.size(); ++c)
      out.statusClasses[c] += i.statusClasses[c];
    for (std::size_t b = 0; b < seriesBucketCount; ++b) out.latency[b] += i.latency[b];
  }
  for (const IntervalSample& s : t.samples) {
    out.bytesRead += s.bytesRead;
    out.bytesWritten += s.bytesWritten;
  }
  out.stepLatency.resize(t.stepLatency.size());
  for (std::size_t s = 0; s < t.stepLatency.size(); ++s)
    for (const SeriesLatency& l : t.stepLatency[s])
      for (std::size_t b = 0; b < seriesBucketCount; ++b) out.stepLatency[s][b] += l[b];
  out.steps.resize(t.steps.size());
  for (std::size_t s = 0; s < t.steps.size(); ++s)
    for (const StepInterval& i : t.steps[s]) {
      out.steps[s].requests += i.requests;
      out.steps[s].failed += i.failed;
    }
  return out;
}

// One interval of one step takes 240 * 4 = 960 bytes, so 17,476 of them fit: ten steps over 1747
// intervals do, over 1748 they don't.
bool stepLatencyFits(std::size_t steps, std::int64_t intervals) {
  constexpr std::uint64_t budget = 16u << 20;
  if (intervals <= 0) return false;
  return static_cast<std::uint64_t>(steps) * static_cast<std::uint64_t>(intervals) *
             sizeof(SeriesLatency) <=
         budget;
}

// At least 1 ms: a shorter interval would make intervalMs 0, and indexOf divides by intervalNs_.
SeriesStore::SeriesStore(std::int64_t intervalNs, std::size_t steps, bool stepLatency)
    : intervalNs_(std::max<std::int64_t>(intervalNs, 1'000'000)),
      steps_(steps),
      stepLatency_(stepLatency) {
  series_.intervalMs = intervalNs_ / 1'000'000;
  series_.steps.resize(steps);
  if (stepLatency) series_.stepLatency.resize(steps);
}

void SeriesStore::start(std::int64_t originSteadyNs, std::int64_t originUnixMs) {
  // Written outside the lock, as indexOf reads it without one; hence no thread may be recording
  // yet.
  originNs_ = originSteadyNs;
  std::lock_guard lock(mu_);
  series_.originUnixMs = originUnixMs;
}

std::size_t SeriesStore::indexOf(std::int64_t steadyNs) const {
  return steadyNs <= originNs_ ? 0 : static_cast<std::size_t>((steadyNs - originNs_) / intervalNs_);
}

void SeriesStore::addSample(std::size_t interval, const IntervalSample& sample) {
  std::lock_guard lock(mu_);
  if (series_.size() <= interval) series_.resize(interval + 1);
  series_.samples[interval].add(sample);
  lastUsers_ = sample.users;
}

void SeriesStore::add(const TimeSeries& part, std::size_t offset) {
  std::lock_guard lock(mu_);
  series_.add(part, offset);
}

// A copy made under the lock. Intervals still held in the threads' windows are not in it.
TimeSeries SeriesStore::snapshot() const {
  std::lock_guard lock(mu_);
  return series_;
}

SeriesTotals SeriesStore::totals() const {
  std::lock_guard lock(mu_);
  SeriesTotals t = totalsOf(series_);
  // totalsOf leaves the users at 0, since adding them up over time would mean nothing.
  t.users = lastUsers_;
  return t;
}

SeriesWindow::SeriesWindow(SeriesStore& store) : store_(store) {
  window_.steps.resize(store.steps());
  late_.steps.resize(store.steps());
  if (store.keepsStepLatency()) {
    window_.stepLatency.resize(store.steps());
    late_.stepLatency.resize(store.steps());
  }
}

void SeriesWindow::addPass(const StepOutcomes& steps) {
  const auto& outcomes = steps.all();
  if (outcomes.empty()) return;
  // Newest first, so the window moves on before older steps look for their place.
  const std::size_t newest = store_.indexOf(outcomes.back().endNs);
  // handOver comes before the resize, so a long pause does not fill the window with empty
  // intervals: a jump from 5 to 1000 moves base_ to 997 and leaves four entries. The window is not
  // grown again for this pass, so the last outcome must be the one that ended latest.
  if (newest >= base_ + window_.size()) {
    if (newest >= base_ + windowIntervals) handOver(newest + 1 - windowIntervals);
    window_.resize(newest + 1 - base_);
  }
  // Finds the list and index for an interval. One before base_ goes into late_, which has room for
  // a single interval, so settle must follow before the next call.
  auto place = [&](std::size_t at) -> std::pair<TimeSeries*, std::size_t> {
    if (at >= base_) return {&window_, at - base_};
    late_.resize(1);
    return {&late_, 0};
  };
  // Hands late_ over at its real interval and empties it. The rows are cleared but kept, because
  // their number is what the step index is checked against.
  auto settle = [&](TimeSeries* where, std::size_t at) {
    if (where != &late_) return;
    store_.add(late_, at);
    late_.intervals.clear();
    late_.samples.clear();
    for (auto& s : late_.steps) s.clear();
    for (auto& s : late_.stepLatency) s.clear();
  };

  const StepOutcome& first = outcomes.front();
  // The pass started when its first request was sent: the end less the response time, µs turned
  // into ns. A negative time counts as 0.
  const std::int64_t firstSent = first.endNs - std::max<std::int64_t>(first.micros, 0) * 1000;
  const std::size_t started = store_.indexOf(firstSent);
  auto [s, si] = place(started);
  ++s->intervals[si].passesStarted;
  settle(s, started);
  auto [e, ei] = place(newest);
  ++e->intervals[ei].passesEnded;
  settle(e, newest);

  for (const StepOutcome& o : outcomes) {
    const std::size_t at = store_.indexOf(o.endNs);
    auto [w, i] = place(at);
    IntervalTally& t = w->intervals[i];
    ++t.requests;
    if (o.failed) ++t.failed;
    if (o.byStatus)
      ++t.statusClasses[statusClass(o.status)];
    else
      ++t.causes[static_cast<std::size_t>(o.cause)];
    // A step without a response time gets the index past the last bucket, which the checks below
    // leave out of the latencies while still counting the request.
    const std::size_t bucket = o.micros >= 0 ? seriesBucket(o.micros) : seriesBucketCount;
    if (bucket < seriesBucketCount) ++t.latency[bucket];
    if (o.step < w->steps.size()) {
      StepInterval& st = w->steps[o.step][i];
      ++st.requests;
      if (o.failed) ++st.failed;
      if (bucket < seriesBucketCount && o.step < w->stepLatency.size())
        ++w->stepLatency[o.step][i][bucket];
    }
    settle(w, at);
  }
}

// `keepFrom` is the interval the window starts at afterwards. Nothing happens unless it lies
// beyond base_.
void SeriesWindow::handOver(std::size_t keepFrom) {
  if (keepFrom <= base_) return;
  const std::size_t n = std::min(keepFrom - base_, window_.size());
  if (n > 0) {
    TimeSeries old;
    auto cut = [n](auto& list, auto& into) {
      into.assign(std::make_move_iterator(list.begin()),
                  std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(n)));
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    };
    cut(window_.intervals, old.intervals);
    cut(window_.samples, old.samples);
    old.steps.resize(window_.steps.size());
    for (std::size_t s = 0; s < window_.steps.size(); ++s) cut(window_.steps[s], old.steps[s]);
    old.stepLatency.resize(window_.stepLatency.size());
    for (std::size_t s = 0; s < window_.stepLatency.size(); ++s)
      cut(window_.stepLatency[s], old.stepLatency[s]);
    // Must precede the change of base_, which is still the interval of the first entry cut.
    store_.add(old, base_);
  }
  base_ = keepFrom;
}

// Leaves the window empty with base_ just past it; a pass added later for those intervals would go
// through late_.
void SeriesWindow::flush() {
  handOver(base_ + window_.size());
}

}  // namespace kestrun::results
