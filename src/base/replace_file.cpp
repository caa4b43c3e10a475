// Whole-file writes: a flushed temporary file renamed over the target, or written in place.
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/file_descriptor.h"

namespace kestrun {
namespace {

std::string reason(int err) {
  return std::strerror(err);
}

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

void removePendingTemporary() {
  std::lock_guard lock(pendingMu);
  if (!pendingTemp.empty()) ::unlink(pendingTemp.c_str());
  pendingTemp.clear();
}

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

}  // namespace kestrun
