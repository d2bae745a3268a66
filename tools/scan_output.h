// qorvex-scan's outputs: the engine's input files, the per-cluster and
// per-area tables (CSV and GeoPackage), and the staging folder whose files
// take their names in DIR only when everything is written.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "scan_engine.h"
#include "scan_input.h"

namespace qvtools {

// The names the engine's files have in DIR and in DIR/inputs.
struct RunNames {
  std::string casefile;  // expected.txt (Poisson) or cases.txt (binomial)
  static constexpr const char* params = "params.txt";
  static constexpr const char* coords = "coords.txt";
  static constexpr const char* matrix = "matrix.txt";
  static constexpr const char* gal = "neighbours.gal";
  // Up to this many areas the neighbours go into the matrix file (N x N
  // entries, 2 MB at 1000 areas); above it into the neighbour file, whose
  // size follows the neighbour pairs.
  static constexpr int matrixareas = 1000;
  static constexpr const char* report = "report.txt";
  static constexpr const char* lambda = "lambda.txt";
  static constexpr const char* node = "node.txt";
  static constexpr const char* edge = "edge.txt";
  // The file by which qorvex-scan knows DIR/inputs as its own.
  static constexpr const char* mark = ".written-by-qorvex-scan";
};

// What the engine scans, as written to DIR/inputs: the run recorded there
// (qorvex on inputs/params.txt) is the run of these arrays and settings.
struct WrittenInputs {
  std::vector<double> value;  // expected count or population, as the case file holds it
  std::string params;         // the parameter file's text
  qv::StudyInput study;       // the areas as the case, coordinates and matrix files hold them
};

// Writes DIR/inputs (params.txt, the case file, coords.txt, matrix.txt or, above
// RunNames::matrixareas areas, neighbours.gal, and the mark RunNames::mark) in `stage`.
WrittenInputs writeinputs(const ScanOptions& o, const ScanData& d, const std::string& stage, RunNames& names);

struct ClusterRow {
  int number = 0;
  double p = 0, statistic = 0;
  double pgumbel = NAN;  // the Gumbel p-value; NaN: no fit
  long long rank = 0;
  std::vector<int> members;
  long long cases = 0;
  double value = 0;  // expected count (Poisson) or population (binomial)
  double oe = 0;     // observed / expected
  double rr = 0;     // relative risk inside versus outside
  double maxdist = 0;
};

struct AreaRow {
  long long cases = 0;
  double value = 0;  // expected count (adjusted as the engine adjusts it) or population
  double oe = 0;
  int cluster = 0;  // 0: none
  double p = 0;
  double rr = NAN;  // the relative risk of its cluster
  bool excluded = false;
};

struct Results {
  std::vector<ClusterRow> clusters;
  std::vector<AreaRow> areas;
};

// The figures of each cluster and area, from the engine's results (and the
// populations as written, binomial model).
Results readresults(const ScanOptions& o, const ScanData& d, const WrittenInputs& w,
                    const qv::RunResult& run);

void writecsv(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& stage);
void writegeopackage(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& stage);

}  // namespace qvtools
