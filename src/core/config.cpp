// The typed configuration from the parameter file's settings.
#include "core/config.h"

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
  return c;
}

}  // namespace qv
