// HTTP/2 servers for tests, run as child processes on a free loopback port and stopped by
// PID: nghttpd, nginx with its http2 module, and a server of our own that misbehaves on
// purpose (tests/support/h2_faults.py on python3-h2).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrun::testkit {

// A loopback port nothing listens on right now.
std::uint16_t freePort();

// The test CA's leaf as PEM files in `dir`: dir/leaf.pem and dir/leaf.key.
void writeLeafPem(const std::string& dir);

class ServerProcess {
 public:
  // Starts `argv` (stdout and stderr into files of its own folder) and waits until `port`
  // accepts connections; ok() tells whether it did.
  ServerProcess(std::vector<std::string> argv, std::uint16_t port);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string output() const;  // what it wrote to stdout and stderr so far
  const TempDir& dir() const { return dir_; }
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_;
  bool ready_ = false;
};

// nghttpd serving `docroot` over TLS (the test CA's leaf), or h2c with `tls` false.
std::vector<std::string> nghttpdArgs(const std::string& docroot, std::uint16_t port, bool tls,
                                     const std::string& pemDir);

// An nginx configuration serving `docroot` on a TLS listener, with http2 or without, that logs
// each request as "<protocol> <connection> <end> <duration> <status> <uri>" to `dir`/access.log.
// Returns the command line; `dir` holds the configuration and the server's files. With
// `keepaliveRequests`, nginx closes a connection after that many requests (a GOAWAY for HTTP/2).
std::vector<std::string> nginxArgs(const std::string& dir, const std::string& docroot,
                                   std::uint16_t port, bool http2, int keepaliveRequests = 0);

// One request of that log.
struct NginxLogLine {
  std::string protocol;       // "HTTP/2.0", "HTTP/1.1"
  long connection = 0;        // the server's serial number of the connection
  double start = 0, end = 0;  // seconds since 1970
  int status = 0;             // 499: the client closed the stream before the answer was whole
  std::string uri;
};
std::vector<NginxLogLine> nginxLog(const std::string& path);

// The misbehaving server: h2c, or TLS with ALPN h2 when `pemDir` is given.
std::vector<std::string> faultServerArgs(std::uint16_t port, const std::string& pemDir = {});

}  // namespace kestrun::testkit
