// The processor-count text and the thread counts from the environment.
#include "cli/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace kestrun::cli;

namespace {

TEST(Cpu, VariableTextIsShownUnchanged) {
  const struct {
    const char* variable;
    std::string text;
  } cases[] = {{nullptr, "8"}, {"", "8"}, {"3", "3"}, {"lots", "lots"}, {" 2 ", " 2 "}};
  for (const auto& c : cases) EXPECT_EQ(cpuCountText(c.variable, 8), c.text);

  setenv(maxProcsVariable, "3", 1);
  EXPECT_EQ(workerThreads(), 3u);
  setenv(maxProcsVariable, "lots", 1);
  EXPECT_GE(workerThreads(), 1u);
  // Any number is shown, but the threads started stay within reach of the machine.
  for (const char* huge : {"100000", "99999999999999999999"}) {
    setenv(maxProcsVariable, huge, 1);
    EXPECT_GE(workerThreads(), 1u);
    EXPECT_LE(workerThreads(), maxWorkerThreads);
  }
  setenv(maxProcsVariable, "1", 1);
  EXPECT_EQ(checkThreads(), 1u);
  unsetenv(maxProcsVariable);
  EXPECT_LE(checkThreads(), 4u);
}

}  // namespace
