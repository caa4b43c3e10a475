#include "run/sequence.h"

int main(int argc, char** argv) {
  kestrun::run::runSequence(argc, argv);
}
