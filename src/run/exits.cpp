#include "run/exits.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "cli/options.h"

namespace kestrun::run {
namespace {
struct ShutdownStep {
  std::function<void()> run;
  bool onFailure;
};

std::atomic<void (*)()> beforeExit{nullptr};
std::string programName = "kestrun";
std::mutex exitMutex;                    // held by the one thread that ends the process
std::vector<ShutdownStep> shutdownList;  // guarded by exitMutex once the process ends

void enter() {
  exitMutex.lock();  // the first exit wins; later callers block until the process is gone
  if (auto hook = beforeExit.exchange(nullptr)) hook();
}

// Ends the process without running static destructors: other threads may still be using
// shared state, and nothing pending should run. Only a normal end (`complete`) runs the
// steps for a normal end. Called with exitMutex held.
[[noreturn]] void finish(int status, bool complete = false) {
  for (auto it = shutdownList.rbegin(); it != shutdownList.rend(); ++it)
    if (complete || it->onFailure) it->run();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void write(std::FILE* to, const std::string& text) {
  std::cout.flush();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string line(const std::string& text) {
  return text.empty() ? std::string() : text + "\n";
}
}  // namespace

void setBeforeExit(void (*hook)()) {
  beforeExit.store(hook);
}

void atProcessEnd(std::function<void()> step, bool onFailure) {
  std::lock_guard lock(exitMutex);
  shutdownList.push_back({std::move(step), onFailure});
}

void setProgramName(std::string_view name) {
  programName = std::string(name);
}

void endProcess(int status, bool complete) {
  enter();
  finish(status, complete);
}

void exitWith(const Failure& failure) {
  enter();
  const std::string& text = failure.text;
  switch (failure.kind) {
    case Failure::Kind::wrong:
      write(stdout, "[" + text + "]\n");
      finish(1);
    case Failure::Kind::usage:
      write(stdout, "[" + text + "]\n");
      write(stderr, cli::usageText(programName));
      finish(2);
    case Failure::Kind::fatal:
      write(stderr, "kestrun: " + text + "\n");
      finish(2);
    case Failure::Kind::script:
      write(stdout, text + "\n");
      write(stderr, cli::usageText(programName));
      finish(1);
    case Failure::Kind::commandLine:
      write(stderr, line(text) + cli::usageText(programName));
      finish(2);
    case Failure::Kind::interrupted:
      write(stdout, "INTERRUPTED\n");
      finish(0);
    case Failure::Kind::threshold:
      write(stdout, line(text));
      finish(3);
  }
  write(stderr, "kestrun: " + text + "\n");
  finish(2);
}

}  // namespace kestrun::run
