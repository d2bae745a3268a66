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
// rounding of sums taken in another order. The vertices are tested against
// the threshold table (PruneThresholds): with the largest expected count at
// which k cases still reach the threshold known, "s(k, x) below the
// threshold" is the comparison x > limit[k], without a logarithm; so is the
// test of a formed window, whose statistic is evaluated only when it may
// reach the threshold (a window below it can neither raise the level nor be
// a replicate's maximum). Every window that reaches the
// replicate's maximum, and every ancestor of it, is therefore still formed, in
// the same order: the first window in that order that attains the maximum
// (the direct evaluation's rule) and the first window with the smallest
// expected count for each case count near the maximum (the tables' rule) are
// the same as in the full search, and so is every value they give.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/config.h"
#include "engine/evaluate.h"
#include "engine/model.h"
#include "engine/searchstate.h"
#include "engine/traverse.h"
#include "study/study.h"

namespace qv {

// The relative margin of the cut: a subtree goes only when its bound lies
// below level - kPruneMargin * max(1, level).
constexpr double kPruneMargin = 1e-9;

// What the statistic of one replicate needs, and the level of its search.
struct PruneReplicate {
  int32_t r = 0;
  Tail tail = Tail::High;    // the rates scanned (tailstatistic)
  int32_t n = 0;             // the replicate's total cases
  double baselinetotal = 0;  // the total expected count (or population)
  double null = 0;           // the replicate's null term
  int32_t whole = 0;         // usable areas: a window of all of them has no outside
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

// The free areas within m >= 1 steps of a window through free areas (local
// masks), from the window's neighbours `around`.
inline uint64_t reachable(const uint64_t* near, uint64_t around, uint64_t freeset, int32_t m) {
  uint64_t reach = around & freeset;
  uint64_t frontier = reach;
  for (int32_t step = 1; step < m && frontier != 0; ++step) {
    uint64_t next = 0;
    for (uint64_t f = frontier; f != 0; f &= f - 1) next |= near[std::countr_zero(f)];
    next &= freeset & ~reach;
    reach |= next;
    frontier = next;
  }
  return reach;
}

// The value of the bound, for checking it: gatherreach, crudeceiling and
// chainceiling evaluate the statistic at the vertices that cutsubtree tests
// against the threshold table.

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

// Sorts q areas (cases c, expected counts ev, side by side) by their rate
// c/e, descending or ascending, compared as c_i e_j against c_j e_i (no
// division); an insertion sort, so areas of equal rate keep their order.
template <bool descending>
inline void sortbyrate(int32_t* c, double* ev, int32_t q) {
  for (int32_t i = 1; i < q; ++i) {
    const int32_t ci = c[i];
    const double ei = ev[i];
    int32_t j = i;
    while (j > 0 && (descending ? static_cast<double>(ci) * ev[j - 1] > static_cast<double>(c[j - 1]) * ei
                                : static_cast<double>(ci) * ev[j - 1] < static_cast<double>(c[j - 1]) * ei)) {
      c[j] = c[j - 1];
      ev[j] = ev[j - 1];
      --j;
    }
    c[j] = ci;
    ev[j] = ei;
  }
}

// Sorts the q local areas of `order` by descending key(area); an insertion
// sort, so areas of equal key keep their order (ascending local index).
template <class Key>
inline void sortdescending(int8_t* order, int32_t q, const Key& key) {
  for (int32_t i = 1; i < q; ++i) {
    const int8_t a = order[i];
    int32_t j = i;
    while (j > 0 && key(a) > key(order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = a;
  }
}

// The cheap bound on the descendants (other than W itself): s(n + T, e + T / rmax);
// -infinity when they can add no case.
template <class Lik>
double crudeceiling(const PruneReplicate& rep, int32_t n, double e, const PruneReach& reach) {
  if (reach.T == 0) return -std::numeric_limits<double>::infinity();
  const double b = static_cast<double>(reach.T) / reach.rmax;
  return windowstatistic<Lik>(n + reach.T, e + b, rep.n, rep.baselinetotal, false, rep.null);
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
  sortbyrate<true>(c, ev, reach.count);
  double best = -std::numeric_limits<double>::infinity();
  int32_t a = 0;
  double b = 0;
  for (int32_t k = 0; k < reach.count; ++k) {
    double value;
    if (a + c[k] <= reach.T) {
      a += c[k];
      b += ev[k];
      value = windowstatistic<Lik>(n + a, e + b, rep.n, rep.baselinetotal, false, rep.null);
    } else {
      // Where the chain crosses a = T, part of the way along this area's edge.
      const double part = static_cast<double>(reach.T - a) * ev[k] / static_cast<double>(c[k]);
      value = windowstatistic<Lik>(n + reach.T, e + (b + part), rep.n, rep.baselinetotal, false, rep.null);
      k = reach.count;
    }
    if (value > best) best = value;
    if (!(best < stop)) return best;
  }
  return best;
}

// The bound on the low-rate side. The low-rate statistic s(n, e) (0 where the
// window is not low-rate) is non-increasing in n, non-decreasing in e and
// convex, for the same reasons as on the high-rate side: there it is a sum of
// perspective functions less the null term, 0 on the boundary n / e = (N - n)
// / (etot - e) where the two sides meet, and 0 beyond it. A descendant W + A
// adds (a, b) = (cases, expected count) of a set A of at most m free areas
// within m steps of W; every area counts, those without cases too (they add
// expected count alone, which is what raises the low-rate statistic). Let B
// be the sum of the m largest expected counts of the reachable areas: b <= B.
// So (a, b) lies in the zonotope Z spanned by the reachable areas, clipped at
// b <= B. For any point of that region, the point of Z with the same b and
// the fewest cases is in it too and has a statistic at least as large; those
// points form the lower-right boundary of Z: the chain of running sums of the
// areas taken in ascending rate c / e (ties in any order: equal rates lie on
// one straight edge). On each edge of the chain s is convex, so its largest
// value up to b = B lies at a vertex with b <= B or where the chain crosses b
// = B, part of the way along an edge; there the cases are rounded down, which
// can only raise s. The vertex (0, 0) is W itself, tested apart. A cheaper
// bound comes first: every point of the region has a >= 0 and b <= B, so s(n,
// e + B) bounds them all.
// The domain. The statistic is defined, and monotone as above, only while
// the outside keeps an expected count (a population that holds the outside's
// cases, for the binomial model); every point of the region has b - a <= B,
// so the point (n, e + B) is the region's worst for it. Near the edge of the
// domain the low-rate statistic grows without bound and its rounding with it
// (the slope holds (N - n) / (etot - e)): the bound is given up (+infinity)
// unless at (n, e + B) the outside keeps a twentieth of etot, and, for the
// binomial model, a population a twentieth above the outside's cases. Then
// the slope is bounded by about 20 times the rates, and the rounding of the
// vertex sums stays far inside the margin of the cut.

// The low-rate bound on the descendants (other than W itself) of the window
// (n cases, expected count e) with the reachable areas `reach` (local cases
// lc and expected counts le), at most m of which may join: the cheap vertex
// when it lies below a finite `stop`; else the largest value at the vertices
// of the chain, stopping at the first at or above `stop` (whose value it
// returns). -infinity when no area is reachable. An unordered value (NaN)
// is returned as it comes, so that no comparison below `stop` holds for it.
template <class Lik>
double lowceiling(const PruneReplicate& rep, int32_t n, double e, const int32_t* lc, const double* le,
                  uint64_t reach, int32_t m, double stop) {
  constexpr double ninf = -std::numeric_limits<double>::infinity();
  int32_t c[kPruneMaxAreas];
  double ev[kPruneMaxAreas];
  int32_t q = 0;
  for (uint64_t f = reach; f != 0; f &= f - 1) {
    const int32_t i = std::countr_zero(f);
    c[q] = lc[i];
    ev[q] = le[i];
    ++q;
  }
  if (q == 0) return ninf;
  auto s = [&](int32_t k, double x) {
    return sidedstatistic<Lik, Tail::Low>(k, x, rep.n, rep.baselinetotal, false, rep.null);
  };
  // B: the m largest expected counts.
  double B = 0;
  if (q <= m) {
    for (int32_t k = 0; k < q; ++k) B += ev[k];
  } else {
    double top[kPruneMaxAreas];
    std::copy_n(ev, q, top);
    std::partial_sort(top, top + m, top + q, [](double x, double y) { return x > y; });
    for (int32_t k = 0; k < m; ++k) B += top[k];
  }
  const double outside = rep.baselinetotal - (e + B);
  if (!(outside >= 0.05 * rep.baselinetotal)) return std::numeric_limits<double>::infinity();
  if (Lik::kCasesWithinValue && !(static_cast<double>(rep.n - n) <= 0.95 * outside))
    return std::numeric_limits<double>::infinity();
  const double crude = s(n, e + B);
  if (stop < std::numeric_limits<double>::infinity() && !(crude >= stop)) return crude;
  sortbyrate<false>(c, ev, q);
  double best = ninf;
  int32_t a = 0;
  double b = 0;
  for (int32_t k = 0; k < q; ++k) {
    double value;
    if (b + ev[k] <= B) {
      a += c[k];
      b += ev[k];
      value = s(n + a, e + b);
    } else {
      // Where the chain crosses b = B, its cases rounded down.
      const int32_t part = static_cast<int32_t>(static_cast<double>(c[k]) * ((B - b) / ev[k]));
      value = s(n + a + std::max(0, std::min(part, c[k])), e + B);
      k = q;
    }
    if (!(value <= best)) best = value;
    if (!(best < stop)) return best;
  }
  return best;
}

// The most case counts the threshold table holds (10 MB a thread): the
// statistic itself answers for case counts beyond it.
constexpr int32_t kPruneTableCases = 1 << 18;

// A table for replicates of up to `cases` cases, without entries.
inline void sizethresholds(PruneThresholds& th, int32_t cases) {
  th = PruneThresholds{};
  th.entries.assign(static_cast<size_t>(std::min(cases, kPruneTableCases - 1)) + 1, PruneThreshold{});
}

// Makes the table that of the replicate's statistic and threshold.
inline void syncthresholds(PruneThresholds& th, const PruneReplicate& rep) {
  th.t = rep.threshold;
  if (th.n == rep.n && th.baselinetotal == rep.baselinetotal && th.null == rep.null) return;
  th.n = rep.n;
  th.baselinetotal = rep.baselinetotal;
  th.null = rep.null;
  if (++th.series == 0) {
    for (PruneThreshold& en : th.entries) en.series = 0;
    th.series = 1;
  }
}

// Fills the entry of k cases (0 <= k <= rep.n) for the table's threshold
// t > 0. On the high-rate side, x < h = k etot / n, the statistic of k cases
// is decreasing and convex in the expected count x (for the binomial model
// where x >= k, a population that holds the cases), and beyond h it is 0.
// Newton's method from the left then stays at or left of the root and
// converges to it quadratically; once its steps are tiny, a point just past
// them closes the bracket from the right. The start is a point left of the root:
// one Newton step from a point right of it (the entry's own hold for a lower
// threshold) lands there too; else the root for k - 1 cases (the root grows
// with k); else, for the Poisson model, the root of k ln(k / x) + m ln(m /
// etot) - null, which lies below the statistic; else halfway; each halved
// towards the floor until the statistic reaches t. Every point kept is
// verified by the statistic itself: s(k, hold) >= t and s(k, limit) < t. When
// no such limit is found the entry is +infinity, and nothing is concluded
// from it.
template <class Lik>
void fillthreshold(PruneThresholds& th, const PruneReplicate& rep, int32_t k) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double t = th.t;
  const int32_t n = rep.n;
  const double etot = rep.baselinetotal;
  auto s = [&](double x) { return windowstatistic<Lik>(k, x, n, etot, false, rep.null); };
  PruneThreshold& en = th.entries[static_cast<size_t>(k)];
  const bool older = en.series == th.series && en.t < t;
  const double oldhold = en.hold;
  const double oldlimit = en.limit;
  en.series = th.series;
  en.t = t;
  en.hold = 0;
  ++th.fills;
  if (k == 0) {
    // A window without cases is never high-rate.
    en.limit = -inf;
    return;
  }
  const double floor = Lik::kCasesWithinValue ? static_cast<double>(k) : 0.0;
  double hi = static_cast<double>(k) * etot / static_cast<double>(n);
  if (older && oldlimit > floor && oldlimit < hi) {
    hi = oldlimit;  // s < the lower threshold there, as evaluated then
  } else if (!(hi > floor) || !(s(hi) < t)) {
    en.limit = inf;
    return;
  }
  double lo = -1;
  double flo = 0;
  if (older && oldhold > floor && oldhold < hi) {
    const double f0 = s(oldhold);
    if (f0 >= t) {
      lo = oldhold;
      flo = f0;
    } else {
      hi = oldhold;
      const double d = Lik::slope(k, oldhold, n, etot);
      if (d < 0 && d > -inf) {
        lo = oldhold + (f0 - t) / -d;
        if (lo > floor && lo < hi) flo = s(lo);
      }
    }
  }
  if (!(lo > floor && lo < hi && flo >= t)) {
    const PruneThreshold& below = th.entries[static_cast<size_t>(k - 1)];
    lo = -1;
    if (k > 1 && below.series == th.series && below.t == t && below.hold > floor && below.hold < hi) {
      lo = below.hold;
      flo = s(lo);
    }
  }
  if (!(lo > floor && lo < hi && flo >= t)) {
    lo = 0.5 * (floor + hi);
    Lik::thresholdguess(k, n, etot, t, rep.null, floor, hi, lo);
    flo = s(lo);
    for (int32_t i = 0; i < 1100 && !(flo >= t) && lo > floor; ++i) {
      lo = floor + 0.5 * (lo - floor);
      flo = s(lo);
    }
    if (!(flo >= t)) {
      // s(k, floor) < t (binomial): the statistic stays below t above the floor.
      en.limit = lo == floor && Lik::kCasesWithinValue ? floor : inf;
      return;
    }
  }
  // Once a step is below a relative 1e-10, the root lies within about the
  // square of it past lo: a point two steps and a relative 1e-12 further
  // (more at each retry) is tried as the limit.
  double pad = 1e-12;
  for (int32_t i = 0; i < 100 && hi - lo > 1e-12 * hi; ++i) {
    const double d = Lik::slope(k, lo, n, etot);
    const bool newton = d < 0 && d > -inf;
    const double step = newton ? (flo - t) / -d : 0.5 * (hi - lo);
    double x;
    if (newton && !(step > 1e-10 * lo)) {
      x = lo + (2 * (step > 0 ? step : 0) + pad * lo);
      pad *= 4;
    } else {
      x = lo + step;
    }
    if (!(x < hi)) x = lo + 0.5 * (hi - lo);
    if (!(x > lo)) break;
    const double fx = s(x);
    if (fx >= t) {
      lo = x;
      flo = fx;
    } else {
      hi = x;
      if (newton && !(step > 1e-10 * lo)) break;
    }
  }
  en.hold = lo;
  en.limit = hi;
}

// True when the statistic of k cases at the expected count x lies below the
// table's threshold (the table in sync with the replicate).
template <class Lik>
inline bool belowthreshold(PruneThresholds& th, const PruneReplicate& rep, int32_t k, double x) {
  if (!(th.t > 0) || k > rep.n) return false;
  if (static_cast<size_t>(k) >= th.entries.size())
    return windowstatistic<Lik>(k, x, rep.n, rep.baselinetotal, false, rep.null) < th.t;
  PruneThreshold& en = th.entries[static_cast<size_t>(k)];
  if (en.series == th.series && en.t <= th.t) {
    if (x > en.limit) return true;
    if (en.t == th.t) return false;
  }
  if (en.missed != th.t) {
    en.missed = th.t;
    en.misses = 0;
  }
  if (++en.misses < 3) return windowstatistic<Lik>(k, x, rep.n, rep.baselinetotal, false, rep.null) < th.t;
  fillthreshold<Lik>(th, rep, k);
  return x > en.limit;
}

// The local areas with cases of a centre in one replicate (lc, le of
// `locals` areas) and their rates; not yet ranked.
inline void rateareas(const int32_t* lc, const double* le, int32_t locals, PruneOrder& order) {
  order.withcases = 0;
  order.locals = locals;
  order.ranked = -1;
  for (int32_t i = 0; i < locals; ++i) {
    if (lc[i] <= 0) continue;
    order.withcases |= uint64_t{1} << i;
    order.rate[i] = static_cast<double>(lc[i]) / le[i];
  }
}

// Ranks the areas with cases by descending rate and by descending case count.
inline void rankareas(const int32_t* lc, PruneOrder& order) {
  int32_t q = 0;
  for (uint64_t f = order.withcases; f != 0; f &= f - 1) {
    const int8_t i = static_cast<int8_t>(std::countr_zero(f));
    order.byrate[q] = i;
    order.bycases[q] = i;
    ++q;
  }
  order.ranked = q;
  const double* rate = order.rate;
  sortdescending(order.byrate, q, [rate](int8_t i) { return rate[i]; });
  sortdescending(order.bycases, q, [lc](int8_t i) { return lc[i]; });
  for (int32_t i = 0; i < q; ++i) {
    order.ratepos[order.byrate[i]] = static_cast<int8_t>(i);
    order.casepos[order.bycases[i]] = static_cast<int8_t>(i);
  }
}

// True when no descendant of the window (n cases, expected count e, statistic
// sW) can reach the level: W lies below the threshold, and so does every
// vertex of the bound over the reachable areas `reach`, of which at most m
// may join (local cases lc and expected counts le, ranked in `order`). The
// cheap vertex (n + T, e + T / rmax) first, then the chain.
template <class Lik>
bool cutsubtree(const PruneReplicate& rep, PruneThresholds& th, PruneOrder& order, const int32_t* lc,
                const double* le, int32_t n, double e, double sW, uint64_t reach, int32_t m) {
  if (!(sW < rep.threshold)) return false;
  // Low rates, or both: the low-rate side first (for both, a subtree goes
  // only when both sides lie below the level).
  if (rep.tail != Tail::High) {
    if (!(lowceiling<Lik>(rep, n, e, lc, le, reach, m, rep.threshold) < rep.threshold)) return false;
    if (rep.tail == Tail::Low) return true;
  }
  // The reachable areas with cases: how many, their cases and the largest rate.
  const uint64_t cased = reach & order.withcases;
  if (cased == 0) return true;
  int32_t q = 0;
  int32_t T = 0;
  double rmax = 0;
  for (uint64_t f = cased; f != 0; f &= f - 1) {
    const int32_t i = std::countr_zero(f);
    ++q;
    T += lc[i];
    rmax = std::max(rmax, order.rate[i]);
  }
  if (q > m) {
    // T: the m largest case counts among them, taken in the order by cases
    // through a mask of their places in it.
    if (order.ranked < 0) rankareas(lc, order);
    uint64_t places = 0;
    for (uint64_t f = cased; f != 0; f &= f - 1) places |= uint64_t{1} << order.casepos[std::countr_zero(f)];
    T = 0;
    for (int32_t i = 0; i < m; ++i, places &= places - 1) T += lc[order.bycases[std::countr_zero(places)]];
  }
  syncthresholds(th, rep);
  if (belowthreshold<Lik>(th, rep, n + T, e + static_cast<double>(T) / rmax)) return true;
  // The chain: the same areas by rate.
  if (order.ranked < 0) rankareas(lc, order);
  uint64_t places = 0;
  for (uint64_t f = cased; f != 0; f &= f - 1) places |= uint64_t{1} << order.ratepos[std::countr_zero(f)];
  int32_t a = 0;
  double b = 0;
  for (; places != 0; places &= places - 1) {
    const int32_t j = order.byrate[std::countr_zero(places)];
    if (a + lc[j] <= T) {
      a += lc[j];
      b += le[j];
      if (!belowthreshold<Lik>(th, rep, n + a, e + b)) return false;
    } else {
      // Where the chain crosses a = T, part of the way along this area's edge.
      const double part = static_cast<double>(T - a) * le[j] / static_cast<double>(lc[j]);
      return belowthreshold<Lik>(th, rep, n + T, e + (b + part));
    }
  }
  return true;
}

// The level from a greedy window grown from the centre (local area 0): each
// step adds the connected usable area of highest rate with cases. Every step
// is a window of the full search, so the level never exceeds its maximum.
// With a table (th, in sync with the replicate), a step that lies below the
// threshold is not evaluated: it could not raise the level.
// Capped (rep.cap finite): its expected count is summed in another order than
// the search's, so it keeps a relative margin below the cap, and no step is a
// window that the search leaves out by a rounding.
template <class Lik, bool Capped = false>
double greedywindow(const PruneReplicate& rep, const PruneCentre& pc, const int32_t* lc, const double* le,
                    uint64_t usable, PruneThresholds* th = nullptr) {
  uint64_t window = 1;
  int32_t n = lc[0];
  double e = le[0];
  double best = -std::numeric_limits<double>::infinity();
  if (!(th && belowthreshold<Lik>(*th, rep, n, e)))
    best = windowstatistic<Lik>(n, e, rep.n, rep.baselinetotal, rep.whole == 1, rep.null);
  const uint64_t* near = pc.near.data();
  const double most = rep.cap * (1.0 - kPruneMargin);
  uint64_t withcases = 0;
  double rate[kPruneMaxAreas];
  for (int32_t i = 0; i < static_cast<int32_t>(pc.areas.size()); ++i) {
    if (lc[i] <= 0) continue;
    withcases |= uint64_t{1} << i;
    rate[i] = static_cast<double>(lc[i]) / le[i];
  }
  uint64_t around = near[0];
  for (int32_t d = 1; d < pc.K; ++d) {
    const uint64_t cand = around & usable & withcases & ~window;
    if (cand == 0) break;
    int32_t pick = std::countr_zero(cand);
    for (uint64_t f = cand & (cand - 1); f != 0; f &= f - 1) {
      const int32_t i = std::countr_zero(f);
      if (rate[i] > rate[pick]) pick = i;
    }
    if (Capped && e + le[pick] > most) {
      // The best candidate would take the window past the cap: the best of those that fit.
      pick = -1;
      for (uint64_t f = cand; f != 0; f &= f - 1) {
        const int32_t i = std::countr_zero(f);
        if (e + le[i] > most) continue;
        if (pick < 0 || rate[i] > rate[pick]) pick = i;
      }
      if (pick < 0) break;
    }
    window |= uint64_t{1} << pick;
    around |= near[pick];
    n += lc[pick];
    e += le[pick];
    if (th && belowthreshold<Lik>(*th, rep, n, e)) continue;
    const double value = windowstatistic<Lik>(n, e, rep.n, rep.baselinetotal, d + 1 == rep.whole, rep.null);
    if (value > best) best = value;
  }
  return best;
}

// The level from a greedy window for low rates: each step adds the connected
// usable area of lowest rate (those without cases first, the first of equals
// by local index), evaluated by the low-rate statistic. Every step is a
// window of the full search, and its low-rate statistic is at most its
// statistic for low rates or for both, so the level never exceeds the maximum.
// Capped as greedywindow.
template <class Lik, bool Capped = false>
double greedylow(const PruneReplicate& rep, const PruneCentre& pc, const int32_t* lc, const double* le,
                 uint64_t usable) {
  auto s = [&](int32_t k, double x, bool whole) {
    return sidedstatistic<Lik, Tail::Low>(k, x, rep.n, rep.baselinetotal, whole, rep.null);
  };
  uint64_t window = 1;
  int32_t n = lc[0];
  double e = le[0];
  double best = s(n, e, rep.whole == 1);
  const uint64_t* near = pc.near.data();
  const double most = rep.cap * (1.0 - kPruneMargin);
  uint64_t around = near[0];
  // a below b in rate: c_a e_b < c_b e_a.
  auto lower = [&](int32_t x, int32_t y) {
    return static_cast<double>(lc[x]) * le[y] < static_cast<double>(lc[y]) * le[x];
  };
  for (int32_t d = 1; d < pc.K; ++d) {
    uint64_t cand = around & usable & ~window;
    if (Capped) {
      for (uint64_t f = cand; f != 0; f &= f - 1) {
        const int32_t i = std::countr_zero(f);
        if (e + le[i] > most) cand &= ~(uint64_t{1} << i);
      }
    }
    if (cand == 0) break;
    int32_t pick = std::countr_zero(cand);
    for (uint64_t f = cand & (cand - 1); f != 0; f &= f - 1) {
      const int32_t i = std::countr_zero(f);
      if (lower(i, pick)) pick = i;
    }
    window |= uint64_t{1} << pick;
    around |= near[pick];
    n += lc[pick];
    e += le[pick];
    const double value = s(n, e, d + 1 == rep.whole);
    if (value > best) best = value;
  }
  return best;
}

// Looks on at the pruned search (tests): `active` false costs nothing.
struct NoWatch {
  static constexpr bool active = false;
  static constexpr bool cuts = true;
  void window(const AreaIndex*, int32_t, double) {}
  void inner(const AreaIndex*, int32_t, double, int32_t, double, uint64_t, int32_t) {}
};

// The pruned flexible search of one centre for replicate rep.r. The state
// holds the centre alone in st.window[0] with st.winexpected its expected
// count (at most rep.cap); like the full search it forms no window above
// rep.cap; lc, le and usable are the local areas' case counts, expected counts
// and usability (excluded, reported or refused by the gate: not usable) in
// the replicate; ps.localof maps each local area to its index. eval(areas, d,
// ez, cz, below) evaluates a window by the run's strategy and returns its
// statistic; when `below` (the window lies below the threshold), it may
// return -infinity instead.
// marks holds -2 outside the prefix on entry and everywhere on return.
template <class Lik, class Gate, class Eval, class Watch>
void prunedflex(const Study& study, CentreScratch& st, PruneScratch& ps, const PruneCentre& pc,
                PruneReplicate& rep, const int32_t* lc, const double* le, uint64_t usable, const Gate& gate,
                const Eval& eval, Watch& watch) {
  const int32_t K = pc.K;
  const AreaIndex* prefix = pc.prefix.data();
  const int32_t centre = prefix[0];
  const int32_t r = rep.r;
  const double cap = rep.cap;
  AreaIndex* window = st.window.data();
  int32_t n = lc[0];
  double e = st.winexpected;
  int64_t formed = 1;
  PruneThresholds& th = ps.thresholds;
  // True when the window's statistic certainly lies below the threshold.
  auto below = [&]() {
    if (rep.tail != Tail::High) return false;
    syncthresholds(th, rep);
    return belowthreshold<Lik>(th, rep, n, e);
  };
  double value = eval(window, 1, e, n, below());
  rep.raise(value);
  if constexpr (Watch::active) watch.window(window, 1, value);

  int32_t* mask = st.marks.data();
  for (int32_t i = 0; i < K; ++i) mask[prefix[i]] = 0;
  mask[centre] = -1;
  st.candidatetop = 0;
  detail::pushneighbours(study, st, centre, false);
  const int32_t* local = ps.localof.data();
  const int32_t locals = static_cast<int32_t>(pc.areas.size());
  const uint64_t* near = pc.near.data();
  rateareas(lc, le, locals, ps.order);

  // The local areas barred at the levels of the current window (those of
  // level d are also in frames[d].barred): the free ones are the usable areas
  // neither in the window nor barred.
  uint64_t barred = 0;
  // True when the subtree of the window (D areas, local mask w, statistic s) goes.
  auto cut = [&](uint64_t w, uint64_t around, int32_t D, double s) {
    const uint64_t f = reachable(near, around, usable & ~w & ~barred, K - D);
    if constexpr (Watch::active) watch.inner(window, D, s, n, e, f, K - D);
    if constexpr (!Watch::cuts) return false;
    return cutsubtree<Lik>(rep, th, ps.order, lc, le, n, e, s, f, K - D);
  };

  if (K > 1 && !cut(1, near[0], 1, value)) {
    PruneFrame* frames = ps.frames.data();
    uint64_t win = 1;
    uint64_t around = near[0];  // the window's neighbours
    int32_t d = 1;
    frames[1].b = 0;
    frames[1].start = 0;
    frames[1].barred = 0;
    for (;;) {
      PruneFrame& f = frames[d];
      int32_t b = f.b;
      while (b < st.candidatetop && mask[st.candidates[b]] != 0) ++b;
      if (b < st.candidatetop) {
        f.b = b;
        const int32_t x = st.candidates[b];
        window[d] = static_cast<AreaIndex>(x);
        mask[x] = -1;
        f.candidatetop = st.candidatetop;
        detail::pushneighbours(study, st, x, true);
        f.winexpected = e;
        f.cases = n;
        f.window = win;
        f.around = around;
        e += study.baseline[x];
        n += study.casesrow(x)[r];
        if (gate(x) && study.areastate[x] == AreaState::Free && e <= cap) {
          ++formed;
          value = eval(window, d + 1, e, n, below());
          rep.raise(value);
          if constexpr (Watch::active) watch.window(window, d + 1, value);
          if (d + 1 < K) {
            const uint64_t w = win | (uint64_t{1} << local[x]);
            const uint64_t wa = around | near[local[x]];
            if (!cut(w, wa, d + 1, value)) {
              // Every entry up to the candidate's own is taken or barred, and
              // stays so while the deeper loop runs: that loop starts above it.
              ++d;
              frames[d].b = b + 1;
              frames[d].start = b + 1;
              frames[d].barred = 0;
              win = w;
              around = wa;
              continue;
            }
          }
        }
      } else {
        // The loop of level d has ended: its tried candidates become free again.
        const AreaIndex* candidates = st.candidates.data();
        for (int32_t i = f.start; i < st.candidatetop; ++i) {
          if (mask[candidates[i]] == d + 1) mask[candidates[i]] = 0;
        }
        barred &= ~f.barred;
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
      around = g.around;
      mask[x] = d + 1;
      if (local[x] >= 0) {
        barred |= uint64_t{1} << local[x];
        g.barred |= uint64_t{1} << local[x];
      }
      st.candidatetop = g.candidatetop;
      g.b += 1;
    }
  }
  for (int32_t i = 0; i < K; ++i) mask[prefix[i]] = -2;
  st.winexpected = study.baseline[centre];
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
