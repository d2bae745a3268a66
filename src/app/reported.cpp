// A run of a held study with qorvex's report files.
#include "app/reported.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/params.h"
#include "core/error.h"
#include "core/textio.h"
#include "report/report.h"

namespace qv {

namespace {

// Standard error goes to /dev/null while alive.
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

// Opens an output the settings name (in `dir`), as qorvex opens it.
void openoutput(TextWriter& w, const std::optional<std::string>& name, const std::filesystem::path& dir,
                int code) {
  if (!name) fail(code);
  if (!w.open((dir / *name).string(), code)) failf(code, "Write Error -- %s", name->c_str());
}

}  // namespace

RunSettings quietparams(std::string_view text) {
  RunSettings settings;
  QuietStderr quiet;
  readparams(text, settings);
  return settings;
}

RunResult runreported(Scan& scan, const RunSettings& settings, const std::filesystem::path& dir,
                      std::time_t starttime, const RunObserver& observer, const std::atomic<bool>* stop) {
  RunFiles files;
  openoutput(files.results, settings.RESULTS, dir, exitcode::Results);
  openoutput(files.clt, settings.cltfile, dir, exitcode::ClusterList);
  openoutput(files.edge, settings.EDGEFILE, dir, exitcode::EdgeFile);
  if (settings.LAMBDAFILE) {
    openoutput(files.node, settings.NODEFILE, dir, exitcode::NodeFile);
    openoutput(files.lambda, settings.LAMBDAFILE, dir, exitcode::LambdaFile);
  }
  // The report reads the run's configuration once the run has validated it.
  ReportWriter report{settings, scan.runconfig(), scan.study(), files, starttime};
  RunResult result = scan.run(chain(report.observer(), observer), stop);
  files.commit();
  return result;
}

}  // namespace qv
