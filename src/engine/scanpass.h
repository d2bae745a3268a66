// The scan of one pass over every centre, spread over worker threads so that
// every table comes out exactly as in one thread.
//
// - Several replicates (pass 0), in one process: the centres are handed out
//   one at a time, in ascending order, to whichever thread asks next; each
//   thread forms the windows of its centres once and evaluates them for every
//   replicate. The rows of replicates 1..R are shared, replayed in units of
//   64 replicates, each unit by one thread at a time under its lock: only
//   their values are kept, and a minimum or maximum does not depend on the
//   order. Replicate 0, whose windows are kept too, goes to each thread's own
//   replicate-0 part, noting the centre behind each entry; the parts are
//   merged as in the secondary passes below. Replicates still to be drawn are
//   drawn meanwhile by the last thread, which takes centres once it is done;
//   the others replay each unit once it is drawn.
// - Several replicates over several processes, or with restriction: the replicates 0..R are split into
//   contiguous ranges, one per thread; each thread runs the whole centre loop
//   for its own range with its own search state and writes only its own rows
//   of the tables. Each replicate meets the windows in the same order as in
//   one thread, so every tie falls the same way. Replicate 0's window lists
//   are written by the thread whose range holds replicate 0.
// - One replicate (the secondary passes): the centres are handed out one at a
//   time, in ascending order, to whichever thread asks next; each thread
//   evaluates its centres in ascending order into its own
//   replicate-0 tables, noting the centre behind each entry, and the parts are
//   merged with the same strict comparisons, equal values going to the smaller
//   centre, which is the window met first in one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/config.h"
#include "engine/centrescan.h"
#include "engine/engine.h"
#include "engine/evaluate.h"
#include "random/replicates.h"
#include "study/study.h"

namespace qv {

// The number of threads that THREADS asks for: below 1, the hardware threads.
int32_t scanthreads(const Config& config);

// The per-thread state of the scans of a run.
struct ScanWorkers {
  int32_t threads = 1;
  std::vector<SearchState> states;  // one per thread
  std::vector<EvalTables> parts;    // replicate-0 tables of the centre split (threads > 1)
  // The last scan of replicates handed the centres out (each thread formed the
  // windows of its own centres only) rather than splitting the replicates
  // (each thread formed every window).
  bool handedcentres = false;
  // The last scan was a pruned search (prune.h): each replicate searched on
  // its own, the maxima of replicates 1..R already worked out.
  bool pruned = false;
  // Pass 0 with the replicates drawn while it scans: the blocks of replicates
  // that a scan thread found not yet drawn and waited for; and, when set, a
  // call the drawing thread makes after each replicate it has published (an
  // exception from it ends the scan like a failed draw; tests slow the drawing
  // down with it).
  int64_t drawwaits = 0;
  std::function<void(int32_t replicate)> ondrawn;
  // When set, the scan tells it each time it has finished `more` units of
  // the pass (WorkDone: replicates of a pruned pass, centres otherwise) of
  // `total`, and `evaluations` more evaluations (replays of centre scans);
  // from any scan thread, several at once (the caller counts under its own
  // lock). Never per window.
  std::function<void(WorkDone::Unit unit, int32_t more, int64_t evaluations, int32_t total)> onwork;
};

// Sizes the workers for `threads` threads (1 when threads < 1; fewer when the
// memory cannot hold a search state per thread). `distributed`: the scan is
// shared with other processes, and even one thread keeps a replicate-0 part.
void initworkers(const Config& config, const Study& study, const EvalTables& tables, ScanWorkers& workers,
                 int32_t threads, bool distributed = false);

// Scans every centre that is not excluded, in ascending position, for the
// replicates 0..R into `tables` (reset by the caller, except, for R > 0, the
// rows of the minimum-expected tables: scanpass resets them, each in the thread
// that scans it, so that their memory is first touched there). `oncentre`, when set, is
// called for every centre in ascending order just before its windows are
// scanned (by the thread that scans it for replicate 0, or that it is handed
// out to; one call at a time).
// Every thread looks at a set `stop` before each centre; returns false when
// the scan stopped there (the tables are then incomplete). With a `split` over
// several processes, only this rank's replicate range (R > 0) or its centres
// (R = 0) are scanned; the rows of the other replicates are left as reset, and
// replicate 0 of a centre split is merged over the ranks through split->mergepart.
// `oncentre` is then called for every centre by the rank that holds replicate 0.
//
// `draws`, when set, holds the replicates 1..R still to be drawn (R > 0). With
// several threads in one process and without restriction they are drawn by one
// thread while the others scan those drawn so far; otherwise all of them before
// the scan. Either way they are all drawn when scanpass returns true.
bool scanpass(const Config& config, const Study& study, EvalTables& tables, ScanWorkers& workers, int32_t R,
              const CentreHook& oncentre, const std::atomic<bool>* stop = nullptr,
              const ScanSplit* split = nullptr, ReplicateDraws* draws = nullptr);

// tablemaxima for a pass of the minimum-expected tables, with the maxima of
// replicates 1..R shared out to the workers' threads (each replicate's
// maximum is worked out as one thread would).
void passmaxima(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                ClusterRecord& cluster);

// Draws every replicate left in `draws` and fills their null terms in `tables`
// (direct evaluation). False when a set `stop` ended the drawing first.
bool drawreplicates(const Config& config, const Study& study, EvalTables& tables, ReplicateDraws& draws,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace qv
