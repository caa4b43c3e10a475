#include "cli/exits.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "cli/options.h"

namespace kestrun::cli {
namespace {
struct ShutdownStep {
  void (*run)();
  bool onFailure;
};

std::atomic<void (*)()> beforeExit{nullptr};
std::string programName = "kestrun";
std::mutex exitMutex;                    // held by the one thread that ends the process
std::vector<ShutdownStep> shutdownList;  // guarded by exitMutex once the process ends

// Ends the process without running static destructors: other threads may still be using
// shared state, and nothing pending should run. Called with exitMutex held.
[[noreturn]] void finish(int status, bool failure) {
  for (auto it = shutdownList.rbegin(); it != shutdownList.rend(); ++it)
    if (!failure || it->onFailure) it->run();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void enter() {
  exitMutex.lock();  // the first exit wins; later callers block until the process is gone
  if (auto hook = beforeExit.exchange(nullptr)) hook();
}

void writeOut(const std::string& line) {
  std::cout.flush();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void writeUsage() {
  std::string text = usageListing();
  std::fwrite(text.data(), 1, text.size(), stderr);
}
}  // namespace

void setBeforeExit(void (*hook)()) {
  beforeExit.store(hook);
}

void atProcessEnd(void (*step)(), bool onFailure) {
  std::lock_guard lock(exitMutex);
  shutdownList.push_back({step, onFailure});
}

void endProcess(int status, bool complete) {
  enter();
  finish(status, !complete);
}
void setProgramName(std::string_view name) {
  programName = std::string(name);
}
std::string usageListing() {
  return usageText(programName);
}

namespace detail {
void exitBracketed(std::string line, bool withUsage, int status) {
  enter();
  writeOut("[" + line + "]\n");
  if (withUsage) writeUsage();
  finish(status, true);
}
}  // namespace detail

void ExitErr(std::string_view message, std::string_view error) {
  enter();
  writeOut(std::string(message) + " " + std::string(error) + "\n");
  writeUsage();
  finish(1, true);
}

void Fail(std::string_view what) {
  enter();
  std::cout.flush();
  std::fflush(stdout);
  std::string line = "kestrun: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  finish(2, true);
}

}  // namespace kestrun::cli
