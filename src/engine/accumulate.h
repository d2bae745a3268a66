// The evaluation strategies as accumulators: each takes the windows of a scan
// one at a time, with the case sums of a contiguous block of replicates, and
// folds them into the tables. The plain traversal hands them one window with
// the running sums of the replicates in scope; the replay hands them recorded
// windows block by block of replicates. Both go through the same apply().
//
//   acc.apply(b0, len, cases, areas, d, ez)
//
// cases[i] is the window's case count in replicate b0 + i (i < len); the
// window holds d areas, areas[0 .. d-1] in window order with its centre first,
// and has the expected count (or population) ez.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/evaluate.h"
#include "engine/model.h"
#include "engine/searchstate.h"
#include "engine/simd.h"

namespace qv {

// Entries of the cache of values of the direct evaluation (a power of two):
// the slot of a case count is its low kMemoBits bits.
constexpr int kMemoBits = 12;
constexpr size_t kMemoSize = size_t{1} << kMemoBits;

// The tag of an entry of the vector paths (MemoEntry), from the top bit down:
// the window's epoch (kEpochBits), the replicate total (31 bits: an int32_t
// that is never negative) and the case count's bits above the slot (19 bits:
// 0 <= cz <= total). Epochs run from 1 to 2^kEpochBits - 1, then the tags are
// cleared and they start again.
constexpr int kEpochBits = 14;
static_assert(kEpochBits + 31 + (31 - kMemoBits) == 64, "the tag takes 64 bits");
constexpr int kTotalShift = 31 - kMemoBits;
constexpr int kEpochShift = 64 - kEpochBits;

inline uint64_t memotag(uint64_t epochbits, int32_t cz, int32_t n) {
  return epochbits | (static_cast<uint64_t>(static_cast<uint32_t>(n)) << kTotalShift) |
         (static_cast<uint32_t>(cz) >> kMemoBits);
}

// Sizes the cache of values of the direct evaluation.
inline void preparememo(DirectMemo& memo) {
  if (memo.value.size() == kMemoSize) return;
  memo.value.assign(kMemoSize, 0.0);
  memo.key.assign(kMemoSize, -1);
  memo.total.assign(kMemoSize, 0);
  memo.stamp.assign(kMemoSize, 0);
  memo.clock = 0;
  memo.entries.assign(kMemoSize, MemoEntry{});
  memo.epoch = 0;
}

// The next window of the vector paths: its epoch, in place for memotag.
inline uint64_t nextepoch(DirectMemo& memo) {
  if (++memo.epoch == (uint64_t{1} << kEpochBits)) {
    // Tags of the coming epochs could meet entries of the past ones.
    for (MemoEntry& e : memo.entries) e.tag = 0;
    memo.epoch = 1;
  }
  return memo.epoch << kEpochShift;
}

// Minimum-expected tables: per replicate and case count, the smallest
// expected count of any window (and, for the observed data, its areas); for
// low rates the largest, kept as the smallest negated count from column
// `lowcol` on (EvalTables::tail). `tail` is the side this accumulator fills:
// that of the tables, or one side of a scan with restriction for both sides,
// whose two gates form different windows.
struct TableAccumulator {
  EvalTables* tables;
  int32_t whole;  // number of usable areas: such a window has no outside
  Tail tail = Tail::High;
  int32_t lowcol = 0;

  void apply(int32_t b0, int32_t len, const int32_t* cases, const AreaIndex* areas, int32_t d,
             double ez) const {
    if (d == whole) return;
    if (tail != Tail::Low) side(b0, len, cases, areas, d, ez, 0);
    if (tail != Tail::High) side(b0, len, cases, areas, d, -ez, lowcol);
  }

  // One side: the entries of the columns from `col0` on keep the smallest `value`.
  void side(int32_t b0, int32_t len, const int32_t* cases, const AreaIndex* areas, int32_t d, double value,
            int32_t col0) const {
    const size_t ncol = static_cast<size_t>(tables->minimum.columns);
    double* row = tables->minimum.expected.data() + static_cast<size_t>(b0) * ncol + col0;
    int32_t i = 0;
    if (b0 == 0) {
      const int32_t v = cases[0];
      if (value < row[v]) {
        row[v] = value;
        tables->minimum.keepwindow(col0 + v, areas, d);
      }
      i = 1;
      row += ncol;
    }
    // Four rows at a time: their loads are independent.
    for (; i + 4 <= len; i += 4, row += 4 * ncol) {
      double* s0 = row + cases[i];
      double* s1 = row + ncol + cases[i + 1];
      double* s2 = row + 2 * ncol + cases[i + 2];
      double* s3 = row + 3 * ncol + cases[i + 3];
      const double m0 = *s0, m1 = *s1, m2 = *s2, m3 = *s3;
      if (value < m0) *s0 = value;
      if (value < m1) *s1 = value;
      if (value < m2) *s2 = value;
      if (value < m3) *s3 = value;
    }
    for (; i < len; ++i, row += ncol) {
      const int32_t v = cases[i];
      if (value < row[v]) row[v] = value;
    }
  }
};

template <class Lik>
struct DirectAccumulator;

// The cache reads of DirectAccumulator::apply with AVX-512 and AVX2
// (directsimd.cpp) for the replicates r0 .. r0 + count - 1, none of them
// replicate 0, of the window of epoch `epochbits` (nextepoch); maxstat comes
// out as that of the scalar loop, bit for bit. Only for a processor that runs them.
template <class Lik>
void directmemoavx512(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                      double ez, bool all, uint64_t epochbits);
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, uint64_t epochbits);

// Direct evaluation of the statistic, keeping the replicate maxima and the
// best window of the observed data. Within one window the value depends only
// on the case count and the replicate total (the null term is a function of
// the total), and many replicates share both: over a block of replicates each
// value is worked out once per window and case count and kept in a small cache
// indexed by the low bits of the case count (the case counts of one window lie
// close together). The vector paths (simd) read their own cache, MemoEntry by
// MemoEntry, for a vector of replicates at a time (directsimd.cpp); replicate
// 0, whose maximum also keeps the window, goes one at a time on every path.
template <class Lik>
struct DirectAccumulator {
  EvalTables* tables;
  const int32_t* casetotals;
  double baselinetotal;
  int32_t whole;
  DirectMemo* memo;                  // prepared by preparememo
  SimdPath simd = SimdPath::Scalar;  // how the cache is read for many replicates
  Tail tail = Tail::High;            // the rates scanned (tailstatistic)

  void keep(double* maxstat, int32_t r, double value, const AreaIndex* areas, int32_t d) const {
    if (value > maxstat[r]) {
      maxstat[r] = value;
      if (r == 0) tables->direct.keepwindow(areas, d);
    }
  }

  // The statistic of replicate r with cz cases in the window of epoch
  // `epochbits` (ez, all), from the vector paths' cache or worked out as the
  // scalar loop does it and put into the cache. T is the accumulator's tail,
  // fixed at compile time by the vector paths.
  template <Tail T>
  double memoized(int32_t r, int32_t cz, double ez, bool all, uint64_t epochbits) const {
    const int32_t n = casetotals[r];
    const uint64_t tag = memotag(epochbits, cz, n);
    MemoEntry& e = memo->entries[static_cast<size_t>(cz) & (kMemoSize - 1)];
    if (e.tag == tag) return e.value;
    e.value = sidedstatistic<Lik, T>(cz, ez, n, baselinetotal, all, tables->direct.nullterms[r]);
    e.tag = tag;
    return e.value;
  }

  // memoized for a case count whose window does not depart from the common
  // rate in the direction scanned, whose statistic is 0 (tailstatistic's value for it).
  double memoizedzero(int32_t r, int32_t cz, uint64_t epochbits) const {
    MemoEntry& e = memo->entries[static_cast<size_t>(cz) & (kMemoSize - 1)];
    e.tag = memotag(epochbits, cz, casetotals[r]);
    e.value = 0.0;
    return 0.0;
  }

  void apply(int32_t b0, int32_t len, const int32_t* cases, const AreaIndex* areas, int32_t d,
             double ez) const {
    const bool all = (d == whole);
    double* maxstat = tables->maxstat.data();
    const double* nullterms = tables->direct.nullterms.data();
    if (len == 1) {
      // One replicate (a search with restriction, a secondary pass): nothing to share.
      keep(maxstat, b0,
           tailstatistic<Lik>(tail, cases[0], ez, casetotals[b0], baselinetotal, all, nullterms[b0]), areas,
           d);
      return;
    }
    if (simd != SimdPath::Scalar) {
      const uint64_t epochbits = nextepoch(*memo);
      // Replicate 0, whose maximum also keeps the window, one at a time.
      int32_t i = 0;
      if (b0 == 0) {
        const double value = tail == Tail::High  ? memoized<Tail::High>(0, cases[0], ez, all, epochbits)
                             : tail == Tail::Low ? memoized<Tail::Low>(0, cases[0], ez, all, epochbits)
                                                 : memoized<Tail::Both>(0, cases[0], ez, all, epochbits);
        keep(maxstat, 0, value, areas, d);
        i = 1;
      }
      if (simd == SimdPath::Avx512) {
        directmemoavx512(*this, b0 + i, len - i, cases + i, ez, all, epochbits);
      } else {
        directmemoavx2(*this, b0 + i, len - i, cases + i, ez, all, epochbits);
      }
      return;
    }
    switch (tail) {
      case Tail::High:
        scalarloop<Tail::High>(b0, len, cases, areas, d, ez, all);
        return;
      case Tail::Low:
        scalarloop<Tail::Low>(b0, len, cases, areas, d, ez, all);
        return;
      case Tail::Both:
        break;
    }
    scalarloop<Tail::Both>(b0, len, cases, areas, d, ez, all);
  }

  // The scalar loop over the replicates of a block, with the tail fixed.
  template <Tail T>
  void scalarloop(int32_t b0, int32_t len, const int32_t* cases, const AreaIndex* areas, int32_t d, double ez,
                  bool all) const {
    double* maxstat = tables->maxstat.data();
    const double* nullterms = tables->direct.nullterms.data();
    const int64_t now = ++memo->clock;
    double* memoval = memo->value.data();
    int32_t* memokey = memo->key.data();
    int32_t* memototal = memo->total.data();
    int64_t* memostamp = memo->stamp.data();
    for (int32_t i = 0; i < len; ++i) {
      const int32_t r = b0 + i;
      const int32_t cz = cases[i];
      const int32_t n = casetotals[r];
      const size_t slot = static_cast<size_t>(cz) & (kMemoSize - 1);
      double value;
      if (memostamp[slot] == now && memokey[slot] == cz && memototal[slot] == n) {
        value = memoval[slot];
      } else {
        value = sidedstatistic<Lik, T>(cz, ez, n, baselinetotal, all, nullterms[r]);
        memoval[slot] = value;
        memokey[slot] = cz;
        memototal[slot] = n;
        memostamp[slot] = now;
      }
      keep(maxstat, r, value, areas, d);
    }
  }
};

// The step a traversal calls for each window: hands the running sums of the
// replicates lo..hi to the accumulator and counts the work for the benchmark.
template <class Acc>
struct PlainStep {
  const Acc* acc;
  ScanCounters* counters;
  void operator()(const AreaIndex* areas, int32_t d, double ez, const int32_t* wincases, int32_t lo,
                  int32_t hi) const {
    counters->windows += 1;
    counters->evaluations += hi - lo + 1;
    acc->apply(lo, hi - lo + 1, wincases + lo, areas, d, ez);
  }
};

}  // namespace qv
