// Builds a recording of about 50 MB from the fixture recordings (tests/fixtures, the demo's
// sign-in and, when KESTRUN_HAR_CORPUS names a folder, the HAR files in it): their entries over
// and over, each copy of the sign-in with session values of its own. Then does what
// `-correlate show` does (read, decode, discover, format) and reports the time of each part and
// the peak resident memory. Usage: correlate_bench [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenario/file_io.h"
#include "scenario/scenario.h"
#include "session/correlate.h"

namespace {

using namespace kestrun;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape takes six characters and the terminator one, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes name/value pairs as a JSON array. The opening bracket is one character, so a size above 1
// means an element is already there and a comma is due; an empty list gives [].
std::string pairs(const std::vector<scenario::NVP>& list) {
  std::string out = "[";
  for (const auto& h : list)
    out += (out.size() > 1 ? "," : "") + std::string("{\"name\":") + quote(h.Name) +
           ",\"value\":" + quote(h.Value) + "}";
  return out + "]";
}

// The members the discovery reads, with `from` replaced by `to` everywhere.
std::string entryText(const scenario::Entry& e, const std::vector<std::string>& from,
                      const std::string& suffix) {
  // Puts the suffix behind each occurrence of each value. The position then moves past both value
  // and suffix, so the search goes on in text not yet seen: with value abc and suffix x3,
  // id=abc&k=abc becomes id=abcx3&k=abcx3, the second search starting at the ampersand. An empty
  // list leaves the text as it is.
  auto fresh = [&](std::string s) {
    for (const auto& v : from)
      for (std::size_t at = 0; (at = s.find(v, at)) != std::string::npos; at += v.size())
        s.insert(at + v.size(), suffix), at += suffix.size();
    return s;
  };
  // Works on its own copy of the list, so the source entry can serve for the next copy of the
  // sign-in. Only values change; header names stay the same.
  auto freshPairs = [&](std::vector<scenario::NVP> list) {
    for (auto& p : list) p.Value = fresh(p.Value);
    return pairs(list);
  };
  // URL, header values and both bodies go through the same replacement, so a value handed out in
  // one response still matches where a later request of the same copy sends it back.
  return "{\"request\":{\"method\":" + quote(e.Request.Method) +
         ",\"url\":" + quote(fresh(e.Request.Url)) +
         ",\"headers\":" + freshPairs(e.Request.Headers) +
         ",\"postData\":{\"mimeType\":" + quote(e.Request.PostData.MimeType) +
         ",\"text\":" + quote(fresh(e.Request.PostData.Text)) +
         "}},\"response\":{\"status\":" + std::to_string(e.Response.Status) +
         ",\"headers\":" + freshPairs(e.Response.Headers) +
         ",\"content\":{\"mimeType\":" + quote(e.Response.Content.MimeType) +
         ",\"text\":" + quote(fresh(e.Response.Content.Text)) + "}}}";
}

// False when the file cannot be read or does not decode. The caller ends the program if that
// happens to the sign-in, but passes over any other recording.
bool load(const fs::path& path, scenario::HARex& out) {
  auto file = scenario::readScenarioFile(path.string());
  return file && scenario::decode(file->view(), out);
}

// CPU seconds of the process so far: on a shared machine the wall time says less.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  // Shifting by 20 multiplies by 1,048,576, so the default of 50 asks for 52,428,800 bytes.
  const std::size_t bytes = megabytes << 20;
  std::vector<fs::path> sources;
  for (const auto& d : {fs::path(KESTRUN_SOURCE_DIR) / "tests/fixtures"})
    for (const auto& f : fs::directory_iterator(d))
      if (f.path().extension() == ".har") sources.push_back(f.path());
  if (const char* corpus = std::getenv("KESTRUN_HAR_CORPUS"))
    for (const auto& f : fs::directory_iterator(corpus))
      if (f.path().extension() == ".har") sources.push_back(f.path());

  scenario::HARex signin;
  if (!load(fs::path(KESTRUN_SOURCE_DIR) / "examples/signin.har", signin)) return 1;
  // The sign-in's session values, each copy of it gets its own.
  std::vector<std::string> values;
  for (const auto& c : session::discover(signin).values) values.push_back(c.value);
  std::vector<scenario::Entry> others;
  for (const auto& s : sources) {
    scenario::HARex h;
    if (load(s, h))
      for (auto& e : h.Log.Entries) others.push_back(std::move(e));
  }

  // The process id in the name keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("correlate_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "large.har").string();
  {
    // The enclosing block closes the stream before the file is read back; otherwise its last part
    // could still sit in the buffer and the JSON would be cut short.
    std::ofstream out(path, std::ios::binary);
    out << R"({"ex":{"title":"Large"},"log":{"version":"1.2","entries":[)";
    std::size_t other = 0;
    bool first = true;
    auto emit = [&](const std::string& entry) {
      out << (first ? "" : ",\n") << entry;
      first = false;
    };
    // The size is tested once per round, so the file ends up larger than asked by up to one
    // sign-in and four other entries.
    for (int copy = 0; static_cast<std::size_t>(out.tellp()) < bytes; ++copy) {
      const std::string suffix = "x" + std::to_string(copy);
      for (const auto& e : signin.Log.Entries) emit(entryText(e, values, suffix));
      // The index runs on across rounds and wraps around. With six other entries, the first round
      // writes 0 to 3 and the second 4, 5, 0 and 1. They get no suffix, so their repeats are
      // identical.
      for (int k = 0; k < 4 && !others.empty(); ++k)
        emit(entryText(others[other++ % others.size()], {}, {}));
    }
    out << "]}}\n";
  }

  // Wall and CPU clocks are read together at each boundary, so the end of one part is the start of
  // the next and the parts add up to the total.
  const auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  auto file = scenario::readScenarioFile(path);
  scenario::HARex har;
  if (!file || !scenario::decode(file->view(), har)) {
    std::fprintf(stderr, "correlate_bench: the generated recording does not decode\n");
    return 1;
  }
  const auto t1 = Clock::now();
  const double c1 = cpuSeconds();
  const session::Proposal proposal = session::discover(har);
  const auto t2 = Clock::now();
  const double c2 = cpuSeconds();
  const std::string table = session::formatProposal(proposal, har, path);
  const auto t3 = Clock::now();
  const double c3 = cpuSeconds();
  // The peak is a high-water mark of the whole process, so it also covers the time spent
  // generating the file. Linux gives it in kilobytes, hence the division by 1024 below.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "recording %.1f MB, %zu entries from %zu fixture files and the sign-in\n"
      "wall: read and decode %.2f s, discovery %.2f s, table %.2f s, total %.2f s\n"
      "CPU:  read and decode %.2f s, discovery %.2f s, table %.2f s, total %.2f s\n"
      "carried values %zu (table %zu bytes), peak resident %ld MB\n",
      static_cast<double>(fs::file_size(path)) / (1 << 20), har.Log.Entries.size(), sources.size(),
      seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t0, t3), c1 - c0, c2 - c1, c3 - c2,
      c3 - c0, proposal.values.size(), table.size(), ru.ru_maxrss / 1024);
  // Removed only after the report, which still asks for the size of the file.
  fs::remove_all(dir);
  return 0;
}
