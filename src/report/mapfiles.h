// The machine-readable files from which maps and cluster lists are drawn:
// the cluster list file, the NODEFILE, the LAMBDAFILE and the EDGEFILE, with
// the reader of the two map files that the companion commands use. Writer and
// reader are defined here together, so the layout has one definition:
//
//   LAMBDAFILE  the count of maxima (SIMCOUNT + 1); one maximum per line (the
//               observed one first, then the replicates in replicate order);
//               the bounding box "minfirst minsecond maxfirst maxsecond"; one line
//               per neighbouring pair "flag first second first second" (flag 1
//               when both areas lie in the most likely cluster); a line
//               kLambdaSeparator; one line per area "position name state first
//               second" (state -1 excluded, 1 in the most likely cluster, else 0).
//   NODEFILE    per cluster, one line per area "position<TAB>cluster<TAB>first
//               <TAB>second", then kNodePvaluePrefix and its p-value.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "core/textio.h"
#include "engine/engine.h"
#include "study/study.h"

namespace qv {

// Writes the LAMBDAFILE and the EDGEFILE lines and finishes the LAMBDAFILE
// (both are open since the start of the run). Called after pass 0, with its
// maxima (observed first, then the replicates in replicate order) and the most
// likely cluster marked in the study.
void writemapfiles(const Study& study, const std::vector<double>& maxima, TextWriter& lambda,
                   TextWriter& edge);

// The cluster list lines and NODEFILE lines of one cluster's areas.
void writeclusterareas(const Study& study, const ClusterResult& cluster, TextWriter& clt, TextWriter& node);

// The NODEFILE line with a cluster's p-value.
void writenodepvalue(TextWriter& node, double pvalue);

// The line between the pairs and the areas of the LAMBDAFILE.
inline constexpr const char* kLambdaSeparator = "-";
// The start of a NODEFILE p-value line.
inline constexpr const char* kNodePvaluePrefix = "***";

// What the map files hold, as read back.
struct MapArea {
  std::string name;
  int state = 0;                 // -1 excluded, 1 in the most likely cluster, 0 otherwise
  double first = 0, second = 0;  // latitude/longitude, or planar coordinates
};

struct MapPair {
  int flag = 0;  // 1: both ends in the most likely cluster
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

struct MapCluster {
  int number = 0;
  std::vector<int> members;  // area positions
  double p = NAN;
};

struct MapFiles {
  std::vector<double> maxima;  // observed maximum first, then the replicate maxima
  std::vector<MapPair> pairs;
  std::vector<MapArea> areas;
  std::vector<MapCluster> clusters;
};

// The line and number rules of the readers of a run's files (also used by the
// companion commands for the parameter and case files).
namespace mapline {
// The lines of a file without their carriage returns; false when it cannot be opened.
bool readlines(const std::string& path, std::vector<std::string>& lines);
// A whole token as a finite double, or as a long.
bool parsedouble(const std::string& s, double& v);
bool parseint(const std::string& s, long& v);
// The white-space-separated tokens of a line.
std::vector<std::string> tokens(const std::string& line);
}  // namespace mapline

// Reads a LAMBDAFILE into `run` (maxima, pairs, areas). False, with a message
// naming the file and the line, when it cannot be read or has another layout.
bool readlambdafile(const std::string& path, MapFiles& run, std::string& error);

// Reads a NODEFILE into `run.clusters`; the areas must be read first.
bool readnodefile(const std::string& path, MapFiles& run, std::string& error);

}  // namespace qv
