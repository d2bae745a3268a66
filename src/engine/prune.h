// Exact branch-and-bound over the flexible windows of one replicate.
//
// The search forms the windows of a centre in the order of the full flexible
// search (traverse.h), but does not extend a window whose descendants cannot
// reach the level, the best statistic known in the replicate.
//
// The bound. A descendant of a window W (n cases, e expected, D areas) is
// W + A, where every area of A is free (in the candidate prefix, usable, not
// in W and not barred at an ancestor's level) and connected to W through A:
// A lies within m = K - D steps of W through free areas, holds at most m
// areas and adds at most T cases, the sum of the m largest case counts there.
// The statistic s(n, e) is non-decreasing in n, non-increasing in e and
// convex (a sum of perspective functions on the high-rate side, 0 elsewhere,
// and the two meet where s is 0), for the Poisson and the binomial model. So
// over the points (n + a, e + b) that the descendants can reach, s is largest
// at a vertex of the lower boundary of their zonotope clipped at a <= T: the
// running sums of the reachable areas with cases taken in descending rate
// c/e, and the point where that chain crosses a = T. A cheaper bound comes
// first: no area has a rate above the largest one, rmax, so s(n + T,
// e + T / rmax) and s(W) bound every descendant.
//
// The cut. A subtree is left out only when W and every vertex lie strictly
// below the level less a relative margin (kPruneMargin), which covers the
// rounding of sums taken in another order. Every window that reaches the
// replicate's maximum, and every ancestor of it, is therefore still formed, in
// the same order: the first window in that order that attains the maximum
// (the direct evaluation's rule) and the first window with the smallest
// expected count for each case count near the maximum (the tables' rule) are
// the same as in the full search, and so is every value they give.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/config.h"
#include "engine/evaluate.h"
#include "engine/likelihood.h"
#include "engine/search.h"
#include "engine/traverse.h"
#include "study/study.h"

namespace qv {

// The relative margin of the cut: a subtree goes only when its bound lies
// below level - kPruneMargin * max(1, level).
constexpr double kPruneMargin = 1e-9;

// What the statistic of one replicate needs, and the level of its search.
struct PruneReplicate {
  int32_t r = 0;
  int32_t n = 0;        // the replicate's total cases
  double populsum = 0;  // the total expected count (or population)
  double null = 0;      // the replicate's null term
  int32_t whole = 0;    // usable areas: a window of all of them has no outside
  // The most expected count a window may hold (CentreScratch::popcap): the
  // search forms no window above it, the greedy start none near it.
  double cap = std::numeric_limits<double>::infinity();
  double level = -std::numeric_limits<double>::infinity();
  double threshold = -std::numeric_limits<double>::infinity();

  void raise(double value) {
    if (value > level) {
      level = value;
      threshold = level - kPruneMargin * std::max(1.0, level);
    }
  }
};

// The free areas within m steps of the window through free areas (local masks).
inline uint64_t reachable(const uint64_t* near, uint64_t window, uint64_t freeset, int32_t m) {
  uint64_t reach = 0;
  uint64_t frontier = window;
  for (int32_t step = 0; step < m && frontier != 0; ++step) {
    uint64_t next = 0;
    for (uint64_t f = frontier; f != 0; f &= f - 1) next |= near[std::countr_zero(f)];
    next &= freeset & ~reach;
    reach |= next;
    frontier = next;
  }
  return reach;
}

// Fills `out` for the reachable areas `reach` (local case counts lc and
// expected counts le) of a window that may take m more areas.
inline void gatherreach(uint64_t reach, int32_t m, const int32_t* lc, const double* le, PruneReach& out) {
  out.count = 0;
  out.rmax = 0;
  const int32_t areas = std::popcount(reach);
  out.m = std::min(m, areas);
  for (uint64_t f = reach; f != 0; f &= f - 1) {
    const int32_t i = std::countr_zero(f);
    if (lc[i] <= 0) continue;
    out.c[out.count] = lc[i];
    out.e[out.count] = le[i];
    const double rate = static_cast<double>(lc[i]) / le[i];
    if (rate > out.rmax) out.rmax = rate;
    ++out.count;
  }
  // T: the m largest case counts (areas without cases add none).
  int32_t top[kPruneMaxAreas];
  std::copy_n(out.c, out.count, top);
  const int32_t take = std::min(out.m, out.count);
  std::partial_sort(top, top + take, top + out.count, [](int32_t a, int32_t b) { return a > b; });
  int32_t T = 0;
  for (int32_t k = 0; k < take; ++k) T += top[k];
  out.T = T;
}

// The cheap bound on the descendants (other than W itself): s(n + T, e + T / rmax);
// -infinity when they can add no case.
template <class Lik>
double crudeceiling(const PruneReplicate& rep, int32_t n, double e, const PruneReach& reach) {
  if (reach.T == 0) return -std::numeric_limits<double>::infinity();
  const double b = static_cast<double>(reach.T) / reach.rmax;
  return windowstatistic<Lik>(n + reach.T, e + b, rep.n, rep.populsum, false, rep.null);
}

// The bound on the descendants (other than W itself) from the vertices of the
// chain; it stops at the first vertex at or above `stop` and returns that
// vertex's value (so a result below `stop` is the largest vertex).
// -infinity when they can add no case. Orders reach.c and reach.e by rate.
template <class Lik>
double chainceiling(const PruneReplicate& rep, int32_t n, double e, PruneReach& reach, double stop) {
  if (reach.T == 0) return -std::numeric_limits<double>::infinity();
  int32_t* c = reach.c;
  double* ev = reach.e;
  // Insertion sort by descending rate c/e (compared as c_i e_j > c_j e_i).
  for (int32_t i = 1; i < reach.count; ++i) {
    const int32_t ci = c[i];
    const double ei = ev[i];
    int32_t j = i;
    while (j > 0 && static_cast<double>(ci) * ev[j - 1] > static_cast<double>(c[j - 1]) * ei) {
      c[j] = c[j - 1];
      ev[j] = ev[j - 1];
      --j;
    }
    c[j] = ci;
    ev[j] = ei;
  }
  double best = -std::numeric_limits<double>::infinity();
  int32_t a = 0;
  double b = 0;
  for (int32_t k = 0; k < reach.count; ++k) {
    double value;
    if (a + c[k] <= reach.T) {
      a += c[k];
      b += ev[k];
      value = windowstatistic<Lik>(n + a, e + b, rep.n, rep.populsum, false, rep.null);
    } else {
      // Where the chain crosses a = T, part of the way along this area's edge.
      const double part = static_cast<double>(reach.T - a) * ev[k] / static_cast<double>(c[k]);
      value = windowstatistic<Lik>(n + reach.T, e + (b + part), rep.n, rep.populsum, false, rep.null);
      k = reach.count;
    }
    if (value > best) best = value;
    if (!(best < stop)) return best;
  }
  return best;
}

// True when no descendant of the window (statistic sW) can reach the level.
template <class Lik>
bool cutsubtree(const PruneReplicate& rep, int32_t n, double e, double sW, PruneReach& reach) {
  const double t = rep.threshold;
  if (!(sW < t)) return false;
  if (reach.T == 0) return true;
  if (crudeceiling<Lik>(rep, n, e, reach) < t) return true;
  return chainceiling<Lik>(rep, n, e, reach, t) < t;
}

// The level from a greedy window grown from the centre (local area 0): each
// step adds the connected usable area of highest rate with cases. Every step
// is a window of the full search, so the level never exceeds its maximum.
// Capped (rep.cap finite): its expected count is summed in another order than
// the search's, so it keeps a relative margin below the cap, and no step is a
// window that the search leaves out by a rounding.
template <class Lik, bool Capped = false>
double greedywindow(const PruneReplicate& rep, const PruneCentre& pc, const int32_t* lc, const double* le,
                    uint64_t usable) {
  uint64_t window = 1;
  int32_t n = lc[0];
  double e = le[0];
  double best = windowstatistic<Lik>(n, e, rep.n, rep.populsum, rep.whole == 1, rep.null);
  const uint64_t* near = pc.near.data();
  const double most = rep.cap * (1.0 - kPruneMargin);
  for (int32_t d = 1; d < pc.K; ++d) {
    uint64_t cand = 0;
    for (uint64_t f = window; f != 0; f &= f - 1) cand |= near[std::countr_zero(f)];
    cand &= usable & ~window;
    int32_t pick = -1;
    for (uint64_t f = cand; f != 0; f &= f - 1) {
      const int32_t i = std::countr_zero(f);
      if (lc[i] <= 0) continue;
      if (pick < 0 || static_cast<double>(lc[i]) * le[pick] > static_cast<double>(lc[pick]) * le[i]) pick = i;
    }
    if (Capped && pick >= 0 && e + le[pick] > most) {
      // The best candidate would take the window past the cap: the best of those that fit.
      pick = -1;
      for (uint64_t f = cand; f != 0; f &= f - 1) {
        const int32_t i = std::countr_zero(f);
        if (lc[i] <= 0 || e + le[i] > most) continue;
        if (pick < 0 || static_cast<double>(lc[i]) * le[pick] > static_cast<double>(lc[pick]) * le[i])
          pick = i;
      }
    }
    if (pick < 0) break;
    window |= uint64_t{1} << pick;
    n += lc[pick];
    e += le[pick];
    const double value = windowstatistic<Lik>(n, e, rep.n, rep.populsum, d + 1 == rep.whole, rep.null);
    if (value > best) best = value;
  }
  return best;
}

// Looks on at the pruned search (tests): `active` false costs nothing.
struct NoWatch {
  static constexpr bool active = false;
  static constexpr bool cuts = true;
  void window(const int16_t*, int32_t, double) {}
  void inner(const int16_t*, int32_t, double, int32_t, double, const PruneReach&) {}
};

// The pruned flexible search of one centre for replicate rep.r. The state
// holds the centre alone in st.window[0] with st.winexpected its expected
// count (at most rep.cap); like the full search it forms no window above
// rep.cap; lc, le and usable are the local areas' case counts, expected counts
// and usability (excluded, reported or refused by the gate: not usable) in
// the replicate; ps.localof maps each local area to its index. eval(areas, d,
// ez, cz) evaluates a window by the run's strategy and returns its statistic.
// masksw holds -2 outside the prefix on entry and everywhere on return.
template <class Lik, class Gate, class Eval, class Watch>
void prunedflex(const Study& study, CentreScratch& st, PruneScratch& ps, const PruneCentre& pc,
                PruneReplicate& rep, const int32_t* lc, const double* le, uint64_t usable, const Gate& gate,
                const Eval& eval, Watch& watch) {
  const int32_t K = pc.K;
  const int16_t* prefix = pc.prefix.data();
  const int32_t centre = prefix[0];
  const int32_t r = rep.r;
  const double cap = rep.cap;
  int16_t* window = st.window.data();
  int32_t n = lc[0];
  double e = st.winexpected;
  int64_t formed = 1;
  double value = eval(window, 1, e, n);
  rep.raise(value);
  if constexpr (Watch::active) watch.window(window, 1, value);

  int32_t* mask = st.masksw.data();
  for (int32_t i = 0; i < K; ++i) mask[prefix[i]] = 0;
  mask[centre] = -1;
  st.caztop = 0;
  detail::pushneighbours(study, st, centre, false);
  const int32_t* local = ps.localof.data();
  const int32_t locals = static_cast<int32_t>(pc.areas.size());
  const uint64_t* near = pc.near.data();
  PruneReach& reach = ps.reach;

  // The free local areas now: usable and unmarked.
  auto freeset = [&]() {
    uint64_t f = 0;
    for (int32_t i = 0; i < locals; ++i) {
      if (mask[pc.areas[i]] == 0) f |= uint64_t{1} << i;
    }
    return f & usable;
  };
  // True when the subtree of the window (D areas, local mask w, statistic s) goes.
  auto cut = [&](uint64_t w, int32_t D, double s) {
    const uint64_t f = reachable(near, w, freeset(), K - D);
    gatherreach(f, K - D, lc, le, reach);
    if constexpr (Watch::active) watch.inner(window, D, s, n, e, reach);
    if constexpr (!Watch::cuts) return false;
    return cutsubtree<Lik>(rep, n, e, s, reach);
  };

  if (K > 1 && !cut(1, 1, value)) {
    PruneFrame* frames = ps.frames.data();
    uint64_t win = 1;
    int32_t d = 1;
    frames[1].b = 0;
    frames[1].start = 0;
    for (;;) {
      PruneFrame& f = frames[d];
      int32_t b = f.b;
      while (b < st.caztop && mask[st.caz[b]] != 0) ++b;
      if (b < st.caztop) {
        f.b = b;
        const int32_t x = st.caz[b];
        window[d] = static_cast<int16_t>(x);
        mask[x] = -1;
        f.caztop = st.caztop;
        detail::pushneighbours(study, st, x, true);
        f.winexpected = e;
        f.cases = n;
        f.window = win;
        e += study.popul[x];
        n += study.casesrow(x)[r];
        if (gate(x) && study.detectedarea[x] == AreaState::Free && e <= cap) {
          ++formed;
          value = eval(window, d + 1, e, n);
          rep.raise(value);
          if constexpr (Watch::active) watch.window(window, d + 1, value);
          if (d + 1 < K) {
            const uint64_t w = win | (uint64_t{1} << local[x]);
            if (!cut(w, d + 1, value)) {
              // Every entry up to the candidate's own is taken or barred, and
              // stays so while the deeper loop runs: that loop starts above it.
              ++d;
              frames[d].b = b + 1;
              frames[d].start = b + 1;
              win = w;
              continue;
            }
          }
        }
      } else {
        // The loop of level d has ended: its tried candidates become free again.
        const int16_t* caz = st.caz.data();
        for (int32_t i = f.start; i < st.caztop; ++i) {
          if (mask[caz[i]] == d + 1) mask[caz[i]] = 0;
        }
        if (d == 1) break;
        --d;
      }
      // Take the candidate of level d out of the window again and bar it for
      // the rest of its level.
      PruneFrame& g = frames[d];
      const int32_t x = window[d];
      e = g.winexpected;
      n = g.cases;
      win = g.window;
      mask[x] = d + 1;
      st.caztop = g.caztop;
      g.b += 1;
    }
  }
  for (int32_t i = 0; i < K; ++i) mask[prefix[i]] = -2;
  st.winexpected = study.popul[centre];
  ps.windows += formed;
}

// The prefix of a centre for the pruned search, built on first use.
const PruneCentre& prunecentre(const Config& config, const Study& study, SearchState& state, int32_t centre);

// Sizes a thread's pruned search for a pass over `tables`.
void prepareprune(const Config& config, const Study& study, const EvalTables& tables, SearchState& state);

// The pruned search of replicate r over every centre in ascending position:
// replicate 0 into the tables' own entries (its row, or the maximum and the
// window), any other into its maximum (tables: through the thread's row).
void prunereplicate(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                    int32_t r);

}  // namespace qv
