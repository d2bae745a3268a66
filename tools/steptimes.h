// The time and the peak memory of each step of a command, on standard error
// when the environment sets QORVEX_SCAN_STEPS (for the benchmarks; a run
// without it says nothing more).
#pragma once

namespace qvtools {

// Ends the step `what`: its wall time since the previous step ended (or
// since the process started) and the process's peak resident memory so far.
void stepdone(const char* what);

}  // namespace qvtools
