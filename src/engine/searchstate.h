// The search state of one scan thread, by lifetime: what lasts the run (the
// distance cache), what one centre's scan works in, the replay's record and
// depth sums, the direct evaluation's cache, the pruned search's work space
// and the counters.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "core/limits.h"
#include "core/memory.h"
#include "engine/nearest.h"
#include "engine/simd.h"
#include "study/study.h"

namespace qv {

// One level of the flexible search: the loop that extends windows of d areas.
struct SearchFrame {
  int32_t b = 0;             // position on the candidate stack
  int32_t start = 0;         // where the loop of this level began on the stack
  int32_t candidatetop = 0;  // stack height before the candidate's neighbours were pushed
  double winexpected = 0;    // running expected count before the candidate joined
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
  std::vector<int32_t> bydistance;   // areas ordered by distance
  std::vector<AreaIndex> distorder;  // the same as 16-bit positions
  int32_t K = 0;                     // candidate prefix length
  std::vector<AreaIndex> window;     // CLUSTERSIZE + 1 entries
  double winexpected = 0;
  // The most expected count (or population) a window may hold (popcap of
  // Config::maxpopshare and the study's total): a window above it is neither
  // evaluated nor extended. +infinity without a limit.
  double popcap = std::numeric_limits<double>::infinity();
  std::vector<int32_t> wincases;      // one entry per replicate
  std::vector<int32_t> marks;         // marks of the flexible search
  std::vector<AreaIndex> candidates;  // candidate stack (grows as needed)
  int32_t candidatetop = 0;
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
  double baselinetotal = 0;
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
  int32_t candidatetop = 0;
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

}  // namespace qv
