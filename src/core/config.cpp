// The typed configuration from the parameter file's settings.
#include "core/config.h"

#include <limits>

#include "core/error.h"
#include "core/limits.h"

namespace qv {

Config makeconfig(const RunSettings& s) {
  Config c;
  c.model = s.MODEL == 1 ? Model::Binomial : Model::Poisson;
  c.window = s.SCANMETHOD == 1 ? Window::Circular : Window::Flexible;
  c.statistic = s.STATTYPE == 1 ? Statistic::Restricted : Statistic::Plain;
  c.replicates = s.RANTYPE == 0 ? ReplicateKind::Multinomial : ReplicateKind::Independent;
  c.metric = s.CARTESIAN == 1 ? Metric::Planar : Metric::Spherical;
  c.simcount = s.SIMCOUNT;
  c.seed = s.RANSEED;
  c.clustersize = s.CLUSTERSIZE;
  c.radius = s.RADIUS;
  c.ralpha = s.RALPHA;
  c.threads = s.THREADS;
  c.tail = s.TAIL == 1 ? Tail::Low : (s.TAIL == 2 ? Tail::Both : Tail::High);
  c.gumbel = s.GUMBEL != 0;
  c.maxpopshare = s.MAXPOPSHARE;
  return c;
}

double popcap(double share, double total) {
  if (share == 0.0) return std::numeric_limits<double>::infinity();
  return share * total;
}

void validate(Config& c, int32_t nareas) {
  if (c.simcount >= kSimcountLimit) fail(exitcode::Setting, "SIMCOUNT is too large!");
  if (c.simcount < 0) fail(exitcode::Setting, "SIMCOUNT is negative!");
  if (c.clustersize < 0) fail(exitcode::Setting, "CLUSTERSIZE is negative!");
  if (c.maxpopshare != 0.0 && !validpopshare(c.maxpopshare)) fail(exitcode::Setting, kPopShareMessage);
  if (c.clustersize > nareas) c.clustersize = nareas;
  // The window search keeps a stack of N x CLUSTERSIZE candidates; a study that
  // would give it no room cannot be scanned.
  if (static_cast<int64_t>(nareas) * c.clustersize == 0) fail(exitcode::Setting, "ErrMemory -- caz");
}

}  // namespace qv
