// Whole-file reading of the scenario file.
#pragma once

#include <cstdint>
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
  // Whether the source is a regular file (not a pipe, a FIFO or a device).
  bool regular() const { return regular_; }
  // False when the reading stopped at a first byte that cannot begin a JSON value: the text
  // is what was read up to then, enough for the decoder's message about that byte.
  bool whole() const { return whole_; }

 private:
  friend Result<FileText> readScenarioFile(const std::string& path, std::uint64_t limit);
  bool reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool regular_ = false;
  bool whole_ = true;
};

// A scenario source larger than this is refused: nothing that big is a scenario, and reading
// an endless one (/dev/zero) would only end when memory does.
inline constexpr std::uint64_t maxScenarioBytes = std::uint64_t{4} << 30;

// The source's whole content, read once, so a FIFO or a pipe serves as well as a file. An
// unreadable source (missing, no access, a directory) is a fatal failure "path: reason", and
// one over `limit` bytes the fatal "path: larger than 4 GiB" (the limit in GiB). A source
// whose first byte after JSON blanks cannot begin a JSON value (a byte-order mark, /dev/zero)
// is read no further than that: nothing after it could change the decoder's answer.
Result<FileText> readScenarioFile(const std::string& path, std::uint64_t limit = maxScenarioBytes);

}  // namespace kestrun::scenario
