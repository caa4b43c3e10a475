#pragma once

#include <string>

namespace kestrun::cli {

// Name of the environment variable that caps the processors the process uses.
inline constexpr const char* maxProcsVariable = "KESTRUN_MAXPROCS";

// The processor-count text for the variable's value (null when unset) on a machine with
// `machineCount` logical processors.
std::string cpuCountText(const char* variable, unsigned machineCount);

// The processor-count text: the variable's text when it is set and not empty, otherwise the
// machine's logical processor count. Worked out once.
const std::string& GetCPUCount();

// More load threads than this only add switching; the variable may ask for any number.
inline constexpr unsigned maxWorkerThreads = 256;

// Threads the load may run on: the variable's value when it is a positive number, otherwise
// the machine's logical processor count; at most maxWorkerThreads. The load goes on with
// fewer when the system will not start them all.
unsigned workerThreads();

// Threads for XPath checks, apart from the load's: as many as the load's, at most 4.
unsigned checkThreads();

}  // namespace kestrun::cli
