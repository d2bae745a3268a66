// The two window traversals (circular walk, flexible search) and the gates on
// joining areas. Every member of the search family is one traversal combined
// with one gate and one evaluation strategy (accumulate.h); centrescan.cpp picks
// the combination.
//
// A step is called once per window as
//   step(areas, d, winexpected, wincases, lo, hi)
// with the window's d areas in window order and the running case sums, of
// which entries lo..hi (the replicates in scope) are maintained.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/searchstate.h"
#include "study/study.h"

namespace qv {

// Joining areas are not checked (statistic without restriction).
struct OpenGate {
  static constexpr bool restricted = false;
  bool operator()(int32_t) const { return true; }
};

// An area may join only when its mid-p value in replicate k lies below RALPHA
// (the single-precision setting widened to double).
struct MidpGate {
  static constexpr bool restricted = true;
  const Study* study;
  int32_t k;
  double ralpha;
  bool operator()(int32_t area) const { return study->midprow(area)[k] < ralpha; }
};

// The same for a low-rate window: the area's mid-p value of a low count.
struct LowMidpGate {
  static constexpr bool restricted = true;
  const Study* study;
  int32_t k;
  double ralpha;
  bool operator()(int32_t area) const { return study->lowmidprow(area)[k] < ralpha; }
};

namespace detail {

inline void addarea(const Study& study, CentreScratch& st, int32_t area, int32_t lo, int32_t hi) {
  st.winexpected += study.baseline[area];
  const int32_t* c = study.casesrow(area);
  int32_t* w = st.wincases.data();
  for (int32_t r = lo; r <= hi; ++r) w[r] += c[r];
}

inline void dropcases(const Study& study, CentreScratch& st, int32_t area, int32_t lo, int32_t hi) {
  const int32_t* c = study.casesrow(area);
  int32_t* w = st.wincases.data();
  for (int32_t r = lo; r <= hi; ++r) w[r] -= c[r];
}

inline void pushneighbours(const Study& study, CentreScratch& st, int32_t area, bool freeonly) {
  const int32_t len = study.neighbourcount[area];
  const size_t need = static_cast<size_t>(st.candidatetop) + static_cast<size_t>(len);
  if (need > st.candidates.size()) st.candidates.resize(std::max(need, st.candidates.size() * 2));
  const AreaIndex* nb = study.neighbours[area].data();
  AreaIndex* candidates = st.candidates.data();
  const int32_t* mask = st.marks.data();
  int32_t top = st.candidatetop;
  for (int32_t i = 0; i < len; ++i) {
    const AreaIndex y = nb[i];
    if (!freeonly || mask[y] == 0) candidates[top++] = y;
  }
  st.candidatetop = top;
}

}  // namespace detail

// Circular windows: the prefixes distorder[0 .. d-1] for d = 1 .. K, ending
// before the first area that is excluded, in a reported cluster or refused by
// the gate, and before the first prefix whose expected count is above
// st.popcap. The state holds the centre alone with its own running sums; they
// are restored on return.
template <class Step, class Gate>
void circwalk(const Study& study, CentreScratch& st, const Step& step, const Gate& gate, int32_t lo,
              int32_t hi) {
  const AreaIndex* order = st.distorder.data();
  if (study.areastate[order[0]] != AreaState::Free) return;
  const double cap = st.popcap;
  if (st.winexpected > cap) return;
  const double saved = st.winexpected;
  int32_t d = 1;
  for (;;) {
    step(order, d, st.winexpected, st.wincases.data(), lo, hi);
    if (d >= st.K) break;
    const int32_t y = order[d];
    if (!gate(y) || study.areastate[y] != AreaState::Free) break;
    // The sum that addarea forms, compared before the area joins.
    if (st.winexpected + study.baseline[y] > cap) break;
    detail::addarea(study, st, y, lo, hi);
    ++d;
  }
  st.winexpected = saved;
  for (int32_t i = d - 1; i >= 1; --i) detail::dropcases(study, st, order[i], lo, hi);
}

// Flexible windows: every connected set of usable areas that holds the centre,
// lies within the first K entries of the distance order and whose expected
// count (summed as the areas join) is at most st.popcap, each formed once,
// depth first. A window above the cap is neither evaluated nor extended, and
// its newest area is barred for the rest of its level like one refused by the
// gate: every window that holds both is above the cap too. Runs without
// recursion: frame d holds the loop of level d (the loop that extends windows
// of d areas).
template <class Step, class Gate>
void flexsearch(const Study& study, CentreScratch& st, const Step& step, const Gate& gate, int32_t lo,
                int32_t hi) {
  const int32_t centre = st.window[0];
  if (study.areastate[centre] != AreaState::Free) return;
  const double cap = st.popcap;
  if (st.winexpected > cap) return;
  step(st.window.data(), 1, st.winexpected, st.wincases.data(), lo, hi);

  // Preparation: marks of the candidates and the centre's neighbours on the stack.
  int32_t* mask = st.marks.data();
  std::fill(st.marks.begin(), st.marks.begin() + study.N, -2);
  for (int32_t i = 0; i < st.K; ++i) mask[st.distorder[i]] = 0;
  mask[centre] = -1;
  st.candidatetop = 0;
  detail::pushneighbours(study, st, centre, false);
  if (st.K <= 1) return;

  AreaIndex* window = st.window.data();
  SearchFrame* frames = st.frames.data();
  int32_t d = 1;
  frames[1].b = 0;
  frames[1].start = 0;
  for (;;) {
    SearchFrame& f = frames[d];
    int32_t b = f.b;
    while (b < st.candidatetop && mask[st.candidates[b]] != 0) ++b;
    if (b < st.candidatetop) {
      f.b = b;
      const int32_t x = st.candidates[b];
      window[d] = static_cast<AreaIndex>(x);
      mask[x] = -1;
      f.candidatetop = st.candidatetop;
      detail::pushneighbours(study, st, x, true);
      f.winexpected = st.winexpected;
      detail::addarea(study, st, x, lo, hi);
      if (gate(x) && study.areastate[x] == AreaState::Free && st.winexpected <= cap) {
        step(window, d + 1, st.winexpected, st.wincases.data(), lo, hi);
        if (d + 1 < st.K) {
          // Every entry up to the candidate's own is taken or barred, and stays
          // so while the deeper loop runs: that loop starts above it.
          ++d;
          frames[d].b = b + 1;
          frames[d].start = b + 1;
          continue;
        }
      }
    } else {
      // The loop of level d has ended: its tried candidates, which all lie
      // above where it began, become free again.
      const AreaIndex* candidates = st.candidates.data();
      for (int32_t i = f.start; i < st.candidatetop; ++i) {
        if (mask[candidates[i]] == d + 1) mask[candidates[i]] = 0;
      }
      if (d == 1) return;
      --d;
    }
    // Take the candidate of level d out of the window again and bar it for
    // the rest of its level.
    SearchFrame& g = frames[d];
    const int32_t x = window[d];
    st.winexpected = g.winexpected;
    detail::dropcases(study, st, x, lo, hi);
    mask[x] = d + 1;
    st.candidatetop = g.candidatetop;
    g.b += 1;
  }
}

// The traversals as types, for the dispatch.
struct CircularWalk {
  template <class Step, class Gate>
  static void walk(const Study& study, CentreScratch& st, const Step& step, const Gate& gate, int32_t lo,
                   int32_t hi) {
    circwalk(study, st, step, gate, lo, hi);
  }
};
struct FlexibleSearch {
  template <class Step, class Gate>
  static void walk(const Study& study, CentreScratch& st, const Step& step, const Gate& gate, int32_t lo,
                   int32_t hi) {
    flexsearch(study, st, step, gate, lo, hi);
  }
};

}  // namespace qv
