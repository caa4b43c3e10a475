// Whole-program runs with intro and outro scripts against the local test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/version.h"
#include "e2e/run_binary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::Fault;
using kestrun::testkit::makeReply;
using kestrun::testkit::Reply;
using kestrun::testkit::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture joins three pieces: script() writes a Lua file, info() describes how to run it, and
// scenario() puts an intro and an outro around one GET of /page. Tests then compare the child's
// output and the server's request counts. Server and folder are new for each test.
class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child gets this process's environment, so proxy settings have to be cleared here; a
    // proxy would take the requests meant for the local server.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) {
      unsetenv(v);
    }
    setenv("NO_PROXY", "*", 1);
    server.handle("/page", makeReply(200, "<html><body>hi</body></html>"));
    server.handle("/missing", makeReply(404, "no"));
    Reply hang;
    hang.fault = Fault::hang;
    server.handle("/hang", hang);
  }

  // A one-step scenario with the given intro and outro ("file", "run" and "functions").
  std::string scenario(const std::string& intro, const std::string& outro = R"({"run":false})") {
    // intro and outro are pasted in as finished JSON objects. The file name is the same each time,
    // so a later call in one test replaces the earlier scenario.
    std::string path =
        dir.write("s.har", R"({"ex":{"intro":)" + intro + R"(,"outro":)" + outro +
                               R"(},"log":{"entries":[{"request":{"method":"GET",)"
                               R"("url":")" +
                               server.url("/page") + R"("},"response":{"status":200}}]}})")
            .string();
    return path;
  }

  std::string script(const std::string& name, const std::string& code) {
    return dir.write(name, code).string();
  }

  // {"file": path, "run": true, "functions": {name: {"run": true, "args": [...], "result": r}}}
  static std::string info(const std::string& file, const std::string& name = "",
                          const std::string& args = "", const std::string& result = "") {
    // args is pasted between the brackets as it stands, so callers quote strings themselves, while
    // result gets its quotes here. Name "seen", no args and result "1" give
    // {"seen":{"run":true,"args":[],"result":"1"}}. Without a name no function is listed.
    std::string functions = name.empty() ? "{}"
                                         : R"({")" + name + R"(":{"run":true,"args":[)" + args +
                                               R"(],"result":")" + result + R"("}})";
    return R"({"file":")" + file + R"(","run":true,"functions":)" + functions + "}";
  }

  TestServer server;
  Scratch dir;
};

TEST_F(ScriptRun, IntroBeforeTheLoadAndOutroAfterIt) {
  std::string intro = script("intro.lua",
                             "local http = require('http')\n"
                             "visits = 0\n"
                             "function checkpage(url) visits = visits + 1\n"
                             "  return http.get(url).status_code end\n");
  // visits is a global of the intro script. seen() can return 1 only if the outro still sees the
  // intro's Lua globals after checkpage was called once.
  std::string outro = script("outro.lua", "function seen() return visits end\n");
  std::string url = server.url("/page");
  Outcome o = dir.run(
      {"-sc",
       scenario(info(intro, "checkpage", '"' + url + '"', "200"), info(outro, "seen", "", "1")),
       "-dbg"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  auto out = lines(o.out);
  // Three lines for the intro, the version, one step line and three for the outro: 3 + 1 + 1 + 3 =
  // 8.
  ASSERT_EQ(out.size(), 8u) << o.out;
  EXPECT_EQ(out[0], intro + " ::");
  EXPECT_EQ(out[1], "   $ checkpage [" + url + "]");
  EXPECT_EQ(out[2], "           : Ok");
  EXPECT_EQ(out[3], std::string("kestrun ver. ") + kestrun::version);
  EXPECT_THAT(out[4], StartsWith("200 : GET"));
  EXPECT_EQ(out[5], outro + " ::");
  EXPECT_EQ(out[6], "   $ seen []");
  EXPECT_EQ(out[7], "           : Ok");
  // The check's request, then the load's step.
  EXPECT_EQ(server.requests("/page"), 2u);
}

TEST_F(ScriptRun, FailingScriptsStopTheRunBeforeTheLoad) {
  std::string s = script("s.lua",
                         "local http = require('http')\n"
                         "function status(url) return http.get(url).status_code end\n"
                         "function boom() error('it broke') end\n");
  std::string syntax = script("syntax.lua", "x = = 1\n");
  std::string missing = dir.path("none.lua").string();
  struct Case {
    std::string intro;
    int status;
    // Searched for anywhere in the output, not just in its last line.
    std::string lastLine;  // of standard output
    std::string err;       // in standard error
  } cases[] = {
      {info(s, "status", '"' + server.url("/missing") + '"', "200"), 1,
       "[WRONG RESULT: 404 expected 200]", ""},
      {info(s, "boom", R"("a", "b")"), 1, "stack traceback:", "Usage"},
      {info(s, "undefined"), 1, "stack traceback:", "Usage"},
      {info(missing), 1, "[No Lua file found: " + missing + "]", ""},
      {info(syntax), 2, syntax + " ::", "kestrun: " + syntax + ":1:"},
  };
  for (const auto& c : cases) {
    // Here only the load's own step goes to /page; the first case's script asks for /missing. An
    // unchanged count therefore shows that the load did not begin.
    std::size_t before = server.requests("/page");
    Outcome o = dir.run({"-sc", scenario(c.intro), "-vu", "1"});
    EXPECT_EQ(o.status, c.status) << c.intro << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.lastLine)) << c.intro;
    EXPECT_THAT(o.err, HasSubstr(c.err)) << c.intro;
    EXPECT_EQ(server.requests("/page"), before) << "the load ran after " << c.intro;
  }
  Outcome o = dir.run({"-sc", scenario(info(s, "boom", R"("a", "b")")), "-vu", "1"});
  EXPECT_THAT(o.out, HasSubstr("   $ boom [a b]\n           = ERROR " + s + ":3: it broke\n"));
}

TEST_F(ScriptRun, SignalWhileAScriptWaitsOnAServerEndsAsAnInterruption) {
  std::string s = script("s.lua", "function wait(url) return require('http').get(url) end\n");
  std::string outro = script("outro.lua", "print('outro ran')\n");
  Outcome o =
      dir.run({"-sc", scenario(info(s, "wait", '"' + server.url("/hang") + '"', "x"), info(outro)),
               "-vu", "1"},
              std::chrono::milliseconds(700));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The list must match in full, so neither the load nor the outro may print anything after the
  // interrupt. The script is still waiting on /hang when the signal comes at 700 ms.
  EXPECT_THAT(lines(o.out),
              ElementsAre(s + " ::", "   $ wait [" + server.url("/hang") + "]", "INTERRUPTED"));
}

TEST_F(ScriptRun, IntroRunsBeforeTheNoUsersExit) {
  std::string s = script("s.lua", "print('intro ran')\n");
  Outcome o = dir.run({"-sc", scenario(info(s)), "-vu", "0"});
  EXPECT_EQ(o.status, 2);
  // The user count is acted on after the intro has run, so the script's line comes before the
  // message.
  EXPECT_THAT(lines(o.out), ElementsAre(s + " ::", "intro ran", "[no users]"));
}

}  // namespace
