// The private folder the chart images of one PDF report are drawn in.
// No file of the user's is ever written over or removed.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace kestrun::report {

class ChartFolder {
 public:
  // A new folder (mkdtemp, mode 0700) in the system's temporary folder, or in `fallback` when
  // that one takes none. The failure says why neither did.
  static Result<std::unique_ptr<ChartFolder>> make(const std::filesystem::path& fallback);

  ChartFolder(const ChartFolder&) = delete;
  ChartFolder& operator=(const ChartFolder&) = delete;
  // Removes the folder with everything in it.
  ~ChartFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ChartFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes the folder of a report still being drawn, if any: for an exit or a signal that ends
// the process in the middle of the report. Safe to call from any thread.
void removeChartFolder();

}  // namespace kestrun::report
