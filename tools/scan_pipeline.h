// The steps of qorvex-scan that do not depend on its command line, shared
// with the Python package: the checked input with the default window size,
// and every output of a completed run written into a folder.
#pragma once

#include <filesystem>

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

// Moves the finished outputs from the staging folder `stage` (inside `dir`)
// into `dir`, the folder inputs/ as a whole, and removes the staging folder.
void commitoutputs(const std::filesystem::path& stage, const std::filesystem::path& dir);

}  // namespace qvtools
