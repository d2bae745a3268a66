// The files of a qorvex run as the companion commands read them: the map
// files (LAMBDAFILE and NODEFILE), the parameter file, the case file and the
// statistic values of the results report.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "report/mapfiles.h"

namespace qvtools {

// The map files as the engine's own reader gives them back (the layout is
// defined once, beside the writer, in report/mapfiles.h).
using RunArea = qv::MapArea;
using RunPair = qv::MapPair;
using RunCluster = qv::MapCluster;
using MapFiles = qv::MapFiles;

// Reads the LAMBDAFILE into `run` (maxima, pairs, areas). Fails with `code`
// on a file that cannot be read or does not have the LAMBDAFILE's layout.
void readlambdafile(const std::string& path, MapFiles& run, int code);

// Reads the NODEFILE into `run.clusters`; the areas must be read first.
void readnodefile(const std::string& path, MapFiles& run, int code);

// A parameter file: the last value of each key, keys in upper case, values verbatim.
struct ParamFile {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key) const;
  // The leading integer of a value, as qorvex reads it; `fallback` when the key is absent.
  long number(const std::string& key, long fallback) const;
};

ParamFile readparamfile(const std::string& path, int code);

// The case file: observed count and population (or expected count) per area,
// in the order of the areas. The expected count of an area is its population
// share of the observed total, over the areas with a positive population
// (the others are excluded from the scan and get none).
struct CaseValues {
  std::vector<long long> cases;
  std::vector<double> expected;  // NAN for excluded areas
};

CaseValues readcasefile(const std::string& path, const std::vector<RunArea>& areas, int code);

// The "Statistic value" of each cluster block of a results report, in order.
std::vector<double> readreportstatistics(const std::string& path);

// The "Gumbel P-value" of each cluster block (a report of a run with
// GUMBEL=1), in order; NAN where the report says n/a. Empty without them.
std::vector<double> readreportgumbel(const std::string& path);

}  // namespace qvtools
