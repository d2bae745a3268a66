// Preparation of the evaluation tables, the replicate maxima of the
// minimum-expected tables and the cluster of a pass.
#include "engine/evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/limits.h"
#include "core/memory.h"
#include "engine/model.h"
#include "engine/strategy.h"

namespace qv {

namespace {

// True when the minimum-expected tables of the study fit into the memory
// available now.
bool tablesfit(const Config& config, const Study& study) {
  const uint64_t ncol = (static_cast<uint64_t>(study.casetotalmax) + 1) * (config.tail == Tail::Both ? 2 : 1);
  // A pruned search keeps row 0 alone.
  const uint64_t nrep =
      prunedsearch(config, Evaluation::Tables) ? 1 : static_cast<uint64_t>(config.simcount) + 1;
  const uint64_t zcol = static_cast<uint64_t>(config.clustersize);
  // Counted in long double so that an absurd product cannot wrap around.
  const long double bytes = static_cast<long double>(ncol) * sizeof(int32_t) +
                            static_cast<long double>(ncol) * zcol * sizeof(AreaIndex) +
                            static_cast<long double>(nrep) * ncol * sizeof(double);
  if (bytes >= 1.8e19L) return false;
  return tablefits(static_cast<uint64_t>(bytes));
}

}  // namespace

bool prunedsearch(const Config& config, Evaluation evaluation) {
  // The bound's masks hold a candidate prefix of at most 64 usable areas.
  if (!config.prune || config.window != Window::Flexible || config.clustersize > kPruneMaxAreas) return false;
  if (config.forceprune) return config.clustersize >= 2;
  // Measured on the NC map with 999 replicates (one thread): the pruned search
  // costs a fixed greedy start per replicate, so the full search is faster up
  // to 12 areas with the tables and up to 10 with the direct evaluation. With
  // restriction the full search forms only the windows of areas that pass the
  // gate: at RALPHA 0.2 it was faster at every size measured (up to 40 areas),
  // and the pruned search from 20 areas at RALPHA 0.3 (1.2 to 1.4 times),
  // from 15 at 0.4 (1.3 times at 15, 17 at 40) and from 10 at 0.5 (1.4 times
  // at 10, 170 at 40). Scans of low rates and of both tails gain at the same
  // sizes (NC: 1.1 to 1.2 times at 13 areas, 0.6 at 10; with restriction at
  // RALPHA 0.5 1.4 times at 10, at 0.2 no gain at 20; binomial, direct: even
  // at 11, 6 to 8 times at 15).
  if (config.statistic == Statistic::Restricted) {
    const float ralpha = config.ralpha;
    const int32_t from = ralpha >= 0.5f ? 10 : ralpha >= 0.4f ? 15 : ralpha >= 0.3f ? 20 : 65;
    return config.clustersize >= from;
  }
  return config.clustersize >= (evaluation == Evaluation::Tables ? 13 : 11);
}

Evaluation choosestrategy(const Config& config, int32_t casetotalmax) {
  if (config.model == Model::Binomial) return Evaluation::Direct;
  const int64_t product = static_cast<int64_t>(config.simcount) * static_cast<int64_t>(casetotalmax);
  return product > 99999999 ? Evaluation::Direct : Evaluation::Tables;
}

void prepareeval(const Config& config, const Study& study, EvalTables& tables) {
  const int32_t nrep = config.nrep();
  tables.nrep = nrep;
  tables.tail = config.tail;
  tables.minimum.lowcolumn = config.tail == Tail::Both ? study.casetotalmax + 1 : 0;
  tables.minimum.columns = (study.casetotalmax + 1) * (config.tail == Tail::Both ? 2 : 1);
  tables.minimum.maxareas = config.clustersize;
  tables.evaluation = Evaluation::Direct;
  tables.direct.length = 0;
  allocate(tables.maxstat, static_cast<size_t>(nrep), "ErrMemory - maxstat");

  tables.evaluation = choosestrategy(config, study.casetotalmax);
  if (tables.evaluation == Evaluation::Tables && !tablesfit(config, study)) {
    // The minimum-expected tables cannot be had: evaluating every window
    // directly gives the same maxima in a fraction of the memory. When even
    // that cannot be had, the tables' own allocation ends the run below.
    const uint64_t direct = static_cast<uint64_t>(nrep) * sizeof(double) +
                            static_cast<uint64_t>(config.clustersize) * sizeof(AreaIndex);
    if (tablefits(direct)) {
      tables.evaluation = Evaluation::Direct;
      tables.directfortables = true;
    }
  }
  tables.pruned = prunedsearch(config, tables.evaluation);
  const size_t rows = tables.pruned ? 1 : static_cast<size_t>(nrep);
  withstrategy(tables.evaluation, [&](auto s) { s.allocate(config, tables, rows); });
  replicatesdrawn(config, study, tables, 0, nrep - 1);
}

void fillnullterms(const Config& config, const Study& study, EvalTables& tables, int32_t first,
                   int32_t last) {
  withmodel(config.model, [&](auto model) {
    using Lik = decltype(model);
    for (int32_t r = first; r <= last; ++r)
      tables.direct.nullterms[r] = Lik::null(study.casetotals[r], study.baselinetotal);
  });
}

void resetrows(EvalTables& tables, double baselinetotal, int32_t first, int32_t last) {
  withstrategy(tables.evaluation, [&](auto s) { s.resetrows(tables, baselinetotal, first, last); });
}

void resettables(EvalTables& tables, double baselinetotal, int32_t R, bool tablerows) {
  if (tablerows) resetrows(tables, baselinetotal, 0, R);
  const size_t rows = static_cast<size_t>(R) + 1;
  withstrategy(tables.evaluation, [&](auto s) { s.resetwindow(tables); });
  std::fill(tables.maxstat.begin(), tables.maxstat.begin() + rows, -1.0);
}

namespace {

// The pass found no cluster; its statistic is the observed maximum.
void noclusterfound(ClusterRecord& cluster, double statistic) {
  cluster.nareas = 0;
  cluster.areas.clear();
  cluster.cases = 0;
  cluster.expected = 0.0;
  cluster.statistic = statistic;
}

}  // namespace

double rowstatistic(const Study& study, const double* row, int32_t r, int32_t& best) {
  const double baselinetotal = study.baselinetotal;
  const int32_t n = study.casetotals[r];
  const double L0 = PoisLik::null(n, baselinetotal);
  double top = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    // An entry that no window set keeps baselinetotal: such a window has no outside.
    const double m = row[j];
    const double value = windowstatistic<PoisLik>(j, m, n, baselinetotal, m == baselinetotal, L0);
    if (value > top) {
      top = value;
      best = j;
    }
  }
  return top;
}

namespace {

// The largest statistic of the row of replicate r over the sides the tables
// keep; `best` is the column of the entry that gives it (-1: none above 0).
// The high-rate side comes first, so that it keeps a tie.
double rowmaximum(const Study& study, const EvalTables& tables, const double* row, int32_t r, int32_t& best) {
  double top = 0.0;
  if (tables.tail != Tail::Low) top = rowstatistic(study, row, r, best);
  if (tables.tail == Tail::High) return top;
  const double baselinetotal = study.baselinetotal;
  const int32_t n = study.casetotals[r];
  const double L0 = PoisLik::null(n, baselinetotal);
  const double* low = row + tables.minimum.lowcolumn;
  for (int32_t j = 0; j <= n; ++j) {
    // An entry that no window set keeps baselinetotal; the others hold -ez.
    if (low[j] == baselinetotal) continue;
    const double m = -low[j];
    const double value = tailstatistic<PoisLik>(Tail::Low, j, m, n, baselinetotal, false, L0);
    if (value > top) {
      top = value;
      best = tables.minimum.lowcolumn + j;
    }
  }
  return top;
}

double rowmaximum(const Study& study, const EvalTables& tables, int32_t r, int32_t& best) {
  return rowmaximum(study, tables,
                    tables.minimum.expected.data() + static_cast<size_t>(r) * tables.minimum.columns, r,
                    best);
}

// Whether a column of the tables belongs to the low-rate side.
bool lowcolumn(const EvalTables& tables, int32_t col) {
  return tables.tail == Tail::Low || (tables.tail == Tail::Both && col >= tables.minimum.lowcolumn);
}

}  // namespace

double tablerowstatistic(const Study& study, const EvalTables& tables, const double* row, int32_t r) {
  int32_t unused = -1;
  return rowmaximum(study, tables, row, r, unused);
}

void tablerowmaxima(const Study& study, EvalTables& tables, int32_t first, int32_t last) {
  for (int32_t r = first; r <= last; ++r) {
    int32_t unused = -1;
    tables.maxstat[r] = rowmaximum(study, tables, r, unused);
  }
}

void tablemaxima(const Study& study, EvalTables& tables, int32_t R, ClusterRecord& cluster) {
  int32_t best = -1;
  tables.maxstat[0] = rowmaximum(study, tables, 0, best);
  tablerowmaxima(study, tables, 1, R);
  if (best < 0) {
    noclusterfound(cluster, tables.maxstat[0]);
    return;
  }
  const int32_t len = tables.minimum.lengths[best];
  const AreaIndex* z = tables.minimum.windows.data() + static_cast<size_t>(best) * tables.minimum.maxareas;
  cluster.areas.assign(z, z + len);
  std::sort(cluster.areas.begin(), cluster.areas.end());
  cluster.nareas = len;
  const bool low = lowcolumn(tables, best);
  cluster.cases = low ? best - tables.minimum.lowcolumn : best;
  cluster.expected = low ? -tables.minimum.expected[best] : tables.minimum.expected[best];
  cluster.statistic = tables.maxstat[0];
}

void directcluster(const Study& study, const EvalTables& tables, ClusterRecord& cluster) {
  if (tables.directfortables && !(tables.maxstat[0] > 0.0)) {
    // Standing in for the tables, which record only windows that depart from
    // the common rate in the direction scanned.
    noclusterfound(cluster, tables.maxstat[0]);
    return;
  }
  cluster.nareas = tables.direct.length;
  cluster.areas.assign(tables.direct.window.begin(), tables.direct.window.begin() + tables.direct.length);
  cluster.cases = 0;
  cluster.expected = 0;
  for (int32_t t = 0; t < cluster.nareas; ++t) {
    cluster.cases += study.casesrow(cluster.areas[t])[0];
    cluster.expected += study.baseline[cluster.areas[t]];
  }
  cluster.statistic = tables.maxstat[0];
  std::sort(cluster.areas.begin(), cluster.areas.end());
}

}  // namespace qv
