// Script descriptions with their function checks, the text form of results, and the
// libraries a script gets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "base/random.h"
#include "script_fixture.h"

namespace kestrun::script {
namespace {

using scenario::FuncData;
using scenario::LuaInfo;

// A FILE* that collects what the runner prints.
class Capture {
 public:
  // open_memstream keeps the addresses of buf_ and len_ and writes to them later. Both are
  // declared before f_, so their initialisers have already run when the stream is opened.
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // Closing comes first because it still flushes into the buffer and updates buf_. The stream
    // leaves that buffer to its user, so it is freed here, after the close.
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    // buf_ and len_ are up to date only after a flush, and the next write may move the buffer. The
    // text is therefore flushed and then copied out by length.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

class RunnerTest : public ScriptTest {
 protected:
  // Writes the code to s.lua in the test's own directory. A second call overwrites the same file,
  // so an info has to be run before the next one is made. The `true` marks the script as one to
  // run.
  LuaInfo script(const std::string& code, std::map<std::string, FuncData> functions = {}) {
    std::string path = dir.file("s.lua");
    testkit::writeAll(path, code);
    return LuaInfo{path, true, std::move(functions)};
  }
  // Runs in the fixture's state, so globals set by one run are seen by the next run and by eval in
  // the same test. The printed text of several runs adds up in `out`.
  LuaOutcome run(const LuaInfo& info) { return DoLua(L(), info, out.file()); }
  Capture out;
};

// Whole numbers print in plain digits as long as they fit a signed 64-bit integer: -2^63 still
// does, 2^63 does not and takes the exponent form. With a fraction the change comes much earlier:
// 123456.5 stays plain, 1234567.5 becomes 1.2345675e+06. At the small end 0.0001 is plain and
// 0.00001 is 1e-05. Negative zero loses its sign.
TEST(NumberText, FollowsTheShortestRoundTripRules) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {200, "200"},
      {-3, "-3"},
      {-0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {1e20, "1e+20"},
      {1e300, "1e+300"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.text;
}

TEST_F(RunnerTest, ResultTextFormOfEveryKindOfValue) {
  struct Case {
    const char* expr;
    const char* pattern;  // a regular expression for the whole text
  } cases[] = {
      {"200", "200"},
      {"2^53", "9007199254740992"},
      {"2^63", "9\\.223372036854776e\\+18"},
      {"0/0", "NaN"},
      {"true", "true"},
      {"false", "false"},
      {"nil", "nil"},
      {"'12.50'", "12\\.50"},
      {"{}", "table: 0x[0-9a-f]+"},
      {"print", "function: 0x[0-9a-f]+"},
      {"coroutine.create(function() end)", "thread: 0x[0-9a-f]+"},
      {"io.stdout", "userdata: 0x[0-9a-f]+"},
      {"channel.make()", "channel: 0x[0-9a-f]+"},
  };
  for (const auto& c : cases) {
    // The chunk only defines the global f and returns nothing, so eval gives an empty string.
    // Anything else would be its "error: " text.
    ASSERT_EQ(eval(std::string("function f() return ") + c.expr + " end"), "");
    CallOutcome call = DoFuncLuaRet(L(), "f", {});
    ASSERT_TRUE(call.ok) << call.error;
    // A successful DoFuncLuaRet leaves the function's result on top of the stack. It has to be
    // turned into text before the pop below, which also keeps the next case starting from an empty
    // stack.
    std::string text = textForm(L(), -1);
    lua_pop(L(), 1);
    // regex_match must cover the whole text, so addresses can vary but nothing may stand before or
    // after them. The string '12.50' has to come back as written, not as the number 12.5.
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << c.expr << " gave " << text;
  }
  EXPECT_EQ(lua_gettop(L()), 0);
}

// The checks sit in a std::map, so they run and print in name order: concat, none, quiet, status.
// An empty expected text means the result is not compared: quiet returns 'ignored', and its line
// appears without an Ok. A check whose flag is false leaves no line at all, and its function need
// not exist. A function that returns nothing counts as "nil".
TEST_F(RunnerTest, PassingChecksPrintTheirLines) {
  auto info = script(
      "function concat(a, b) return a .. ' ' .. b end\n"
      "function status(url) return 200 end\n"
      "function quiet() return 'ignored' end\n"
      "function none() end\n",
      {{"concat", {true, {"hello", "Lua"}, "hello Lua"}},
       {"status", {true, {"http://127.0.0.1/"}, "200"}},
       {"quiet", {true, {}, ""}},
       {"none", {true, {}, "nil"}},
       {"skipped", {false, {}, "whatever"}}});
  LuaOutcome r = run(info);
  EXPECT_EQ(r.status, LuaStatus::ok);
  EXPECT_EQ(out.text(), info.File +
                            " ::\n"
                            "   $ concat [hello Lua]\n"
                            "           : Ok\n"
                            "   $ none []\n"
                            "           : Ok\n"
                            "   $ quiet []\n"
                            "   $ status [http://127.0.0.1/]\n"
                            "           : Ok\n");
  EXPECT_EQ(lua_gettop(L()), 0);
}

// The argument "41" reaches Lua as a string, which type() shows. The addition still works because
// Lua converts numeric strings in arithmetic: 41 + 1 gives 42, hence "string:42".
TEST_F(RunnerTest, ArgumentsArriveAsStrings) {
  auto info = script("function f(x) return type(x) .. ':' .. (x + 1) end",
                     {{"f", {true, {"41"}, "string:42"}}});
  EXPECT_EQ(run(info).status, LuaStatus::ok);
}

// Results are compared as text, not as numbers: 200 has the text form "200", which differs from
// "200.0" although the values are equal.
TEST_F(RunnerTest, WrongResultCarriesBothTexts) {
  auto info = script("function f() return 200 end", {{"f", {true, {}, "200.0"}}});
  LuaOutcome r = run(info);
  EXPECT_EQ(r.status, LuaStatus::wrongResult);
  EXPECT_EQ(r.result, "200");
  EXPECT_EQ(r.expected, "200.0");
  // The function's line is printed before the outcome is known, so a failed check leaves it there
  // without the Ok line.
  EXPECT_EQ(out.text(), info.File + " ::\n   $ f []\n");
}

// The cases cover errors raised inside f, an f that is missing or not callable, and error objects
// that are not strings. In the last but two, `error()` raises nil itself. In the case with a
// metatable on _G, merely looking up f raises, so the lookup has to be protected as well as the
// call.
TEST_F(RunnerTest, FailingChecksGiveMessageAndTraceback) {
  struct Case {
    const char* code;
    const char* expected;  // in the error text
  } cases[] = {
      {"function f() error('boom') end", "s.lua:1: boom"},
      {"function f() local t = nil; return t.x end", "attempt to index"},
      {"x = 1", "attempt to call"},
      {"f = 5", "attempt to call a number value"},
      {"function f() error({code = 1}) end", "(error object is a table value)"},
      {"function f() error(setmetatable({}, {__tostring = function() return 'custom' end})) end",
       "custom"},
      {"function f() return coroutine.wrap(function() error('inside') end)() end", "inside"},
      {"function f() error() end", "(error object is a nil value)"},
      {"setmetatable(_G, {__index = function(_, k) error('no global ' .. k) end})", "no global f"},
      {"function f() return string.rep('x', -1, 5) .. nil end", "attempt to concatenate"},
  };
  for (const auto& c : cases) {
    // Each case gets a state of its own. In a shared one, the f of an earlier case would still be
    // defined when "x = 1" expects it to be missing.
    auto state2 = createScriptState({});
    Capture capture;
    std::string path = dir.file("s.lua");
    testkit::writeAll(path, c.code);
    LuaOutcome r =
        DoLua(state2->L(), LuaInfo{path, true, {{"f", {true, {}, "1"}}}}, capture.file());
    EXPECT_EQ(r.status, LuaStatus::callFailed) << c.code;
    EXPECT_NE(r.error.find(c.expected), std::string::npos) << r.error;
    // The traceback is required for table and nil error objects too, not just for string messages.
    EXPECT_NE(r.error.find("stack traceback:"), std::string::npos) << r.error;
    EXPECT_EQ(lua_gettop(state2->L()), 0);
  }
}

// The name order of the map puts a before b. The expected text of a is empty, which skips the
// comparison but does not excuse an error.
TEST_F(RunnerTest, LaterChecksDoNotRunAfterAFailure) {
  auto info = script(
      "calls = 0\nfunction a() calls = calls + 1 error('stop') end\n"
      "function b() calls = calls + 1 return 1 end",
      {{"a", {true, {}, ""}}, {"b", {true, {}, "1"}}});
  EXPECT_EQ(run(info).status, LuaStatus::callFailed);
  // The counter is read from the same state: 1 means that a was entered and b was not.
  EXPECT_EQ(eval("return calls"), "1");
}

TEST_F(RunnerTest, ScriptsThatCannotRunAtAll) {
  LuaOutcome missing = run(LuaInfo{dir.file("none.lua"), true, {}});
  EXPECT_EQ(missing.status, LuaStatus::noFile);
  EXPECT_EQ(missing.file, dir.file("none.lua"));
  // The file's heading is printed even when the file turns out to be missing.
  EXPECT_EQ(out.text(), dir.file("none.lua") + " ::\n");

  LuaOutcome syntax = run(script("x = = 1"));
  EXPECT_EQ(syntax.status, LuaStatus::loadFailed);
  EXPECT_NE(syntax.error.find("s.lua:1:"), std::string::npos) << syntax.error;

  // An error raised while the top level runs has the same status as a syntax error. The exact
  // comparison also shows that no traceback is added here, unlike for a failing function check.
  LuaOutcome raised = run(script("local n = 1\nerror('top ' .. n)"));
  EXPECT_EQ(raised.status, LuaStatus::loadFailed);
  EXPECT_EQ(raised.error, dir.file("s.lua") + ":2: top 1");

  // An error object that is not a string carries no position, so the message gets the file's path
  // in front, without a line number.
  LuaOutcome object = run(script("error({})"));
  EXPECT_EQ(object.status, LuaStatus::loadFailed);
  EXPECT_EQ(object.error, dir.file("s.lua") + ": (error object is a table value)");

  // A directory exists, so this is not noFile. Loading it is what fails, and the message has to
  // name the path.
  LuaOutcome folder = run(LuaInfo{dir.path().string(), true, {}});
  EXPECT_EQ(folder.status, LuaStatus::loadFailed);
  EXPECT_NE(folder.error.find(dir.path().string()), std::string::npos) << folder.error;
  EXPECT_EQ(lua_gettop(L()), 0);
}

// With the run flag off the file is not even looked for: it does not exist, yet the status is ok.
// The check on f is passed over and no heading is printed.
TEST_F(RunnerTest, ScriptNotToRunDoesNothing) {
  EXPECT_EQ(run(LuaInfo{dir.file("none.lua"), false, {{"f", {true, {}, "1"}}}}).status,
            LuaStatus::ok);
  EXPECT_EQ(out.text(), "");
}

// Both scripts run in one state. The counter goes from 41 to 42, and require gives the outro the
// very module table the intro stored, so the text is "true" followed by 42.
TEST_F(RunnerTest, OutroSeesTheIntroGlobalsAndModules) {
  std::string intro = dir.file("intro.lua"), outro = dir.file("outro.lua");
  testkit::writeAll(intro, "counter = 41\nhttpAtIntro = require('http')");
  testkit::writeAll(outro,
                    "function check() counter = counter + 1\n"
                    "return tostring(require('http') == httpAtIntro) .. counter end");
  EXPECT_EQ(run(LuaInfo{intro, true, {}}).status, LuaStatus::ok);
  EXPECT_EQ(run(LuaInfo{outro, true, {{"check", {true, {}, "true42"}}}}).status, LuaStatus::ok);
}

TEST_F(RunnerTest, StandardLibrariesAreThere) {
  EXPECT_EQ(eval("return type(string.format), type(table.concat), type(io.open), type(os.time),"
                 " type(debug.traceback), type(coroutine.wrap), type(package.loaded),"
                 " type(module)"),
            "function|function|function|function|function|function|table|function");
}

// Seeding with 7 from Lua and then with 7 from C++ must lead to the same next RandInt draw, which
// shows that both seed one generator. The draw after the script's seed has to come before
// seedRandom, which restarts the sequence.
TEST_F(RunnerTest, MathRandomDrawsFromTheProcessWideSource) {
  EXPECT_EQ(eval("math.randomseed(7)"), "");
  std::int64_t afterScriptSeed = RandInt(0, 1000000000);
  seedRandom(7);
  EXPECT_EQ(RandInt(0, 1000000000), afterScriptSeed);

  // A failing assert would make eval return an "error: " text, so the empty string means that all
  // 600 draws were in range. The `x % 1 == 0` test rejects fractions.
  EXPECT_EQ(eval("for i = 1, 200 do local x = math.random(3, 5)\n"
                 "  assert(x >= 3 and x <= 5 and x % 1 == 0) end\n"
                 "for i = 1, 200 do local x = math.random(2) assert(x == 1 or x == 2) end\n"
                 "for i = 1, 200 do local x = math.random() assert(x >= 0 and x < 1) end"),
            "");
  // One argument means the range from 1 up to it, so 0 gives the empty range 1 to 0.
  EXPECT_NE(eval("return math.random(0)").find("interval is empty"), std::string::npos);
  EXPECT_NE(eval("return math.random(5, 1)").find("interval is empty"), std::string::npos);
  // Neither NaN nor 1e300 fits an integer seed, and both must still be accepted without an error.
  EXPECT_EQ(eval("math.randomseed(0/0) math.randomseed(1e300) return 'ok'"), "ok");
}

TEST_F(RunnerTest, Channels) {
  // Both sends come before the first receive on a single thread, so they need the capacity of 2.
  // Receiving from a closed, drained channel gives false and nil instead of an error.
  EXPECT_EQ(eval("local ch = channel.make(2)\n"
                 "ch:send('a') ch:send({n = 1})\n"
                 "local ok1, v1 = ch:receive()\n"
                 "local ok2, v2 = ch:receive()\n"
                 "ch:close()\n"
                 "local ok3, v3 = ch:receive()\n"
                 "return ok1, v1, ok2, v2.n, ok3, v3"),
            "true|a|true|1|false|nil");
  // Only b holds a value, so the first select gives case 2, the value 5 and true. With a empty,
  // the next one takes its default, also case 2. Then 'x' fits into a's free slot, giving 1, and
  // is received again, which makes room for 'y'. That last case has a function, and select returns
  // the function's result instead of the index.
  EXPECT_EQ(eval("local a, b = channel.make(1), channel.make(1)\n"
                 "b:send(5)\n"
                 "local i, v, ok = channel.select({'|<-', a}, {'|<-', b})\n"
                 "local j = channel.select({'|<-', a}, {'default'})\n"
                 "local k = channel.select({'<-|', a, 'x'})\n"
                 "local _, got = a:receive()\n"
                 "local h = channel.select({'<-|', a, 'y', function() return 'sent' end})\n"
                 "return i, v, ok, j, k, got, h"),
            "2|5|true|2|1|x|sent");
  // Nothing else could ever send or receive: an error, not a hang.
  EXPECT_NE(eval("channel.make():receive()").find("wait forever"), std::string::npos);
  EXPECT_NE(eval("channel.make():send(1)").find("wait forever"), std::string::npos);
  EXPECT_NE(eval("channel.select({'|<-', channel.make()})").find("wait forever"),
            std::string::npos);
  EXPECT_NE(eval("local c = channel.make(1) c:close() c:send(1)").find("closed channel"),
            std::string::npos);
  EXPECT_NE(eval("local c = channel.make() c:close() c:close()").find("closed channel"),
            std::string::npos);
  EXPECT_NE(eval("channel.select({'bad', channel.make()})").find("unknown operation"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrun::script
