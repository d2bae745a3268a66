// The scan of the windows around centres: the entry points that scan one
// centre or every centre for a range of replicates. Which traversal, gate and
// evaluation strategy they run is decided in one place (centrescan.cpp,
// dispatch) from the run's configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/config.h"
#include "engine/evaluate.h"
#include "engine/searchstate.h"
#include "study/study.h"

namespace qv {

// Called before each centre's windows are formed, in ascending position.
using CentreHook = std::function<void(int32_t centre)>;

// Scans every window around `centre` for replicates first..last: orders the
// areas by distance, fixes K, puts the centre alone into the window with its own
// values as running sums and runs the traversal, gate and evaluation that the
// configuration and the tables' strategy choose (with restriction: one search
// per replicate whose centre passes the gate, in ascending order).
void scancentre(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                int32_t centre, int32_t first, int32_t last);

// scancentre for every centre that is not excluded, in ascending position;
// `oncentre`, when set, is called before each centre's windows are formed.
// Without restriction the windows of many centres are evaluated together,
// block by block of replicates, with the same results. A set `stop` is looked
// at before each centre: once it holds true no further centre is scanned and
// the tables are left incomplete (the caller discards them).
// `onfinished`, when set, is told after each replay (and, with restriction,
// each centre) how many more centres have had their windows evaluated for
// every replicate first..last, and how many more evaluations were made.
using FinishHook = std::function<void(int32_t centres, int64_t evaluations)>;
void scancentres(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                 int32_t first, int32_t last, const CentreHook& oncentre,
                 const std::atomic<bool>* stop = nullptr, const FinishHook& onfinished = nullptr);

}  // namespace qv
