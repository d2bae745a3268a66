// The engine run behind qorvex-scan, through the engine's session API: the
// study goes in as arrays (what DIR/inputs records), the settings as the
// parameter text qorvex would read there, the report files are written by the
// observer qorvex itself uses, and the progress arrives through a second
// observer.
#include "scan_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>

#include "app/environment.h"
#include "app/params.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/session.h"
#include "geo.h"
#include "report/report.h"
#include "scan_input.h"
#include "scan_output.h"
#include "study/study.h"

namespace qvtools {

namespace {

// Standard error goes to /dev/null while alive: the parameter reader echoes
// the NODEFILE and EDGEFILE lines there, which qorvex-scan's user does not need.
struct QuietStderr {
  int saved = -1;
  QuietStderr() {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    saved = dup(2);
    if (saved >= 0) dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved < 0) return;
    dup2(saved, 2);
    close(saved);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

// A file name of the parameter file, taken from `dir`.
std::string infolder(const std::filesystem::path& dir, const std::string& name) {
  return (dir / name).string();
}

// Opens an output the settings name (in `dir`), as qorvex opens it.
void openoutput(qv::TextWriter& w, const std::optional<std::string>& name, const std::filesystem::path& dir,
                int code) {
  if (!name) qv::fail(code);
  if (!w.open(infolder(dir, *name), code)) qv::failf(code, "Write Error -- %s", name->c_str());
}

qv::RunResult run(const std::string& dirname, const WrittenInputs& inputs, const EngineProgress& progress,
                  const std::atomic<bool>* stop) {
  const std::filesystem::path dir(dirname);
  const std::time_t starttime = std::time(nullptr);
  qv::RunSettings settings;
  {
    QuietStderr quiet;
    qv::readparams(inputs.params, settings);
  }

  qv::RunObserver mine;
  mine.onpassstart = [&](int32_t pass, int32_t replicates) {
    if (progress.onpass) progress.onpass(pass, replicates);
  };
  mine.oncentre = [&](int32_t pass, int32_t, int32_t done, int32_t total) {
    if (pass == 0 && progress.oncentre) progress.oncentre(done + 1, total);
  };

  qv::Scan scan(inputs.study);
  scan.config = qv::makeconfig(settings);
  qv::environmentoptions(scan.config);
  scan.load.deferreplicates = true;  // drawn during pass 0

  qv::RunFiles files;
  openoutput(files.results, settings.RESULTS, dir, qv::exitcode::Results);
  openoutput(files.clt, settings.cltfile, dir, qv::exitcode::ClusterList);
  openoutput(files.edge, settings.EDGEFILE, dir, qv::exitcode::EdgeFile);
  if (settings.LAMBDAFILE) {
    openoutput(files.node, settings.NODEFILE, dir, qv::exitcode::NodeFile);
    openoutput(files.lambda, settings.LAMBDAFILE, dir, qv::exitcode::LambdaFile);
  }
  // The report reads the run's configuration once the run has validated it.
  qv::ReportWriter report{settings, scan.runconfig(), scan.study(), files, starttime};
  struct Stoppable {
    const EngineProgress& progress;
    explicit Stoppable(const EngineProgress& p) : progress(p) {
      if (progress.onstoppable) progress.onstoppable(true);
    }
    ~Stoppable() {
      if (progress.onstoppable) progress.onstoppable(false);
    }
  };
  qv::RunResult result;
  {
    Stoppable window(progress);
    result = scan.run(qv::chain(report.observer(), mine), stop);
  }
  files.commit();
  return result;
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
    toolfail(SCAN_EXIT_ENGINE, "the scan failed (engine code %d)%s%s; no outputs were changed", e.code,
             msg.empty() ? "" : ": ", msg.c_str());
  } catch (const std::bad_alloc&) {
    toolfail(SCAN_EXIT_ENGINE, "the scan ran out of memory; no outputs were changed");
  }
}

}  // namespace qvtools
