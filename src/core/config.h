// The typed configuration of a run: the parameter file's integer settings as
// enums, built once from the settings (which stay as they are for the echo and
// the report).
#pragma once

#include <cstdint>

#include "core/settings.h"

namespace qv {

enum class Model { Poisson, Binomial };
enum class Window { Flexible, Circular };
// Plain: the log likelihood ratio; Restricted: only areas whose mid-p value
// lies below RALPHA may join a window.
enum class Statistic { Plain, Restricted };
// Multinomial: the observed total spread over the areas; Independent: a
// Poisson or binomial number per area.
enum class ReplicateKind { Multinomial, Independent };
// Spherical: latitude and longitude on a sphere of RADIUS; Planar: Cartesian.
enum class Metric { Spherical, Planar };
// The rates a window is scanned for: High, an elevated rate inside; Low, a
// lowered one; Both, whichever of the two gives the larger statistic.
enum class Tail { High, Low, Both };

struct Config {
  Model model = Model::Poisson;
  Window window = Window::Flexible;
  Statistic statistic = Statistic::Plain;
  ReplicateKind replicates = ReplicateKind::Multinomial;
  Metric metric = Metric::Spherical;
  int32_t simcount = 999;    // replicates 1..simcount; replicate 0 is the observed data
  int32_t seed = 5489;       // RANSEED
  int32_t clustersize = 15;  // the most areas a window may hold (at most N once loaded)
  double radius = 6370.0;    // of the sphere, in the unit of the distances
  float ralpha = 0.2f;       // the restriction's threshold (single precision, as read)
  int32_t threads = 0;       // below 1: one per hardware thread
  Tail tail = Tail::High;    // TAIL
  bool gumbel = false;       // GUMBEL: the report shows each cluster's Gumbel p-value
  // MAXPOPSHARE: a window whose summed expected count (or population) is
  // above this share of the study's total is neither evaluated nor extended;
  // 0: no limit. At most 0.5 when set.
  double maxpopshare = 0.0;
  // Options of the caller, not of the parameter file (the programs take them
  // from QORVEX_SIMD, QORVEX_HARDWARE_THREADS and QORVEX_SEARCH); no value changes a result.
  int32_t simd = -1;            // the widest SIMD path to use (SimdPath); below 0: the widest there is
  int32_t hardwarethreads = 0;  // taken as the hardware's number of threads; below 1: the hardware's
  // The flexible search leaves out the windows that cannot reach a
  // replicate's maximum where that is exact and saves time; false: every
  // window is formed (the programs' QORVEX_SEARCH=full). `forceprune` prunes
  // wherever that is exact, whatever it costs (QORVEX_SEARCH=pruned: tests and
  // benchmarks of the pruned search on small windows).
  bool prune = true;
  bool forceprune = false;

  int32_t nrep() const { return simcount + 1; }
};

// The message of a MAXPOPSHARE that is not a number above 0 and at most 0.5.
inline constexpr const char* kPopShareMessage = "MAXPOPSHARE must be a number above 0 and at most 0.5!";

// True when `share` may be a population share limit (0 < share <= 0.5).
inline bool validpopshare(double share) { return share > 0.0 && share <= 0.5; }

// The largest number of data sets of a power evaluation (POWERSETS), and the
// message of a POWERSETS that is not a whole number from 1 to it.
inline constexpr int32_t kMaxPowerSets = 1000000;
inline constexpr const char* kPowerSetsMessage = "POWERSETS must be a whole number from 1 to 1000000!";

// The most expected count (or population) that a window may hold: share x
// total, or +infinity without a limit (share 0).
double popcap(double share, double total);

// The configuration of the settings.
Config makeconfig(const RunSettings& settings);

// The checks of the settings for a study of `nareas` areas, in the order and
// with the messages of the parameter file (a RunError of kind Setting): a
// SIMCOUNT of 1000000 or more, or negative; a negative CLUSTERSIZE; then
// CLUSTERSIZE is lowered to nareas, and a window size of 0 (CLUSTERSIZE 0, or
// no area) is refused ("ErrMemory -- caz", code 1). A population share
// outside 0 < share <= 0.5 (other than 0, no limit) is refused with
// kPopShareMessage.
void validate(Config& config, int32_t nareas);

}  // namespace qv
