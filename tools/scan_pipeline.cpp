// The steps of qorvex-scan that do not depend on its command line.
#include "scan_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "htmlreport.h"
#include "mapdraw.h"
#include "mapmodel.h"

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
  return usable;
}

Results writeoutputs(const ScanOptions& o, const ScanData& d, const RunNames& names, const WrittenInputs& w,
                     const qv::RunResult& run, const fs::path& folder) {
  Results r = readresults(o, d, w, run);
  writecsv(o, d, r, folder.string());
  writegeopackage(o, d, r, folder.string());

  // The map and its HTML report, drawn from the files as the folder holds them.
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
  mo.title = d.layername + ": " + o.casesfield + ", " + (o.binomial() ? "binomial" : "Poisson") + " model, " +
             o.window + " windows" + (o.restricted ? " with restriction" : "");
  mo.out = "map";
  Study st = loadstudy(mo);
  layoutstudy(st, mo);
  placestudy(st, mo);
  renderstudy(st, mo, "map");
  writehtmlreport(st, mo, "map.html");
  return r;
}

void commitoutputs(const fs::path& stage, const fs::path& dir) {
  std::error_code ec;
  const fs::path old = stage / ".old-inputs";
  if (fs::exists(dir / "inputs", ec)) {
    if (!fs::is_directory(dir / "inputs", ec))
      toolfail(SCAN_EXIT_WRITE, "%s exists and is not a folder", (dir / "inputs").c_str());
    fs::rename(dir / "inputs", old, ec);
    if (ec)
      toolfail(SCAN_EXIT_WRITE, "cannot replace %s: %s", (dir / "inputs").c_str(), ec.message().c_str());
  }
  for (const auto& entry : fs::directory_iterator(stage)) {
    const fs::path name = entry.path().filename();
    if (name == ".old-inputs") continue;
    fs::rename(entry.path(), dir / name, ec);
    if (ec)
      toolfail(SCAN_EXIT_WRITE, "cannot rename %s to %s: %s", entry.path().c_str(), (dir / name).c_str(),
               ec.message().c_str());
  }
  fs::remove_all(stage, ec);
}

}  // namespace qvtools
