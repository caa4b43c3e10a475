// The scripts' module through its versioned entry point, as the run opens it: the state it
// makes runs a script and draws from the random source the program hands it.
#include "script/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace kestrun::script {
namespace {

std::uint64_t draws = 0;
std::uint64_t lastSeed = 0;
std::uint64_t below(std::uint64_t n) {
  ++draws;
  return n - 1;  // the highest value, so the script can tell the draw was ours
}
void seed(std::uint64_t s) {
  lastSeed = s;
}

TEST(ScriptsModule, TheEntryMakesAStateThatDrawsFromTheProgram) {
  void* module = dlopen(KESTRUN_SCRIPTS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto* make = reinterpret_cast<MakeScripts*>(dlsym(module, scriptsEntry));
  ASSERT_NE(make, nullptr) << dlerror();
  std::unique_ptr<Scripts> scripts(make(RandomDraws{below, seed}));

  testkit::TempDir dir;
  const std::string file = dir.file("s.lua");
  std::ofstream(file) << "math.randomseed(42)\nfunction f() return math.random(1, 10) end\n";
  std::FILE* out = std::tmpfile();
  // The check passes only if f's draw came from `below`.
  const LuaOutcome outcome =
      scripts->run({.File = file, .Run = true, .Functions = {{"f", {true, {}, "10"}}}}, out);
  std::fclose(out);
  EXPECT_EQ(outcome.status, LuaStatus::ok) << outcome.error << " " << outcome.result;
  EXPECT_EQ(draws, 1u);
  EXPECT_EQ(lastSeed, 42u);
  scripts.reset();  // the module stays mapped: closing it under a live state is never done
}

}  // namespace
}  // namespace kestrun::script
