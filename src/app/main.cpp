// qorvex: the command-line entry point.
#include <cstdio>
#include <cstring>

#include "app/run.h"

int main(int argc, char** argv) {
  // "--version" can be no parameter file: qorvex takes those as "/NAME".
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qorvex %s\n", QORVEX_VERSION);
    return 0;
  }
  return runqorvex(argc, argv);
}
