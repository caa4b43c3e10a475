// A folder made unwritable for the length of a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kestrun::testkit {

// Makes a folder unwritable for as long as it lives: mode 0555, and for root, who ignores
// the mode, the immutable attribute where the file system has it.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::permissions(dir_, std::filesystem::perms(0555));
    if (geteuid() == 0) {
      immutable_ = std::system(("chattr +i '" + dir_.string() + "' 2>/dev/null").c_str()) == 0;
    }
  }
  ~ReadOnlyDir() {
    if (immutable_) std::system(("chattr -i '" + dir_.string() + "'").c_str());
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  // False when nothing could stop this user from writing there.
  bool effective() const {
    std::filesystem::path probe = dir_ / ".probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f == nullptr) return true;
    std::fclose(f);
    std::filesystem::remove(probe);
    return false;
  }

 private:
  std::filesystem::path dir_;
  bool immutable_ = false;
};

}  // namespace kestrun::testkit
