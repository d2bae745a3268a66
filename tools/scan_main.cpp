// qorvex-scan: from a polygon layer (or boundaries and a table of counts) to
// the scan's report, per-cluster and per-area tables, a GeoPackage and a map,
// in one command. The outputs are written in a staging folder inside DIR and
// take their names only when all of them are complete.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/textio.h"
#include "scan_engine.h"
#include "scan_estimate.h"
#include "scan_input.h"
#include "scan_output.h"
#include "scan_pipeline.h"
#include "scan_record.h"
#include "steptimes.h"
#include "text.h"

using namespace qvtools;
namespace fs = std::filesystem;

namespace {

// The staging folder's name in DIR: the prefix, the "HOST-PID" marker of the
// process that made it and six random characters (mkdtemp).
constexpr const char* kStagePrefix = ".qorvex-scan-";

// The staging folder, removed by a signal unless the outputs are being renamed.
std::mutex stagelock;
std::string stagepath;
int errfd = 2;  // a copy of standard error, for the signal watcher and the progress

// While the engine scans, a signal sets this flag: the scan stops before its
// next centre and the command unwinds, removing the staging folder.
std::atomic<bool> stopscan{false};
std::atomic<int> stopsignal{0};
bool scanning = false;    // under stagelock
bool committing = false;  // under stagelock: from the first rename into DIR on

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken here: the
// staging folder goes, the earlier outputs stay, and the command ends with
// the signal's usual status. During the scan the first signal asks the run to
// stop; outside it (the load step included), or at a second signal, the
// folder goes at once. From the commit into DIR on, a signal changes nothing:
// the run completes.
void watchsignals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::lock_guard<std::mutex> hold(stagelock);
    if (committing) continue;
    if (scanning && !stopscan.load()) {
      stopsignal = sig;
      stopscan = true;
      continue;
    }
    if (!stagepath.empty()) {
      std::error_code ec;
      fs::remove_all(stagepath, ec);
      const std::string msg = "\nqorvex-scan: stopped; the earlier outputs are left as they were\n";
      if (write(errfd, msg.data(), msg.size()) < 0) {
      }
    }
    _exit(128 + sig);
  }
}

std::string clock(double s) {
  if (!std::isfinite(s) || s < 0) return "?";
  const long t = std::lround(s);
  char b[32];
  if (t >= 3600)
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
  return b;
}

// Processor seconds of every thread of the process so far.
double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The progress on standard error: a bar redrawn in place on a terminal
// (every second, and as work is done), one line per pass otherwise. The bar
// counts what the engine reports finished in pass 1 (replicates for the
// pruned search, centres otherwise), and its time left comes from the
// estimate that the first seconds of the scan give (RunSample).
struct Progress {
  bool tty = isatty(errfd) != 0;
  int centres = 0, replicates = 0, pass = -1;
  qv::WorkDone work;  // pass 0's last report
  RunSample sample;
  double cpuzero = 0;  // processor seconds when pass 0 began
  double lastreport = -1, intervals = 0, intervalsq = 0;
  int gaps = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), passstart = start;
  std::chrono::steady_clock::time_point enginestart = start;
  std::chrono::steady_clock::time_point drawn{};
  std::size_t drawnwidth = 0;  // of the bar's line on the row now
  std::FILE* out = fdopen(dup(errfd), "w");
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread ticker;

  Progress() {
    if (!out) out = stderr;
    if (tty)
      ticker = std::thread([this] {
        std::unique_lock<std::mutex> hold(lock);
        while (!stopping) {
          wake.wait_for(hold, std::chrono::seconds(1));
          if (!stopping && pass == 0) draw();
        }
      });
  }
  ~Progress() {
    end();
    if (out != stderr) std::fclose(out);
  }
  double since(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  // The estimate now (with the lock held).
  TimeEstimate estimate() {
    sample.now = since(enginestart);
    if (sample.passzero >= 0) sample.cpu = cpuseconds() - cpuzero;
    sample.work = work;
    sample.reports = gaps + (lastreport >= 0);
    if (gaps >= 2) {
      const double mean = intervals / gaps;
      const double var = std::max(0.0, intervalsq / gaps - mean * mean);
      sample.spread = mean > 0 ? std::sqrt(var) / mean : 1.0;
    }
    return estimatetime(sample);
  }
  void draw() {  // with the lock held
    drawn = std::chrono::steady_clock::now();
    const bool reps = work.unit == qv::WorkDone::Unit::Replicates;
    const int total = work.total > 0 ? work.total : centres;
    const int done = std::min(work.done, total);
    const TimeEstimate e = estimate();
    double left = -1;
    if (e.known) left = std::max(0.0, e.seconds - since(enginestart));
    if (total > 0 && done >= total) left = 0;
    winsize ws{};
    const int columns = ioctl(errfd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    std::string line = progressline(columns, done, total, reps, replicates, clock(since(start)), clock(left));
    // Blanks over what a longer line drawn before left on the row (within
    // the terminal's width, should it have narrowed since).
    const std::size_t width = line.size();
    std::size_t blank = drawnwidth;
    if (columns > 0) blank = std::min(blank, static_cast<std::size_t>(columns - 1));
    if (width < blank) line.append(blank - width, ' ');
    drawnwidth = width;
    std::fprintf(out, "\r%s", line.c_str());
    std::fflush(out);
  }
  // A line of its own, between the redraws of the bar.
  void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    std::fprintf(out, "%s%s\n", tty && pass == 0 ? "\n" : "", line.c_str());
    drawnwidth = 0;
    if (tty && pass == 0) draw();
    std::fflush(out);
  }
  void onpass(int p, int r) {
    std::lock_guard<std::mutex> hold(lock);
    if (tty && pass >= 0) std::fputs("\n", out);
    pass = p;
    passstart = std::chrono::steady_clock::now();
    if (p == 0) {
      replicates = r;
      sample.replicates = r;
      sample.passzero = since(enginestart);
      cpuzero = cpuseconds();
      if (tty)
        draw();
      else
        std::fprintf(out, "qorvex-scan: pass 1, most likely cluster, %d centres x %d replicates\n", centres,
                     r);
    } else {
      std::fprintf(out, "qorvex-scan: pass %d, secondary clusters (elapsed %s)%s", p + 1,
                   clock(since(start)).c_str(), tty ? "" : "\n");
    }
    std::fflush(out);
  }
  void onwork(const qv::WorkDone& w) {
    if (w.pass != 0) return;
    std::lock_guard<std::mutex> hold(lock);
    work = w;
    const double t = since(enginestart);
    if (lastreport >= 0) {
      const double gap = t - lastreport;
      intervals += gap;
      intervalsq += gap * gap;
      ++gaps;
    }
    if (lastreport < 0) {
      sample.first = w;
      sample.firsttime = t;
    }
    lastreport = t;
    sample.worktime = t;
    if (!tty || pass != 0) return;
    if (w.done < w.total && std::chrono::steady_clock::now() - drawn < std::chrono::milliseconds(100)) return;
    draw();
  }
  void end() {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping) return;
      stopping = true;
      if (tty && pass >= 0) std::fputs("\n", out);
      std::fflush(out);
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
  }
};

// The seconds of the scan after which its time is estimated (and a scan
// estimated beyond the limit is stopped); QORVEX_SCAN_SAMPLE sets others.
double samplebudget() {
  const char* v = std::getenv("QORVEX_SCAN_SAMPLE");
  if (v && *v) {
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (*end == 0 && s >= 0 && std::isfinite(s)) return s;
  }
  return 3.0;
}

// Watches the first seconds of the scan: at the sampling budget (and, while
// nothing is known yet, a little longer) it prints the estimate and, when
// the estimate lies wholly beyond the limit, stops the scan and keeps the
// refusal for the command to report.
struct TimeGuard {
  Progress& bar;
  GivenOptions given;
  int threads = 1;
  double budget = 3;
  std::atomic<bool>& stop;
  std::mutex lock;
  std::condition_variable wake;
  bool ended = false;
  std::string refusal;  // under lock
  std::thread watcher;

  TimeGuard(Progress& b, const GivenOptions& g, int t, std::atomic<bool>& s)
      : bar(b), given(g), threads(t), budget(samplebudget()), stop(s) {
    watcher = std::thread([this] { watch(); });
  }
  ~TimeGuard() { end(); }
  void end() {
    {
      std::lock_guard<std::mutex> hold(lock);
      ended = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
  }
  void watch() {
    const auto begin = std::chrono::steady_clock::now();
    // Nothing known yet at the budget (pass 1 not begun, nothing finished,
    // as while the replicates of a large map are drawn): looked at again
    // every half budget until eight times the budget, then every budget (at
    // least every half second) until the first work is reported, so that a
    // long scan is estimated, and refused, however late its work shows.
    for (double at = budget;; at += at <= 8 * budget + 1e-9 ? budget / 2 : std::max(budget, 0.5)) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (wake.wait_until(hold, begin + std::chrono::duration<double>(at), [&] { return ended; })) return;
      }
      TimeEstimate e;
      {
        std::lock_guard<std::mutex> hold(bar.lock);
        e = bar.estimate();
      }
      if (!e.known) continue;
      char line[240];
      std::snprintf(
          line, sizeof line,
          "qorvex-scan: estimated time %s (%.3g s, between %s and %s) on %d thread%s, from its first "
          "%.2g s",
          duration(e.seconds).c_str(), e.seconds, duration(e.low).c_str(), duration(e.high).c_str(), threads,
          threads == 1 ? "" : "s", bar.since(bar.enginestart));
      bar.say(line);
      const GuardDecision d = guard(e, kTimeLimit, given);
      if (d.refuse) {
        std::lock_guard<std::mutex> hold(lock);
        refusal = d.message;
        stop = true;
      }
      return;
    }
  }
  std::string refused() {
    std::lock_guard<std::mutex> hold(lock);
    return refusal;
  }
};

// Moves the finished outputs from the staging folder into DIR as one commit
// (commitoutputs); from its first rename on, signals no longer stop the run.
void commit(const fs::path& stage, const fs::path& dir) {
  std::lock_guard<std::mutex> hold(stagelock);
  commitoutputs(stage, dir, [](bool on) { committing = on; });
  stagepath.clear();
}

// An input that an output would replace (or that lies in DIR/inputs, which
// is replaced as a whole) is refused before anything is read.
void checkinputs(const fs::path& dir, const std::vector<std::string>& inputs) {
  std::error_code ec;
  const fs::path inputsdir = fs::weakly_canonical(dir / "inputs", ec);
  for (const std::string& in : inputs) {
    if (in.empty()) continue;
    for (const char* name : outputnames)
      if (fs::equivalent(in, dir / name, ec) && !ec)
        toolfail(SCAN_EXIT_WRITE, "%s would be replaced by the output %s: choose another --out", in.c_str(),
                 (dir / name).c_str());
    const fs::path canon = fs::weakly_canonical(in, ec);
    const auto rel = canon.lexically_relative(inputsdir);
    if (!ec && !rel.empty() && *rel.begin() != "..")
      toolfail(SCAN_EXIT_WRITE, "%s lies in %s, which the outputs replace: choose another --out", in.c_str(),
               inputsdir.c_str());
  }
  checkoutputfolder(dir);
}

int run(int argc, char** argv) {
  ScanOptions o;
  CLI::App app{
      "qorvex-scan: scans a polygon layer (or boundaries and a table of counts) for clusters of high "
      "rates and writes the report, per-cluster and per-area tables, a GeoPackage and a map to DIR"};
  app.set_help_flag("-h,--help", "print this help and exit");
  app.get_formatter()->column_width(28);
  std::vector<std::string> restricted;
  std::string maxpopulation;
  app.add_option("LAYER", o.layerpath, "polygon layer (any format GDAL reads)")->required();
  app.add_option("--id", o.idfield, "field with the area ids (no blanks; integral reals become integers)")
      ->required();
  app.add_option("--cases", o.casesfield, "field with the case counts")->required();
  auto* pop = app.add_option("--population", o.popfield, "field with the populations");
  auto* exp = app.add_option("--expected", o.expfield, "field with the expected counts (Poisson model)");
  pop->excludes(exp);
  app.add_option("--label", o.labelfield,
                 "field with the area names (blanks allowed) for the tables and the map");
  app.add_option("--table", o.tablepath, "table of counts (any table GDAL reads), joined to the layer by id");
  app.add_option("--table-id", o.tableid, "the table's id field (default: the --id field)");
  app.add_option("--encoding", o.encoding,
                 "encoding of the layer's and the table's text when it is not UTF-8 (e.g. latin1, cp1252)");
  app.add_option("--layer-name", o.layername,
                 "the layer of a multi-layer source (default: the first with polygons)");
  app.add_option("--model", o.model, "poisson (default) or binomial")
      ->check(CLI::IsMember({"poisson", "binomial"}));
  app.add_option("--window", o.window, "flexible (default) or circular")
      ->check(CLI::IsMember({"flexible", "circular"}));
  app.add_option("--restricted", restricted,
                 "the statistic with restriction, areas with mid-p below ALPHA (default 0.2)")
      ->expected(0, 1);
  app.add_option("--tail", o.tail,
                 "high (default), low or both: clusters of high rates, of low rates, or of either")
      ->check(CLI::IsMember({"high", "low", "both"}));
  auto* power =
      app.add_option("--power", o.powerfield,
                     "power evaluation: the layer's field of relative risks (1 outside the cluster)");
  app.add_option("--power-sets", o.powersets, "data sets drawn under the relative risks (default 1000)")
      ->check(CLI::Range(1, 1000000))
      ->needs(power);
  app.add_option("--max-areas", o.maxareas, "largest cluster in areas (default 15, at most half the areas)")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-population", maxpopulation,
                 "largest cluster as a SHARE of the total population (or expected count), above 0 and at "
                 "most 0.5 (default: no limit)")
      ->type_name("SHARE");
  app.add_option("--replicates", o.replicates, "Monte Carlo replicates (default 999)")
      ->check(CLI::Range(0, 999999));
  app.add_option("--seed", o.seed, "seed of the random numbers (default 5489)");
  app.add_option("--threads", o.threads, "threads of the scan (default: all)")->check(CLI::Range(1, 4096));
  app.add_flag("--round", o.round, "round non-integer case counts (the change of the total is reported)");
  app.add_option("--snap", o.snap, "areas closer than METRES count as neighbours (layer units when planar)")
      ->check(CLI::Range(0.0, 1e12));
  auto* contig = app.add_option("--contiguity", o.contiguity,
                                "queen (default: a shared boundary point) or rook (a shared edge)")
                     ->check(CLI::IsMember({"queen", "rook"}));
  auto* gal = app.add_option("--neighbours", o.neighboursfile,
                             "neighbours from a GAL file whose ids are the layer's (instead of contiguity)");
  gal->excludes(contig);
  app.add_flag("--link-islands", o.linkislands, "link each area without a neighbour to its nearest area");
  app.add_flag("--planar", o.planar,
               "planar coordinates (km on an equal-area plane, or the layer's own units)");
  app.add_flag("--yes", o.yes, "run even when the scan is estimated to take more than about 10 minutes");
  app.add_option("--title", o.title,
                 "the map's title (default: the cases field, the layer's name and the model)");
  app.add_flag("--significant-only", o.significantonly, "draw only the clusters with p <= --alpha");
  app.add_option("--alpha", o.mapalpha, "the map's significance level (default 0.05)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--label-size", o.labelsize, "font size of the map's cluster numbers (default 12)")
      ->check(CLI::Range(4.0, 48.0));
  app.add_option("--width", o.width, "width of the map picture in pixels (default: fitted to the map)")
      ->check(CLI::Range(400.0, 10000.0));
  app.add_option("--out", o.outdir, "output folder")->required();
  app.set_version_flag("--version", std::string("qorvex-scan ") + toolversion(),
                       "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    toolfail(SCAN_EXIT_USAGE, "%s (see --help)", e.what());
  }
  if (app.count("--max-population") > 0) {
    char* end = nullptr;
    o.maxpopshare = std::strtod(maxpopulation.c_str(), &end);
    if (maxpopulation.empty() || *end || !(o.maxpopshare > 0 && o.maxpopshare <= 0.5))
      toolfail(SCAN_EXIT_USAGE, "--max-population takes a SHARE above 0 and at most 0.5, not \"%s\"",
               maxpopulation.c_str());
  }
  if (o.popfield.empty() && o.expfield.empty())
    toolfail(SCAN_EXIT_USAGE, "--population or --expected is required (see --help)");
  if (o.binomial() && o.popfield.empty()) toolfail(SCAN_EXIT_USAGE, "the binomial model needs --population");
  if (!o.tableid.empty() && o.tablepath.empty()) toolfail(SCAN_EXIT_USAGE, "--table-id needs --table");
  if (!o.encoding.empty()) checkencoding(o.encoding, SCAN_EXIT_USAGE, "--encoding");
  if (o.snap > 0 && !o.neighboursfile.empty())
    toolfail(SCAN_EXIT_USAGE,
             "--snap joins areas by distance; with --neighbours the file gives the neighbours");
  if (o.snap > 0 && o.contiguity == "rook")
    toolfail(SCAN_EXIT_USAGE,
             "--snap joins areas that lie within a distance (a shared corner included): it goes with queen "
             "contiguity");
  if (app.count("--restricted")) {
    o.restricted = true;
    if (!restricted.empty() && !restricted[0].empty()) {
      char* end = nullptr;
      o.alpha = std::strtod(restricted[0].c_str(), &end);
      if (*end || !(o.alpha > 0 && o.alpha < 1))
        toolfail(SCAN_EXIT_USAGE, "--restricted takes an ALPHA between 0 and 1, not \"%s\"",
                 restricted[0].c_str());
    }
  }

  o.command.assign(argv, argv + argc);
  checkinputs(fs::absolute(o.outdir), {o.layerpath, o.tablepath, o.neighboursfile});
  ScanData d;
  const int usable = preparescan(o, d);
  const int n = static_cast<int>(d.areas.size());

  // How long will it take? The scan's first seconds tell (TimeGuard); a
  // count of the windows of a scan of centres without restriction tells how
  // much of it those seconds did.
  const int threads =
      o.threads > 0 ? o.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const bool circular = o.window == "circular";
  const bool pruned = enginewillprune(o.binomial(), circular, o.restricted, o.alpha, o.tail, o.maxareas,
                                      o.replicates, d.totalcases);
  RunEstimate est;
  std::string what;
  if (!pruned && !o.restricted) {
    WindowGraph g;
    g.neighbours = d.neighbours;
    g.planar = d.planar;
    for (const ScanArea& a : d.areas) {
      g.first.push_back(d.planar ? a.geo.cy : a.geo.lat);
      g.second.push_back(d.planar ? a.geo.cx : a.geo.lon);
      g.usable.push_back(a.value > 0);
    }
    ScanShape shape{o.maxareas, circular, o.restricted, o.alpha, o.replicates};
    est.perpass = countwindows(g, shape, static_cast<uint64_t>(o.seed));
    char wtext[96];
    if (est.perpass.exact)
      std::snprintf(wtext, sizeof wtext, "%.0f windows per pass", est.perpass.windows);
    else
      std::snprintf(wtext, sizeof wtext, "about %.3g windows (+/- %.2g) per pass", est.perpass.windows,
                    2 * est.perpass.stderror);
    what = wtext;
  } else {
    what = pruned ? "the pruned search" : "the windows that pass the restriction";
  }
  std::fprintf(stderr,
               "qorvex-scan: %d areas, %lld cases; %s, %d thread%s; the first seconds of the scan "
               "tell its time (Ctrl-C stops it)\n",
               n, d.totalcases, what.c_str(), threads, threads == 1 ? "" : "s");

  // Staging.
  const fs::path dir = fs::absolute(o.outdir);
  std::error_code ec;
  const bool madedir = !fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) toolfail(SCAN_EXIT_WRITE, "cannot create the folder %s: %s", dir.c_str(), ec.message().c_str());
  // Staging folders (and files kept during a commit) left by a run of this
  // host that was killed outright (SIGKILL, a crash) go first; never those
  // of a live process or of another host.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view marker = qv::tempmarker(name, kStagePrefix);
    struct stat info;
    if (name.rfind(kStagePrefix, 0) == 0 && !marker.empty() && qv::endedprocess(marker) &&
        lstat(entry.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid())
      fs::remove_all(entry.path(), ec);
  }
  qv::removestaletemps(dir.string());
  fs::path stage;
  {
    std::lock_guard<std::mutex> hold(stagelock);
    std::string pattern = (dir / (kStagePrefix + qv::processmarker() + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
      toolfail(SCAN_EXIT_WRITE, "cannot create a folder in %s: %s", dir.c_str(), std::strerror(errno));
    stage = pattern;
    stagepath = pattern;
  }
  struct Unstage {
    ~Unstage() {
      std::lock_guard<std::mutex> hold(stagelock);
      if (!stagepath.empty()) {
        std::error_code e;
        fs::remove_all(stagepath, e);
        stagepath.clear();
      }
    }
  } unstage;

  stepdone("time estimate");
  RunNames names;
  const WrittenInputs w = writeinputs(o, d, stage.string(), names);
  stepdone("inputs/");

  Progress bar;
  bar.centres = usable;
  bar.sample.circular = circular;
  if (est.perpass.windows > 0) {
    bar.sample.evaluations = est.perpass.windows * (o.replicates + 1.0);
    bar.sample.evaluationserror = est.perpass.stderror / est.perpass.windows;
  }
  EngineProgress ep;
  ep.onpass = [&](int p, int r) { bar.onpass(p, r); };
  ep.onwork = [&](const qv::WorkDone& work) { bar.onwork(work); };
  ep.onstoppable = [](bool on) {  // the window in which a signal stops the scan, not the process
    std::lock_guard<std::mutex> hold(stagelock);
    scanning = on;
  };
  const GivenOptions given{o.restricted, circular, o.maxareas, o.replicates, o.yes};
  const auto t0 = std::chrono::steady_clock::now();
  bar.enginestart = t0;
  qv::RunResult er;
  std::string refusal;
  {
    TimeGuard timing(bar, given, threads, stopscan);
    try {
      er = runengine((stage / "inputs").string(), w, ep, &stopscan);
    } catch (const ToolError& e) {
      timing.end();
      refusal = timing.refused();
      if (refusal.empty() || e.code != SCAN_EXIT_INTERRUPTED) throw;
    }
    timing.end();
    if (refusal.empty()) refusal = timing.refused();
  }
  bar.end();
  if (!refusal.empty()) {
    // Refused on its first seconds: nothing of the run stays, nor the folder
    // DIR when this run made it.
    {
      std::lock_guard<std::mutex> hold(stagelock);
      fs::remove_all(stagepath, ec);
      stagepath.clear();
    }
    if (madedir) fs::remove(dir, ec);
    toolfail(SCAN_EXIT_TOOLONG, "%s", refusal.c_str());
  }
  // A signal that came as the last centre ended stops the command all the same.
  if (stopscan) throw ToolError{SCAN_EXIT_INTERRUPTED, "stopped"};
  const double enginesecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stepdone("scan");

  const Results r = writeoutputs(o, d, names, w, er, stage);
  qv::PowerResult pw;
  if (!o.powerfield.empty()) {
    std::vector<double> rr;
    for (const ScanArea& a : d.areas) rr.push_back(a.rr);
    pw = runpower(w, rr, o.powersets, &stopscan);
    if (stopscan) throw ToolError{SCAN_EXIT_INTERRUPTED, "stopped"};
    writepower(pw, stage);
    appendpower(pw, stage / "summary.txt");
  }

  commit(stage, dir);
  stepdone("commit");
  const auto total = std::chrono::duration<double>(std::chrono::steady_clock::now() - bar.start).count();
  int sig = 0;
  for (const ClusterRow& c : r.clusters) sig += c.p <= 0.05;
  std::printf(
      "qorvex-scan: %zu clusters (%d with p <= 0.05); wrote report.txt, summary.txt, run.json, clusters.csv, "
      "areas.csv, results.gpkg, map.png/.svg/.pdf/.html and inputs/ in %s\n",
      r.clusters.size(), sig, dir.c_str());
  if (!o.powerfield.empty()) std::printf("qorvex-scan: %s; wrote power.csv\n", powertext(pw).c_str());
  std::fprintf(stderr, "qorvex-scan: scan %.2f s, everything else %.2f s\n", enginesecs, total - enginesecs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (qorvex-scan ... | head) ends no run halfway: writes to it just fail.
  signal(SIGPIPE, SIG_IGN);
  // Signals ignored when the command started (a background job, nohup) stay ignored.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  errfd = dup(2);
  if (errfd < 0) errfd = 2;
  std::thread(watchsignals, set).detach();
  try {
    return run(argc, argv);
  } catch (const ToolError& e) {
    if (e.code == SCAN_EXIT_INTERRUPTED) {
      // The staging folder has gone with the unwinding.
      std::fprintf(stderr, "qorvex-scan: stopped; the earlier outputs are left as they were\n");
      return 128 + stopsignal.load();
    }
    std::fprintf(stderr, "qorvex-scan: %s\n", e.message.c_str());
    return e.code;
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "qorvex-scan: %s\n", e.what());
    return SCAN_EXIT_WRITE;
  }
}
