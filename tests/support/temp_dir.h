// A private temporary folder for one test, removed with its content afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrun::testkit {

// Creates a uniquely named folder and deletes it when the object goes; the free functions beside
// it read and write whole files in binary, so line ends stay as they are.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrun-test-XXXXXX").string();
    // mkdtemp fills in the Xs inside pattern itself, hence the writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A folder left unwritable would keep its entries from being deleted. Errors go to ec so that
    // the destructor does not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file of tests/fixtures.
inline std::string fixturePath(const std::string& name) {
  return std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + name;
}

}  // namespace kestrun::testkit
