// At the end of each interval of the series: its bytes and users running into the store.
// Internal to src/run: not for use outside it.
// The interval's bytes and the users running go into the run's series store; and whatever else
// wants the beat (the live metrics) gets it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "results/series.h"

namespace kestrun::run {

struct SamplerReads {
  std::function<std::uint64_t()> bytesRead;
  std::function<std::uint64_t()> bytesWritten;
  std::function<std::int64_t()> users;
  std::function<void(bool last)> afterSample;  // may be empty
};

class SeriesSampler {
 public:
  SeriesSampler(results::SeriesStore& store, SamplerReads reads);
  ~SeriesSampler();
  // The last sample, for the interval running now, then the thread ends. Idempotent.
  void stop();

 private:
  void loop();
  void sample(std::size_t interval, bool last);
  results::SeriesStore& store_;
  SamplerReads reads_;
  std::uint64_t read_ = 0, written_ = 0;  // totals at the last sample
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrun::run
