#include "scenario/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "text/ascii.h"

namespace kestrun::scenario {
namespace {

std::string reason(int err) {
  return std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The temporary file of a rewrite in progress, for removePendingTemporary.
std::mutex pendingMu;
std::string pendingTemp;  // guarded by pendingMu

void setPending(const std::string& temp) {
  std::lock_guard lock(pendingMu);
  pendingTemp = temp;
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

void removePendingTemporary() {
  std::lock_guard lock(pendingMu);
  if (!pendingTemp.empty()) ::unlink(pendingTemp.c_str());
  pendingTemp.clear();
}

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

namespace {

// The process's umask, read without changing it (umask(2) would race other threads).
mode_t currentUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
  }
  return static_cast<mode_t>(mask & 0777);
}

// Writes text over what the path names, for a path where a rename makes no sense.
Result<void> writeInPlace(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0 || !writeAll(fd.get(), text) || ::close(fd.release()) != 0)
    return Failure::wrong(path + ": " + reason(errno));
  return {};
}

}  // namespace

namespace {

// Writes text into a new temporary file next to `target`, with `mode` (and the owner of
// `owner`, where allowed), flushed to disk, then renamed over `target`. Failures name `path`.
Result<void> renameInto(const std::string& path, const std::string& target, std::string_view text,
                        mode_t mode, const struct stat* owner) {
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  int made = -1;
  {
    // Named for removal in the same step as it is made: a signal in between would leave it.
    std::lock_guard lock(pendingMu);
    made = ::mkostemp(temp.data(), O_CLOEXEC);
    if (made >= 0) pendingTemp = temp;
  }
  if (made < 0) return Failure::wrong(path + ": " + reason(errno));
  Fd fd(made);

  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    setPending({});
    return Failure::wrong(path + ": " + reason(err));
  };
  if (!writeAll(fd.get(), text)) return fail(errno);
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (owner != nullptr && ::fchown(fd.get(), owner->st_uid, owner->st_gid) != 0) {
    // Best effort: an unprivileged user cannot hand the file over; the bits above still hold.
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  setPending({});
  // Make the rename itself durable.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view text, IfMissing missing) {
  // Write next to the real file, so that the rename stays on one file system and a symbolic
  // link keeps pointing at the rewritten file.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && (errno != ENOENT || missing == IfMissing::fail))
    return Failure::wrong(path + ": " + reason(errno));
  if (exists && !S_ISREG(st.st_mode) && missing == IfMissing::create)
    return writeInPlace(path, text);
  // The rename below would succeed on a read-only file in a writable folder; refuse as an
  // in-place write would.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return Failure::wrong(path + ": " + reason(errno));
  const mode_t mode = exists ? st.st_mode & 07777 : 0666 & ~currentUmask();
  return renameInto(path, target, text, mode, exists ? &st : nullptr);
}

Result<void> writeBackup(const std::string& path, std::string_view text,
                         const std::string& original) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return Failure::wrong(path + ": a symbolic link; left alone, nothing written");
    if (!S_ISREG(st.st_mode)) return Failure::wrong(path + ": not a regular file");
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return Failure::wrong(path + ": " + reason(errno));
  } else if (errno != ENOENT) {
    return Failure::wrong(path + ": " + reason(errno));
  }
  // A copy is no more readable than what it copies.
  struct stat from {};
  const mode_t mode =
      ::stat(original.c_str(), &from) == 0 ? from.st_mode & 0777 : 0666 & ~currentUmask();
  // The rename replaces whatever name is there, a link planted meanwhile included, and
  // never writes through one.
  return renameInto(path, path, text, mode, nullptr);
}

Result<void> checkWritable(const std::string& path) {
  auto refuse = [&](int err) { return Failure::fatal(path + ": " + std::strerror(err)); };
  if (path.empty()) return refuse(ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
    // Written in place or replaced, it must take writes: replaceFile refuses a read-only file.
    if (::access(path.c_str(), W_OK) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) return {};
  } else if (errno != ENOENT) {
    return refuse(errno);
  }
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (::stat(folder.c_str(), &st) != 0) return refuse(errno);
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return refuse(errno);
  return {};
}

}  // namespace kestrun::scenario
