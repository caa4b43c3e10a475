// Scenario files read whole within a limit, into one block of memory, from files and pipes alike.
#include "scenario/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/file_descriptor.h"
#include "text/ascii.h"

namespace kestrun::scenario {
namespace {

std::string reason(int err) {
  return std::strerror(err);
}

// Whether the first byte after JSON blanks of a source can begin a JSON value, told from the
// bytes read so far; unknown while they are all blanks.
enum class Start { unknown, value, noValue };

Start startOf(std::string_view bytes) {
  for (char c : bytes) {
    if (text::isJsonSpace(c)) continue;
    if (c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
        text::isDigit(c))
      return Start::value;
    return Start::noValue;
  }
  return Start::unknown;
}

}  // namespace

FileText::FileText(FileText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      regular_(other.regular_),
      whole_(other.whole_) {}

FileText::~FileText() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool FileText::reserve(std::size_t capacity) {
  void* p = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  ::madvise(data_, capacity_, MADV_HUGEPAGE);  // advice only; fine if refused
  return true;
}

Result<FileText> readScenarioFile(const std::string& path, std::uint64_t limit) {
  auto failed = [&path](int err) { return Failure::fatal(path + ": " + reason(err)); };
  auto tooLarge = [&path, limit] {
    return Failure::fatal(
        path + ": larger than " +
        (limit >= (std::uint64_t{1} << 30) && limit % (std::uint64_t{1} << 30) == 0
             ? std::to_string(limit >> 30) + " GiB"
             : std::to_string(limit) + " bytes"));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  FileText text;
  text.regular_ = S_ISREG(st.st_mode);
  if (text.regular_ && static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  // One byte more than the size, so that the end of the file is seen without growing.
  std::size_t guess = text.regular_ ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  Start start = Start::unknown;
  for (;;) {
    if (text.size_ == text.capacity_) {
      // Room for one byte past the limit tells a source that is too large.
      const std::size_t most = static_cast<std::size_t>(limit) + 1;
      if (text.capacity_ >= most) return tooLarge();
      if (!text.reserve(std::min(most, std::max<std::size_t>(guess, text.capacity_ * 2))))
        return failed(ENOMEM);
    }
    ssize_t n = ::read(fd.get(), text.data_ + text.size_, text.capacity_ - text.size_);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (start == Start::unknown) start = startOf({text.data_ + text.size_, std::size_t(n)});
    text.size_ += static_cast<std::size_t>(n);
    if (start == Start::noValue) {
      text.whole_ = false;
      break;
    }
  }
  return text;
}

}  // namespace kestrun::scenario
