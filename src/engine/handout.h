// Pass 0 with the centres handed out to the threads: how far the replicates
// are drawn, the table rows that the threads replay together, and the scan of
// the centres that come one by one.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "engine/centrescan.h"
#include "engine/evaluate.h"
#include "engine/searchstate.h"
#include "study/study.h"

namespace qv {

// How far the replicates have been drawn while the scan of pass 0 runs. The
// thread that draws them publishes each one as it is complete; a replay that
// needs replicates up to r waits until they are there. Waiting blocks on a
// condition variable, so the drawing thread keeps its core.
class DrawProgress {
 public:
  explicit DrawProgress(int32_t last) : last_(last) {}
  // Every replicate is there: no replay waits any more.
  bool complete() const { return complete_.load(std::memory_order_acquire); }
  // Waits until the replicates up to r are drawn; throws ScanAbandoned when
  // the scan is given up first.
  void waitfor(int32_t r) const;
  // The replicates up to r are drawn (without waiting).
  bool drawn(int32_t r) const;
  // The replicates up to r are drawn (and everything written for them).
  void publish(int32_t r);
  // The scan is given up: every waiting thread, and every later wait, throws.
  void abandon();
  bool abandoned() const;
  // The calls of waitfor that found their replicates not yet drawn.
  int64_t waits() const;

 private:
  const int32_t last_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  int32_t drawn_ = 0;
  bool abandoned_ = false;
  mutable int64_t waits_ = 0;
  std::atomic<bool> complete_{false};
};

// The rows of replicates 1..R of tables that several threads replay at once
// (pass 0 with the centres handed out), in units of consecutive replicates.
// A thread replays a unit only while it holds the unit's lock, so the rows of
// a unit see one replay at a time; the first thread that takes a unit resets
// its rows (and so touches their memory first). Only the values of these rows
// are kept, and a minimum or a maximum does not depend on the order of the
// replays; replicate 0, whose windows are kept too, goes to each thread's own
// table instead.
// The most units of shared rows (larger units for more replicates).
constexpr int32_t kMaxUnits = 4096;

class SharedRows {
 public:
  SharedRows(EvalTables& tables, double baselinetotal, int32_t R, int32_t unit);
  // The replicates of a unit for R replicates and units of at least `unit`.
  static int32_t unitfor(int32_t R, int32_t unit) {
    return std::max({unit, 1, (R + kMaxUnits - 1) / kMaxUnits});
  }
  int32_t units() const { return units_; }
  int32_t unitsize() const { return unit_; }
  int32_t first(int32_t u) const { return 1 + u * unit_; }
  int32_t last(int32_t u) const { return std::min(R_, (u + 1) * unit_); }
  bool trytake(int32_t u) { return locks_[static_cast<size_t>(u)].try_lock(); }
  void take(int32_t u) { locks_[static_cast<size_t>(u)].lock(); }
  // Resets the unit's rows if no thread has yet (while holding the unit).
  void prepare(int32_t u);
  void give(int32_t u) { locks_[static_cast<size_t>(u)].unlock(); }
  // Resets the rows of every unit that no thread has taken.
  void resetuntaken();

 private:
  EvalTables& tables_;
  const double baselinetotal_;
  const int32_t R_;
  const int32_t unit_;
  const int32_t units_;
  std::unique_ptr<std::mutex[]> locks_;
  std::vector<char> reset_;  // guarded by the unit's lock
};

// What one thread of a pass 0 with the centres handed out works with.
struct HandedScan {
  // The next centre, in ascending position, or -1 when none is left.
  std::function<int32_t()> next;
  // The centres not handed out yet (read without a lock; an estimate).
  const std::atomic<int32_t>* left = nullptr;
  int32_t threads = 1;
  // Windows recorded before a replay at a centre's end: a share of what is
  // left (this thread's windows per centre so far x the centres left / 4
  // threads), kept between `soft` and `most`, so that the replays stream the
  // table rows seldom at first and the threads end close together ...
  size_t soft = 0;
  size_t most = 0;
  size_t drawsoft = 0;                      // ... and this many while `drawing` is not complete
  const DrawProgress* drawing = nullptr;    // null: every replicate is drawn
  SharedRows* rows = nullptr;               // replicates 1..R of the shared tables
  EvalTables* zero = nullptr;               // this thread's own replicate-0 table
  int32_t offset = 0;                       // the unit this thread tries first
  const std::atomic<bool>* stop = nullptr;  // set: a replay gives up between its units (ScanAbandoned)
  // When set, told after each replay how many more centres it finished and
  // how many more evaluations it made.
  const FinishHook* finished = nullptr;
};

// Sizes the depth sums of `state` for a handed scan in units of `unitsize`
// replicates (SharedRows::unitsize); false when the memory cannot hold them
// (the scan then splits the replicates instead).
bool preparehanded(SearchState& state, int32_t unitsize);

// Scans the centres that how.next hands out, in the order they come, for the
// replicates 0..R: replicate 0 into how.zero, the others into `tables` unit
// by unit (how.rows). The windows of consecutive centres are recorded together
// and replayed at a centre's end once how.soft windows are recorded
// (how.drawsoft while how.drawing is not complete), or while a centre's
// windows run on, after state.replay.chunk; a unit is replayed once its
// replicates are drawn. Without restriction only.
void scanhandedcentres(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                       int32_t R, const HandedScan& how);

}  // namespace qv
