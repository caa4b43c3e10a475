// Kestrun's encoded histograms read by HdrHistogram's own JavaScript port, and the other way
// round. Needs node and the npm package hdr-histogram-js (scripts/install-deps puts it in
// .test-node); skips without them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "results/histogram.h"

namespace kestrun::results {
namespace {

// KESTRUN_NODE_MODULES takes precedence over the directory below the source tree, so an
// installation elsewhere can be used.
std::filesystem::path modules() {
  if (const char* dir = std::getenv("KESTRUN_NODE_MODULES")) return dir;
  return std::filesystem::path(KESTRUN_SOURCE_DIR) / ".test-node" / "node_modules";
}

// Runs a node script with the package in reach; its standard output.
std::string node(const std::string& script) {
  // The shell gets the script in single quotes, so the script itself must not contain one; the
  // tests below use double quotes throughout. Error output is kept as well, which lets a failing
  // assertion show what node complained about.
  const std::string cmd = "NODE_PATH='" + modules().string() + "' node -e '" + script + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

class HdrInterop : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can rely on both node and the
  // package being there.
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
    if (!std::filesystem::exists(modules() / "hdr-histogram-js"))
      GTEST_SKIP() << "hdr-histogram-js is not in " << modules()
                   << " (scripts/install-deps installs it)";
  }
};

// The port decodes our text and reports its own figures, which have to agree with those of the
// histogram it was made from. The fixed seed keeps the recorded values the same from run to run.
TEST_F(HdrInterop, TheJavaScriptPortReadsOurEncoding) {
  Histogram h;
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(8.0, 1.5);  // around 3 ms, long tail
  for (int i = 0; i < 20000; ++i) h.record(static_cast<std::int64_t>(latency(rng)));
  h.record(3'599'000'000);  // near the top of the range
  const std::string out = node(
      "const hdr = require(\"hdr-histogram-js\");"
      "const h = hdr.decodeFromCompressedBase64(\"" +
      encodeCompressed(h) +
      "\");"
      "console.log(h.totalCount, h.getValueAtPercentile(99), h.getValueAtPercentile(50),"
      " h.maxValue);");
  std::istringstream in(out);
  std::uint64_t count = 0;
  std::int64_t p99 = 0, p50 = 0, max = 0;
  // Reading fails if node printed an error instead of four numbers, and the message then shows
  // that output.
  ASSERT_TRUE(in >> count >> p99 >> p50 >> max) << out;
  EXPECT_EQ(count, h.count());
  EXPECT_EQ(p99, h.valueAtPercentile(99));
  EXPECT_EQ(p50, h.valueAtPercentile(50));
  // The encoding carries counts per slot, not the exact maximum, so the two are compared by the
  // slot they fall into.
  EXPECT_EQ(Histogram::indexOf(max), Histogram::indexOf(h.max()));
}

// Builds the same histogram on both sides. The range and the three significant digits given to the
// port have to match those of Histogram, or the slots would not line up.
TEST_F(HdrInterop, WeReadTheJavaScriptPortsEncoding) {
  const std::string out = node(
      "const hdr = require(\"hdr-histogram-js\");"
      "const h = hdr.build({lowestDiscernibleValue: 1, highestTrackableValue: 3600000000,"
      " numberOfSignificantValueDigits: 3});"
      "for (let i = 1; i <= 5000; i++) h.recordValue(i * 37);"
      "h.recordValueWithCount(1000000, 250);"
      "console.log(hdr.encodeIntoCompressedBase64(h), h.totalCount,"
      " h.getValueAtPercentile(99));");
  std::istringstream in(out);
  std::string text;
  std::uint64_t count = 0;
  std::int64_t p99 = 0;
  ASSERT_TRUE(in >> text >> count >> p99) << out;
  auto h = decodeCompressed(text);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->count(), count);
  EXPECT_EQ(h->valueAtPercentile(99), p99);
  Histogram mine;
  for (int i = 1; i <= 5000; ++i) mine.record(i * 37);
  mine.recordCount(1'000'000, 250);
  // Equal totals could hide counts that landed in a neighbouring slot, so every slot is compared.
  for (std::size_t i = 0; i < Histogram::countsLength; ++i)
    ASSERT_EQ(h->countAt(i), mine.countAt(i)) << i;
}

}  // namespace
}  // namespace kestrun::results
