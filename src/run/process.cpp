// The process's objects, made on first use and never destroyed.
#include "run/process.h"

namespace kestrun::run {

Process& process() {
  // Leaked on purpose: threads still running at the end may be using it.
  static Process* p = new Process();
  return *p;
}

}  // namespace kestrun::run
