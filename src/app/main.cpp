// qorvex: the command-line entry point.
#include "app/run.h"

int main(int argc, char** argv) { return runqorvex(argc, argv); }
