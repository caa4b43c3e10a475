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

#include "e2e/demo_shop.h"
#include "e2e/run_binary.h"

namespace {
using kestrun::e2e::DemoShop;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using ::testing::HasSubstr;

// Runs the demo scenario once in debug mode and compares the printed script steps with the
// expected text, so a step that is renamed, reordered or no longer Ok fails the test.
TEST(Demo, ScenarioWithItsScriptsPassesAgainstTheShop) {
  kestrun::e2e::directToShop();
  // Exempts every host from proxying, in addition to the variables cleared above, and overwrites a
  // value already set.
  setenv("NO_PROXY", "*", 1);
  DemoShop shop;
  // The port stays empty when the shop did not start or did not print its address, and no address
  // below would then be usable.
  ASSERT_FALSE(shop.port().empty());
  Scratch dir;
  // The demo's own port and relative script paths, pointed at this shop and this checkout.
  std::string har = shop.recording("demo.har");
  // The opening quote is part of the pattern, so only strings that begin with the relative script
  // path are rewritten.
  har = std::regex_replace(har, std::regex("\"examples/Lua/"),
                           "\"" + std::string(KESTRUN_SOURCE_DIR) + "/examples/Lua/");
  Outcome o = dir.run({"-sc", dir.write("demo.har", har).string(), "-dbg"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  std::string src = KESTRUN_SOURCE_DIR;
  // One unbroken piece of text: the three steps must follow each other in this order with nothing
  // in between.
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
  // Checked separately from the intro, so the scenario's own output may stand between the two.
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
