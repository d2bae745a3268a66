// The run settings, one field per parameter-file key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

struct RunSettings {
  std::optional<std::string> CASE;
  std::optional<std::string> POPULATION;
  std::optional<std::string> COORDINATES;
  std::optional<std::string> MATRIX;
  std::optional<std::string> RESULTS;
  std::optional<std::string> cltfile;  // RESULTS followed by ".clt"
  std::optional<std::string> LAMBDAFILE;
  std::optional<std::string> NODEFILE;
  std::optional<std::string> EDGEFILE;
  std::optional<std::string> NEIGHBOURS;  // neighbour file (GAL), read in place of MATRIX
  int32_t SIMCOUNT = 999;
  int32_t RANSEED = 5489;
  int32_t CLUSTERSIZE = 15;  // lowered to N by the study loader
  int32_t CARTESIAN = 0;     // 1: planar coordinates
  double RADIUS = 6370.0;
  std::string COMMENT;
  int32_t MODEL = 0;       // 0 Poisson, 1 binomial
  int32_t RANTYPE = 0;     // 0 multinomial replicates, 1 independent numbers
  int32_t SCANMETHOD = 0;  // 0 flexible, 1 circular
  int32_t STATTYPE = 0;    // 1: log likelihood ratio with restriction
  float RALPHA = 0.2f;
  int32_t THREADS = 0;  // below 1: the number of hardware threads
  int32_t TAIL = 0;     // 0 high rates, 1 low rates, 2 both
  int32_t GUMBEL = 0;   // 1: Gumbel p-values in the report
  // The largest share of the total population (or expected count) that a
  // window may hold, 0 < share <= 0.5; 0: no such limit.
  double MAXPOPSHARE = 0.0;
  // Power evaluation: the file of relative risks by area name, and the number
  // of data sets drawn under them; both set, or neither (0 sets: no power run).
  std::optional<std::string> POWERFILE;
  int32_t POWERSETS = 0;
};

// A file name as printf shows it: "(null)" when it was not set.
inline const char* shown(const std::optional<std::string>& name) { return name ? name->c_str() : "(null)"; }

}  // namespace qv
