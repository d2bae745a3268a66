// qorvex: the command-line entry point.
#include "driver/run.h"

int main(int argc, char** argv) { return runqorvex(argc, argv); }
