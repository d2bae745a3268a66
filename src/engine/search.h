// Window enumeration: the circular walk and the flexible search around one
// centre, with running sums, handing every window to the evaluation step.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "study/study.h"
#include "core/settings.h"
#include "engine/evaluate.h"
#include "engine/nearest.h"

namespace qv {

// One level of the flexible search: the loop that extends windows of d areas.
struct SearchFrame {
  int32_t b = 0;            // position on the candidate stack
  int32_t start = 0;        // where the loop of this level began on the stack
  int32_t caztop = 0;       // stack height before the candidate's neighbours were pushed
  double winexpected = 0;   // running expected count before the candidate joined
};

// A window recorded by the traversal for a later replay over blocks of
// replicates: its number of areas, its newest area and its expected count.
struct WindowEvent {
  double ez = 0;
  int32_t area = 0;
  int32_t depth = 0;
};

// The search state of one centre (and, with restriction, one replicate).
// Each thread of a scan owns one.
struct SearchState {
  std::vector<double> distance;     // distance of every area from the current centre
  std::vector<int32_t> area_sorted; // areas ordered by distance
  std::vector<int16_t> distorder;   // the same as 16-bit positions
  int32_t K = 0;                    // candidate prefix length
  std::vector<int16_t> window;      // CLUSTERSIZE + 1 entries
  double winexpected = 0;
  std::vector<int32_t> wincases;    // one entry per replicate
  std::vector<int32_t> masksw;      // marks of the flexible search
  std::vector<int16_t> caz;         // candidate stack (grows as needed)
  int32_t caztop = 0;
  std::vector<SearchFrame> frames;  // CLUSTERSIZE + 1 levels of the flexible search

  // Unit vectors of every area (spherical coordinates), so that the distance
  // order needs no trigonometry beyond the arc cosine.
  std::vector<double> unit;         // unit[3*a .. 3*a+2]

  // With keeporders, sortbydist keeps the candidate prefix of each centre
  // (distorder[0 .. K-1] and K) and hands it out again in later passes: it
  // depends only on the coordinates and the excluded areas, which never change
  // during a run. distance and the entries of distorder from K on are then
  // left as they were.
  bool keeporders = false;
  std::vector<int16_t> orders;      // the kept prefixes, one after the other
  std::vector<int64_t> orderat;     // where the prefix of each centre starts in orders
  std::vector<int32_t> orderK;      // -1: not kept yet

  // The grid that narrows each distance order to a few areas, with its work space.
  NearestIndex nearest;
  std::vector<int32_t> nearby;
  std::vector<double> nearkey;

  // Replay: the windows of a centre are formed once, recorded, and then
  // evaluated block by block of replicates, with the case sums of every depth
  // kept side by side (depthcases[d*depthstride + r - first]).
  std::vector<WindowEvent> events;
  size_t replaychunk = size_t{1} << 18;  // windows recorded before a replay
  std::vector<int32_t> depthcases;
  int32_t depthstride = 0;
  std::vector<int16_t> replaywin;   // the window of the replay (replicate 0)
  // Values of the direct evaluation for the current window, by case count.
  std::vector<double> memoval;
  std::vector<int32_t> memokey;
  std::vector<int32_t> memototal;
  std::vector<int64_t> memostamp;
  int64_t memoclock = 0;

  // Counters for the benchmark: windows formed and window x replicate evaluations.
  int64_t windows = 0;
  int64_t evaluations = 0;
};

// Sizes a search state for the study.
void initsearch(const RunSettings& settings, const Study& study, SearchState& state);

// Scans every window around `centre` for replicates first..last: orders the
// areas by distance, fixes K, puts the centre alone into the window with its own
// values as running sums and starts the member of the search family that the
// settings and the evaluation strategy choose (with restriction: one search per
// replicate whose centre passes the gate, in ascending order).
void scancentre(const RunSettings& settings, const Study& study, EvalTables& tables,
                SearchState& state, int32_t centre, int32_t first, int32_t last);

// scancentre for every centre that is not excluded, in ascending position;
// `oncentre`, when set, is called before each centre's windows are formed.
// Without restriction the windows of many centres are evaluated together,
// block by block of replicates, with the same results.
void scancentres(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& state,
                 int32_t first, int32_t last, const std::function<void(int32_t)>& oncentre);

// The members of the search family. Each expects the state prepared for its
// centre (distance order, K, window[0], running sums of the centre alone) and
// leaves the running sums as it found them. Members without restriction cover
// replicates first..last; members with restriction (suffix r) cover replicate
// k alone and admit only areas whose mid-p value in k lies below RALPHA.
void circtab(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void flextab(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void circtabr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);
void flextabr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);
void circpois(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void flexpois(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void circpoisr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);
void flexpoisr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);
void circbin(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void flexbin(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t first, int32_t last);
void circbinr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);
void flexbinr(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t k);

}  // namespace qv
