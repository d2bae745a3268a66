// The whole run of qorvex as one call, so that tests and fuzzers can run it in
// process.
#pragma once

// Takes the start time, checks the command line, runs every step of the run and
// returns the process exit status (0..255). Output goes to standard output and
// standard error and to the files the parameter file names.
int runqorvex(int argc, char** argv);
