// Debian's headless Chromium for the HTML report's tests: a page opened from a file, its DOM
// after the scripts ran or a screenshot. Every request the browser makes goes to a local
// proxy that answers none, so nothing leaves the machine and the test sees what was asked.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"
#include "support/loopback_listener.h"

namespace kestrun::e2e {

inline const char* chromiumBinary() {
  return access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : nullptr;
}

struct BrowserRun {
  Outcome outcome;
  std::vector<std::string> asked;  // the first line of each request that reached the proxy
};

// The browser's own services (component updates, clock, sign-in): asked for by Chromium
// itself whatever the page, and caught by the proxy like the rest.
inline bool browserService(const std::string& request) {
  for (const char* host : {"google.com", "googleapis.com", "gvt1.com", "gstatic.com"}) {
    const auto at = request.find(host);
    if (at != std::string::npos &&
        (at == 0 || request[at - 1] == '.' || request[at - 1] == '/' || request[at - 1] == ' '))
      return true;
  }
  return false;
}

// A proxy on a kernel-picked loopback port that notes the first line of every request it gets
// and answers none.
class CatchingProxy {
 public:
  CatchingProxy() {
    fd_ = testkit::listenOnLoopback(port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[512];
        pollfd q{c, POLLIN, 0};
        while (head.find("\r\n") == std::string::npos && poll(&q, 1, 500) > 0) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        close(c);
        // A connection that sent nothing (a speculative preconnect) asked for nothing.
        if (head.empty()) continue;
        std::lock_guard lock(mu_);
        asked_.push_back(head.substr(0, head.find("\r\n")));
      }
    });
  }
  ~CatchingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// Opens `page` with `what` ("--dump-dom", or "--screenshot=FILE" with a window size).
inline BrowserRun openInChromium(const Scratch& dir, const std::filesystem::path& page,
                                 std::vector<std::string> what) {
  CatchingProxy proxy;
  const std::string profile = dir.path("chromium-profile").string();
  std::filesystem::create_directories(profile);
  std::vector<std::string> argv = {
      chromiumBinary(),
      "--headless",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--user-data-dir=" + profile,
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()),
      "--proxy-bypass-list=<-loopback>"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back("file://" + std::filesystem::absolute(page).string());
  BrowserRun run;
  run.outcome = spawnAndWatch(dir, argv);
  run.asked = proxy.asked();
  std::filesystem::remove_all(profile);
  return run;
}

}  // namespace kestrun::e2e
