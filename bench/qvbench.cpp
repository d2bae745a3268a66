// Benchmark of the pass-0 scan: loads a study the way qorvex does (run it in
// the folder of the parameter file), then times the scan of every centre for
// all replicates with the given number of threads, and prints one line:
//
//   threads=T seconds=S cpu_s=C evals_per_cpu_s=Z windows=W evaluations=E evals_per_s=X evals_per_s_core=Y
//   strategy=... simd=...
//
// cpu_s: CPU time of the scan, all threads together (on a shared machine
// evaluations / cpu_s is the steadier measure of one core's rate).
// windows: windows formed in pass 0 (without restriction, one traversal's
// windows; with restriction, the sum over every replicate's searches).
// evaluations: window x replicate evaluations. peak_kb: the peak resident
// memory of this process (load and pass 0). Console output of the load step
// goes to standard error; the result line goes to standard output. simd: the
// path of the table replay or of the direct evaluation's cache reads
// (QORVEX_SIMD forces one).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "app/environment.h"
#include "app/params.h"
#include "core/config.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/evaluate.h"
#include "engine/model.h"
#include "engine/scanpass.h"
#include "engine/simd.h"
#include "engine/strategy.h"
#include "study/study.h"

namespace {

// CPU time of the process, all threads together.
double cpuseconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qvbench params.txt threads\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();

  // The parameter file echoes NODEFILE and EDGEFILE on standard error only;
  // the engine prints nothing.
  qv::RunSettings settings;
  qv::Study study;
  qv::EvalTables tables;
  qv::Config config;
  try {
    qv::readparams(text.str(), settings);
    config = qv::loadstudy(settings, study, tables);
    if (config.statistic == qv::Statistic::Restricted) qv::fillmidpvalues(config, study);
  } catch (const qv::RunError& e) {
    std::fprintf(stderr, "load failed with code %d: %s\n", e.code, e.message.c_str());
    return 1;
  }

  config.threads = std::atoi(argv[2]);
  qv::environmentoptions(config);  // QORVEX_SIMD, QORVEX_HARDWARE_THREADS
  const int32_t threads = qv::scanthreads(config);
  const int32_t R = config.simcount;
  const bool restricted = config.statistic == qv::Statistic::Restricted;

  // The state of pass 0, as the passes set it.
  qv::startrun(tables);
  qv::resettables(tables, study.baselinetotal, R, false);

  qv::ScanWorkers workers;
  qv::initworkers(config, study, tables, workers, threads);
  const double c0 = cpuseconds();
  const auto t0 = std::chrono::steady_clock::now();
  qv::scanpass(config, study, tables, workers, R, nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double cpu = cpuseconds() - c0;

  int64_t windows = 0;
  int64_t evaluations = 0;
  for (const qv::SearchState& st : workers.states) {
    evaluations += st.counters.evaluations;
    if (restricted) windows += st.counters.windows;
  }
  // Split by replicates every thread forms every window; with the centres
  // handed out each forms those of its own centres.
  if (!restricted) {
    windows = workers.states[0].counters.windows;
    if (workers.handedcentres) {
      windows = 0;
      for (const qv::SearchState& st : workers.states) windows += st.counters.windows;
    }
  }
  const char* strategy = qv::strategyname(tables, config.model);
  const double rate = seconds > 0 ? static_cast<double>(evaluations) / seconds : 0.0;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "threads=%d seconds=%.3f cpu_s=%.3f evals_per_cpu_s=%.3g windows=%lld evaluations=%lld "
      "evals_per_s=%.3g evals_per_s_core=%.3g peak_kb=%ld "
      "strategy=%s simd=%s\n",
      workers.threads, seconds, cpu, cpu > 0 ? static_cast<double>(evaluations) / cpu : 0.0,
      static_cast<long long>(windows), static_cast<long long>(evaluations), rate, rate / workers.threads,
      usage.ru_maxrss, strategy, qv::simdname(workers.states[0].replay.simd));
  return 0;
}
