// The engine run behind qorvex-scan, through the engine's library API: the
// parameter file and the input files of DIR/inputs are read as qorvex reads
// them, the report files are written by the observer qorvex itself uses, and
// the progress and the clusters arrive through a second observer.
#include "scan_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>

#include "app/params.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "geo.h"
#include "report/report.h"
#include "scan_input.h"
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

EngineResult run(const std::string& dirname, const std::string& params, const EngineProgress& progress,
                 const std::atomic<bool>* stop) {
  const std::filesystem::path dir(dirname);
  const std::time_t starttime = std::time(nullptr);
  const std::optional<std::string> paramtext = qv::readtextfile(infolder(dir, params));
  if (!paramtext) qv::fail(qv::exitcode::ParamFile, "Cannot open the parameter file.");
  qv::RunSettings settings;
  {
    QuietStderr quiet;
    qv::readparams(*paramtext, settings);
  }

  EngineResult out;
  qv::RunObserver mine;
  mine.onexcluded = [&](int32_t area) {
    if (out.excluded.size() <= static_cast<std::size_t>(area))
      out.excluded.resize(static_cast<std::size_t>(area) + 1);
    out.excluded[static_cast<std::size_t>(area)] = true;
  };
  mine.onpassstart = [&](int32_t pass, int32_t replicates) {
    if (progress.onpass) progress.onpass(pass, replicates);
  };
  mine.oncentre = [&](int32_t pass, int32_t, int32_t done, int32_t total) {
    if (pass == 0 && progress.oncentre) progress.oncentre(done + 1, total);
  };
  mine.oncluster = [&](const qv::ClusterResult& c) {
    EngineCluster e;
    e.number = c.number;
    e.members.assign(c.areas.begin(), c.areas.end());
    e.statistic = c.statistic;
    e.rank = c.rank;
    e.p = c.pvalue;
    e.maxdistance = c.maxdistance;
    out.clusters.push_back(std::move(e));
  };

  qv::Study study;
  qv::EvalTables tables;
  const qv::TextSource source = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    return qv::readtextfile(infolder(dir, *name));
  };
  qv::LoadOptions load;
  load.deferreplicates = true;  // drawn during pass 0
  const qv::Config config = qv::loadstudy(settings, source, study, tables, mine, load);
  out.excluded.resize(static_cast<std::size_t>(study.N));

  qv::RunFiles files;
  openoutput(files.results, settings.RESULTS, dir, qv::exitcode::Results);
  openoutput(files.clt, settings.cltfile, dir, qv::exitcode::ClusterList);
  openoutput(files.edge, settings.EDGEFILE, dir, qv::exitcode::EdgeFile);
  if (settings.LAMBDAFILE) {
    openoutput(files.node, settings.NODEFILE, dir, qv::exitcode::NodeFile);
    openoutput(files.lambda, settings.LAMBDAFILE, dir, qv::exitcode::LambdaFile);
  }
  qv::ReportWriter report{settings, config, study, files, starttime};
  struct Stoppable {
    const EngineProgress& progress;
    explicit Stoppable(const EngineProgress& p) : progress(p) {
      if (progress.onstoppable) progress.onstoppable(true);
    }
    ~Stoppable() {
      if (progress.onstoppable) progress.onstoppable(false);
    }
  };
  {
    Stoppable window(progress);
    qv::runscan(config, study, tables, qv::chain(report.observer(), mine), stop);
  }
  files.commit();
  return out;
}

}  // namespace

EngineResult runengine(const std::string& dir, const std::string& params, const EngineProgress& progress,
                       const std::atomic<bool>* stop) {
  try {
    return run(dir, params, progress, stop);
  } catch (const qv::RunError& e) {
    if (e.code == qv::exitcode::Cancelled) throw ToolError{SCAN_EXIT_INTERRUPTED, "stopped"};
    std::string msg = e.message;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    // The engine's report and map files cannot be written (a full disk): a
    // failure of writing the outputs, with qorvex-scan's own code.
    for (int code : {qv::exitcode::Results, qv::exitcode::ClusterList, qv::exitcode::EdgeFile,
                     qv::exitcode::NodeFile, qv::exitcode::LambdaFile})
      if (e.code == code)
        toolfail(SCAN_EXIT_WRITE, "cannot write the scan's report in %s%s%s; no outputs were changed",
                 dir.c_str(), msg.empty() ? "" : ": ", msg.c_str());
    toolfail(SCAN_EXIT_ENGINE, "the scan failed (engine code %d)%s%s; no outputs were changed", e.code,
             msg.empty() ? "" : ": ", msg.c_str());
  } catch (const std::bad_alloc&) {
    toolfail(SCAN_EXIT_ENGINE, "the scan ran out of memory; no outputs were changed");
  }
}

}  // namespace qvtools
