// The bundled demo: its scenario, with its intro and outro scripts, against the demo shop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "e2e/run_binary.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using ::testing::HasSubstr;

// The demo shop on a port of its own, stopped with the test.
class DemoShop {
 public:
  DemoShop() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string binary = KESTRUN_DEMO_TARGET;
    char port0[] = "0";
    char* argv[] = {binary.data(), port0, nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = 0;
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

 private:
  pid_t pid_ = 0;
  std::string port_;
};

TEST(Demo, ScenarioWithItsScriptsPassesAgainstTheShop) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  setenv("NO_PROXY", "*", 1);
  DemoShop shop;
  ASSERT_FALSE(shop.port().empty());
  Scratch dir;
  // The demo's own port and relative script paths, pointed at this shop and this checkout.
  std::string har = slurp(std::string(KESTRUN_SOURCE_DIR) + "/examples/demo.har");
  har = std::regex_replace(har, std::regex("127\\.0\\.0\\.1:18080"), "127.0.0.1:" + shop.port());
  har = std::regex_replace(har, std::regex("\"examples/Lua/"),
                           "\"" + std::string(KESTRUN_SOURCE_DIR) + "/examples/Lua/");
  Outcome o = dir.run({"-sc", dir.write("demo.har", har).string(), "-dbg"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  std::string src = KESTRUN_SOURCE_DIR;
  EXPECT_THAT(o.out, HasSubstr(src +
                               "/examples/Lua/intro.lua ::\n"
                               "   $ checkpage [http://127.0.0.1:" +
                               shop.port() +
                               "/]\n"
                               "           : Ok\n"
                               "   $ concat [hello Lua]\n"
                               "           : Ok\n"
                               "   $ login [http://127.0.0.1:" +
                               shop.port() +
                               " alice]\n"
                               "           : Ok\n"));
  EXPECT_THAT(o.out, HasSubstr(src +
                               "/examples/Lua/outro.lua ::\n"
                               "   $ movedpage [http://127.0.0.1:" +
                               shop.port() +
                               "/old-shop]\n"
                               "           : Ok\n"
                               "   $ products [http://127.0.0.1:" +
                               shop.port() +
                               "/api/products]\n"
                               "           : Ok\n"));
}

}  // namespace
