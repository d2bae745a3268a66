// The whole run of qorvex as one call, so that tests and fuzzers can run it in
// process.
#pragma once

#include <functional>

#include "engine/engine.h"

// A run that is one rank of several processes (qorvex-mpi). Rank 0 alone
// opens, writes and commits the output files; every rank reads the inputs,
// draws the replicates and scans its share.
struct DistributedRun {
  qv::ScanSplit split;
  // Called on every rank once the inputs are loaded (and rank 0 has opened its
  // outputs), just before the scan, and when the scan has ended.
  std::function<void()> beforescan;
  std::function<void()> afterscan;
  // Called with the settings as the parameter file gave them, before any
  // input file is read.
  std::function<void(const qv::RunSettings&)> onsettings;
  // Called with this rank's failure; true when it takes care of the message
  // (runqorvex then prints nothing).
  std::function<bool(const qv::RunError&)> onfailure;
};

// Takes the start time, checks the command line, runs every step of the run and
// returns the process exit status (0..255). Output goes to standard output and
// standard error and to the files the parameter file names.
// With `distributed`, the run is one rank of a scan over several processes.
int runqorvex(int argc, char** argv, const DistributedRun* distributed = nullptr);
