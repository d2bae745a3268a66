// The scan of the windows around centres: the search state of one thread and
// the entry points that scan one centre or every centre for a range of
// replicates. Which traversal, gate and evaluation strategy they run is decided
// in one place (search.cpp, dispatch) from the run's configuration.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "core/limits.h"
#include "core/memory.h"
#include "engine/evaluate.h"
#include "engine/nearest.h"
#include "engine/simd.h"
#include "study/study.h"

namespace qv {

// One level of the flexible search: the loop that extends windows of d areas.
struct SearchFrame {
  int32_t b = 0;           // position on the candidate stack
  int32_t start = 0;       // where the loop of this level began on the stack
  int32_t caztop = 0;      // stack height before the candidate's neighbours were pushed
  double winexpected = 0;  // running expected count before the candidate joined
};

// A window recorded by the traversal for a later replay over blocks of
// replicates: its number of areas, its newest area and its expected count.
struct WindowEvent {
  double ez = 0;
  int32_t area = 0;
  int32_t depth = 0;
};

// What lasts the whole run: filled once per thread, read by every centre of
// every pass.
struct RunCache {
  // Unit vectors of every area (spherical coordinates), so that the distance
  // order needs no trigonometry beyond the arc cosine.
  std::vector<double> unit;  // unit[3*a .. 3*a+2]

  // With keeporders, sortbydist keeps the candidate prefix of each centre
  // (distorder[0 .. K-1] and K) and hands it out again in later passes: it
  // depends only on the coordinates and the excluded areas, which never change
  // during a run. distance and the entries of distorder from K on are then
  // left as they were.
  bool keeporders = false;
  std::vector<AreaIndex> orders;  // the kept prefixes, one after the other
  std::vector<int64_t> orderat;   // where the prefix of each centre starts in orders
  std::vector<int32_t> orderK;    // -1: not kept yet

  // The grid that narrows each distance order to a few areas.
  NearestIndex nearest;
};

// What one centre's scan works in: the distance order, the window being formed
// with its running sums, and the flexible search's marks, stack and frames.
struct CentreScratch {
  std::vector<double> distance;      // distance of every area from the current centre
  std::vector<int32_t> area_sorted;  // areas ordered by distance
  std::vector<AreaIndex> distorder;  // the same as 16-bit positions
  int32_t K = 0;                     // candidate prefix length
  std::vector<AreaIndex> window;     // CLUSTERSIZE + 1 entries
  double winexpected = 0;
  // The most expected count (or population) a window may hold (popcap of
  // Config::maxpopshare and the study's total): a window above it is neither
  // evaluated nor extended. +infinity without a limit.
  double popcap = std::numeric_limits<double>::infinity();
  std::vector<int32_t> wincases;  // one entry per replicate
  std::vector<int32_t> masksw;    // marks of the flexible search
  std::vector<AreaIndex> caz;     // candidate stack (grows as needed)
  int32_t caztop = 0;
  std::vector<SearchFrame> frames;  // CLUSTERSIZE + 1 levels of the flexible search
  // Work space of the grid search for the distance order.
  std::vector<int32_t> nearby;
  std::vector<double> nearkey;
};

// Replay: the windows of one or many centres are formed once, recorded, and
// then evaluated block by block of replicates, with the case sums of every
// depth kept side by side (depthcases[d*depthstride + r - first]).
struct ReplayBuffers {
  // Huge pages where the system grants them: a record of many windows is
  // first touched in a few faults instead of one per 4 KiB.
  std::vector<WindowEvent, TableAllocator<WindowEvent>> events;
  size_t chunk = size_t{1} << 18;  // windows recorded before a replay
  // The window that was open when the recorded windows began (its areas in
  // window order; empty when they begin with a centre): a replay that starts
  // from it instead of the sums left by the previous replay (Replay::fresh)
  // forms the sums of its depths first.
  std::vector<AreaIndex> prefix;
  std::vector<int32_t> depthcases;
  int32_t depthstride = 0;
  std::vector<AreaIndex> window;  // the window of the replay (replicate 0)
  // How the tables are replayed and the direct values read from their cache
  // (initsearch: chosensimd).
  SimdPath simd = SimdPath::Scalar;
};

// An entry of the vector paths' cache of direct values: the tag packs the
// window's epoch, the replicate total and the case count's bits above the
// slot, so that one 64-bit compare tells whether the value belongs to a look-up.
struct MemoEntry {
  uint64_t tag = 0;  // 0: empty (no epoch is 0)
  double value = 0;
};

// Values of the direct evaluation for the current window, by case count
// (kMemoSize entries once prepared). The scalar loop keeps them in value, with
// the case count, total and window clock of each in key, total and stamp; the
// vector paths keep theirs in entries, valid for the window of their epoch.
struct DirectMemo {
  std::vector<double> value;
  std::vector<int32_t> key;
  std::vector<int32_t> total;
  std::vector<int64_t> stamp;
  int64_t clock = 0;
  std::vector<MemoEntry> entries;
  uint64_t epoch = 0;
};

// Counters for the benchmark: windows formed and window x replicate evaluations.
struct ScanCounters {
  int64_t windows = 0;
  int64_t evaluations = 0;
};

// Thrown to a scan thread whose scan has been given up by another thread
// (an error, or a stop): it leaves without finishing its windows.
struct ScanAbandoned {};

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

// The candidate prefix of a centre as the pruned search sees it: the prefix
// itself (distorder[0 .. K-1]), its areas that are not excluded in distance
// order (local index i is bit i of the bound's masks; the centre is 0) and the
// neighbours of each among them.
struct PruneCentre {
  int32_t K = -1;  // -1: not built yet
  std::vector<AreaIndex> prefix;
  std::vector<AreaIndex> areas;
  std::vector<uint64_t> near;
  std::vector<double> le;  // the local areas' expected counts
};

// What the descendants of a window can add: m areas at most, T cases at most,
// from the reachable areas with cases (count of them, with their cases c and
// expected counts e) of which none has a rate above rmax.
struct PruneReach {
  int32_t m = 0;
  int32_t T = 0;
  double rmax = 0;
  int32_t count = 0;
  int32_t c[kPruneMaxAreas] = {};
  double e[kPruneMaxAreas] = {};
};

// The local areas of a centre with cases in one replicate: their mask, their
// rates c/e and, ranked on first use (ranked -1 before), the areas by
// descending rate (ties by local index) and by descending case count. The
// reachable areas of a window, walked in these orders, give the chain of the
// bound and the m largest case counts without a sort per window.
struct PruneOrder {
  uint64_t withcases = 0;
  int32_t locals = 0;
  int32_t ranked = -1;  // local areas with cases, once ranked
  double rate[kPruneMaxAreas] = {};
  int8_t byrate[kPruneMaxAreas] = {};
  int8_t bycases[kPruneMaxAreas] = {};
  int8_t ratepos[kPruneMaxAreas] = {};  // by local area: its place in byrate
  int8_t casepos[kPruneMaxAreas] = {};  // and in bycases
};

// The threshold table of a replicate's pruned search. For a threshold t and
// a case count k, an entry's limit is an expected count at which the
// statistic of k cases is below t, and above which it stays below t (it falls
// with the expected count); its hold is one at which it still reaches t. So a
// window or vertex (k, x) with x > limit lies below the threshold without a
// logarithm. An entry belongs to one statistic (a series: the replicate's case
// total, expected total and null term) and the threshold it was filled for;
// since a limit for a lower threshold is a larger one, an entry filled for a
// threshold at or below the current one still proves "below". A query that
// an entry cannot answer (it is empty, of another series or a higher
// threshold, or of a lower one and inconclusive) is answered by evaluating the
// statistic; the entry is filled only at the third such query at one
// threshold, when its cost (a few evaluations) is likely to pay.
struct PruneThreshold {
  double limit = 0;
  double hold = 0;
  double t = 0;         // the threshold it was filled for
  uint32_t series = 0;  // the statistic it was filled for (0: none)
  // Queries that the entry could not answer at the threshold `missed`, answered
  // by the statistic itself until the entry is filled again.
  uint32_t misses = 0;
  double missed = 0;
};

struct PruneThresholds {
  double t = 0;  // the current threshold
  int32_t n = -1;
  double populsum = 0;
  double null = 0;
  uint32_t series = 1;
  std::vector<PruneThreshold> entries;  // by case count
  int64_t fills = 0;                    // entries filled
};

// One level of the pruned search (SearchFrame with the level's case count
// and local window mask before the candidate joined).
struct PruneFrame {
  int32_t b = 0;
  int32_t start = 0;
  int32_t caztop = 0;
  double winexpected = 0;
  int32_t cases = 0;
  uint64_t window = 0;
  uint64_t around = 0;  // the window's neighbours (local mask)
  uint64_t barred = 0;  // the local areas barred at this level
};

// The pruned search's work space in one thread.
struct PruneScratch {
  std::vector<PruneCentre> centres;  // by centre, built once per run
  std::vector<int32_t> localof;      // local index of each area of the current prefix, -1 elsewhere
  std::vector<PruneFrame> frames;    // CLUSTERSIZE + 1 levels
  PruneReach reach;
  PruneOrder order;
  PruneThresholds thresholds;
  int32_t lc[kPruneMaxAreas] = {};  // the local areas' cases in the current replicate
  double le[kPruneMaxAreas] = {};   // and their expected counts
  std::vector<int32_t> lcs;         // by centre: its local areas' cases in the replicate
  std::vector<uint64_t> usables;    // by centre: its usable local areas in the replicate
  std::vector<double> row;          // a minimum-expected row of one replicate (tables)
  std::vector<int32_t> touched;     // its entries set since it was last reset
  int64_t windows = 0;              // windows formed
};

// The search state of one thread of a scan, by lifetime.
struct SearchState {
  RunCache cache;
  CentreScratch scratch;
  ReplayBuffers replay;
  DirectMemo memo;
  ScanCounters counters;
  PruneScratch prune;
};

// Sizes a search state for the study. False when its largest table, the
// candidate stack, does not fit into the memory available now (nothing of it
// is then touched beyond what was there).
bool initsearch(const Config& config, const Study& study, SearchState& state);

// Takes a state's replay record (room for ReplayBuffers::chunk windows) and
// the case sums of every depth for a replay over `range` replicates, ahead of
// the scan of a pass that cannot do without them (the centres handed out).
// False when the memory cannot hold them, or when such a replay would take
// more depth sums than a replay ever does.
bool reservereplay(SearchState& state, int32_t range);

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
  SharedRows(EvalTables& tables, double populsum, int32_t R, int32_t unit);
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
  const double populsum_;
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
