// The entry point: hands the command line to the run.
#include "run/run.h"

int main(int argc, char** argv) {
  // Never destroyed: the signal thread and the load's threads use it until the process ends.
  auto* run = new kestrun::run::Run(kestrun::run::process());
  run->main(argc, argv);
}
