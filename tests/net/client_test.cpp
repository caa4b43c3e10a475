// The client against the local test server: pooling, retries, closing rules, TLS, counting.
#include "net/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "base/version.h"
#include "net/message.h"
#include "net/throughput.h"
#include "net/tuning.h"
#include "net/wire.h"
#include "support/io_loop.h"
#include "support/test_server.h"

namespace kestrun::net {
namespace {

// The User-Agent expected when a request sets none or an empty one.
const std::string ua = kestrun::userAgent;

namespace asio = boost::asio;
using boost::system::error_code;
using testkit::Fault;
using testkit::Loop;
using testkit::makeReply;
using testkit::Reply;
using testkit::TestServer;

// Starts a send on the loop's threads and returns at once. The response is filled in from there,
// so it has to stay in place until the future is ready. Tests with many sends size their vector of
// responses beforehand.
std::future<error_code> start(Loop& loop, Client& client, const Request& req, Response& resp) {
  return asio::co_spawn(loop.ioc, client.send(req, resp), asio::use_future);
}

// Blocks until the send has ended, so it is meant for the test's own thread. Called from a handler
// of a one-thread Loop, it would wait for the thread it occupies.
error_code send(Loop& loop, Client& client, const Request& req, Response& resp) {
  return start(loop, client, req, resp).get();
}

// Makes a request with any method, not just GET, and without headers or a body.
Request get(std::string url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Every client of these tests counts into the same place.
Throughput traffic;
// The counter is shared and is not reset between tests, so tests compare a value taken before the
// sends with one taken after them.
std::uint64_t reads() {
  return traffic.Read.load();
}
std::uint64_t writes() {
  return traffic.Write.load();
}

TEST(Client, ReusesOneConnectionAndCountsEveryByte) {
  TestServer server;
  server.handle("/hello", makeReply(200, "hello"));
  Loop loop;
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 4, .counters = &traffic});
  const auto read0 = reads(), write0 = writes();
  for (int i = 0; i < 3; ++i) {
    Response resp;
    ASSERT_FALSE(send(loop, client, get(server.url("/hello")), resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "hello");
  }
  // Each request starts after the one before it has ended, so the first connection is free again
  // each time.
  EXPECT_EQ(server.connections(), 1u);
  std::size_t sent = 0;
  for (const auto& r : server.recorded()) sent += r.raw.size();
  // The exact bytes the test server writes: 17 for the status line, 19 for the length header, 2
  // for the blank line and 5 for the body. That makes 43 for each reply and 129 for the three.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(writes() - write0, sent);
  EXPECT_EQ(reads() - read0, 3 * reply.size());
}

// The caller's clock reading serves the client only for what follows it at once: a connection
// just dialled (which may have taken long) reads the clock again before its read deadline.
// The answer's end comes back in the response, read between the send's start and return.
TEST(Client, ACallersStartServesOnlyAReadThatFollowsItAtOnce) {
  TestServer server;
  server.handle("/hi", makeReply(200, "hi"));
  Loop loop;
  Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(1)});
  for (int i = 0; i < 2; ++i) {  // a new connection, then the one kept
    Request req = get(server.url("/hi"));
    const auto before = std::chrono::steady_clock::now();
    req.begun = i == 0 ? before - std::chrono::seconds(10) : before;
    Response resp;
    ASSERT_FALSE(send(loop, client, req, resp)) << i;
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(resp.body, "hi");
    EXPECT_GE(resp.ended, before);
    EXPECT_LE(resp.ended, after);
  }
  EXPECT_EQ(server.connections(), 1u);
  Response failed;
  EXPECT_TRUE(send(loop, client, get("http://127.0.0.1:1/"), failed));
  EXPECT_EQ(failed.ended, std::chrono::steady_clock::time_point{});
}

// A body larger than the socket takes at once goes out in pieces: whole, in order, counted
// once, and the connection carries the next request.
TEST(Client, UploadLargerThanTheSocketBufferArrivesWhole) {
  TestServer server;
  server.handle("/upload", makeReply(200, "got"));
  Loop loop;
  Client client(loop.ioc.get_executor(),
                {.readTimeout = std::chrono::seconds(10), .counters = &traffic});
  std::string body(12 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  const auto write0 = writes();
  for (int i = 0; i < 2; ++i) {
    Request post = get(server.url("/upload"), "POST");
    post.setBody(body);
    Response resp;
    ASSERT_FALSE(send(loop, client, post, resp));
    EXPECT_EQ(resp.status, 200);
  }
  const auto recorded = server.recorded();
  ASSERT_EQ(recorded.size(), 2u);
  std::size_t sent = 0;
  for (const auto& r : recorded) {
    EXPECT_TRUE(r.body == body) << "a body of " << r.body.size() << " bytes";
    sent += r.raw.size();
  }
  EXPECT_EQ(writes() - write0, sent);
  EXPECT_EQ(server.connections(), 1u);
}

// New connections come from the given source addresses in turn, skipping those of another
// family than the server's; without any, from the system's choice.
TEST(Client, ConnectsFromTheSourceAddressesInTurn) {
  TestServer server;
  // The reply closes the connection, so each request has to open a new one and takes the next
  // source address.
  server.handle("/close", makeReply(200, "bye", {{"Connection", "close"}}));
  Loop loop;
  const struct {
    std::vector<std::string> sources;
    std::vector<std::string> peers;
  } cases[] = {
      {{"127.0.0.2", "::1", "127.0.0.3"}, {"127.0.0.2", "127.0.0.3", "127.0.0.2"}},
      {{}, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    // A new client for each case starts at the head of its own list.
    Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 4, .sourceAddresses = c.sources});
    // The server's record grows over both cases, so the peers of the earlier case are cut off
    // below.
    const std::size_t before = server.recorded().size();
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      Response resp;
      ASSERT_FALSE(send(loop, client, get(server.url("/close")), resp));
    }
    std::vector<std::string> peers;
    for (const auto& r : server.recorded()) peers.push_back(r.peer);
    peers.erase(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(peers, c.peers);
  }
}

TEST(Client, SendsTheRequestAsBuiltAndTakesRepliesAsSent) {
  TestServer server;
  server.handle("/redirect", makeReply(302, "", {{"Location", "/elsewhere"}}));
  const std::string packed = testkit::gzipped("compressed text");
  server.handle("/gzip", makeReply(200, packed, {{"Content-Encoding", "gzip"}}));
  Reply interim = makeReply(200, "after interim");
  interim.interim = "HTTP/1.1 100 Continue\r\n\r\n";
  server.handle("/interim", interim);
  Reply chunked = makeReply(200, "a chunked body");
  chunked.chunked = true;
  server.handle("/chunked", chunked);
  Loop loop;
  Client client(loop.ioc.get_executor(), {});

  Request r = get(server.url("/redirect?x=1"));
  // The Host header must come from the URL, so this value is not expected to reach the server.
  r.setHeader("Host", "other.example");
  r.setHeader("Cookie", "a=1");
  // Written in lower case and set between the two cookies, to show that names are put in canonical
  // case and that the head does not follow the order of the setHeader calls.
  r.setHeader("accept-encoding", "gzip");
  r.setHeader("Cookie", "b=2");
  Response resp;
  ASSERT_FALSE(send(loop, client, r, resp));
  EXPECT_EQ(resp.status, 302);  // not followed
  ASSERT_EQ(server.requests(), 1u);
  // The whole head is compared byte by byte. The two Cookie values are joined into one line, and
  // Accept-Encoding stands before Cookie although it was set after the first cookie.
  EXPECT_EQ(server.recorded()[0].raw, "GET /redirect?x=1 HTTP/1.1\r\nUser-Agent: " + ua +
                                          "\r\n"
                                          "Host: 127.0.0.1:" +
                                          std::to_string(server.port()) +
                                          "\r\nAccept-Encoding: gzip\r\nCookie: a=1; b=2\r\n\r\n");

  // The gzip body is expected still packed: the client hands it over as received. The interim
  // reply is skipped, and the chunk framing is removed from the body.
  const std::pair<const char*, std::string> bodies[] = {
      {"/gzip", packed}, {"/interim", "after interim"}, {"/chunked", "a chunked body"}};
  for (const auto& [path, body] : bodies) {
    // The same Response is used again, so each send has to replace what the last one left in it.
    ASSERT_FALSE(send(loop, client, get(server.url(path)), resp)) << path;
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_EQ(resp.body, body) << path;
  }
  // Four replies with different framing came over one connection, so each was read exactly to its
  // end. A byte too many or too few would have spoiled the next one.
  EXPECT_EQ(server.connections(), 1u);
}

// Requests in a row on one connection, each changing what shows in the head: the bytes always
// match a head built afresh.
TEST(Client, EachRequestOnAConnectionIsSentAsBuiltAfresh) {
  TestServer server, other;
  server.handle("/a", makeReply(200, "a"));
  server.handle("/b", makeReply(200, "b"));
  other.handle("/a", makeReply(200, "other"));
  Loop loop(1);
  // With one connection allowed for each server, the requests to the first server have to follow
  // each other on the same one.
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 1});
  auto with = [](Request r, std::string_view name, std::string_view value) {
    r.setHeader(name, value);
    return r;
  };
  auto post = [](std::string url, std::string body) {
    Request r = get(std::move(url), "POST");
    r.setBody(std::move(body));
    return r;
  };
  const std::string a = server.url("/a");
  // Most neighbours differ in a single thing: a header value, a cookie, the method, the body's
  // length or just its bytes, the path, the query or the server. The bodies "xyz" and "abc" have
  // equal length, so their heads are the same while their bytes are not. Going back to the plain
  // request afterwards shows whether something from the one before sticks.
  const std::vector<Request> requests = {
      get(a),
      get(a),
      with(get(a), "X-Step", "1"),
      with(get(a), "X-Step", "2"),
      with(get(a), "Cookie", "c=1"),
      with(get(a), "Cookie", "c=2"),
      get(a, "HEAD"),
      post(a, "xy"),
      post(a, "xyz"),
      post(a, "abc"),
      with(post(a, "abc"), "Content-Type", "text/plain"),
      get(server.url("/b")),
      get(a + "?q=1"),
      get(other.url("/a")),
      get(a),
      with(get(a), "User-Agent", "probe"),
      get(a),
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Response resp;
    ASSERT_FALSE(send(loop, client, requests[i], resp)) << i;
  }
  const auto seen = server.recorded();
  const auto seenByOther = other.recorded();
  // One request of the list goes to the other server, hence the one added here.
  ASSERT_EQ(seen.size() + 1, requests.size());
  ASSERT_EQ(seenByOther.size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
  // i runs over the requests and j over what the first server saw. j moves only for requests sent
  // there, which keeps the two in step.
  for (std::size_t i = 0, j = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    const bool toOther = r.url.find(std::to_string(other.port())) != std::string::npos;
    const std::string& raw = toOther ? seenByOther[0].raw : seen[j++].raw;
    wire::Url url;
    ASSERT_FALSE(wire::parseUrl(r.url, url));
    std::string head;
    bool close = false;
    // This head is written from the request alone, with no connection or earlier request involved.
    // It is the reference for the bytes that were sent.
    ASSERT_FALSE(wire::writeHead(r, url, head, close));
    EXPECT_EQ(raw, head + r.body) << i;
  }
}

TEST(Client, FailsAtOnceWhenEveryConnectionIsBusy) {
  TestServer server;
  Reply slow = makeReply(200, "slow");
  // Half a second keeps the first three connections busy while the other five requests ask for
  // one.
  slow.delay = std::chrono::milliseconds(500);
  server.handle("/slow", slow);
  Loop loop;
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 3});
  const Request req = get(server.url("/slow"));
  std::vector<Response> responses(8);
  std::vector<std::future<error_code>> results;
  for (auto& resp : responses) results.push_back(start(loop, client, req, resp));
  int ok = 0, busy = 0;
  // Which of the eight requests get a connection depends on the threads, so the outcomes are
  // counted and not tied to an index.
  for (auto& f : results) {
    const auto ec = f.get();
    if (!ec) ++ok;
    if (ec == Errc::noFreeConnection) ++busy;
  }
  EXPECT_EQ(ok, 3);
  // Eight requests for three connections leave five. They get an error at once and do not queue
  // for a connection to come free.
  EXPECT_EQ(busy, 5);
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_LE(client.openConnections(), 3u);
}

TEST(Client, RetriesDependOnMethodAndFailure) {
  TestServer server;
  struct Case {
    const char* method;
    Fault fault;
    std::size_t attempts;
    const char* path;
  };
  const Case cases[] = {
      {"GET", Fault::hang, 5, "/get-timeout"},
      {"POST", Fault::hang, 1, "/post-timeout"},
      {"GET", Fault::closeMidway, 5, "/get-midway"},
      {"POST", Fault::closeMidway, 1, "/post-midway"},
      {"POST", Fault::closeBefore, 5, "/post-closed"},
      {"PUT", Fault::reset, 5, "/put-reset"},
      {"DELETE", Fault::hang, 1, "/delete-timeout"},
  };
  for (const auto& c : cases) {
    Reply r = makeReply(200, "never complete");
    r.fault = c.fault;
    server.handle(c.path, r);
  }
  Loop loop;
  Client client(loop.ioc.get_executor(),
                {.readTimeout = std::chrono::seconds(1), .maxConnsPerHost = 10});
  std::vector<Request> requests;
  for (const auto& c : cases) requests.push_back(get(server.url(c.path), c.method));
  std::vector<Response> responses(std::size(cases));
  std::vector<std::future<error_code>> results;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    results.push_back(start(loop, client, requests[i], responses[i]));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto ec = results[i].get();
    EXPECT_TRUE(ec) << cases[i].path;
    if (cases[i].fault == Fault::hang) {
      EXPECT_EQ(ec, asio::error::timed_out) << cases[i].path;
    }
    EXPECT_EQ(server.requests(cases[i].path), cases[i].attempts) << cases[i].path;
  }
  EXPECT_EQ(client.openConnections(), 0u);
}

// Bodies held at once share a budget: one that would pass it fails without a retry (the next
// attempt would meet the same limit), and a body's share comes back with the body.
TEST(Client, BodiesHeldAtOnceShareABudget) {
  TestServer server;
  server.handle("/big", makeReply(200, std::string(6 << 20, 'b')));
  // Sent in chunks, this body does not announce its length, so its share of the budget has to be
  // taken without knowing the final size.
  Reply chunked = makeReply(200, std::string(3 << 20, 'c'));
  chunked.chunked = true;
  server.handle("/medium", chunked);
  // The budget of 4 MiB has room for the 3 MiB body once but not twice, and for the 6 MiB body not
  // at all. It is declared before the client and the responses, so it outlives those that draw on
  // it.
  MemoryBudget budget(4 << 20);
  Loop loop;
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = 4, .bodyBudget = &budget});
  Response held;
  ASSERT_FALSE(send(loop, client, get(server.url("/medium")), held));
  EXPECT_EQ(held.body.size(), 3u << 20);
  EXPECT_GT(budget.held(), 0u);
  Response big;
  EXPECT_EQ(send(loop, client, get(server.url("/big")), big), Errc::bodyOverBudget);
  // A failed GET may otherwise be sent up to five times, so a single request shows that this error
  // ends the send.
  EXPECT_EQ(server.requests("/big"), 1u);
  // While the first body is held, a second one of its size does not fit either.
  Response second;
  // Two bodies of 3 MiB need 6 MiB, and the budget has 4.
  EXPECT_EQ(send(loop, client, get(server.url("/medium")), second), Errc::bodyOverBudget);
  held.reset();
  second.reset();
  // The response named big was not reset, yet nothing is held. A body refused for the budget gives
  // back what it had taken.
  EXPECT_EQ(budget.held(), 0u);
  ASSERT_FALSE(send(loop, client, get(server.url("/medium")), second));
  EXPECT_EQ(second.body.size(), 3u << 20);
}

TEST(Client, PostIsSentAgainWhenTheServerClosedTheIdleConnection) {
  TestServer server;
  Reply first = makeReply(200, "then silence");
  // The server closes after this reply without a Connection: close header, so the client has no
  // warning in the reply itself.
  first.closeAfter = true;
  server.handle("/first", first);
  server.handle("/post", makeReply(201, "created"));
  Loop loop;
  Client client(loop.ioc.get_executor(), {});
  Response resp;
  ASSERT_FALSE(send(loop, client, get(server.url("/first")), resp));
  EXPECT_EQ(client.openConnections(), 1u);  // it looked reusable
  while (server.openConnections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Request post = get(server.url("/post"), "POST");
  post.setBody("x=1");
  ASSERT_FALSE(send(loop, client, post, resp));
  EXPECT_EQ(resp.status, 201);
  // The server saw the POST once, on a second connection. Whatever was tried on the dead one did
  // not arrive as a request.
  EXPECT_EQ(server.requests("/post"), 1u);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(Client, ClosesConnectionsWhenEitherSideAsks) {
  struct Case {
    const char* name;
    Reply reply;
    bool requestClose;
    // Connections the server should see for two requests in a row: 1 when the first is reused, 2
    // when it is closed.
    std::size_t connections;
  };
  // Changes one trait of an ordinary reply, so that each row of the table names just what sets it
  // apart.
  auto with = [](auto change) {
    Reply r = makeReply(200, "body");
    change(r);
    return r;
  };
  // In HTTP/1.1 a connection stays open unless one side asks to close it. In HTTP/1.0 it closes
  // unless the reply says keep-alive. A body that runs until the close has no other end mark, so
  // its connection cannot serve a second request.
  const Case cases[] = {
      {"keep-alive", makeReply(200, "body"), false, 1},
      {"request asks", makeReply(200, "body"), true, 2},
      {"reply asks", makeReply(200, "body", {{"Connection", "close"}}), false, 2},
      {"HTTP/1.0", with([](Reply& r) { r.version = "HTTP/1.0"; }), false, 2},
      {"HTTP/1.0 keep-alive", with([](Reply& r) {
         r.version = "HTTP/1.0";
         r.headers = {{"Connection", "keep-alive"}};
       }),
       false, 1},
      {"until close", with([](Reply& r) { r.untilClose = true; }), false, 2},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the connection count at zero.
    TestServer server;
    server.handle("/", c.reply);
    Loop loop;
    Client client(loop.ioc.get_executor(), {});
    Request req = get(server.url("/"));
    if (c.requestClose) req.setHeader("Connection", "close");
    for (int i = 0; i < 2; ++i) {
      Response resp;
      ASSERT_FALSE(send(loop, client, req, resp)) << c.name;
      EXPECT_EQ(resp.body, "body") << c.name;
    }
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

TEST(Client, RefusesWithoutConnecting) {
  TestServer server;
  Loop loop;
  Client client(loop.ioc.get_executor(), {});
  Request withBody = get(server.url("/"));
  withBody.setBody("not allowed");
  auto ftp = server.url("/");
  // Swaps the leading "http" for "ftp" and keeps the address, so the scheme is the one thing wrong
  // with this URL.
  ftp.replace(0, 4, "ftp");
  auto withHeader = [&](std::string name, std::string value) {
    Request r = get(server.url("/"));
    r.setHeader(name, value);
    return r;
  };
  // The length of 3 is given with the name that holds a zero byte, because a plain literal would
  // end there. The line break refused in these URLs stands in the query. In a path it is escaped
  // and sent, as a later test shows.
  const std::pair<Request, Errc> cases[] = {
      {get(ftp), Errc::badScheme},
      {get("http:///nohost"), Errc::noHost},
      {withBody, Errc::bodyNotAllowed},
      // Bytes that would split the request.
      {withHeader("X-A\r\nInjected", "1"), Errc::badHeader},
      {withHeader("X-A", "1\r\nInjected: 1"), Errc::badHeader},
      {withHeader(std::string("X\0A", 3), "1"), Errc::badHeader},
      {withHeader("Cookie", "a=1\nInjected: 1"), Errc::badHeader},
      {get(server.url("/p?a\r\nInjected: 1")), Errc::badUrl},
      {get(server.url("/p?a") + std::string(1, '\0')), Errc::badUrl},
  };
  for (const auto& [req, want] : cases) {
    Response resp;
    EXPECT_EQ(send(loop, client, req, resp), error_code(want)) << req.url;
  }
  Response resp;
  EXPECT_TRUE(send(loop, client, get("http://127.0.0.1:1/"), resp));  // refused dial
  // The server is up and most of these requests name its address, so a count of zero shows that
  // they were refused before a connection was made.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(client.openConnections(), 0u);
}

TEST(Client, MalformedRepliesEndWithAnErrorAndAClosedConnection) {
  TestServer server;
  auto raw = [](std::string bytes, bool closeAfter) {
    Reply r;
    r.raw = std::move(bytes);
    r.closeAfter = closeAfter;
    return r;
  };
  const std::pair<const char*, Reply> cases[] = {
      {"/garbage", raw("\x01\x02garbage\r\n\r\n", false)},
      {"/bad-status", raw("HTTP/1.1 20 OK\r\n\r\n", false)},
      {"/bad-chunk", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", false)},
      {"/cut-body", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true)},
      {"/silent-body", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false)},
      {"/endless-header", raw("HTTP/1.1 200 OK\r\nX: " + std::string(3 << 20, 'x'), false)},
  };
  for (const auto& [path, reply] : cases) server.handle(path, reply);
  Loop loop;
  Client client(loop.ioc.get_executor(),
                {.readTimeout = std::chrono::seconds(1), .maxConnsPerHost = 10});
  for (const auto& [path, reply] : cases) {
    Request post = get(server.url(path), "POST");
    Response resp;
    EXPECT_TRUE(send(loop, client, post, resp)) << path;
    EXPECT_EQ(client.openConnections(), 0u) << path;
    EXPECT_EQ(server.requests(path), 1u) << path;
  }
}

TEST(Client, HttpsVerifiesCountsHandshakesAndResumesSessions) {
  TestServer plain;
  TestServer secure(true);
  for (auto* s : {&plain, &secure}) {
    s->handle("/page", makeReply(200, "same page"));
    s->handle("/close", makeReply(200, "bye", {{"Connection", "close"}}));
  }
  Loop loop;
  Client client(loop.ioc.get_executor(),
                {.readTimeout = std::chrono::seconds(2), .counters = &traffic});

  auto measure = [&](const std::string& url) {
    const auto read0 = reads(), write0 = writes();
    Response resp;
    EXPECT_FALSE(send(loop, client, get(url), resp)) << url;
    EXPECT_EQ(resp.body, "same page") << url;
    return std::pair{reads() - read0, writes() - write0};
  };
  const auto [plainRead, plainWrite] = measure(plain.url("/page"));
  const auto [tlsRead, tlsWrite] = measure(secure.url("/page"));
  EXPECT_GT(tlsRead, plainRead + 500);  // certificate chain and handshake
  EXPECT_GT(tlsWrite, plainWrite + 100);

  // By name: SNI and the name check against the leaf's DNS entry.
  const auto byName = "https://localhost:" + std::to_string(secure.port());
  for (int i = 0; i < 3; ++i) {
    Response resp;
    ASSERT_FALSE(send(loop, client, get(byName + "/close"), resp));
    EXPECT_EQ(resp.body, "bye");
  }
  EXPECT_GE(secure.resumedHandshakes(), 2u);

  // A plain server behind an https URL fails the handshake, and is not tried again.
  Response resp;
  const auto wrong = "https://127.0.0.1:" + std::to_string(plain.port()) + "/page";
  EXPECT_TRUE(send(loop, client, get(wrong), resp));
}

TEST(Client, HttpsRefusesACertificateItCannotVerify) {
  TestServer secure(true);
  secure.handle("/page", makeReply(200, "secret"));
  // A client whose first https connection is made while only the system roots are trusted
  // does not know the test CA (its trust store is loaded then).
  const std::string testCa = std::getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  Loop loop;
  Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(2)});
  Response resp;
  EXPECT_TRUE(send(loop, client, get(secure.url("/page")), resp));
  setenv("SSL_CERT_FILE", testCa.c_str(), 1);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(secure.requests(), 0u);
}

TEST(Client, IdleConnectionsCloseAndStopLetsTheContextFinish) {
  TestServer server;
  server.handle("/", makeReply(200, "ok"));
  {
    Loop loop;
    // The idle time is cut to 200 ms so that the client closes the connection while the test looks
    // on.
    Client client(loop.ioc.get_executor(), {.idleTimeout = std::chrono::milliseconds(200)});
    Response resp;
    ASSERT_FALSE(send(loop, client, get(server.url("/")), resp));
    EXPECT_EQ(client.openConnections(), 1u);
    // Polls for up to 200 times 10 ms, about 2 s, and stops as soon as the connection is gone. A
    // fixed sleep would be slower or less reliable.
    for (int i = 0; i < 200 && client.openConnections() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client.openConnections(), 0u);
  }
  // A bare context without the guard of Loop, so that run() returns once no work is left. That
  // return is what this part tests.
  asio::io_context ioc;
  Client client(ioc.get_executor(), {});
  Response resp;
  const Request req = get(server.url("/"));
  // Spawned before the thread starts, because run() on a context without work would return at
  // once.
  auto result = asio::co_spawn(ioc, client.send(req, resp), asio::use_future);
  auto runner = std::async(std::launch::async, [&] { ioc.run(); });
  ASSERT_FALSE(result.get());
  client.stop();
  // Without stop() the sweep and the deadlines would keep run() busy for 10 s and more.
  EXPECT_EQ(runner.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // If the expectation above failed, run() is still busy. Destroying the future from std::async
  // waits for its thread, so the context has to be stopped for the test to end.
  ioc.stop();
}

TEST(Client, ManyUsersOnSeveralThreads) {
  TestServer server;
  server.handle("/item", makeReply(200, std::string(700, 'i')));
  Loop loop(2);
  constexpr int users = 48, rounds = 20;
  // One connection for each user is allowed, so a send here cannot fail for want of one.
  Client client(loop.ioc.get_executor(), {.maxConnsPerHost = users, .counters = &traffic});
  const auto read0 = reads(), write0 = writes();
  // Atomic because the users run on two threads at once.
  std::atomic<int> failures{0};
  std::vector<std::future<void>> done;
  for (int u = 0; u < users; ++u) {
    done.push_back(asio::co_spawn(
        loop.ioc,
        [&, u]() -> asio::awaitable<void> {
          // Each user keeps its own request and response inside the coroutine, so nothing but the
          // client is shared between the sends.
          Request req = get(server.url("/item?user=" + std::to_string(u)));
          Response resp;
          for (int i = 0; i < rounds; ++i) {
            // An error code that is set counts as a failure, and the body is then not looked at.
            if (co_await client.send(req, resp) || resp.body.size() != 700) ++failures;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requests(), std::size_t{users * rounds});
  // At most, not exactly: a connection that one user gives back may be taken by another before a
  // new one is opened.
  EXPECT_LE(server.connections(), std::size_t{users});
  std::size_t sent = 0;
  for (const auto& r : server.recorded()) sent += r.raw.size();
  EXPECT_EQ(writes() - write0, sent);
  const std::size_t replySize =
      std::string("HTTP/1.1 200 OK\r\nContent-Length: 700\r\n\r\n").size() + 700;
  // The head has 40 bytes and the body 700, so a reply has 740. With 48 users and 20 rounds that
  // makes 960 replies and 710,400 bytes.
  EXPECT_EQ(reads() - read0, replySize * users * rounds);
}

// With many requests out, a load thread reads an answer after the other ready handlers
// rather than at once. Whatever the answer, each of many users at once must get what one
// user alone gets, byte counts included.
TEST(Client, ManyUsersAtOnceGetWhatOneUserGetsAlone) {
  TestServer server;
  Reply chunked = makeReply(200, std::string(50000, 'c'));
  chunked.chunked = true;
  Reply untilClose = makeReply(200, "to the end");
  untilClose.untilClose = true;
  Reply late = makeReply(200, "late");
  late.delay = std::chrono::milliseconds(30);
  Reply closeBefore, reset, cut = makeReply(200, std::string(4000, 'h'));
  closeBefore.fault = Fault::closeBefore;
  reset.fault = Fault::reset;
  cut.fault = Fault::closeMidway;
  const std::pair<const char*, Reply> cases[] = {
      {"/small", makeReply(200, "ok")},
      {"/large", makeReply(200, std::string(300000, 'l'))},
      {"/chunked", chunked},
      {"/until-close", untilClose},
      {"/late", late},
      {"/close-before", closeBefore},
      {"/reset", reset},
      {"/cut", cut},
  };
  for (const auto& [path, reply] : cases) server.handle(path, reply);
  Loop loop(1);
  constexpr int users = 16;
  Client client(
      loop.ioc.get_executor(),
      {.readTimeout = std::chrono::seconds(1), .maxConnsPerHost = 2 * users, .counters = &traffic});
  for (const auto& [path, reply] : cases) {
    for (const char* method : {"GET", "POST"}) {
      Request req = get(server.url(path), method);
      if (std::string_view(method) == "POST") req.setBody("x=1");
      Response alone;
      auto read0 = reads();
      const error_code aloneEc = send(loop, client, req, alone);
      const auto aloneRead = reads() - read0;
      std::vector<Response> responses(users);
      std::vector<std::future<error_code>> results;
      read0 = reads();
      for (auto& r : responses) results.push_back(start(loop, client, req, r));
      for (int u = 0; u < users; ++u) {
        EXPECT_EQ(results[u].get(), aloneEc) << path << " " << method << " user " << u;
        EXPECT_EQ(responses[u].status, alone.status) << path << " " << method;
        EXPECT_EQ(responses[u].body, alone.body) << path << " " << method;
      }
      if (!aloneEc) {
        EXPECT_EQ(reads() - read0, aloneRead * users) << path << " " << method;
      }
    }
  }
}

// What the server receives for recordings that are odd but harmless: every cookie, names
// that are not tokens, control bytes in the URL, empty values.
TEST(Client, SendsOddRecordingsAsTheyWereMeant) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    testkit::Headers headers;
    std::string body;
    std::vector<std::string> lines;   // each must be a line of the request, in this order
    std::vector<std::string> absent;  // no line may start like this
  };
  // Names that are not tokens keep their bytes apart from a capital first letter, and even an
  // empty name is sent. Control bytes and spaces in the URL are escaped, so "/a\r\nb" stays one
  // line as "/a%0D%0Ab". An empty User-Agent falls back to the default. An empty Content-Type
  // becomes the form type on a POST with a body and is left out on a GET.
  const Case cases[] = {
      {"same-name cookies",
       "GET",
       "/c",
       {{"Cookie", "sid=abc; sid=def; x=1"}, {"Cookie", "a=1"}, {"cookie", "a=2"}},
       "",
       {"Cookie: sid=abc; sid=def; x=1; a=1; a=2"},
       {}},
      {"names that are not tokens",
       "GET",
       "/n",
       {{"x weird", "1"},
        {"x-\xc3\xbc", "2"},
        {"a:b", "3"},
        {"x ", "4"},
        {"x(paren)", "5"},
        {"", "6"}},
       "",
       {"X weird: 1", "X-\xc3\xbc: 2", "A:b: 3", "X : 4", "X(paren): 5", ": 6"},
       {}},
      {"tab in the path", "GET", "/a\tb", {}, "", {"GET /a%09b HTTP/1.1"}, {}},
      {"0x01 in the path",
       "GET",
       "/a\x01"
       "b",
       {},
       "",
       {"GET /a%01b HTTP/1.1"},
       {}},
      {"CR LF in the path", "GET", "/a\r\nb", {}, "", {"GET /a%0D%0Ab HTTP/1.1"}, {}},
      {"tab and space in the query", "GET", "/q?a\tb c", {}, "", {"GET /q?a%09b%20c HTTP/1.1"}, {}},
      {"empty values on a POST",
       "POST",
       "/e",
       {{"Content-Type", ""}, {"User-Agent", ""}},
       "x=1",
       {"User-Agent: " + ua, "Content-Type: application/x-www-form-urlencoded",
        "Content-Length: 3"},
       {}},
      {"empty content type on a GET",
       "GET",
       "/g",
       {{"Content-Type", ""}},
       "",
       {"User-Agent: " + ua},
       {"Content-Type"}},
  };
  TestServer server;
  Loop loop;
  Client client(loop.ioc.get_executor(), {});
  for (const auto& c : cases) {
    Request req = get(server.url(c.path), c.method);
    for (const auto& [name, value] : c.headers) req.setHeader(name, value);
    if (!c.body.empty()) req.setBody(c.body);
    // The server is shared by the cases, so the count is taken before each send. Exactly one more
    // request means that the last record belongs to this case.
    const auto before = server.requests();
    Response resp;
    ASSERT_FALSE(send(loop, client, req, resp)) << c.name;
    ASSERT_EQ(server.requests(), before + 1) << c.name;
    const std::string raw = server.recorded().back().raw;
    std::vector<std::string> got;
    // Splits the request at its line ends. A body after the blank line has no CR LF behind it and
    // is left out of the list.
    for (std::size_t at = 0, end; (end = raw.find("\r\n", at)) != std::string::npos; at = end + 2)
      got.push_back(raw.substr(at, end - at));
    auto next = got.begin();
    for (const auto& line : c.lines) {
      // Each search starts where the last one matched, which is what checks the order. Once a line
      // is missing, next stays at the end and the lines after it fail too.
      next = std::find(next, got.end(), line);
      EXPECT_NE(next, got.end()) << c.name << ": " << line << "\n" << raw;
    }
    for (const auto& prefix : c.absent)
      for (const auto& line : got) EXPECT_NE(line.rfind(prefix, 0), 0u) << c.name << ": " << raw;
  }
}

// Servers close idle connections after a keep-alive time-out of their own. Users waking
// from a think time together must not spend their attempts on those dead connections.
TEST(Client, UsersAfterThinkTimeDoNotFailOnConnectionsTheServerClosed) {
  struct Setup {
    int users;
    bool tls;
  };
  const Setup setups[] = {{1, false}, {5, false}, {20, false}, {1, true}, {5, true}, {20, true}};
  std::vector<std::unique_ptr<TestServer>> servers;
  Loop loop(2);
  std::vector<std::unique_ptr<Client>> clients;  // gone before the loop
  for (const auto& s : setups) {
    auto& server = *servers.emplace_back(std::make_unique<TestServer>(s.tls));
    Reply page = makeReply(200, "page");
    page.delay = std::chrono::milliseconds(50);  // the first requests overlap: one connection each
    server.handle("/", page);
    server.closeIdleAfter(std::chrono::milliseconds(500));
    clients.push_back(std::make_unique<Client>(
        loop.ioc.get_executor(),
        ClientSettings{.readTimeout = std::chrono::seconds(5), .maxConnsPerHost = s.users}));
  }
  // Every user of every setup: a request, a think time of 1 to 2 s, a second request. Those
  // who wake first find all the idle connections dead.
  std::atomic<int> failures{0};
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    for (int u = 0; u < setups[i].users; ++u) {
      const auto think = std::chrono::milliseconds(1000 + 950 * u / setups[i].users);
      done.push_back(asio::co_spawn(
          loop.ioc,
          [&, i, think]() -> asio::awaitable<void> {
            const Request req = get(servers[i]->url("/"));
            Response resp;
            for (int step = 0; step < 2; ++step) {
              if (step == 1) {
                asio::steady_timer timer(co_await asio::this_coro::executor, think);
                co_await timer.async_wait(asio::use_awaitable);
              }
              if (co_await clients[i]->send(req, resp) || resp.body != "page") ++failures;
            }
          },
          asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failures, 0);
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    EXPECT_EQ(servers[i]->requests(), std::size_t(2 * setups[i].users))
        << setups[i].users << " users, tls " << setups[i].tls;
  }
}

// When every idle connection died unnoticed, a failed attempt goes out again on a new
// connection instead of on the next dead one.
TEST(Client, RetryAfterAnEarlyCloseTakesANewConnection) {
  TestServer server;
  Reply once = makeReply(200, "bye");
  once.closeAfter = true;  // closes without saying so: the connection looks reusable
  once.delay = std::chrono::milliseconds(200);  // so that the first requests overlap
  server.handle("/once", once);
  server.handle("/post", makeReply(201, "created"));
  Loop loop;
  // As many dead connections as a request has attempts. If each retry took the next dead one, the
  // five attempts would be used up before a new connection was opened.
  constexpr int conns = 5;
  // Never checked before reuse, so only the retry rule can save the request.
  Client client(loop.ioc.get_executor(),
                {.maxConnsPerHost = conns, .idleCheckAfter = std::chrono::hours(1)});
  std::vector<Response> responses(conns);
  std::vector<std::future<error_code>> results;
  const Request first = get(server.url("/once"));
  for (auto& r : responses) results.push_back(start(loop, client, first, r));
  for (auto& f : results) ASSERT_FALSE(f.get());
  // The client still counts five connections as open after the server has sent its replies, so it
  // holds five that look usable.
  ASSERT_EQ(client.openConnections(), std::size_t{conns});
  while (server.openConnections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Request post = get(server.url("/post"), "POST");
  post.setBody("x=1");
  Response resp;
  ASSERT_FALSE(send(loop, client, post, resp));
  EXPECT_EQ(resp.status, 201);
  // The attempt on a dead connection did not arrive, so the server saw the POST once.
  EXPECT_EQ(server.requests("/post"), 1u);
}

// A server that answers before it has read the whole upload and then closes: the answer
// is the step's response, and the upload is not sent again.
TEST(Client, AnswerToAnUploadTheServerStoppedReading) {
  for (bool tls : {false, true}) {
    TestServer server(tls);
    server.handleEarly("/upload", makeReply(413, "too large", {{"Connection", "close"}}));
    Loop loop;
    Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(5)});
    Request post = get(server.url("/upload"), "POST");
    post.setBody(std::string(30 << 20, 'u'));
    Response resp;
    const auto ec = send(loop, client, post, resp);
    EXPECT_FALSE(ec) << "tls " << tls << ": " << ec.message();
    EXPECT_EQ(resp.status, 413) << "tls " << tls;
    EXPECT_EQ(resp.body, "too large") << "tls " << tls;
    EXPECT_EQ(server.requests("/upload"), 1u) << "tls " << tls;
    EXPECT_EQ(client.openConnections(), 0u) << "tls " << tls;
  }
}

// Time-outs meant as "never" must not overflow the deadline into the past.
// A listener that never accepts, its backlog filled: further connects get no answer.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::vector<int> fillers_;
};

// A connect says why it failed; one that cannot complete ends at the write time-out, not after
// the system's two minutes of retries.
TEST(Client, ConnectFailuresEndWithTheirOwnCause) {
  TestServer server;
  FullBacklog full;
  Loop loop;
  const struct {
    std::string what, url;
    std::vector<std::string> sources;
    error_code expected;
  } cases[] = {
      {"an address not on this machine", server.url("/"), {"10.255.255.1"}, Errc::sourceNotLocal},
      {"a full backlog", full.url(), {}, Errc::connectTimedOut},
      {"a full backlog, from a source address", full.url(), {"127.0.0.2"}, Errc::connectTimedOut},
  };
  for (const auto& c : cases) {
    Client client(loop.ioc.get_executor(),
                  {.writeTimeout = std::chrono::seconds(1), .sourceAddresses = c.sources});
    const Request req = get(c.url);
    Response resp;
    auto done = start(loop, client, req, resp);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    EXPECT_EQ(done.get(), c.expected) << c.what;
  }
}

TEST(Client, TimeOutsTooLargeForTheClockMeanNoDeadline) {
  TestServer server;
  Reply slow = makeReply(200, "late");
  slow.delay = std::chrono::milliseconds(300);
  server.handle("/slow", slow);
  Loop loop;
  for (std::int64_t t : {std::int64_t{9223372036}, std::numeric_limits<std::int64_t>::max()}) {
    Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(t),
                                            .writeTimeout = std::chrono::seconds(t)});
    for (const char* method : {"GET", "POST"}) {
      Request req = get(server.url("/slow"), method);
      if (std::string_view(method) == "POST") req.setBody("x");
      Response resp;
      EXPECT_FALSE(send(loop, client, req, resp)) << t << " " << method;
      EXPECT_EQ(resp.body, "late") << t << " " << method;
    }
  }
}

// Status lines and header sections as real servers send them, not only as the grammar says.
TEST(Client, ReadsResponsesRealServersSend) {
  std::string interims;
  for (int i = 0; i < 40; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"/no-reason", "HTTP/1.1 200\r\nContent-Length: 2\r\nX-V: v\r\n\r\nok"},
      {"/bare-lf", "HTTP/1.1 200 OK\nContent-Length: 2\nX-V: v\n\nok"},
      {"/folded", "HTTP/1.1 200 OK\r\nX-V: v\r\n  w\r\n\tx\r\nContent-Length: 2\r\n\r\nok"},
      {"/interims", interims + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                        "HTTP/1.1 200 OK\r\nX-V: v\r\nContent-Length: 2\r\n\r\nok"},
  };
  TestServer server;
  for (const auto& [path, bytes] : cases) {
    Reply r;
    r.raw = bytes;
    server.handle(path, r);
  }
  Loop loop;
  Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(2)});
  for (const auto& [path, bytes] : cases) {
    Response resp;
    const auto ec = send(loop, client, get(server.url(path)), resp);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_EQ(resp.body, "ok") << path;
    std::string value;
    for (const auto& [n, v] : resp.headers)
      if (n == "X-V") value = v;
    EXPECT_EQ(value, std::string_view(path) == "/folded" ? "v w x" : "v") << path;
    EXPECT_EQ(server.requests(path), 1u) << path;
  }
  EXPECT_EQ(server.connections(), 1u);  // each one left the connection usable
}

}  // namespace
}  // namespace kestrun::net

namespace kestrun::net {
namespace {

// The fast paths are only ways to the same result: with every one off, many users at once
// get the same answers, errors and byte counts from responses at the borders of the usual
// form, and each path's count says whether it ran.
TEST(Client, BorderResponsesReadTheSameWithEveryFastPathOff) {
  Reply chunked = makeReply(200, std::string(50000, 'c'));
  chunked.chunked = true;
  Reply untilClose = makeReply(200, "to the end");
  untilClose.untilClose = true;
  Reply late = makeReply(200, "late");
  late.delay = std::chrono::milliseconds(30);
  Reply closeBefore, reset, cut = makeReply(200, std::string(4000, 'h'));
  closeBefore.fault = Fault::closeBefore;
  reset.fault = Fault::reset;
  cut.fault = Fault::closeMidway;
  const auto raw = [](std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
  };
  const std::pair<const char*, Reply> cases[] = {
      {"/small", makeReply(200, "ok", {{"X-V", " v "}})},
      {"/large", makeReply(200, std::string(300000, 'l'))},
      {"/long-head", makeReply(200, "ok", {{"X-Long", std::string(5000, 'v')}})},
      {"/chunked", chunked},
      {"/until-close", untilClose},
      {"/late", late},
      {"/close-before", closeBefore},
      {"/reset", reset},
      {"/cut", cut},
      {"/http10", raw("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")},
      {"/no-content", raw("HTTP/1.1 204 No Content\r\nX-V: v\r\n\r\n")},
      {"/no-reason", raw("HTTP/1.1 200\r\nContent-Length: 2\r\nX-V: v\r\n\r\nok")},
      {"/bare-lf", raw("HTTP/1.1 200 OK\nContent-Length: 2\nX-V: v\n\nok")},
      {"/folded", raw("HTTP/1.1 200 OK\r\nX-V: v\r\n  w\r\nContent-Length: 2\r\n\r\nok")},
      {"/interim",
       raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
      {"/twice-length",
       raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!")},
      {"/bad-length", raw("HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok")},
  };
  TestServer server;
  for (const auto& [path, reply] : cases) server.handle(path, reply);
  constexpr int users = 16;  // enough in flight for reads after a turn

  struct Seen {
    std::string what;
    error_code ec;
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Run {
    std::vector<Seen> seen;
    std::vector<std::uint64_t> read;  // bytes per case and method
    PathCounts counts;
  };
  Loop loop(1);
  const auto runAll = [&](const Tuning& tuning) {
    Run run;
    Throughput counted;
    Client client(loop.ioc.get_executor(), {.readTimeout = std::chrono::seconds(1),
                                            .maxConnsPerHost = 2 * users,
                                            .counters = &counted,
                                            .tuning = tuning});
    for (const auto& [path, reply] : cases) {
      for (const char* method : {"GET", "POST", "HEAD"}) {
        Request req = get(server.url(path), method);
        if (std::string_view(method) == "POST") req.setBody("x=1");
        std::vector<Response> responses(users);
        std::vector<std::future<error_code>> results;
        const auto read0 = counted.Read.load();
        for (auto& r : responses) results.push_back(start(loop, client, req, r));
        for (int u = 0; u < users; ++u)
          run.seen.push_back({std::string(path) + " " + method, results[u].get(),
                              responses[u].status, responses[u].body, responses[u].headers});
        run.read.push_back(counted.Read.load() - read0);
      }
    }
    run.counts = client.pathCounts();
    return run;
  };
  const Run fast = runAll(Tuning{});
  const Run general = runAll(Tuning::general());
  ASSERT_EQ(fast.seen.size(), general.seen.size());
  for (std::size_t i = 0; i < fast.seen.size(); ++i) {
    const Seen& f = fast.seen[i];
    const Seen& g = general.seen[i];
    EXPECT_EQ(f.ec, g.ec) << f.what;
    EXPECT_EQ(f.status, g.status) << f.what;
    EXPECT_EQ(f.body, g.body) << f.what;
    EXPECT_EQ(f.headers, g.headers) << f.what;
  }
  EXPECT_EQ(fast.read, general.read);

  EXPECT_GT(fast.counts.turnReadsFound + fast.counts.turnReadsMissed, 0u);
  EXPECT_GT(fast.counts.sentAtOnce, 0u);
  EXPECT_LT(fast.counts.generalParser, general.counts.generalParser);
  EXPECT_EQ(general.counts.turnReadsFound + general.counts.turnReadsMissed, 0u);
  EXPECT_EQ(general.counts.sentAtOnce, 0u);
  // Requests made here have no prepared head: each send makes its own, either way.
  EXPECT_EQ(fast.counts.transientHeads, general.counts.transientHeads);
  EXPECT_GE(general.counts.transientHeads, fast.seen.size());
}

TEST(Tuning, TheEnvironmentTurnsEveryFastPathOffOnlyWhenItSaysOff) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", true}, {"on", true}, {"OFF", true}, {"off", false}};
  for (const auto& [value, fast] : cases) {
    if (value == nullptr)
      unsetenv(fastPathsVariable);
    else
      setenv(fastPathsVariable, value, 1);
    const Tuning t = tuningFromEnvironment();
    for (bool on : {t.preparedHeads, t.onePassHead, t.sendAtOnce, t.readAfterTurn, t.naps})
      EXPECT_EQ(on, fast) << (value ? value : "unset");
    EXPECT_EQ(t.busyInFlight, Tuning{}.busyInFlight);
  }
  unsetenv(fastPathsVariable);
}

}  // namespace
}  // namespace kestrun::net
