// Preparation of the evaluation tables and the replicate maxima of the
// minimum-expected tables.
#include "engine/evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "engine/likelihood.h"
#include "random/replicates.h"

namespace qv {

namespace {

// A table of `rows` rows of `cols` entries, stored in one block. A zero-sized
// row table or row, or a block that cannot be had, ends the run with the
// message of the row table or of its rows.
template <class T>
void allocaterows(std::vector<T>& table, size_t rows, size_t cols, const char* tablemsg,
                  const char* rowmsg) {
  if (rows == 0) fail(1, tablemsg);
  if (cols == 0) fail(1, rowmsg);
  if (rows > std::numeric_limits<size_t>::max() / sizeof(T) / cols) fail(1, rowmsg);
  allocate(table, rows * cols, rowmsg);
}

// True when the minimum-expected tables of the study fit into the memory
// available now.
bool tablesfit(const RunSettings& settings, const Study& study) {
  const uint64_t ncol = static_cast<uint64_t>(study.nGmax) + 1;
  const uint64_t nrep = static_cast<uint64_t>(settings.SIMCOUNT) + 1;
  const uint64_t zcol = static_cast<uint64_t>(settings.CLUSTERSIZE);
  // Counted in long double so that an absurd product cannot wrap around.
  const long double bytes = static_cast<long double>(ncol) * sizeof(int32_t) +
                            static_cast<long double>(ncol) * zcol * sizeof(int16_t) +
                            static_cast<long double>(nrep) * ncol * sizeof(double);
  if (bytes >= 1.8e19L) return false;
  return tablefits(static_cast<uint64_t>(bytes));
}

}  // namespace

int32_t choosedirecteval(const RunSettings& settings, int32_t nGmax) {
  if (settings.MODEL == 1) return 1;
  const int64_t product = static_cast<int64_t>(settings.SIMCOUNT) * static_cast<int64_t>(nGmax);
  return product > 99999999 ? 1 : 0;
}

void prepareeval(const RunSettings& settings, const Study& study, EvalTables& tables) {
  const int32_t nrep = settings.SIMCOUNT + 1;
  tables.nrep = nrep;
  tables.ncol = study.nGmax + 1;
  tables.zcol = settings.CLUSTERSIZE;
  tables.directeval = 1;
  tables.MLC_zlength = 0;
  allocate(tables.maxstat, static_cast<size_t>(nrep), "ErrMemory - maxstat");

  tables.directeval = choosedirecteval(settings, study.nGmax);
  if (tables.directeval == 0 && !tablesfit(settings, study)) {
    // The minimum-expected tables cannot be had: evaluating every window
    // directly gives the same maxima in a fraction of the memory. When even
    // that cannot be had, the tables' own allocation ends the run below.
    const uint64_t direct = static_cast<uint64_t>(nrep) * sizeof(double) +
                            static_cast<uint64_t>(settings.CLUSTERSIZE) * sizeof(int16_t);
    if (tablefits(direct)) {
      tables.directeval = 1;
      tables.directfortables = true;
    }
  }
  if (tables.directeval == 1) {
    allocate(tables.MLC_z, static_cast<size_t>(settings.CLUSTERSIZE), "ErrMemory - MLC_z");
    allocate(tables.Lbin0, static_cast<size_t>(nrep), "ErrMemory - Lbin0");
    for (int32_t r = 0; r < nrep; ++r) {
      tables.Lbin0[r] = settings.MODEL == 1 ? binnull(study.nG[r], study.populsum)
                                            : poisnull(study.nG[r], study.populsum);
    }
    return;
  }
  const size_t ncol = static_cast<size_t>(tables.ncol);
  allocate(tables.minmZ_zlength, ncol, "ErrMemory - minmZ_zlength");
  allocaterows(tables.minmZ_z, ncol, static_cast<size_t>(settings.CLUSTERSIZE), "ErrMemory -- minmZ_z",
               "ErrMemory -- minmZ_z[i]");
  allocaterows(tables.minmZ, static_cast<size_t>(nrep), ncol, "ErrMemory -- minmZ", "ErrMemory -- minmZ[i]");
}

void tablemaxima(const Study& study, EvalTables& tables, int32_t R, ClusterRecord& cluster) {
  const double populsum = study.populsum;
  int32_t best = -1;
  for (int32_t r = 0; r <= R; ++r) {
    const int32_t n = study.nG[r];
    const double L0 = poisnull(n, populsum);
    const double* row = tables.minmZ.data() + static_cast<size_t>(r) * tables.ncol;
    double top = 0.0;
    for (int32_t j = 1; j <= n; ++j) {
      const double m = row[j];
      if (m == populsum) continue;
      const double qin = static_cast<double>(j) / m;
      const double qout = static_cast<double>(n - j) / (populsum - m);
      if (!(qin > qout)) continue;
      const double middle = (qout == 0.0) ? 0.0 : static_cast<double>(n - j) * std::log(qout);
      const double value = static_cast<double>(j) * std::log(qin) + middle - L0;
      if (value > top) {
        top = value;
        if (r == 0) best = j;
      }
    }
    tables.maxstat[r] = top;
  }
  if (best < 0) {
    cluster.nareas = 0;
    cluster.areas.clear();
    cluster.cases = 0;
    cluster.expected = 0.0;
    cluster.statistic = tables.maxstat[0];
    return;
  }
  const int32_t len = tables.minmZ_zlength[best];
  const int16_t* z = tables.minmZ_z.data() + static_cast<size_t>(best) * tables.zcol;
  cluster.areas.assign(z, z + len);
  std::sort(cluster.areas.begin(), cluster.areas.end());
  cluster.nareas = len;
  cluster.cases = best;
  cluster.expected = tables.minmZ[best];
  cluster.statistic = tables.maxstat[0];
}

void loadstudy(RunSettings& settings, Study& study, EvalTables& tables) {
  readstudy(settings, study);
  makereplicates(settings, study);
  prepareeval(settings, study, tables);
}

}  // namespace qv
