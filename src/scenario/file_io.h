// Whole-file reading and atomic replacement of the scenario file.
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

// What replaceFile does where no file is yet.
enum class IfMissing { fail, create };

// Replaces the file's content with text: a temporary file in the same folder, flushed to disk,
// given the original's permission bits, then renamed over it (through a symbolic link, the
// target is replaced). Fails (wrong) with "path: <the system's reason>"; the original is then
// intact. With IfMissing::create a missing file is made so, with the bits a new file gets
// (0666 less the umask), and a path that is no regular file (/dev/stdout, a FIFO) is written
// in place.
Result<void> replaceFile(const std::string& path, std::string_view text,
                         IfMissing missing = IfMissing::fail);

// Whether replaceFile(path, ..., IfMissing::create) could write there, asked before a run
// rather than found after it: the folder must exist and take new files, and the path must
// not be a folder. Fails (fatal) with "path: <the system's reason>".
Result<void> checkWritable(const std::string& path);

// Writes text as `path` through a temporary file renamed over it, with the permission bits of
// `original`: an earlier file at `path` stays whole until the new one is. A symbolic link or
// anything but a regular file at `path` is left alone and the write refused. Fails (wrong) with
// "path: <reason>".
Result<void> writeBackup(const std::string& path, std::string_view text,
                         const std::string& original);

// Removes the temporary file that replaceFile or writeBackup is writing, if any: for an
// interruption that ends the process in the middle of a rewrite. Safe to call from any thread.
void removePendingTemporary();

}  // namespace kestrun::scenario
