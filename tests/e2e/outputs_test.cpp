// The console report, the PDF and the JSON summary held to the bytes they had when these
// tests were written: a merge of two stored shard summaries exactly, a run of the demo against
// the demo shop with only what the clock decides masked. KESTRUN_WRITE_GOLDEN=1 writes the
// files in tests/fixtures/outputs/ anew instead of comparing (for a change that means them to
// change, read the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "e2e/demo_shop.h"
#include "e2e/run_binary.h"

namespace {
namespace fs = std::filesystem;
using kestrun::e2e::DemoShop;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::shellOutput;
using kestrun::e2e::slurp;

const fs::path outputs = fs::path(KESTRUN_SOURCE_DIR) / "tests/fixtures/outputs";

void matchesGolden(const std::string& name, const std::string& actual) {
  const fs::path file = outputs / name;
  if (std::getenv("KESTRUN_WRITE_GOLDEN") != nullptr) {
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(slurp(file) == actual) << name << " differs; got:\n" << actual;
}

// The one thing in the PDF that changes from one writing to the next.
std::string withoutCreationDate(std::string pdf) {
  return std::regex_replace(pdf, std::regex(R"(/CreationDate \(D:\d+\))"),
                            "/CreationDate (D:00000000000000)");
}

std::string pdfText(const fs::path& pdf) {
  return shellOutput("pdftotext -layout '" + pdf.string() + "' -");
}

// Each number of a line as one '#' after one space, for the figures a live run's clock
// decides (their widths vary with them).
std::string maskDigits(const std::string& line) {
  return std::regex_replace(line, std::regex(R"(\s*-?\d[\d.]*)"), " #");
}

// The line's decimal fractions only (the detail table's milliseconds), as in maskDigits.
std::string maskFractions(const std::string& line) {
  return std::regex_replace(line, std::regex(R"(\s*\d+\.\d+)"), " #");
}

// The console report or the PDF's text of a live run: rates, times and the detail table's
// milliseconds masked; the charts' notes on a flat line (which depend on equal times) left out.
std::string maskReport(const std::string& text, const std::string& port) {
  static const std::regex timed(R"(rate:|throughput:|average:|Total time:)");
  static const std::regex stepRow(R"(^\s+\d+ (GET|POST)\s|all steps)");
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line == "nan y-range delta") continue;
    line = std::regex_replace(line, std::regex("127\\.0\\.0\\.1:" + port), "127.0.0.1:PORT");
    if (std::regex_search(line, timed)) line = maskDigits(line);
    if (std::regex_search(line, stepRow)) line = maskFractions(line);
    out += line + "\n";
  }
  return out;
}

// The JSON summary of a live run: the per-interval series (when each request fell) left out;
// times, byte counts (cookies' lengths vary), histograms' encodings and the report's marker
// averages masked, counts kept. `text` with the object under `key` emptied.
std::string withoutObject(std::string text, const std::string& key) {
  const std::string open = "\"" + key + "\": {";
  const auto at = text.find(open);
  if (at == std::string::npos) return text;
  int depth = 0;
  std::size_t end = at + open.size() - 1;
  for (; end < text.size(); ++end) {
    if (text[end] == '{') ++depth;
    if (text[end] == '}' && --depth == 0) break;
  }
  return text.replace(at, end + 1 - at, open + "}");
}

// The JSON summary of a live run: the per-interval series (when each request fell) and the
// fast paths' counts left out; times, byte counts (cookies' lengths vary), histograms' encodings,
// the scenario's checksum (its port) and the report's marker averages masked; counts kept.
std::string maskJson(const std::string& json, const std::string& port) {
  const std::string text = withoutObject(withoutObject(json, "intervals"), "diagnostics");
  static const std::regex timed(
      R"re("(start|end|version|hdr|ms|scenario_sha256|bytes_read|bytes_written|[a-z_0-9]*_(ms|us|ns|s))": )re");
  std::string out;
  bool inReport = false;
  bool reportMarkers = false;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    line = std::regex_replace(line, std::regex("127\\.0\\.0\\.1:" + port), "127.0.0.1:PORT");
    if (line == "  \"report\": {") inReport = true;
    if (line == "  },") inReport = false;
    if (inReport && line == "    \"markers\": {") reportMarkers = true;
    if (reportMarkers || std::regex_search(line, timed)) {
      const auto colon = line.find("\": ");
      if (colon != std::string::npos) {
        const std::string value = line.substr(colon + 3);
        const bool comma = !value.empty() && value.back() == ',';
        line = line.substr(0, colon + 2) + (value.starts_with('"')
                                                ? std::string(" \"#\"") + (comma ? "," : "")
                                                : maskDigits(value));
      }
    }
    if (reportMarkers && line == "    }") reportMarkers = false;
    out += line + "\n";
  }
  return out;
}

TEST(Outputs, MergeOfTwoShardsIsAsBefore) {
  setenv("TZ", "UTC", 1);
  Scratch dir;
  const std::string shards =
      (outputs / "demo-shard-0.json").string() + "," + (outputs / "demo-shard-1.json").string();
  Outcome o =
      dir.run({"-merge", shards, "-pdf", "-detail", "-json", "merged.json"}, {}, dir.path(""));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  matchesGolden("merge.out", o.out);
  matchesGolden("merge.json", slurp(dir.path("merged.json")));
  matchesGolden("merge.pdf.txt", pdfText(dir.path("report.pdf")));
  matchesGolden("merge.pdf", withoutCreationDate(slurp(dir.path("report.pdf"))));
}

TEST(Outputs, DemoRunIsAsBefore) {
  setenv("TZ", "UTC", 1);
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  setenv("NO_PROXY", "*", 1);
  DemoShop shop;
  ASSERT_FALSE(shop.port().empty());
  Scratch dir;
  std::string har = slurp(fs::path(KESTRUN_SOURCE_DIR) / "examples/demo.har");
  har = std::regex_replace(har, std::regex("127\\.0\\.0\\.1:18080"), "127.0.0.1:" + shop.port());
  har = std::regex_replace(har, std::regex("\"examples/Lua/"),
                           "\"" + std::string(KESTRUN_SOURCE_DIR) + "/examples/Lua/");
  dir.write("demo.har", har);
  Outcome o = dir.run({"-sc", "demo.har", "-vu", "2", "-pdf", "-detail", "-json", "run.json"}, {},
                      dir.path(""));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string src = KESTRUN_SOURCE_DIR;
  matchesGolden("demo.out",
                std::regex_replace(maskReport(o.out, shop.port()), std::regex(src), "SRC"));
  matchesGolden("demo.json", maskJson(slurp(dir.path("run.json")), shop.port()));
  matchesGolden("demo.pdf.txt", maskReport(pdfText(dir.path("report.pdf")), shop.port()));
}

}  // namespace
