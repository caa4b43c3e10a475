// One pass replayed as one user, keeping each step's response and the load's judgement of it.
#include "load/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "load/plan.h"
#include "support/test_server.h"

namespace kestrun {
namespace {

scenario::Entry get(std::string url) {
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = std::move(url);
  e.Response.Status = 200;
  e.Response.Content.MimeType = "text/html";
  return e;
}

TEST(ReplayOnce, KeepsEveryResponseAndTheVerdict) {
  testkit::TestServer server;
  testkit::Reply a;
  a.headers = {{"X-Kept", "yes"}};
  a.body = "alpha";
  server.handle("/a", a);
  testkit::Reply b;
  b.status = 500;
  b.body = "broken";
  server.handle("/b", b);
  scenario::HARex cfg;
  // The last one goes to a loopback port nobody listens on: refused at once.
  for (const std::string& url :
       {server.url("/a"), server.url("/b"), std::string("http://127.0.0.1:1/c")})
    cfg.Log.Entries.push_back(get(url));
  auto plan = load::makePlan(cfg);
  ASSERT_TRUE(plan.ok());

  const auto steps = load::replayOnce(*plan, std::chrono::seconds(5), std::chrono::seconds(5));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(steps[0].sent);
  EXPECT_TRUE(steps[0].passed);
  EXPECT_EQ(steps[0].status, 200);
  EXPECT_EQ(steps[0].body, "alpha");
  EXPECT_TRUE(std::any_of(steps[0].headers.begin(), steps[0].headers.end(),
                          [](const auto& h) { return h.second == "yes"; }));
  EXPECT_TRUE(steps[1].sent);
  EXPECT_FALSE(steps[1].passed);  // 500 where 200 was recorded
  EXPECT_EQ(steps[1].status, 500);
  EXPECT_EQ(steps[1].body, "broken");
  EXPECT_FALSE(steps[2].sent);
  EXPECT_FALSE(steps[2].passed);
  EXPECT_EQ(server.requests(), 2u);
}

}  // namespace
}  // namespace kestrun
