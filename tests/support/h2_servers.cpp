/*
 * Builds command lines for HTTP/2 test servers, runs one as a child process and reads back what it
 * logged. A port from freePort() goes both into an argument builder and into ServerProcess, which
 * polls that same port to learn when the server is up. For TLS, the leaf files must be in place
 * before the server starts: nginxArgs() writes them itself, while the other two builders only name
 * files that writeLeafPem() has to have put there. Once nginx has served requests, nginxLog()
 * parses the access log whose format nginxArgs() sets.
 */
#include "support/h2_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/test_ca.h"
#include "support/test_server.h"

namespace kestrun::testkit {

namespace {
// A real connection, closed at once without sending a byte, so the server under test sees each
// successful probe as a client of its own.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which makes bind() choose a free one; getsockname()
  // then reads the choice back into `a`.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void writeLeafPem(const std::string& dir) {
  trustTestCa();
  const TestCa& ca = testCa();
  FILE* f = std::fopen((dir + "/leaf.pem").c_str(), "w");
  PEM_write_X509(f, ca.leafCert);
  std::fclose(f);
  f = std::fopen((dir + "/leaf.key").c_str(), "w");
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
  // prompting.
  PEM_write_PrivateKey(f, ca.leafKey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::uint16_t port) : port_(port) {
  // The pointers refer into `argv`, which the constructor owns by value, and execvp() needs the
  // closing null. Preparing these and the output path before fork() leaves the child with little
  // more than system calls, which matters if the test already runs other threads.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string out = dir_.file("output");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Without a child, ready_ stays false and stop() has nothing to do.
  if (pid_ < 0) return;
  // If the 10 seconds run out, ready_ stays false but pid_ is kept, so the destructor still ends
  // the slow child.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port)) {
      ready_ = true;
      return;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs. Its pid comes back once it has exited, for instance
    // with 127 when the program could not be executed, which ends the wait early. The child is
    // then reaped, so pid_ is cleared to keep stop() from signalling a number the system may
    // reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProcess::~ServerProcess() {
  stop();
}

// Blocks until the child has exited, so its files are final afterwards. A second call, such as the
// destructor's after an explicit stop, returns at once.
void ServerProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::output() const {
  return readAll(dir_.file("output"));
}

std::vector<std::string> nghttpdArgs(const std::string& docroot, std::uint16_t port, bool tls,
                                     const std::string& pemDir) {
  std::vector<std::string> args{"nghttpd", "-d", docroot, "--address=127.0.0.1"};
  if (!tls) args.push_back("--no-tls");
  args.push_back(std::to_string(port));
  // nghttpd takes the key before the certificate, the reverse of faultServerArgs().
  if (tls) {
    args.push_back(pemDir + "/leaf.key");
    args.push_back(pemDir + "/leaf.pem");
  }
  return args;
}

std::vector<std::string> nginxArgs(const std::string& dir, const std::string& docroot,
                                   std::uint16_t port, bool http2, int keepaliveRequests) {
  writeLeafPem(dir);
  const std::string conf = dir + "/nginx.conf";
  // With no daemon and no master process, the forked pid is the serving process itself, so SIGTERM
  // and waitpid() in ServerProcess reach it. The field order of log_format must match the reads in
  // nginxLog().
  writeAll(conf,
           "worker_processes 1;\n"
           "master_process off;\n"
           "daemon off;\n"
           "pid " +
               dir +
               "/nginx.pid;\n"
               "error_log " +
               dir +
               "/error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n"
               "  log_format h2 '$server_protocol $connection $msec $request_time $status $uri';\n"
               "  access_log " +
               dir +
               "/access.log h2;\n"
               "  client_body_temp_path " +
               dir +
               "/body;\n"
               "  proxy_temp_path " +
               dir +
               "/proxy;\n"
               "  fastcgi_temp_path " +
               dir +
               "/fastcgi;\n"
               "  uwsgi_temp_path " +
               dir +
               "/uwsgi;\n"
               "  scgi_temp_path " +
               dir +
               "/scgi;\n"
               "  server {\n"
               "    listen 127.0.0.1:" +
               std::to_string(port) + " ssl" + (http2 ? " http2" : "") +
               ";\n"
               "    ssl_certificate " +
               dir +
               "/leaf.pem;\n"
               "    ssl_certificate_key " +
               dir +
               "/leaf.key;\n"
               "    root " +
               docroot + ";\n" +
               (keepaliveRequests > 0
                    ? "    keepalive_requests " + std::to_string(keepaliveRequests) + ";\n"
                    : std::string()) +
               // Slow enough that requests sent together are seen together.
               "    location /s/ { limit_rate 1m; }\n"
               "  }\n"
               "}\n");
  return {"nginx", "-c", conf, "-p", dir};
}

std::vector<NginxLogLine> nginxLog(const std::string& path) {
  std::vector<NginxLogLine> lines;
  std::istringstream in(readAll(path));
  NginxLogLine l;
  double took = 0;
  // Reading ends at the first entry that does not parse. Entries come in the order requests
  // finished, not the order they began.
  while (in >> l.protocol >> l.connection >> l.end >> took >> l.status >> l.uri) {
    // The log holds the end time and the duration: an end of 100.500 with 0.200 taken gives a
    // start of 100.300.
    l.start = l.end - took;
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> faultServerArgs(std::uint16_t port, const std::string& pemDir) {
  std::vector<std::string> args{"/usr/bin/python3",
                                std::string(KESTRUN_SOURCE_DIR) + "/tests/support/h2_faults.py",
                                std::to_string(port)};
  // With an empty `pemDir` the port is the last argument, which selects h2c.
  if (!pemDir.empty()) {
    args.push_back(pemDir + "/leaf.pem");
    args.push_back(pemDir + "/leaf.key");
  }
  return args;
}

}  // namespace kestrun::testkit
