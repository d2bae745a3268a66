// The scan of one pass over every centre, spread over worker threads so that
// every table comes out exactly as in one thread.
//
// - Several replicates (pass 0): the replicates 0..R are split into contiguous
//   ranges, one per thread; each thread runs the whole centre loop for its own
//   range with its own search state and writes only its own rows of the tables.
//   Each replicate meets the windows in the same order as in one thread, so
//   every tie falls the same way. Replicate 0's window lists are written by the
//   thread whose range holds replicate 0.
// - One replicate (the secondary passes): the centres are dealt out in turn;
//   each thread evaluates its centres in ascending order into its own
//   replicate-0 tables, noting the centre behind each entry, and the parts are
//   merged with the same strict comparisons, equal values going to the smaller
//   centre, which is the window met first in one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/config.h"
#include "engine/evaluate.h"
#include "engine/search.h"
#include "study/study.h"

namespace qv {

// The number of threads that THREADS asks for: below 1, the hardware threads.
int32_t scanthreads(const Config& config);

// The per-thread state of the scans of a run.
struct ScanWorkers {
  int32_t threads = 1;
  std::vector<SearchState> states;  // one per thread
  std::vector<EvalTables> parts;    // replicate-0 tables of the centre split (threads > 1)
};

// Sizes the workers for `threads` threads (1 when threads < 1; fewer when the
// memory cannot hold a search state per thread).
void initworkers(const Config& config, const Study& study, const EvalTables& tables, ScanWorkers& workers,
                 int32_t threads);

// Scans every centre that is not excluded, in ascending position, for the
// replicates 0..R into `tables` (reset by the caller). `oncentre`, when set, is
// called for every centre in ascending order just before its windows are
// scanned (by the thread that scans it for replicate 0; one call at a time).
// Every thread looks at a set `stop` before each centre; returns false when
// the scan stopped there (the tables are then incomplete).
bool scanpass(const Config& config, const Study& study, EvalTables& tables, ScanWorkers& workers, int32_t R,
              const CentreHook& oncentre, const std::atomic<bool>* stop = nullptr);

}  // namespace qv
