// A server that answers every connection with one endless chunked body (bounded at 1 GiB,
// well past every body limit) until the client goes away. Listens on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kestrun::testkit {

// Accepts connections on one background thread and gives each its own detached thread, which reads
// once from the client, sends a chunked head and then repeats a 1 MiB chunk until a send falls
// short. The constructor returns with the socket already listening, so url() works at once.
// Connection threads hold just their descriptor and never touch the object, so they may outlive
// it.
class EndlessServer {
 public:
  EndlessServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char req[4096];
          (void)!read(c, req, sizeof req);
          std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
          // The size line is hexadecimal: 100000 is 1,048,576 bytes, so 1024 chunks make the 1 GiB
          // bound.
          std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
          bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
          for (int i = 0; ok && i < 1024; ++i)
            ok = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) == ssize_t(chunk.size());
          // No terminating zero-size chunk is sent, so the body never ends properly.
          close(c);
        }).detach();
      }
    });
  }
  ~EndlessServer() {
    // On Linux this wakes the blocked accept with an error, which lets the join below finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kestrun::testkit
