// Whole-file reading and atomic replacement of the scenario file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrun::scenario {

// A file's whole content. The memory is mapped apart from the heap and offered to the kernel
// for huge pages, so that reading a scenario of tens of megabytes costs a few dozen page
// faults rather than thousands (and no zero-filling pass).
class FileText {
 public:
  FileText() = default;
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&&) = delete;
  ~FileText();
  std::string_view view() const { return {data_, size_}; }

 private:
  friend Result<FileText> readScenarioFile(const std::string& path);
  bool reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The file's whole content; an unreadable file (missing, no access, a directory) is a fatal
// failure "path: reason".
Result<FileText> readScenarioFile(const std::string& path);

// Replaces the file's content with text: a temporary file in the same folder, flushed to disk,
// given the original's permission bits, then renamed over it (through a symbolic link, the
// target is replaced). Returns the system's error text on failure; the original is then intact.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text);

}  // namespace kestrun::scenario
