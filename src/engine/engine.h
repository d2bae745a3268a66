// The engine as a library: load a study, run every pass of the scan, and learn
// about progress and results through an observer. The engine prints nothing:
// failures arrive as RunError (core/error.h), everything else through the
// observer, and the caller decides what to show.
//
// A run in process:
//
//   RunSettings settings;                 // from the parameter file, or set by hand
//   Study study;
//   EvalTables tables;
//   RunObserver observer;                 // every member optional
//   const Config config = loadstudy(settings, study, tables, observer);
//   const RunResult result = runscan(config, study, tables, observer, &stop);
//
// Every call may throw RunError (qv::Error) and nothing else: an allocation that
// fails anywhere, in a scan thread too, is an Error of kind Memory; a run
// stopped through `stop` throws one of kind Cancelled (exitcode::Cancelled).
// Owning the study and running it again: engine/session.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "core/error.h"
#include "core/settings.h"
#include "engine/evaluate.h"
#include "engine/simd.h"
#include "study/study.h"

namespace qv {

// A cluster that a pass reports.
struct ClusterResult {
  int32_t pass = 0;              // 0: the most likely cluster; 1, 2, ...: secondary clusters
  int32_t number = 1;            // pass + 1: its number in the report and the cluster list
  std::vector<AreaIndex> areas;  // positions in the coordinates file, ascending
  int32_t cases = 0;             // observed cases in the cluster
  double expected = 0;           // expected cases (Poisson) or population (binomial)
  double statistic = 0;          // the log likelihood ratio
  int32_t rank = 0;              // Monte Carlo rank, 1 .. SIMCOUNT + 1
  double pvalue = 0;             // rank / (SIMCOUNT + 1)
  // The Gumbel p-value of the statistic (engine/gumbel.h: the fit to the
  // replicate maxima of pass 0); NaN when there is no fit (SIMCOUNT below 2,
  // or replicate maxima that are all equal).
  double pgumbel = 0;
  double maxdistance = 0;             // the largest distance between two of its areas
  std::array<int32_t, 2> farthest{};  // the first pair of areas at that distance
  bool last = false;                  // rank == SIMCOUNT + 1: no secondary pass follows
  // The figures a table of clusters shows, summed over `areas` in ascending order:
  double value = 0;          // expected cases (Poisson, as scaled) or population (binomial)
  double expectedcases = 0;  // expected cases in either model (binomial: value x cases / population)
  double oe = 0;             // cases / expectedcases
  // Relative risk, inside versus outside: (cases / value) / ((C - cases) / (V - value)),
  // C the case total and V the total of the values of the areas not excluded.
  double relativerisk = 0;
};

// An area as a run saw it.
struct AreaResult {
  int32_t cases = 0;      // observed cases
  double expected = 0;    // expected cases as scaled to the case total (either model); 0 when excluded
  bool excluded = false;  // no positive population: not scanned
  int32_t cluster = 0;    // the number of the cluster that holds it; 0: none
  double pvalue = 0;      // that cluster's p-value; 0: none
};

// What a completed run found.
struct RunResult {
  std::vector<ClusterResult> clusters;  // in pass order
  // The maxima of pass 0: [0] the observed data's, [1 .. SIMCOUNT] the
  // replicates', in replicate order.
  std::vector<double> maxima;
  double critical01 = 0;          // the statistic a cluster needs to be significant at 0.01
  double critical05 = 0;          // ... at 0.05
  std::vector<AreaResult> areas;  // by position
  // How the windows were evaluated: "poisson-tables", "poisson-direct" or
  // "binomial-direct"; the SIMD path and the scan threads used.
  const char* strategy = "";
  SimdPath simd = SimdPath::Scalar;
  int32_t threads = 1;
  // The work of every pass in this process: windows formed (split by
  // replicates, one traversal's; with restriction, every replicate's
  // searches) and window x replicate evaluations.
  int64_t windows = 0;
  int64_t evaluations = 0;
};

// What a pass has finished so far. The pruned search (EvalTables::pruned)
// searches each replicate over every centre on its own and finishes replicates: `done` of `total` replicates
// 0..R (those of this process's range). Every other scan finishes centres: `done` of `total` centres (those
// not excluded) have had their windows evaluated for every replicate; with the replicates split over several
// threads (restriction) these are the centres of the thread that holds replicate 0, each of them finished for
// its share of the replicates, the other threads keeping about the same pace. `evaluations` counts the window
// x replicate evaluations finished in the pass by the scans of centres without restriction
// (RunResult::evaluations, so far): they are replayed over the replicates in batches of windows, each batch
// reported, a centre of many windows in several.
struct WorkDone {
  enum class Unit : int8_t { Replicates, Centres };
  int32_t pass = 0;
  Unit unit = Unit::Centres;
  int32_t done = 0;
  int32_t total = 0;
  int64_t evaluations = 0;
};

// The events of a load and a run, in the order they happen. Every member is
// optional. The calls come from the thread that called loadstudy or runscan,
// except oncentre (see there); none of them is made from the scan's inner loops.
struct RunObserver {
  // An area without a positive population, excluded from the scan (load step,
  // as the loader finds it, before the load can still fail on the totals).
  std::function<void(int32_t area)> onexcluded;
  // The replicate generation begins (done = false) and has ended (done = true),
  // or, with LoadOptions::deferreplicates, has been handed over to runscan,
  // which draws the replicates during pass 0 (both calls come from loadstudy).
  std::function<void(bool done)> onreplicates;
  // A pass begins: pass 0 scans the observed data and `nreplicates` replicates,
  // each secondary pass the observed data alone (nreplicates = 0).
  std::function<void(int32_t pass, int32_t nreplicates)> onpassstart;
  // The scan of `centre` begins; `done` centres of `total` have begun before
  // it. Called in ascending order of centres, one call at a time, from a scan
  // thread (with several threads, not necessarily the caller's thread).
  std::function<void(int32_t pass, int32_t centre, int32_t done, int32_t total)> oncentre;
  // Work of the pass that is finished, in the units the scan finishes it
  // (WorkDone), each time some more is: per replicate or per batch of
  // centres, never per window. Called one call at a time, with `done`
  // rising, from a scan thread (as oncentre); the calls of a pass end before
  // onmaxima or onpassend.
  std::function<void(const WorkDone& work)> onwork;
  // Pass 0 has been scanned: the maxima (as in RunResult::maxima) before they
  // are sorted; the most likely cluster's areas are already marked
  // AreaState::Reported in the study.
  std::function<void(const std::vector<double>& maxima)> onmaxima;
  // The pass found a cluster (with its rank and p-value) ...
  std::function<void(const ClusterResult& cluster)> oncluster;
  // ... or found none; no pass follows.
  std::function<void(int32_t pass)> onnocluster;
  // The pass has ended; `cluster` is the one it reported (null: none).
  std::function<void(int32_t pass, const ClusterResult* cluster)> onpassend;
  // Every pass has ended; the critical values of the run.
  std::function<void(double critical01, double critical05)> onfinish;
};

// An observer that calls `first`, then `second`, for every event.
RunObserver chain(RunObserver first, RunObserver second);

// How the load step treats the replicates.
struct LoadOptions {
  // Leave multinomial replicates (whose totals, hence the tables, are known
  // before any draw) to runscan: with several scan threads one of them draws
  // the replicates while the others already scan those drawn (Study::drawpending
  // until then). The replicates, and so every result, are the same. Replicates
  // of the other kinds are drawn by loadstudy all the same.
  bool deferreplicates = false;
  // Config::prune and Config::forceprune for the configuration made from the
  // settings (the tables are sized for the search chosen here).
  bool prune = true;
  bool forceprune = false;
};

// The load step in one call: reads the study (from the files the settings
// name, or through `source`), generates the replicates (or, see LoadOptions,
// leaves them to runscan) and prepares the evaluation tables. Returns the
// run's configuration: that of the settings, validated (CLUSTERSIZE lowered to
// the number of areas; the settings stay as they are).
Config loadstudy(const RunSettings& settings, Study& study, EvalTables& tables,
                 const RunObserver& observer = {}, const LoadOptions& options = {});
Config loadstudy(const RunSettings& settings, const TextSource& source, Study& study, EvalTables& tables,
                 const RunObserver& observer = {}, const LoadOptions& options = {});

// A scan shared by several processes (ranks) that each loaded the same study
// and drew the same replicates. Pass 0 gives each rank a contiguous range of
// the replicates (replicaterange), split again over its threads; the
// secondary passes deal the centres out over the ranks, then over each rank's
// threads. The engine makes no calls between processes itself: the members
// below do, and each is called on every rank at the same point of the run,
// from the thread that called runscan.
struct ScanSplit {
  int32_t rank = 0;  // this process, 0 .. ranks - 1; rank 0 holds replicate 0
  int32_t ranks = 1;
  // Pass 0: maxstat[first .. last] holds the maxima of this rank's replicates
  // (replicaterange); fills in every other rank's, so that every rank ends with
  // all `nrep` maxima.
  std::function<void(std::vector<double>& maxstat, int32_t nrep)> gathermaxima;
  // A secondary pass: `part` holds replicate 0 of this rank's centres, with the
  // centre behind each entry (MinimumTables::centres, DirectMaxima::centre). On rank
  // 0 it must end as the merge of every rank's part (mergereplicate0).
  std::function<void(const Study& study, EvalTables& part)> mergepart;
  // The pass's cluster as rank 0 found it, handed to every rank.
  std::function<void(ClusterRecord& cluster)> sharecluster;
};

// The replicates first .. last (inclusive; empty when last < first) of `rank`
// among `ranks` when the replicates 0 .. nrep - 1 are split into contiguous
// ranges; with more ranks than replicates the last ranks get none, so rank 0
// always holds replicate 0.
void replicaterange(int64_t nrep, int32_t rank, int32_t ranks, int32_t& first, int32_t& last);

// Merges the replicate-0 entries of `from` into `into` (both parts of a split
// by centres): the smaller expected count (or the larger statistic) wins, equal
// values going to the smaller centre, as one thread would have met them.
void mergereplicate0(const Study& study, EvalTables& into, const EvalTables& from);

// The load step after the study's area table and adjacency are read:
// validates the configuration, prepares the study (preparestudy), generates
// the replicates (see LoadOptions) and prepares the evaluation tables.
// Returns the validated configuration.
Config preparerun(const Config& config, Study& study, EvalTables& tables, const RunObserver& observer = {},
                  const LoadOptions& options = {});

// Runs every pass over the loaded study (drawing first the replicates that
// the load step left to it): the most likely cluster with the Monte Carlo
// replicates, then secondary clusters until a pass finds none, a
// cluster ranks last or 65 passes have run. Marks the reported areas in the
// study. A set `stop` is looked at before each centre of every scan thread;
// once it holds true the run ends with RunError{exitcode::Cancelled}. With
// `split`, this process scans its share of a run over several processes; the
// result is the same on every rank and the same as in one process.
RunResult runscan(const Config& config, Study& study, EvalTables& tables, const RunObserver& observer = {},
                  const std::atomic<bool>* stop = nullptr, const ScanSplit* split = nullptr);

}  // namespace qv
