// The steps of qorvex-scan that do not depend on its command line, shared
// with the Python package: the checked input with the default window size,
// and every output of a completed run written into a folder.
#pragma once

#include <filesystem>
#include <functional>

#include "engine/engine.h"
#include "scan_input.h"
#include "scan_output.h"

namespace qvtools {

// Reads and checks the layer (readscaninput), then sets o.maxareas: 0 becomes
// 15, or half of the areas that can be scanned when that is less; a larger
// value is lowered to that half. Notes on standard error say so. Returns the
// number of areas that can be scanned (a positive population or expected count).
int preparescan(ScanOptions& o, ScanData& d);

// The tables (clusters.csv, areas.csv, results.gpkg) and the map (map.png,
// .svg, .pdf, .html) of a completed run, written in `folder`, which already
// holds the run's report files and inputs/ as qorvex-scan names them.
Results writeoutputs(const ScanOptions& o, const ScanData& d, const RunNames& names, const WrittenInputs& w,
                     const qv::RunResult& run, const std::filesystem::path& folder);

// The names qorvex-scan gives its outputs in DIR, beside inputs/.
inline constexpr const char* outputnames[] = {
    "report.txt", "report.txt.clt", "lambda.txt", "node.txt",      "edge.txt", "clusters.csv",
    "areas.csv",  "results.gpkg",   "map.png",    "map.svg",       "map.pdf",  "map.html",
    "run.json",   "summary.txt",    "areas.csvt", "clusters.csvt", "power.csv"};

// DIR may hold only what qorvex-scan replaces: its own inputs/ (with the mark
// RunNames::mark, or as earlier versions wrote it) and, beside it, regular
// files with the names of its outputs. Anything else with one of those names
// is refused (SCAN_EXIT_WRITE, naming the path). A DIR that does not exist passes.
void checkoutputfolder(const std::filesystem::path& dir);

// Moves the finished outputs from the staging folder `stage` (inside `dir`)
// into `dir` as one commit: everything staged is flushed to the disk and every
// name in `dir` checked before the first rename; inputs/ is swapped with the
// earlier one, the files follow, report.txt last; a rename that fails puts
// back everything already moved, so `dir` stays exactly as before. `renaming`
// is called with true before the first rename and with false when a failed
// commit has put everything back. The staging folder is removed at the end.
void commitoutputs(
    const std::filesystem::path& stage, const std::filesystem::path& dir,
    const std::function<void(bool)>& renaming = [](bool) {});

}  // namespace qvtools
