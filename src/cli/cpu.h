// How many processors the process may use: affinity, cgroup quotas and KESTRUN_MAXPROCS.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::cli {

// Name of the environment variable that caps the processors the process uses.
inline constexpr const char* maxProcsVariable = "KESTRUN_MAXPROCS";

// The processor-count text for the variable's value (null when unset) on a machine with
// `machineCount` logical processors.
std::string cpuCountText(const char* variable, unsigned machineCount);

// The logical processors this process may run on: its CPU affinity (as nproc counts them), so
// a process confined by taskset or a container's cpuset counts only those. At least 1.
unsigned allowedProcessors();

// Whole processors a CPU quota grants, rounded up, from a cgroup v2 `cpu.max` text ("max
// 100000" or "QUOTA PERIOD") or a v1 quota and period; 0 when there is no quota or the text
// cannot be read.
unsigned quotaProcessors(std::string_view cpuMax);
unsigned quotaProcessors(long long quotaMicros, long long periodMicros);

// The smallest quota of the process's cgroup and its ancestors (v2, else v1), 0 for none.
unsigned cgroupQuotaProcessors();

// The processor-count text: the variable's text when it is set and not empty, otherwise the
// count of processors the process may run on. Worked out once.
const std::string& GetCPUCount();

// More load threads than this only add switching; the variable may ask for any number.
inline constexpr unsigned maxWorkerThreads = 256;

// Threads for the load from the variable's value (null when unset), the allowed processors
// and a quota (0: none): the variable's value when it is a positive number, otherwise the
// allowed processors capped by the quota; at most maxWorkerThreads.
unsigned workerThreadCount(const char* variable, unsigned allowed, unsigned quota);

// workerThreadCount for this process. The load goes on with fewer when the system will not
// start them all.
unsigned workerThreads();

// Threads for XPath checks, apart from the load's: as many as the load's, at most 4.
unsigned checkThreads();

}  // namespace kestrun::cli
