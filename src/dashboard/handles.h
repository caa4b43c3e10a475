// Owning holders for the terminal's descriptors, streams and ncurses screen.
// Internal to src/dashboard: not for use outside it.
// They free what they hold on every return.
#pragma once

#include <curses.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace kestrun::dashboard {

// A file descriptor, closed when the holder goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A stream over `fd`; the descriptor passes to the stream only when one is made.
inline UniqueFile streamOver(UniqueFd& fd, const char* mode) {
  UniqueFile file(fd ? ::fdopen(fd.get(), mode) : nullptr);
  if (file) fd.release();
  return file;
}

struct ScreenDeleter {
  void operator()(SCREEN* s) const { delscreen(s); }
};
using UniqueScreen = std::unique_ptr<SCREEN, ScreenDeleter>;

}  // namespace kestrun::dashboard
