// HTTP/2 in the client against real servers: nghttpd, nginx's http2 listener and a server of
// our own that misbehaves on purpose.
#include "net/http2.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "net/client.h"
#include "net/errors.h"
#include "support/counting_relay.h"
#include "support/h2_servers.h"
#include "support/io_loop.h"
#include "support/temp_dir.h"

namespace kestrun::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testkit::Loop;
using testkit::ServerProcess;
using testkit::TempDir;

// Checks the HTTP/2 client over real sockets, after one test of how an HTTP/1.1 head becomes
// HTTP/2 fields. The socket tests start a server process, run a Loop, build a Client on its
// executor and hand urls to sendAll, which starts the whole batch before it waits, so the requests
// overlap. Results come back as Exchange values in the order of the urls. The fixtures own the
// byte counters that the client settings point to, so the counters outlive the clients made in
// test bodies. Several tests stop the server before they read its log or output.
struct Exchange {
  Request request;
  Response response;
  error_code ec;
};

// Sends all of `urls` at once for one user and waits for every answer.
std::vector<Exchange> sendAll(Loop& loop, Client& client, UserConnections& user,
                              const std::vector<std::string>& urls, std::string body = {}) {
  // Sized once, before any send starts: the running sends write into these elements, so a vector
  // that grew in the loop would move the responses from under them.
  std::vector<Exchange> out(urls.size());
  std::vector<std::future<error_code>> pending;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out[i].request.url = urls[i];
    out[i].request.http2 = true;
    // An empty body leaves the method at its default, so only callers that pass a body send a
    // POST.
    if (!body.empty()) {
      out[i].request.method = "POST";
      out[i].request.body = body;
    }
    // The future is completed on the loop, while get() below blocks the calling thread, so another
    // thread has to be running the loop.
    pending.push_back(asio::co_spawn(loop.ioc, client.send(out[i].request, out[i].response, &user),
                                     asio::use_future));
  }
  // Collected in url order, not in order of completion; an exception that escapes a send is
  // rethrown here by get().
  for (std::size_t i = 0; i < urls.size(); ++i) out[i].ec = pending[i].get();
  return out;
}

std::vector<std::string> repeat(const std::string& url, int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), url);
}

TEST(Http2Fields, HeadBecomesPseudoHeadersAndLowerCaseFields) {
  const std::string head =
      "POST /a?b=1 HTTP/1.1\r\nUser-Agent: ua\r\nHost: example.test:8443\r\n"
      "Content-Length: 3\r\nConnection: keep-alive\r\nX-Thing: v\r\nTE: trailers\r\n"
      "Transfer-Encoding: chunked\r\n:authority: recorded.example\r\nCookie: a=1; b=2\r\n\r\n";
  // The request line gives :method and :path, the flag gives :scheme and Host gives :authority.
  // Connection and Transfer-Encoding describe an HTTP/1.1 connection and are dropped, and the
  // ":authority" line already in the head must not displace the Host value. The comparison
  // includes the order, pseudo-headers first.
  const auto fields = http2Fields(head, true);
  const std::vector<std::pair<std::string, std::string>> want = {
      {":method", "POST"}, {":scheme", "https"}, {":authority", "example.test:8443"},
      {":path", "/a?b=1"}, {"user-agent", "ua"}, {"content-length", "3"},
      {"x-thing", "v"},    {"te", "trailers"},   {"cookie", "a=1; b=2"}};
  EXPECT_EQ(fields, want);
  EXPECT_TRUE(http2Fields("GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", false).empty());  // no Host
}

class Http2Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::writeLeafPem(pem.path().string());
    // File i holds 1000 + i copies of the i-th letter, so f3.txt is 1003 times 'd'. No two files
    // share a length or a letter, which makes a body delivered to the wrong stream visible.
    for (int i = 0; i < 16; ++i)
      testkit::writeAll(docroot.file("f" + std::to_string(i) + ".txt"),
                        std::string(1000 + i, 'a' + i % 26));
    // The files are read by another process, and nginx started as root can serve them from workers
    // under a different account.
    std::filesystem::permissions(docroot.path(), std::filesystem::perms::all);
  }
  std::vector<std::string> files(const std::string& origin) {
    std::vector<std::string> urls;
    for (int i = 0; i < 16; ++i) urls.push_back(origin + "/f" + std::to_string(i) + ".txt");
    return urls;
  }
  TempDir pem, docroot;
  Throughput traffic;
};

TEST_F(Http2Servers, SixteenRequestsAreStreamsOnOneConnectionToNghttpd) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS with ALPN" : "h2c with prior knowledge");
    const auto port = testkit::freePort();
    ServerProcess server(testkit::nghttpdArgs(docroot.path().string(), port, tls, pem.path()),
                         port);
    ASSERT_TRUE(server.ok()) << server.output();
    Loop loop;
    // The limit of four leaves room for more connections, so a single open one at the end shows
    // that the requests shared it, not that the limit held them to it.
    Client client(loop.ioc.get_executor(),
                  {.maxConnsPerHost = 4, .counters = &traffic, .http2Cleartext = !tls});
    UserConnections user;
    const std::string origin =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    const auto done = sendAll(loop, client, user, files(origin));
    for (std::size_t i = 0; i < done.size(); ++i) {
      ASSERT_FALSE(done[i].ec) << done[i].ec.message();
      EXPECT_EQ(done[i].response.statusOrOk(), 200);
      EXPECT_TRUE(done[i].response.http2);
      // Index i picks both the url and the expected bytes, so this also checks that answers were
      // not swapped between streams.
      EXPECT_EQ(done[i].response.body, std::string(1000 + i, 'a' + i % 26));
    }
    EXPECT_EQ(client.openConnections(), 1u);
    EXPECT_TRUE(client.http1Origins().empty());
  }
}

TEST_F(Http2Servers, NginxSeesOneHttp2ConnectionPerUser) {
  TempDir dir;
  const auto port = testkit::freePort();
  ServerProcess nginx(testkit::nginxArgs(dir.path().string(), docroot.path().string(), port, true),
                      port);
  ASSERT_TRUE(nginx.ok()) << nginx.output() << testkit::readAll(dir.file("error.log"));
  Loop loop(3);
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 2, .counters = &traffic});
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  UserConnections first, second;
  // Two threads send through the same client at once, each with its own UserConnections, so the
  // batches overlap while their connections must stay apart.
  auto a = std::async([&] { return sendAll(loop, client, first, files(origin)); });
  auto b = std::async([&] { return sendAll(loop, client, second, files(origin)); });
  for (auto* f : {&a, &b})
    for (const auto& x : f->get()) {
      ASSERT_FALSE(x.ec) << x.ec.message();
      EXPECT_TRUE(x.response.http2);
    }
  nginx.stop();  // flushes the log
  const auto log = testkit::nginxLog(dir.file("access.log"));
  // Two users times sixteen files. Both futures were collected above, so no request is still under
  // way when the server stops.
  ASSERT_EQ(log.size(), 32u);
  std::set<long> connections;
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    connections.insert(l.connection);
  }
  // The 32 log lines carry two distinct connection numbers, as one connection per user gives.
  EXPECT_EQ(connections.size(), 2u);
}

TEST_F(Http2Servers, ServerWithoutH2GetsHttp1AndIsNamedOnce) {
  TempDir dir;
  const auto port = testkit::freePort();
  ServerProcess nginx(testkit::nginxArgs(dir.path().string(), docroot.path().string(), port, false),
                      port);
  ASSERT_TRUE(nginx.ok()) << nginx.output() << testkit::readAll(dir.file("error.log"));
  Loop loop;
  // HTTP/1.1 has one request per connection at a time.
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 16, .counters = &traffic});
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  UserConnections user;
  // The second round asks the same origin again, so the list checked below must hold it once after
  // 32 requests.
  for (int round = 0; round < 2; ++round)
    for (const auto& x : sendAll(loop, client, user, files(origin))) {
      ASSERT_FALSE(x.ec) << x.ec.message();
      EXPECT_EQ(x.response.statusOrOk(), 200);
      EXPECT_FALSE(x.response.http2);
    }
  EXPECT_EQ(client.http1Origins(), std::vector<std::string>{origin});
  nginx.stop();
  for (const auto& l : testkit::nginxLog(dir.file("access.log"))) EXPECT_EQ(l.protocol, "HTTP/1.1");
}

// nginx ends each connection after four requests: a GOAWAY, then its TLS close_notify and
// FIN, here a little after the last answer. The client reads that farewell before it closes, so its
// counts are the sockets' and the server sees a close rather than a reset.
TEST_F(Http2Servers, AConnectionTheServerEndsIsReadToItsCloseAndCounted) {
  TempDir dir;
  const auto port = testkit::freePort();
  ServerProcess nginx(
      testkit::nginxArgs(dir.path().string(), docroot.path().string(), port, true, 4), port);
  ASSERT_TRUE(nginx.ok()) << nginx.output() << testkit::readAll(dir.file("error.log"));
  testkit::CountingRelay relay(port, std::chrono::milliseconds(50));
  ASSERT_TRUE(relay.ok());
  {
    Loop loop;
    Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 2, .counters = &traffic});
    // Held by pointer so that the user's connections can be dropped while the client and the loop
    // still live.
    auto user = std::make_unique<UserConnections>();
    const auto urls = files("https://127.0.0.1:" + std::to_string(relay.port()));
    // Batches of four match the server's limit of four requests per connection: sixteen urls make
    // four batches, hence the four connections expected below.
    for (std::size_t i = 0; i < urls.size(); i += 4)
      for (const auto& x : sendAll(loop, client, *user, {urls.begin() + i, urls.begin() + i + 4}))
        ASSERT_FALSE(x.ec) << x.ec.message();
    user.reset();  // closed while the loop runs
    // Must come before the end of the block, because the loop has to keep running for the client
    // to read the server's close.
    ASSERT_TRUE(relay.waitClosed(5));
  }
  EXPECT_EQ(relay.connections(), 4u);
  // Read after the block, when the client and the loop are gone and nothing adds to the counters.
  // What the client read is what the relay passed towards clients, and the other way round for
  // writes.
  EXPECT_EQ(traffic.Read.load(), relay.toClients());
  EXPECT_EQ(traffic.Write.load(), relay.fromClients());
  EXPECT_EQ(relay.resetsByClients(), 0u);
}

class Http2Faults : public ::testing::Test {
 protected:
  // The misbehaving h2c server on a free port, replacing any started before; its origin.
  std::string startServer() {
    const auto port = testkit::freePort();
    // emplace destroys the previous process before it starts the next one. Whether the new one
    // came up is left to the caller, which checks ok().
    server.emplace(testkit::faultServerArgs(port), port);
    return "http://127.0.0.1:" + std::to_string(port);
  }
  // Settings of a client that speaks h2c to it.
  ClientSettings h2c() {
    return {.maxConnsPerHost = 4, .counters = &traffic, .http2Cleartext = true};
  }
  Throughput traffic;
  std::optional<ServerProcess> server;
};

TEST_F(Http2Faults, EachFailureEndsItsStreamWithItsCause) {
  struct Case {
    const char* path;
    std::size_t bodySize;
    error_code want;
  };
  const Case cases[] = {
      {"/rst", 0, Errc::streamReset},
      {"/protocol", 0, Errc::protocolError},
      {"/silent", 0, asio::error::timed_out},
      // The server never opens its window again: the body stops at 64 KiB.
      {"/ok", 200000, Errc::writeTimedOut},
  };
  // A new server and a new client per case keep a connection broken by one failure out of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string origin = startServer();
    ASSERT_TRUE(server->ok()) << server->output();
    Loop loop;
    ClientSettings settings = h2c();
    // Short limits let the two timeout cases end soon: "/silent" runs into the read limit, the
    // 200000-byte body into the write limit.
    settings.readTimeout = settings.writeTimeout = std::chrono::seconds(1);
    Client client(loop.ioc.get_executor(), settings);
    UserConnections user;
    // A size of 0 makes an empty body, which sendAll sends without turning the request into a
    // POST.
    const auto done = sendAll(loop, client, user, {origin + c.path}, std::string(c.bodySize, 'x'));
    EXPECT_EQ(done[0].ec, c.want) << done[0].ec.message();
  }
}

TEST_F(Http2Faults, StreamsAboveGoawaysLastGoOutAgainOnANewConnection) {
  const std::string origin = startServer();
  ASSERT_TRUE(server->ok()) << server->output();
  Loop loop;
  Client client(loop.ioc.get_executor(), h2c());
  UserConnections user;
  // All six must succeed with a body: the caller does not get to see that some streams were
  // refused and sent again.
  for (const auto& x : sendAll(loop, client, user, repeat(origin + "/goaway", 6))) {
    ASSERT_FALSE(x.ec) << x.ec.message();
    EXPECT_EQ(x.response.body, "ok");
  }
  // A reset stream beside good ones: only it fails.
  const auto mixed = sendAll(loop, client, user, {origin + "/ok", origin + "/rst", origin + "/ok"});
  EXPECT_FALSE(mixed[0].ec);
  EXPECT_EQ(mixed[1].ec, Errc::streamReset);
  EXPECT_FALSE(mixed[2].ec);
  // The output is searched only after the stop. The space after the number in the text looked for
  // keeps "connections 3 " from matching a count such as 30.
  server->stop();
  // The readiness probe, the connection that went away, the one after it.
  EXPECT_NE(server->output().find("connections 3 "), std::string::npos) << server->output();
}

TEST_F(Http2Faults, BytesCountedAreTheBytesOnTheSockets) {
  const std::string origin = startServer();
  ASSERT_TRUE(server->ok()) << server->output();
  {
    Loop loop;
    Client client(loop.ioc.get_executor(), h2c());
    auto user = std::make_unique<UserConnections>();
    for (const auto& x : sendAll(loop, client, *user, repeat(origin + "/ok", 10), "a=b"))
      ASSERT_FALSE(x.ec) << x.ec.message();
    // Closed while the loop runs: a frame written last (a SETTINGS acknowledgement) is counted
    // when its write's handler runs, which a stopped loop would never do.
    user.reset();
    // Waits at most 500 times 10 ms, five seconds, and leaves as soon as the client reports no
    // open connection.
    for (int i = 0; i < 500 && client.openConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client.openConnections(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server reads the close
  server->stop();
  std::ostringstream want;
  // The sides are crossed: what the server read is what the client wrote, and the reverse.
  want << "read " << traffic.Write.load() << " written " << traffic.Read.load();
  EXPECT_NE(server->output().find(want.str()), std::string::npos)
      << server->output() << " vs " << want.str();
}

}  // namespace
}  // namespace kestrun::net
