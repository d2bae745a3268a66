// The steps of qorvex-scan that do not depend on its command line.
#include "scan_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/textio.h"
#include "htmlreport.h"
#include "mapdraw.h"
#include "mapmodel.h"
#include "outfiles.h"
#include "scan_record.h"
#include "steptimes.h"

namespace qvtools {

namespace fs = std::filesystem;

namespace {

// Runs in `dir` while alive, so that the map names the run's files as the folder holds them.
struct InFolder {
  fs::path back;
  explicit InFolder(const fs::path& dir) : back(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() {
    std::error_code ec;
    fs::current_path(back, ec);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
};

// True when `inputs` is a folder that qorvex-scan wrote: it holds the mark,
// or it is as earlier versions wrote it (their files only, with a parameter
// file that names the report and the map files in the folder above).
bool owninputs(const fs::path& inputs) {
  struct stat info;
  if (lstat(inputs.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (lstat((inputs / RunNames::mark).c_str(), &info) == 0) return S_ISREG(info.st_mode);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inputs, ec)) {
    const std::string name = entry.path().filename().string();
    if ((name != "params.txt" && name != "expected.txt" && name != "cases.txt" && name != "coords.txt" &&
         name != "matrix.txt") ||
        !fs::is_regular_file(entry.symlink_status(ec)))
      return false;
  }
  if (ec || lstat((inputs / "params.txt").c_str(), &info) != 0 || info.st_size > 65536) return false;
  std::ifstream in(inputs / "params.txt", std::ios::binary);
  const std::string params((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return params.rfind("COMMENT=", 0) == 0 && params.find("\nRESULTS=../report.txt\n") != std::string::npos &&
         params.find("\nLAMBDAFILE=../lambda.txt\n") != std::string::npos;
}

// A text file of the outputs, written whole.
void writetext(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) toolfail(SCAN_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok &= std::fclose(f) == 0;
  if (!ok) toolfail(SCAN_EXIT_WRITE, "cannot write %s", path.c_str());
}

// A name of the data as a reader would say it: "sids_74" becomes "sids 74".
std::string readable(std::string name) {
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

// The map's default title: what was counted, where, and how it was scanned.
std::string maptitle(const ScanOptions& o, const ScanData& d) {
  return "Clusters of " + readable(o.casesfield) + " in " + readable(d.layername) + " (" +
         (o.binomial() ? "binomial" : "Poisson") + " model, " + o.window + " windows" +
         (o.restricted ? ", with restriction" : "") + ")";
}

// Flushes a staged file to the disk.
void syncfile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) close(fd);
  if (!synced) toolfail(SCAN_EXIT_WRITE, "cannot write %s: %s", file.c_str(), std::strerror(err));
}

}  // namespace

int preparescan(ScanOptions& o, ScanData& d) {
  readscaninput(o, d);
  int usable = 0;
  for (const ScanArea& a : d.areas) usable += a.value > 0;
  const int half = std::max(1, usable / 2);
  if (o.maxareas == 0) {
    o.maxareas = std::min(15, half);
    if (o.maxareas < 15)
      std::fprintf(stderr, "qorvex-scan: note: --max-areas is %d, half of the %d areas with a %s\n",
                   o.maxareas, usable,
                   o.popfield.empty() ? "positive expected count" : "positive population");
  } else if (o.maxareas > half) {
    std::fprintf(stderr, "qorvex-scan: note: --max-areas %d lowered to %d, half of the %d areas\n",
                 o.maxareas, half, usable);
    o.maxareas = half;
  }
  // The scan compares the cases with the distribution of the expected counts:
  // given ones are scaled to the total of the cases (over the areas in the scan).
  if (!o.binomial() && !o.expfield.empty()) {
    double kept = 0;
    for (const ScanArea& a : d.areas) {
      const double v = std::strtod(numbertext(a.value).c_str(), nullptr);  // as the case file holds it
      if (v > 0) kept += v;
    }
    d.changes.suppliedexpected = kept;
    d.changes.expectedfactor = static_cast<double>(d.totalcases) / kept;
    std::fprintf(
        stderr,
        "qorvex-scan: note: the expected counts (total %.10g) are scaled by %.6g to the total of the "
        "cases, %lld; areas.csv keeps them as given in expected_supplied\n",
        kept, d.changes.expectedfactor, d.totalcases);
  }
  return usable;
}

Results writeoutputs(const ScanOptions& o, const ScanData& d, const RunNames& names, const WrittenInputs& w,
                     const qv::RunResult& run, const fs::path& folder) {
  Results r = readresults(o, d, w, run);
  writecsv(o, d, r, folder.string());
  stepdone("clusters.csv, areas.csv");
  writegeopackage(o, d, r, folder.string());
  stepdone("results.gpkg");
  const std::string date = utcnow();
  writetext(folder / "run.json", runjson(o, d, r, date));
  writetext(folder / "summary.txt", runsummary(o, d, r, date));
  const auto table = runtable(o, d, date);  // before the map moves into the folder
  stepdone("run.json, summary.txt");

  // The map and its HTML report, drawn from the files as the folder holds
  // them. Any failure here is one of writing the map: qorvex-scan's own code says so.
  try {
    InFolder in(folder);
    MapOptions mo;
    mo.lambda = RunNames::lambda;
    mo.node = RunNames::node;
    mo.casefile = "inputs/" + names.casefile;
    mo.results = RunNames::report;
    mo.layer = "results.gpkg";
    mo.layername = "areas";
    mo.idfield = "id";
    if (!o.labelfield.empty()) mo.labelfield = "label";
    mo.planar = d.planar;
    mo.title = o.title.empty() ? maptitle(o, d) : o.title;
    mo.significantonly = o.significantonly;
    mo.alpha = o.mapalpha;
    mo.labelsize = o.labelsize;
    mo.width = o.width;
    mo.out = "map";
    mo.runtable = table;
    Study st = loadstudy(mo);
    stepdone("map: read the run");
    layoutstudy(st, mo);
    placestudy(st, mo);
    stepdone("map: label places");
    OutputFiles files(SCAN_EXIT_WRITE);
    renderstudy(st, mo, "map", files);
    stepdone("map.png, .svg, .pdf");
    writehtmlreport(st, mo, "map.html", files);
    stepdone("map.html");
    files.commit();
  } catch (const ToolError& e) {
    if (e.code == SCAN_EXIT_INTERRUPTED) throw;
    toolfail(SCAN_EXIT_WRITE, "cannot draw the map in %s: %s", folder.c_str(), e.message.c_str());
  }
  return r;
}

// DIR may hold only what qorvex-scan replaces: its own inputs/ and, beside
// it, regular files with the names of its outputs. Anything else with one of
// those names (a user's own inputs/ folder, a folder or a link named like an
// output, or output names in a folder without an earlier run) is refused,
// before the scan and again before the commit.
void checkoutputfolder(const fs::path& dir) {
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0) return;  // made by the run
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    toolfail(SCAN_EXIT_WRITE, "%s exists and is not a folder: choose another --out", dir.c_str());
  const fs::path inputs = dir / "inputs";
  const bool ours = owninputs(inputs);
  if (!ours && lstat(inputs.c_str(), &info) == 0)
    toolfail(SCAN_EXIT_WRITE,
             "%s was not written by qorvex-scan (it holds no %s), and the outputs would replace it as a "
             "whole: move it or choose another --out",
             inputs.c_str(), RunNames::mark);
  for (const char* name : outputnames) {
    const fs::path p = dir / name;
    if (lstat(p.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode))
      toolfail(SCAN_EXIT_WRITE,
               "%s is %s, not a file that qorvex-scan writes: move it or choose another --out", p.c_str(),
               S_ISDIR(info.st_mode)   ? "a folder"
               : S_ISLNK(info.st_mode) ? "a symbolic link"
                                       : "not a regular file");
    if (!ours)
      toolfail(
          SCAN_EXIT_WRITE,
          "%s exists, but %s holds no earlier run of qorvex-scan (no inputs/ that it wrote), so the file "
          "is not replaced: move it or choose another --out",
          p.c_str(), dir.c_str());
  }
}

// Moves the finished outputs from the staging folder into DIR as one commit:
// everything staged is flushed to the disk and every name in DIR is checked
// before the first rename; inputs/ is swapped with the earlier one in one step
// (two renames where the file system cannot), the files follow, report.txt
// last; a rename that fails puts back everything already moved, so DIR stays
// exactly as before. From the first rename on, signals no longer stop the run.
void commitoutputs(const fs::path& stage, const fs::path& dir, const std::function<void(bool)>& renaming) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(stage, ec))
    if (entry.is_regular_file(ec)) syncfile(entry.path());
  if (ec) toolfail(SCAN_EXIT_WRITE, "cannot read %s: %s", stage.c_str(), ec.message().c_str());
  qv::syncfolder((stage / "inputs").string());
  qv::syncfolder(stage.string());
  checkoutputfolder(dir);  // again: DIR may have changed during the scan

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(stage)) {
    const std::string name = entry.path().filename().string();
    if (name != "inputs") files.push_back(name);
  }
  std::stable_partition(files.begin(), files.end(),
                        [](const std::string& n) { return n != RunNames::report; });
  std::vector<std::pair<std::string, std::string>> moves;
  for (const std::string& name : files) moves.emplace_back((stage / name).string(), (dir / name).string());
  moves.emplace(moves.begin(), (stage / "inputs").string(), (dir / "inputs").string());
  for (const auto& [from, to] : moves)
    if (!qv::canreplace(from, to))
      toolfail(SCAN_EXIT_WRITE,
               "cannot replace %s (a folder that cannot be written, a mount point, another user's file); "
               "nothing in %s changed",
               to.c_str(), dir.c_str());

  renaming(true);
  const fs::path oldinputs = stage / ".old-inputs";
  struct stat info;
  enum { Added, Swapped, Moved } how = Added;
  const std::string from = moves[0].first, to = moves[0].second;
  auto refuse = [&](const std::string& what, int err) {
    renaming(false);
    toolfail(SCAN_EXIT_WRITE, "cannot rename %s to %s: %s; nothing in %s changed", what.c_str(),
             (dir / fs::path(what).filename()).c_str(), std::strerror(err), dir.c_str());
  };
  if (lstat(to.c_str(), &info) != 0) {
    if (std::rename(from.c_str(), to.c_str()) != 0) refuse(from, errno);
  } else if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    how = Swapped;
  } else {
    if (std::rename(to.c_str(), oldinputs.c_str()) != 0) refuse(from, errno);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      std::rename(oldinputs.c_str(), to.c_str());
      refuse(from, err);
    }
    how = Moved;
  }
  moves.erase(moves.begin());
  const std::size_t made = qv::renametogether(moves);
  if (made < moves.size()) {
    const int err = errno;
    if (how == Swapped) {
      renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    } else {
      std::rename(to.c_str(), from.c_str());
      if (how == Moved) std::rename(oldinputs.c_str(), to.c_str());
    }
    qv::syncfolder(dir.string());
    refuse(moves[made].first, err);
  }
  qv::syncfolder(dir.string());
  fs::remove_all(stage, ec);
}

}  // namespace qvtools
