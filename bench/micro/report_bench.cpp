// The report of a long run: 100,000 registered passes, each with 50 markers.
//   report_bench                                   both benchmarks
//   report_bench --benchmark_filter=Pdf            the PDF alone, for its peak memory
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "report/report.h"
#include "results/build.h"

namespace {
using namespace kestrun;

// Together these give 5 million marker samples, plus one time per pass.
constexpr int passes = 100'000;
constexpr int markerCount = 50;

// The summary of registry contents as the load leaves them: folded totals and one sample per
// pass and marker, drawn around a slow drift so the charts have something to fit.
const results::Summary& summary() {
  // Built on the first call and then shared by both benchmarks. Each calls it before its timed
  // loop, so building the data is not in the measured time. The fixed seed gives the same data on
  // every run.
  static const results::Summary data = [] {
    results::RegistryData d;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::int64_t> jitter(0, 40'000'000);
    d.scenarioTimesMs.reserve(passes);
    // Reserving the full length avoids regrowing the vectors, which would briefly hold old and new
    // storage together and raise the peak memory.
    for (int m = 0; m < markerCount; ++m) {
      d.markers["marker-" + std::to_string(m)].samplesMs.reserve(passes);
    }
    for (int i = 0; i < passes; ++i) {
      std::int64_t passTime = 0;
      int m = 0;
      // m counts the position in the container's iteration order, which need not match the number
      // in the marker's name.
      for (auto& [name, rec] : d.markers) {
        // Nanoseconds: a base of 10 ms plus 1 ms per position, up to 40 ms of jitter, and a drift
        // of 100 ns per pass that reaches about 10 ms at the end. The first marker thus starts
        // between 10 and 50 ms. Samples are cut to whole milliseconds, while the pack keeps the
        // full value.
        std::int64_t t = (10 + m++) * 1'000'000 + jitter(rng) + i * 100;
        rec.pack.Count += 1;
        rec.pack.Duration += t;
        rec.samplesMs.push_back(t / 1'000'000);
        passTime += t;
      }
      // The counts agree with each other: 57 + 2 + 1 makes the 60 requests, and the 59 without a
      // network failure split into 50 + 9 by method and 40 + 19 by content.
      d.totals.Requests += 60;
      d.totals.Success += 57;
      d.totals.BadFailed += 2;
      d.totals.NetworkFailed += 1;
      d.totals.StepOk += 57;
      d.totals.StepBad += 3;
      d.totals.ResponseGet += 50;
      d.totals.ResponsePut += 9;
      d.totals.ResponseHtml += 40;
      d.totals.ResponseBinary += 19;
      d.totals.ResponseTime += passTime;
      d.totals.ResponseTimeGet += passTime * 5 / 6;
      d.totals.ResponseTimePost += passTime / 6;
      d.totals.ResponseTimeHtml += passTime * 2 / 3;
      d.totals.ResponseTimeBinary += passTime / 3;
      d.scenarioTimesMs.push_back(passTime / 1'000'000);
    }
    d.resId = passes;
    return results::buildSummary({.registry = d,
                                  .bytesRead = 1ull << 40,
                                  .bytesWritten = 1ull << 33,
                                  .elapsedSeconds = 600});
  }();
  return data;
}

scenario::EX exSection() {
  scenario::EX ex;
  ex.Title = "Benchmark shop";
  ex.Author = "Bench";
  ex.Organization = "Kestrun";
  return ex;
}

// This mark never goes down, so whatever ran earlier in the process is part of it; that is why the
// PDF benchmark is run alone for its memory figure.
double peakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

void BM_AggregateAndConsole(benchmark::State& state) {
  const results::Summary& data = summary();
  const scenario::EX ex = exSection();
  // Output is still formatted and written, but no terminal speed enters the time.
  std::FILE* devNull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    report::PrintResults(devNull, {ex, 1000, data, false});
  }
  std::fclose(devNull);
}
BENCHMARK(BM_AggregateAndConsole)->Unit(benchmark::kMillisecond);

void BM_ReportWithPdf(benchmark::State& state) {
  const results::Summary& data = summary();
  const scenario::EX ex = exSection();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrun-report-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  std::FILE* devNull = std::fopen("/dev/null", "w");
  // Taken after the summary exists, so the difference from the final peak is what the report
  // itself adds.
  const double before = peakRssMb();
  for (auto _ : state) {
    report::PrintResults(devNull, {ex, 1000, data, true}, {dir});
  }
  std::fclose(devNull);
  // The size is read from the file the loop left behind, so this has to come before the folder is
  // removed.
  state.counters["pdf_kB"] =
      static_cast<double>(std::filesystem::file_size(dir / "report.pdf")) / 1024;
  state.counters["registry_peak_MB"] = before;
  state.counters["peak_rss_MB"] = peakRssMb();
  std::filesystem::remove_all(dir);
}
// A fixed count of two keeps the library from repeating this long benchmark until its own time
// target is met.
BENCHMARK(BM_ReportWithPdf)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
