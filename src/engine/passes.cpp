// The cluster passes: pass 0 scans the observed data with every replicate and
// gives the most likely cluster and the replicate maxima; each later pass
// scans the observed data again without the areas already reported. Each
// cluster is ranked among the replicate maxima (Monte Carlo rank); the passes
// stop at a pass without a cluster or at a cluster that ranks last. The
// critical values are taken from the sorted maxima.
#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>

#include "engine/distance.h"
#include "engine/engine.h"
#include "engine/gumbel.h"
#include "engine/model.h"
#include "engine/scanpass.h"
#include "engine/strategy.h"
#include "random/replicates.h"

namespace qv {

namespace {

// The most passes of a run: the most likely cluster and 64 secondary ones.
constexpr int32_t kLastPass = 64;

// Monte Carlo rank: 1 plus the number of replicate maxima (sorted descending)
// that are not strictly below the statistic.
int32_t montecarlorank(const EvalTables& tables, int32_t simcount, double statistic) {
  for (int32_t i = 1; i <= simcount; ++i) {
    if (tables.maxstat[i] < statistic) return i;
  }
  return simcount + 1;
}

ClusterResult clusterresult(const Config& config, const Study& study, const EvalTables& tables, int32_t pass,
                            const ClusterRecord& cluster, const GumbelFit& gumbel) {
  const int32_t S = config.simcount;
  ClusterResult c;
  c.pass = pass;
  c.number = pass + 1;
  c.areas.assign(cluster.areas.begin(), cluster.areas.begin() + cluster.nareas);
  c.cases = cluster.cases;
  c.expected = cluster.expected;
  c.statistic = cluster.statistic;
  c.rank = montecarlorank(tables, S, cluster.statistic);
  c.pvalue = static_cast<double>(c.rank) / static_cast<double>(S + 1);
  c.pgumbel = gumbelp(gumbel, cluster.statistic);
  c.maxdistance = maxdist(config, study, cluster.areas.data(), cluster.nareas, c.farthest[0], c.farthest[1]);
  c.last = c.rank == S + 1;
  return c;
}

// The windows a pass formed, from the counters of its threads before it
// (`before`): split by replicates (without restriction) every thread forms
// every window, so one thread's count is the pass's.
int64_t passwindows(const Config& config, const ScanWorkers& workers, const std::vector<int64_t>& before,
                    int32_t R) {
  const bool eachformsall =
      R > 0 && config.statistic != Statistic::Restricted && !workers.handedcentres && !workers.pruned;
  int64_t windows = 0;
  for (size_t t = 0; t < workers.states.size(); ++t) {
    windows += workers.states[t].counters.windows - before[t];
    if (eachformsall) break;
  }
  return windows;
}

// The figures of the clusters and the areas (RunResult), from the study as
// the run left it and the clusters found.
void tablefigures(const Config& config, const Study& study, RunResult& result) {
  const size_t n = static_cast<size_t>(study.N);
  const double C = static_cast<double>(study.casetotals[0]);
  double kept = 0;  // the values of the areas not excluded
  for (size_t i = 0; i < n; ++i) {
    if (study.area[i].population > 0.0) kept += study.area[i].population;
  }
  result.areas.assign(n, AreaResult{});
  for (size_t i = 0; i < n; ++i) {
    AreaResult& a = result.areas[i];
    a.cases = study.area[i].observed;
    a.excluded = study.areastate[i] == AreaState::Excluded;
    a.expected = a.excluded ? 0 : study.area[i].population * C / kept;
  }
  withmodel(config.model, [&](auto lik) {
    using Lik = decltype(lik);
    const double total = Lik::valuetotal(kept, C);
    for (ClusterResult& c : result.clusters) {
      double value = 0;
      for (AreaIndex m : c.areas) {
        value += Lik::clustervalue(study.area[m].population, result.areas[m].expected);
        result.areas[m].cluster = c.number;
        result.areas[m].pvalue = c.pvalue;
      }
      const double cc = static_cast<double>(c.cases);
      c.value = value;
      c.expectedcases = Lik::expectedcases(value, C, kept);
      c.oe = cc / c.expectedcases;
      c.relativerisk = (cc / value) / ((C - cc) / (total - value));
    }
  });
}

RunResult runpasses(const Config& config, Study& study, EvalTables& tables, const RunObserver& observer,
                    const std::atomic<bool>* stop, const ScanSplit* split) {
  const int32_t S = config.simcount;
  const bool distributed = split && split->ranks > 1;
  if (!distributed) split = nullptr;
  // Replicates that the load step left to the scan: drawn during pass 0 where
  // it can (scanpass), before the scan with restriction (the mid-p values need
  // them all) and over several processes.
  std::optional<ReplicateDraws> draws;
  if (study.drawpending) {
    draws.emplace(config, study);
    if (config.statistic == Statistic::Restricted || distributed) {
      if (!drawreplicates(config, study, tables, *draws, stop)) {
        throw RunError{exitcode::Cancelled, "Run cancelled.\n", Stream::Err};
      }
    }
  }
  if (config.statistic == Statistic::Restricted) fillmidpvalues(config, study);
  ScanWorkers workers;
  initworkers(config, study, tables, workers, scanthreads(config), distributed);
  ClusterRecord cluster;
  cluster.areas.reserve(config.clustersize);
  RunResult result;
  result.threads = workers.threads;
  result.simd = workers.states.empty() ? SimdPath::Scalar : workers.states[0].replay.simd;
  result.strategy = strategyname(tables, config.model);
  std::vector<int64_t> before(workers.states.size());

  startrun(tables);

  GumbelFit gumbel{};
  bool last = false;
  for (int32_t pass = 0; pass <= kLastPass && !last; ++pass) {
    const int32_t R = pass == 0 ? S : 0;
    if (observer.onpassstart) observer.onpassstart(pass, R);
    // Pass 0's table rows are reset by the threads that scan them (scanpass).
    resettables(tables, study.baselinetotal, R, R == 0);

    CentreHook progress;
    if (observer.oncentre) {
      const int32_t total = study.N - study.nexcluded;
      progress = [&observer, pass, total, done = int32_t{0}](int32_t centre) mutable {
        observer.oncentre(pass, centre, done++, total);
      };
    }
    // The work finished, counted under a lock of its own (from any scan thread).
    std::mutex worklock;
    WorkDone work;
    work.pass = pass;
    workers.onwork = nullptr;
    if (observer.onwork) {
      workers.onwork = [&observer, &worklock, &work](WorkDone::Unit unit, int32_t more, int64_t evaluations,
                                                     int32_t total) {
        std::lock_guard<std::mutex> hold(worklock);
        work.unit = unit;
        work.done += more;
        work.total = total;
        work.evaluations += evaluations;
        observer.onwork(work);
      };
    }
    ReplicateDraws* drawing = pass == 0 && draws && !draws->done() ? &*draws : nullptr;
    for (size_t t = 0; t < before.size(); ++t) before[t] = workers.states[t].counters.windows;
    if (!scanpass(config, study, tables, workers, R, progress, stop, split, drawing)) {
      throw RunError{exitcode::Cancelled, "Run cancelled.\n", Stream::Err};
    }
    workers.onwork = nullptr;
    result.windows += passwindows(config, workers, before, R);
    if (pass == 0) study.drawpending = false;

    passcluster(study, tables, workers, R, cluster);
    if (split) {
      // Every rank has the maxima of its own replicates; rank 0 alone has
      // replicate 0 whole, so its cluster is the pass's everywhere.
      if (pass == 0 && split->gathermaxima) split->gathermaxima(tables.maxstat, S + 1);
      if (split->sharecluster) split->sharecluster(cluster);
      tables.maxstat[0] = cluster.statistic;
    }
    for (int32_t t = 0; t < cluster.nareas; ++t) study.areastate[cluster.areas[t]] = AreaState::Reported;

    if (pass == 0) {
      result.maxima.assign(tables.maxstat.begin(), tables.maxstat.begin() + 1 + S);
      gumbel = gumbelfit(result.maxima);
      if (observer.onmaxima) observer.onmaxima(result.maxima);
      std::sort(tables.maxstat.begin() + 1, tables.maxstat.begin() + 1 + S, std::greater<double>());
    }

    if (cluster.nareas == 0) {
      if (observer.onnocluster) observer.onnocluster(pass);
      if (observer.onpassend) observer.onpassend(pass, nullptr);
      last = true;
    } else {
      result.clusters.push_back(clusterresult(config, study, tables, pass, cluster, gumbel));
      const ClusterResult& found = result.clusters.back();
      if (observer.oncluster) observer.oncluster(found);
      if (observer.onpassend) observer.onpassend(pass, &found);
      last = found.last;
    }
  }

  // Critical values: element k of the maxima after the sort, k = (SIMCOUNT + 1) x level,
  // at least 1 when there are replicates, so that each is a replicate maximum
  // (element 0 holds the observed maximum of the last pass).
  int32_t k01 = static_cast<int32_t>(static_cast<double>(S + 1) * 0.01);
  int32_t k05 = static_cast<int32_t>(static_cast<double>(S + 1) * 0.05);
  if (S >= 1) {
    k01 = std::max(k01, 1);
    k05 = std::max(k05, 1);
  }
  result.critical01 = tables.maxstat[k01];
  result.critical05 = tables.maxstat[k05];
  for (const SearchState& st : workers.states) result.evaluations += st.counters.evaluations;
  tablefigures(config, study, result);
  if (observer.onfinish) observer.onfinish(result.critical01, result.critical05);
  return result;
}

}  // namespace

RunResult runscan(const Config& config, Study& study, EvalTables& tables, const RunObserver& observer,
                  const std::atomic<bool>* stop, const ScanSplit* split) {
  try {
    return runpasses(config, study, tables, observer, stop, split);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    // From any thread of the scan (runthreads hands a thread's failure on).
    failmemory("ErrMemory -- the scan's tables");
  } catch (const std::exception& e) {
    internalerror(e.what());
  }
}

}  // namespace qv
