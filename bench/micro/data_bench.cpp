// Loads a CSV of N rows (default 1,000,000, about 100 MB) written to a temporary file, and
// prints the wall time of the load, the table's size and the peak resident memory it added,
// each against the file's size. Usage: data_bench [rows]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session/data.h"

namespace {

long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  char path[] = "/tmp/kestrun-data-bench-XXXXXX.csv";
  const int fd = mkstemps(path, 4);
  if (fd < 0) return 1;
  close(fd);
  {
    // Four columns of about 100 bytes a row, one field quoted with a comma in it.
    std::ofstream out(path, std::ios::binary);
    out << "email,password,name,address\r\n";
    for (long i = 0; i < rows; ++i)
      out << "shopper" << i << "+load@example.com,pw" << (i * 7919 % 1000003)
          << "x8Hq2,Shopper Number " << i << ",\"" << i << " Long Street, Springfield 12345\"\r\n";
  }
  std::ifstream probe(path, std::ios::binary | std::ios::ate);
  const double fileMb = static_cast<double>(probe.tellg()) / 1e6;
  const long before = peakKb();
  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = kestrun::session::loadDataSources({{"rows", {path, "per-user", ""}}}, {}, "", {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::remove(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().text.c_str());
    return 1;
  }
  const auto& table = (*loaded)[0].table;
  const double addedMb = static_cast<double>(peakKb() - before) * 1024 / 1e6;
  std::printf(
      "rows %zu, file %.1f MB: loaded in %.3f s; table %.1f MB (%.2fx), peak RSS added "
      "%.1f MB (%.2fx)\n",
      table.rows(), fileMb, seconds, static_cast<double>(table.memoryBytes()) / 1e6,
      static_cast<double>(table.memoryBytes()) / 1e6 / fileMb, addedMb, addedMb / fileMb);
  return 0;
}
