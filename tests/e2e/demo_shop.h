// The demo shop (examples/demo_target.cpp) for whole-program tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrun::e2e {

// The shop is on the loopback: no proxy of the environment's in between.
inline void directToShop() {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
}

// The demo shop on a port of its own, stopped with the test.
class DemoShop {
 public:
  // `more` follows the port on the shop's command line ("--accounts", "10", "FILE").
  explicit DemoShop(std::vector<std::string> more = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string binary = KESTRUN_DEMO_TARGET;
    std::string port0 = "0";
    std::vector<char*> argv{binary.data(), port0.data()};
    for (auto& m : more) argv.push_back(m.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // "listening on http://127.0.0.1:<port>"
    std::FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (in && std::fgets(line, sizeof line, in)) {
      std::cmatch m;
      if (std::regex_search(line, m, std::regex(":(\\d+)"))) port_ = m[1];
    }
    if (in) std::fclose(in);
  }
  ~DemoShop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }

  // The text of an example recording (examples/`name`), pointed at this shop instead of the
  // port it was recorded at.
  std::string recording(const std::string& name) const {
    std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return std::regex_replace(text.str(), std::regex("127\\.0\\.0\\.1:18080"),
                              "127.0.0.1:" + port_);
  }

  // The body of a plain GET of `path`; "" when the shop does not answer.
  std::string get(const std::string& path) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_.c_str())));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req =
          "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        // The request asks for the connection to be closed, so reading until recv returns 0 takes
        // in the whole reply.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
          reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const auto body = reply.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers. The status is not looked at:
    // an error page's body is returned like any other.
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }

 private:
  pid_t pid_ = 0;
  std::string port_;
};

}  // namespace kestrun::e2e
