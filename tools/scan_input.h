// qorvex-scan's input: the polygon layer (and the table of counts joined to
// it), checked row by row before anything runs.
#pragma once

#include <string>
#include <vector>

#include "prep.h"

namespace qvtools {

// Exit codes of qorvex-scan. 1..8 mean what they mean for qorvex-prep.
enum : int {
  SCAN_EXIT_USAGE = 1,
  SCAN_EXIT_LAYER = 2,     // the layer or the table cannot be opened or read
  SCAN_EXIT_FIELD = 3,     // a named field is missing
  SCAN_EXIT_VALUE = 4,     // case counts, populations or expected counts that cannot be used
  SCAN_EXIT_ID = 5,        // missing, blank-containing, too long, duplicate or unjoined ids
  SCAN_EXIT_GEOMETRY = 6,  // an empty, non-polygonal or unrepairable geometry
  SCAN_EXIT_CRS = 7,       // coordinates that are not latitude/longitude
  SCAN_EXIT_WRITE = 8,     // an output cannot be written
  SCAN_EXIT_TOOLONG = 9,   // the scan would run for more than about 10 minutes (without --yes)
  SCAN_EXIT_ENGINE = 10,   // the scan itself failed (its message is shown)
  SCAN_EXIT_INTERRUPTED = 130,
};

struct ScanOptions {
  std::string layerpath, layername, idfield, casesfield, popfield, expfield, labelfield;
  std::string tablepath, tableid;
  std::string encoding;  // of the layer's and the table's text; empty: UTF-8
  std::string model = "poisson", window = "flexible";
  bool restricted = false;
  double alpha = 0.2;
  std::string tail = "high";  // high, low or both: the rates scanned
  std::string powerfield;     // --power: the layer's field of relative risks; empty: no power evaluation
  int powersets = 1000;       // --power-sets
  int maxareas = 0;           // 0: the default
  // The largest cluster as a share of the total population (or expected
  // count), 0 < share <= 0.5; 0: no such limit.
  double maxpopshare = 0;
  int replicates = 999;
  int seed = 5489;
  int threads = 0;
  bool round = false, linkislands = false, planar = false, yes = false;
  double snap = 0;
  std::string contiguity = "queen";  // queen or rook, when no neighbour file is given
  std::string neighboursfile;        // a GAL file of neighbours, ids as in the layer
  std::string outdir;
  // The map: as qorvex-map's options of the same names.
  std::string title;  // empty: made from the layer's name, the cases field and the model
  bool significantonly = false;
  double mapalpha = 0.05, labelsize = 12, width = 0;
  std::string program = "qorvex-scan";  // for the record of the run
  std::string source;                   // where the layer came from, when not a file of the user's
  std::vector<std::string> command;     // the command line (or the call) that made the run
  bool binomial() const { return model == "binomial"; }
};

// What the reading changed in the data on its way to the scan, for the
// record of the run (each change is also said once on standard error).
struct DataChanges {
  long long roundedrows = 0;  // --round: case counts that were not integers
  double roundedfrom = 0;     // the total before rounding
  long long roundedto = 0;    // and after
  struct Link {
    std::string from, to;
    double distance = 0;  // km on the plane, or layer units
  };
  std::vector<Link> linked;                                   // --link-islands
  std::vector<std::pair<std::string, std::string>> snapped;   // pairs that --snap added
  std::vector<std::pair<std::string, std::string>> excluded;  // id, why it is left out of the scan
  std::vector<std::string> unjoined;                          // table ids that join no area
  std::vector<std::string> islands;                           // areas left without a neighbour
  // Expected counts given with --expected are scaled to the total of the
  // cases: the total as supplied (areas in the scan) and the factor.
  double suppliedexpected = 0, expectedfactor = 1;
};

struct ScanArea {
  std::string id, label;
  long long cases = 0;
  double value = 0;  // population (binomial, or Poisson from --population) or expected count
  double rr = 1;     // relative risk of the power evaluation (--power)
  PlacedArea geo;
  GeometryPtr shape;  // the cleaned polygon in the layer's coordinates
};

struct ScanData {
  std::vector<ScanArea> areas;
  std::vector<std::vector<int>> neighbours;
  std::string layername;
  bool planar = false;                 // coordinates written as planar (CARTESIAN=1)
  bool metres = true;                  // planar coordinates in km of the equal-area plane, else layer units
  bool hascrs = false;                 // the layer's coordinates can be turned into degrees
  bool assumeddegrees = false;         // no reference system; the coordinates read as degrees
  OGRSpatialReferenceH srs = nullptr;  // the layer's (owned clone), or WGS 84 when assumed
  long long totalcases = 0;
  double totalvalue = 0;
  DataChanges changes;
  ScanData() = default;
  ScanData(const ScanData&) = delete;
  ScanData& operator=(const ScanData&) = delete;
  ~ScanData();
};

// Reads and checks everything. Problems of the data are all counted and the
// first ten of each kind listed on standard error before the command fails;
// warnings are printed and the reading goes on.
void readscaninput(const ScanOptions& o, ScanData& d);

// A field value as an id: integral reals without their decimals.
std::string idtext(OGRFeatureH f, int field);

}  // namespace qvtools
