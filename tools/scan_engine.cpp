// The engine run behind qorvex-scan, through the engine's session API: the
// study goes in as arrays (what DIR/inputs records), the settings as the
// parameter text qorvex would read there, the report files are written by the
// observer qorvex itself uses, and the progress arrives through a second
// observer.
#include "scan_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// Runs scans and power evaluations in process and turns the engine's errors into ToolErrors with
// the tool's exit codes. run and runpower follow the same path: the parameter text becomes
// settings, the settings a config, the environment then adjusts that config, and the engine is
// called on the study's arrays. run also forwards progress to the caller's callbacks, testing each
// first because calling an empty std::function throws. A finished PowerResult goes to writepower
// for the CSV file and to appendpower for the summary, while enginewillprune asks for the choice
// of search without scanning.
qv::RunResult run(const std::string& dirname, const WrittenInputs& inputs, const EngineProgress& progress,
                  const std::atomic<bool>* stop) {
  const std::time_t starttime = std::time(nullptr);
  const qv::RunSettings settings = qv::quietparams(inputs.params);

  qv::RunObserver mine;
  mine.onpassstart = [&](int32_t pass, int32_t replicates) {
    if (progress.onpass) progress.onpass(pass, replicates);
  };
  // Turns a count of finished centres into one of centres begun: 0 done of 100 is passed on as 1
  // of 100. Later passes are dropped here, whereas onwork is forwarded for whichever pass reports
  // it.
  mine.oncentre = [&](int32_t pass, int32_t, int32_t done, int32_t total) {
    if (pass == 0 && progress.oncentre) progress.oncentre(done + 1, total);
  };
  if (progress.onwork) mine.onwork = progress.onwork;

  qv::Scan scan(inputs.study);
  scan.config = qv::makeconfig(settings);
  // Has to follow the assignment of the config, which would overwrite whatever the environment had
  // set.
  qv::environmentoptions(scan.config);
  scan.load.deferreplicates = true;  // drawn during pass 0

  // Pairs the two onstoppable calls: the destructor sends false on a normal return and also when
  // the scan throws.
  struct Stoppable {
    const EngineProgress& progress;
    explicit Stoppable(const EngineProgress& p) : progress(p) {
      if (progress.onstoppable) progress.onstoppable(true);
    }
    ~Stoppable() {
      if (progress.onstoppable) progress.onstoppable(false);
    }
  };
  // Needs a name: an unnamed temporary would be destroyed on this line and report the end before
  // the scan began.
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
    // Trailing line breaks are cut because more text follows: "disk full\n" becomes ": disk full;
    // no outputs were changed". With an empty message the colon goes too.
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

namespace {

// A failure of the engine, with qorvex-scan's codes (see runengine).
[[noreturn]] void enginefailure(const qv::Error& e, const std::string& what) {
  // Being stopped is tested first, so that it gets its own exit code and not that of a failed
  // engine.
  if (e.kind == qv::ErrorKind::Cancelled) throw ToolError{SCAN_EXIT_INTERRUPTED, "stopped"};
  std::string msg = e.message;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  toolfail(SCAN_EXIT_ENGINE, "%s failed (engine code %d)%s%s; no outputs were changed", what.c_str(), e.code,
           msg.empty() ? "" : ": ", msg.c_str());
}

// NaN and infinities become an empty field. The longest result of %.10g, such as
// -1.234567891e-308, has 17 characters and fits the buffer.
std::string csvnumber(double v) {
  if (!std::isfinite(v)) return "";
  char b[64];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

}  // namespace

// Needs no return after the handlers, since both end by throwing.
qv::PowerResult runpower(const WrittenInputs& inputs, const std::vector<double>& relativerisk, int sets,
                         const std::atomic<bool>* stop) {
  try {
    const qv::RunSettings settings = qv::quietparams(inputs.params);
    qv::Scan scan(inputs.study);
    scan.config = qv::makeconfig(settings);
    qv::environmentoptions(scan.config);
    return qv::powerscan(scan, relativerisk, sets, stop);
  } catch (const qv::Error& e) {
    enginefailure(e, "the power evaluation");
  } catch (const std::bad_alloc&) {
    toolfail(SCAN_EXIT_ENGINE, "the power evaluation ran out of memory; no outputs were changed");
  }
}

void writepower(const qv::PowerResult& p, const std::filesystem::path& folder) {
  // The values must keep the order of the header: four estimates, their four standard errors, then
  // the number of sets.
  const std::string text =
      "power_0.05,power_0.01,sensitivity,ppv,power_0.05_se,power_0.01_se,sensitivity_se,ppv_se,sets\n" +
      csvnumber(p.power05) + "," + csvnumber(p.power01) + "," + csvnumber(p.sensitivity) + "," +
      csvnumber(p.ppv) + "," + csvnumber(p.power05se) + "," + csvnumber(p.power01se) + "," +
      csvnumber(p.sensitivityse) + "," + csvnumber(p.ppvse) + "," + std::to_string(p.sets) + "\n";
  const std::filesystem::path path = folder / "power.csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
  // With &= the file is closed even after a short write; && would skip the call.
  if (f != nullptr) ok &= std::fclose(f) == 0;
  if (!ok) toolfail(SCAN_EXIT_WRITE, "cannot write %s", path.c_str());
}

// Rounds for reading: 0.6912 with error 0.0462 gives "0.691" and "0.046". Unlike csvnumber, it
// prints a value that is not finite as text.
std::string powertext(const qv::PowerResult& p) {
  char line[400];
  std::snprintf(line, sizeof line,
                "power %.3g at 0.05 (+/- %.2g) and %.3g at 0.01 (+/- %.2g) over %d data sets; "
                "sensitivity %.3g, positive predictive value %.3g",
                p.power05, p.power05se, p.power01, p.power01se, p.sets, p.sensitivity, p.ppv);
  return line;
}

// Append mode keeps what the summary already holds and creates the file if there is none.
void appendpower(const qv::PowerResult& p, const std::filesystem::path& summary) {
  const std::string text = "\nPower: " + powertext(p) + " (power.csv)\n";
  std::FILE* f = std::fopen(summary.c_str(), "ab");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr) ok &= std::fclose(f) == 0;
  if (!ok) toolfail(SCAN_EXIT_WRITE, "cannot write %s", summary.c_str());
}

// Fields not set here keep the defaults of qv::Config, so a setting that comes to influence the
// choice of search must be passed in as well.
bool enginewillprune(bool binomial, bool circular, bool restricted, double alpha, const std::string& tail,
                     int maxareas, int replicates, long long totalcases) {
  qv::Config c;
  c.model = binomial ? qv::Model::Binomial : qv::Model::Poisson;
  c.window = circular ? qv::Window::Circular : qv::Window::Flexible;
  c.statistic = restricted ? qv::Statistic::Restricted : qv::Statistic::Plain;
  // The threshold as the engine reads it from the parameter text.
  char text[32];
  // Six significant digits, then float: 0.0123456789 is read back as 0.0123457.
  std::snprintf(text, sizeof text, "%g", alpha);
  c.ralpha = static_cast<float>(std::strtod(text, nullptr));
  // Any text other than "low" or "both" selects the high tail.
  c.tail = tail == "low" ? qv::Tail::Low : (tail == "both" ? qv::Tail::Both : qv::Tail::High);
  c.clustersize = maxareas;
  c.simcount = replicates;
  qv::environmentoptions(c);
  // Clamped before narrowing: 3000000000 cases become 2147483647, where a plain cast would give a
  // negative total.
  const int32_t casetotalmax = static_cast<int32_t>(std::min<long long>(totalcases, INT32_MAX));
  return qv::prunedsearch(c, qv::choosestrategy(c, casetotalmax));
}

}  // namespace qvtools
