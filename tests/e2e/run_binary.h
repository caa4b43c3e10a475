// Runs the built binary as a child process in a scratch folder, bounded in time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrun::e2e {
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch folder with a scenario file in it; removed at the end.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kestrun-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // Runs the binary with `args`, bounded in time; `signalAfter` sends `signal` that long
  // after the start. The working folder is `cwd` when given.
  Outcome run(std::vector<std::string> args,
              std::chrono::milliseconds signalAfter = std::chrono::milliseconds(0),
              const fs::path& cwd = {}, int signal = SIGINT) const {
    args.insert(args.begin(), KESTRUN_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    Outcome o;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return o;
    posix_spawn_file_actions_destroy(&fa);
    auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int ws = 0;
    for (;;) {
      pid_t r = waitpid(pid, &ws, WNOHANG);
      if (r == pid) break;
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (signalAfter.count() > 0 && !signalled && elapsed >= signalAfter) {
        kill(pid, signal);
        signalled = true;
      }
      if (elapsed > std::chrono::seconds(60)) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        ADD_FAILURE() << "run did not end by itself";
        return o;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = slurp(path("out"));
    o.err = slurp(path("err"));
    return o;
  }

 private:
  fs::path dir_;
};

// Runs `argv` (the binary, or a shell around it) with its output in `dir`; `watch` is called
// every few milliseconds with the child's pid and may signal it. Bounded to `bound`.
inline Outcome spawnAndWatch(const Scratch& dir, std::vector<std::string> argv,
                             const std::function<void(pid_t)>& watch = {},
                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, dir.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Only the standard three reach the child, whatever a test runner left open.
  std::vector<int> inherited;
  for (const auto& f : fs::directory_iterator("/proc/self/fd"))
    if (int fd = std::atoi(f.path().filename().c_str()); fd > 2) inherited.push_back(fd);
  for (int fd : inherited) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) posix_spawn_file_actions_addclose(&fa, fd);
  }
  pid_t pid = 0;
  Outcome o;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  auto start = std::chrono::steady_clock::now();
  int ws = 0;
  for (;;) {
    if (waitpid(pid, &ws, WNOHANG) == pid) break;
    if (watch) watch(pid);
    if (std::chrono::steady_clock::now() - start > bound) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "run did not end by itself";
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = slurp(dir.path("out"));
  o.err = slurp(dir.path("err"));
  return o;
}

// What a shell command prints on its standard output.
inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace kestrun::e2e
