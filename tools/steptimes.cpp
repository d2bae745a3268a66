#include "steptimes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtools {

namespace {

// The peak resident memory of the process (VmHWM), in MB; 0 when unknown.
double peakmb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtod(line + 6, nullptr);
  std::fclose(f);
  return kb / 1024;
}

using clock = std::chrono::steady_clock;
clock::time_point last = clock::now();  // when the previous step ended: at first, the start

}  // namespace

void stepdone(const char* what) {
  static const bool on = std::getenv("QORVEX_SCAN_STEPS") && *std::getenv("QORVEX_SCAN_STEPS");
  if (!on) return;
  const clock::time_point now = clock::now();
  std::fprintf(stderr, "qorvex-scan: step %-24s %8.2f s, peak %7.0f MB\n", what,
               std::chrono::duration<double>(now - last).count(), peakmb());
  last = now;
}

}  // namespace qvtools
