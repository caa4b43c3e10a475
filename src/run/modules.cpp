// A module found beside the executable or in the installed folder, opened, its entry looked up.
#include "run/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrun::run {
namespace {

namespace fs = std::filesystem;

// "cannot load FILE: REASON", without the file's name again in front of the loader's reason.
Failure loadFailure(const fs::path& file, const char* error) {
  std::string_view reason = error != nullptr ? error : "unknown error";
  const std::string prefix = file.string() + ": ";
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  return Failure::fatal("cannot load " + file.string() + ": " + std::string(reason));
}

}  // namespace

Result<void*> moduleEntry(const char* file, const char* symbol) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return Failure::fatal("cannot load " + std::string(file) + ": /proc/self/exe: " + ec.message());
  const fs::path beside = exe.parent_path() / file;
  const fs::path installed =
      (exe.parent_path() / KESTRUN_MODULES_FROM_BIN / file).lexically_normal();
  // Where neither exists, the installed place is the one to name.
  const fs::path& path = ::access(beside.c_str(), F_OK) == 0 ? beside : installed;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return loadFailure(path, ::dlerror());
  void* entry = ::dlsym(module, symbol);
  if (entry == nullptr) return loadFailure(path, ::dlerror());
  return entry;
}

}  // namespace kestrun::run
