// The engine run behind qorvex-scan, through the engine's session API: the
// study goes in as arrays (what DIR/inputs records), the settings as the
// parameter text qorvex would read there, the report files are written by the
// observer qorvex itself uses, and the progress arrives through a second
// observer.
#include "scan_engine.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <new>

#include "app/environment.h"
#include "app/reported.h"
#include "core/error.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "engine/evaluate.h"
#include "engine/session.h"
#include "geo.h"
#include "scan_input.h"
#include "scan_output.h"
#include "study/study.h"

namespace qvtools {

namespace {

qv::RunResult run(const std::string& dirname, const WrittenInputs& inputs, const EngineProgress& progress,
                  const std::atomic<bool>* stop) {
  const std::time_t starttime = std::time(nullptr);
  const qv::RunSettings settings = qv::quietparams(inputs.params);

  qv::RunObserver mine;
  mine.onpassstart = [&](int32_t pass, int32_t replicates) {
    if (progress.onpass) progress.onpass(pass, replicates);
  };
  mine.oncentre = [&](int32_t pass, int32_t, int32_t done, int32_t total) {
    if (pass == 0 && progress.oncentre) progress.oncentre(done + 1, total);
  };
  if (progress.onwork) mine.onwork = progress.onwork;

  qv::Scan scan(inputs.study);
  scan.config = qv::makeconfig(settings);
  qv::environmentoptions(scan.config);
  scan.load.deferreplicates = true;  // drawn during pass 0

  struct Stoppable {
    const EngineProgress& progress;
    explicit Stoppable(const EngineProgress& p) : progress(p) {
      if (progress.onstoppable) progress.onstoppable(true);
    }
    ~Stoppable() {
      if (progress.onstoppable) progress.onstoppable(false);
    }
  };
  Stoppable window(progress);
  return qv::runreported(scan, settings, std::filesystem::path(dirname), starttime, mine, stop);
}

}  // namespace

qv::RunResult runengine(const std::string& dir, const WrittenInputs& inputs, const EngineProgress& progress,
                        const std::atomic<bool>* stop) {
  try {
    return run(dir, inputs, progress, stop);
  } catch (const qv::Error& e) {
    if (e.kind == qv::ErrorKind::Cancelled) throw ToolError{SCAN_EXIT_INTERRUPTED, "stopped"};
    std::string msg = e.message;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    // The engine's report and map files cannot be written (a full disk): a
    // failure of writing the outputs, with qorvex-scan's own code.
    if (e.kind == qv::ErrorKind::Write)
      toolfail(SCAN_EXIT_WRITE, "cannot write the scan's report in %s%s%s; no outputs were changed",
               dir.c_str(), msg.empty() ? "" : ": ", msg.c_str());
    toolfail(SCAN_EXIT_ENGINE, "the scan failed (engine code %d)%s%s; no outputs were changed", e.code,
             msg.empty() ? "" : ": ", msg.c_str());
  } catch (const std::bad_alloc&) {
    toolfail(SCAN_EXIT_ENGINE, "the scan ran out of memory; no outputs were changed");
  }
}

bool enginewillprune(bool binomial, bool circular, bool restricted, int maxareas, int replicates,
                     long long totalcases) {
  qv::Config c;
  c.model = binomial ? qv::Model::Binomial : qv::Model::Poisson;
  c.window = circular ? qv::Window::Circular : qv::Window::Flexible;
  c.statistic = restricted ? qv::Statistic::Restricted : qv::Statistic::Plain;
  c.clustersize = maxareas;
  c.simcount = replicates;
  qv::environmentoptions(c);
  const int32_t nGmax = static_cast<int32_t>(std::min<long long>(totalcases, INT32_MAX));
  return qv::prunedsearch(c, qv::choosestrategy(c, nGmax));
}

}  // namespace qvtools
