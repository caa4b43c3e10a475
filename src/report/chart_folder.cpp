// The chart folder made with a name of its own, and removed with all in it, by a signal too.
#include "report/chart_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace kestrun::report {
namespace {

// The folder of the report being drawn, for removeChartFolder.
std::mutex liveMu;
std::filesystem::path live;  // guarded by liveMu

void removeAll(const std::filesystem::path& path) {
  std::error_code ec;
  // A chart being written while an exit removes the folder may land after the first pass.
  for (int pass = 0; pass < 3 && std::filesystem::remove_all(path, ec) != 0; ++pass) {
  }
}

Result<std::filesystem::path> makeIn(const std::filesystem::path& parent) {
  std::string pattern = (parent / "kestrun-charts-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Failure::fatal(parent.string() + ": " + std::strerror(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

Result<std::unique_ptr<ChartFolder>> ChartFolder::make(const std::filesystem::path& fallback) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  auto made = ec ? Result<std::filesystem::path>(Failure::fatal(ec.message())) : makeIn(temp);
  if (!made) made = makeIn(fallback);
  if (!made) return made.error();
  std::lock_guard lock(liveMu);
  live = *made;
  return std::unique_ptr<ChartFolder>(new ChartFolder(*made));
}

ChartFolder::~ChartFolder() {
  std::lock_guard lock(liveMu);
  removeAll(path_);
  if (live == path_) live.clear();
}

void removeChartFolder() {
  std::lock_guard lock(liveMu);
  if (!live.empty()) removeAll(live);
  live.clear();
}

}  // namespace kestrun::report
