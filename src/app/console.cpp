// The console observer.
#include "app/console.h"

#include <cstdio>

namespace qv {

// Builds the callbacks that turn a run's progress into text on standard output. The two that print
// area names hold a reference to the study, while the others capture nothing. Some lines are
// shared between calls: one callback leaves a line open and a later one completes it.
RunObserver consoleobserver(const Study& study) {
  RunObserver o;
  o.onexcluded = [&study](int32_t area) {
    std::printf("- %s is excluded.\n", study.area[area].name.c_str());
  };
  o.onreplicates = [](bool done) {
    // The first text has no newline, so the flush is what shows it before "done" arrives.
    std::fputs(done ? "done\n" : "\nsimulation data generating...", stdout);
    std::fflush(stdout);
  };
  o.onpassstart = [](int32_t pass, int32_t nreplicates) {
    if (pass == 0) {
      std::printf("*** SCANNING MOST LIKELY CLUSTER with %d MONTE CARLO REPLICATIONS ***\n", nreplicates);
    } else {
      std::printf("*** SCANNING SECONDARY CLUSTERS (%d) ***\n", pass);
    }
    std::fflush(stdout);
  };
  // Pass 0 names every centre as its scan begins; the line ends with the scan.
  o.oncentre = [&study](int32_t pass, int32_t centre, int32_t done, int32_t) {
    if (pass != 0) return;
    std::printf(done == 0 ? "Scanning areas around %s" : ", %s", study.area[centre].name.c_str());
    std::fflush(stdout);
  };
  o.onmaxima = [](const std::vector<double>&) { std::printf("\n"); };
  o.onnocluster = [](int32_t pass) {
    std::printf(pass == 0 ? "*** There is no cluster ***\n"
                          : "*** There are no more secondary clusters ***\n");
  };
  o.onpassend = [](int32_t, const ClusterResult* cluster) {
    // The pointer may be null, so it is tested before its last flag.
    if (cluster && cluster->last) std::printf("*** There are no more secondary clusters ***\n");
    std::fflush(stdout);
  };
  return o;
}

}  // namespace qv
