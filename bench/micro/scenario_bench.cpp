// Generates a large scenario in a temporary folder, then reads and decodes it as start-up does
// and reports the time and the peak resident memory against the file size. Also times the body
// placeholder expansion. Usage: scenario_bench [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scenario/file_io.h"
#include "scenario/json_scan.h"
#include "scenario/scenario.h"

namespace {

using namespace kestrun::scenario;
using Clock = std::chrono::steady_clock;

// User and system time of the whole process. Set beside the wall time, it shows how much of a step
// was spent waiting or losing the processor to others.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Highest resident size so far, in kilobytes on Linux. It never falls, so where it is read decides
// which steps it covers.
long peakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One recorded entry of about 5 kB: headers, cookies, a form body, a response body with
// escapes and non-ASCII text, and recorder keys that the model does not know.
void writeEntry(std::ofstream& out, int i) {
  // The index goes into the URL, cookies and headers so that entries differ. The time always has a
  // fraction, to give the decoder a non-integer number: entry 1000 gets 1000 % 997 + 0.25 = 3.25.
  out << R"({"pageref":"page_1","startedDateTime":"2024-05-06T07:08:09.123+02:00","time":)"
      << (i % 997) + 0.25
      << R"(,"_initiator":{"type":"script","stack":{"callFrames":[{"functionName":"f","lineNumber":1}]}},)"
      << R"("request":{"method":"POST","url":"https://shop.example.com/api/items/)" << i
      << R"(?page=2&sort=asc","httpVersion":"HTTP/1.1","cookies":[)";
  for (int c = 0; c < 3; ++c)
    out << (c ? "," : "") << R"({"name":"session)" << c << R"(","value":"abcdef0123456789)" << i
        << R"(","httpOnly":true,"secure":true})";
  out << R"(],"headers":[)";
  for (int h = 0; h < 12; ++h)
    out << (h ? "," : "") << R"({"name":"X-Header-)" << h
        << R"(","value":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 value )" << i << "\"}";
  out << R"(],"queryString":[{"name":"page","value":"2"},{"name":"sort","value":"asc"}],)"
      << R"("postData":{"mimeType":"application/x-www-form-urlencoded","text":")";
  // Each of the 30 fields carries a placeholder for the towns dictionary that generate() defines;
  // the expansion timing at the end relies on both. This is an ordinary literal, so the accented
  // letter reaches the file as two raw UTF-8 bytes.
  for (int k = 0; k < 30; ++k)
    out << "field" << k << "=@towns&note" << k << "=caf\xC3\xA9+au+lait&";
  out << R"("},"headersSize":612,"bodySize":1020},)"
      << R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],)"
      << R"("headers":[{"name":"Content-Type","value":"text/html; charset=utf-8"},)"
      << R"({"name":"Cache-Control","value":"no-cache"}],"content":{"size":2600,)"
      << R"("mimeType":"text/html","text":"<!DOCTYPE html>\n<html><head><title>Item )" << i
      << R"(</title></head><body>\n)";
  // Raw literals, so the backslashes reach the file and the decoder has to resolve them. The last
  // escape is a surrogate pair, two escapes that make one character beyond the 16-bit range.
  for (int k = 0; k < 20; ++k)
    out << R"(<p class=\"row\">Ligne )" << k
        << R"( \u2013 d\u00e9tails \u00a9 2024 \ud83d\ude00 of the item<\/p>\n)";
  out << R"(</body></html>"},"redirectURL":"","headersSize":320,"bodySize":2600},)"
      << R"("cache":{},"timings":{"blocked":0.5,"dns":-1,"send":0.1,"wait":12.3,"receive":1.2},)"
      << R"("serverIPAddress":"192.0.2.10","connection":"443","sleep":0,"marker":"items","xpath":""})";
}

// Writes entries until the file has reached the wanted size and returns its path. The stream is
// closed on return, so the caller finds the file complete.
std::string generate(const std::filesystem::path& dir, std::size_t bytes) {
  std::string path = (dir / "large.har").string();
  std::ofstream out(path, std::ios::binary);
  out << R"({"ex":{"title":"Large","dicts":{"towns":{"values":["Denver","Paris","London"]}}},)"
      << R"("log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[)";
  // The position is tested before each entry, so the file overshoots by at most one entry and the
  // closing brackets.
  for (int i = 0; static_cast<std::size_t>(out.tellp()) < bytes; ++i) {
    if (i) out << ",\n";
    writeEntry(out, i);
  }
  out << "]}}\n";
  return path;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  // mkdtemp overwrites the six X characters in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrun-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  std::string path = generate(dir, megabytes << 20);
  auto size = std::filesystem::file_size(path);
  // Read after generation, so the memory used for writing the file shows as the baseline and is
  // not taken for the cost of reading.
  long rssBefore = peakRssKb();

  auto t0 = Clock::now();
  auto file = readScenarioFile(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text.c_str());
    return 1;
  }
  // The view points into memory owned by file, which must therefore outlive both the decode and
  // the separate check below.
  std::string_view text = file->view();
  auto t1 = Clock::now();
  HARex cfg;
  double cpu0 = cpuSeconds();
  // The result is examined only after the last clock reading, which keeps error handling out of
  // the timed stretch.
  auto decoded = decode(text, cfg);
  double cpu1 = cpuSeconds();
  auto t2 = Clock::now();
  // The well-formedness pass alone, run again for its share of the decode time.
  auto t3 = Clock::now();
  (void)kestrun::scenario::json::checkValid(text);
  auto t4 = Clock::now();
  // Read before the expansion loop, so the peak stands for reading, decoding and checking alone.
  long rssPeak = peakRssKb();
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().text.c_str());
    return 1;
  }

  std::printf("file            %.1f MB, %zu entries\n", size / 1048576.0, cfg.Log.Entries.size());
  std::printf("read            %.3f s\n", seconds(t1 - t0));
  // Megabytes here are 1,048,576 bytes: 50 MB decoded in 0.25 s prints as 200 MB/s.
  std::printf("decode          %.3f s (%.0f MB/s), %.3f s of CPU\n", seconds(t2 - t1),
              size / 1048576.0 / seconds(t2 - t1), cpu1 - cpu0);
  std::printf("  check pass    %.3f s\n", seconds(t4 - t3));
  std::printf("read + decode   %.3f s\n", seconds(t2 - t0));
  // The peak is turned from kilobytes into bytes before dividing: 153,600 kB against a file of
  // 52,428,800 bytes gives 3.00.
  std::printf("peak RSS        %.1f MB (%.2f x file size; %.1f MB before reading)\n",
              rssPeak / 1024.0, rssPeak * 1024.0 / size, rssBefore / 1024.0);

  // Placeholder expansion of one recorded body, as every request with a body does.
  const std::string& body = cfg.Log.Entries.front().Request.PostData.Text;
  const int calls = 100000;
  std::size_t total = 0;
  auto t5 = Clock::now();
  // Adding up the sizes and printing them keeps the calls from being optimized away; total / calls
  // is the mean length after expansion.
  for (int i = 0; i < calls; ++i) total += ParseForDict(body, cfg.Ex).size();
  auto t6 = Clock::now();
  // Seconds for all calls become microseconds per call: 0.5 s over 100,000 calls is 5 us.
  std::printf("ParseForDict    %.2f us per %zu-byte body with 30 placeholders (%zu)\n",
              seconds(t6 - t5) * 1e6 / calls, body.size(), total / calls);

  std::filesystem::remove_all(dir);
  return 0;
}
