// The processor-count text and the thread counts from the environment.
#include "cli/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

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

namespace {

TEST(Cpu, QuotaGivesWholeProcessorsRoundedUp) {
  const struct {
    const char* text;
    unsigned cpus;
  } cases[] = {
      {"max 100000", 0},
      {"200000 100000", 2},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"1 100000", 1},
      {"-1 100000", 0},
      {"", 0},
      {"100000", 0},
      {"abc 100000", 0},
      {"100000 0", 0},
      {"99999999999999 1", maxWorkerThreads},
  };
  for (const auto& c : cases) EXPECT_EQ(quotaProcessors(c.text), c.cpus) << c.text;
  EXPECT_EQ(quotaProcessors(-1, 100000), 0u);  // cgroup v1's "no quota"
  EXPECT_EQ(quotaProcessors(300000, 100000), 3u);
}

TEST(Cpu, ThreadsFollowTheAllowedProcessorsAndTheQuota) {
  const struct {
    const char* variable;
    unsigned allowed, quota, threads;
  } cases[] = {
      {nullptr, 2, 0, 2},  {nullptr, 15, 0, 15},
      {nullptr, 15, 4, 4}, {nullptr, 2, 8, 2},
      {"", 2, 0, 2},       {"3", 2, 0, 3},
      {"3", 15, 1, 3},     {"lots", 2, 0, 2},
      {nullptr, 0, 0, 1},  {nullptr, 1000, 0, maxWorkerThreads},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workerThreadCount(c.variable, c.allowed, c.quota), c.threads)
        << (c.variable ? c.variable : "unset") << " " << c.allowed << " " << c.quota;
}

TEST(Cpu, AllowedProcessorsAreTheAffinity) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned before = allowedProcessors();
  EXPECT_EQ(before, static_cast<unsigned>(CPU_COUNT(&set)));
  // Confined to one processor, the count follows; put back afterwards.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) {
      CPU_SET(i, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(allowedProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(allowedProcessors(), before);
}

}  // namespace
