// kestrun_test_server: the test server as a program, for whole-program tests.
// Prints "port <n>" (and "ca <file>" with --tls) on standard output, then serves until
// SIGINT/SIGTERM, or until --seconds have passed (default 600). --untrusted serves TLS with a
// certificate that nobody trusts. --faults adds the routes of support/fault_routes.h (with
// /slow taking its delay from ?ms= as below) and prints, once stopped, "served <path> <n>"
// for each of them and "flaky-faults <n>".
//
// Routes: /hello (1 KB page), /json, /redirect (302 to /hello), /close (Connection: close),
// /gzip (gzip-declared body), /slow?ms=N (replies after N ms), /pause?ms=N&at=A&for=F
// (replies after N ms, but holds every request from A to A + F ms after its first one until
// then), /echo (echoes the body),
// /cookies?n=N&bytes=B&p=P (N Set-Cookie headers P0..PN-1, P "c" by default, of B bytes each),
// /status/<code> (empty reply with that status); anything else is 404.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/fault_routes.h"
#include "support/pause_route.h"
#include "support/test_server.h"

using kestrun::testkit::makeReply;
using kestrun::testkit::RecordedRequest;
using kestrun::testkit::Reply;

int main(int argc, char** argv) {
  bool tls = false;
  bool untrusted = false;
  bool faults = false;
  long seconds = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      tls = true;
    } else if (std::strcmp(argv[i], "--untrusted") == 0) {
      tls = untrusted = true;
    } else if (std::strcmp(argv[i], "--faults") == 0) {
      faults = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: kestrun_test_server [--tls|--untrusted] [--faults] [--seconds N]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  using kestrun::testkit::Tls;
  kestrun::testkit::TestServer server(untrusted ? Tls::untrusted : tls ? Tls::trusted : Tls::off);
  if (faults) kestrun::testkit::addFaultRoutes(server, std::chrono::milliseconds(300));
  const std::string page = "<html><body><p>" + std::string(980, 'k') + "</p></body></html>\n";
  Reply hello;
  hello.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  hello.body = page;
  server.handle("/hello", hello);
  server.handle("/", hello);
  server.handle("/json", makeReply(200, R"({"ok":true})", {{"Content-Type", "application/json"}}));
  server.handle("/redirect", makeReply(302, "", {{"Location", "/hello"}}));
  server.handle("/close", makeReply(200, "bye", {{"Connection", "close"}}));
  server.handle("/gzip", makeReply(200, kestrun::testkit::gzipped("hello, compressed world\n"),
                                   {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}));
  server.handle("/slow", [](const RecordedRequest& r) {
    Reply reply = makeReply(200, "slow");
    const auto at = r.target.find("ms=");
    reply.delay = std::chrono::milliseconds(
        at == std::string::npos ? 1000 : std::strtol(r.target.c_str() + at + 3, nullptr, 10));
    return reply;
  });
  kestrun::testkit::addPauseRoute(server, "/pause", {});
  server.handle("/echo", [](const RecordedRequest& r) {
    return makeReply(200, r.body, {{"Content-Type", r.header("Content-Type")}});
  });
  server.handle("/cookies", [](const RecordedRequest& r) {
    auto number = [&](const char* key, long otherwise) {
      const auto at = r.target.find(key);
      return at == std::string::npos
                 ? otherwise
                 : std::strtol(r.target.c_str() + at + std::strlen(key), nullptr, 10);
    };
    const long n = number("n=", 5), bytes = number("bytes=", 16);
    const auto p = r.target.find("p=");
    const std::string prefix =
        p == std::string::npos ? "c" : r.target.substr(p + 2, r.target.find('&', p) - p - 2);
    Reply reply = makeReply(200, "cookies");
    for (long k = 0; k < n; ++k)
      reply.headers.emplace_back(
          "Set-Cookie", prefix + std::to_string(k) + "=" +
                            std::string(static_cast<std::size_t>(bytes), 'v') + "; Path=/");
    return reply;
  });
  server.fallback([](const RecordedRequest& r) {
    if (r.path.rfind("/status/", 0) == 0) {
      const int code = std::atoi(r.path.c_str() + 8);
      if (code >= 200 && code <= 599) return makeReply(code);
    }
    return makeReply(404, "not found");
  });

  std::printf("port %u\n", server.port());
  if (tls && !untrusted) std::printf("ca %s\n", kestrun::testkit::trustTestCa().c_str());
  std::fflush(stdout);

  timespec limit{seconds, 0};
  sigtimedwait(&signals, nullptr, &limit);
  server.stop();
  if (faults) {
    for (const char* path : {"/ok", "/slow", "/stall", "/reset", "/flaky", "/missing"})
      std::printf("served %s %zu\n", path, server.requests(path));
    std::printf("flaky-faults %zu\n", kestrun::testkit::flakyFaults(server.requests("/flaky")));
    std::printf("connections %zu\n", server.connections());
  }
  return 0;
}
