// Replay of recorded windows over blocks of replicates.
//
// Without restriction every replicate of a range sees the same windows in the
// same order. The traversal therefore forms the windows once, with no
// replicate in scope, and records each as (depth, newest area, expected
// count), for one centre or for many centres in a row. The recorded windows
// are then evaluated replicate block by replicate block: the block's tables
// stay in the cache while the windows stream past, and the case sums of a
// window are formed from those of its parent (depth d - 1) in the same loop
// that evaluates them, instead of adding and later subtracting an area's
// cases. Every replicate still meets the windows in the order of the
// traversal, so every minimum, maximum and tie comes out as in the plain
// traversal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "study/study.h"
#include "engine/evaluate.h"
#include "engine/likelihood.h"
#include "engine/search.h"

namespace qv {

// Windows recorded before a replay (16 bytes each): the more windows a replay
// takes, the longer a block's tables serve before the next block's.
constexpr size_t kReplayChunk = size_t{1} << 18;

// Bytes of minimum-expected table rows that one block of replicates may hold.
constexpr size_t kTableBlockBytes = size_t{1} << 20;

// Entries of the cache of values of the direct evaluation (a power of two).
constexpr size_t kMemoSize = 4096;

// Records every window the traversal forms; replays the record when it is full.
template <class Replay>
struct RecordStep {
  SearchState* st;
  const Replay* replay;
  void operator()(const int16_t* areas, int32_t d, double ez, const int32_t*, int32_t, int32_t) const {
    st->events.push_back(WindowEvent{ez, areas[d - 1], d});
    if (st->events.size() >= st->replaychunk) {
      (*replay)();
      st->events.clear();
    }
  }
};

// The common walk of a replay: for each block of replicates first..last and
// each recorded window, the case sums of the window's depth are formed from its
// parent's (depth d - 1; row 0 holds zeros, the parent of a centre alone) and
// handed to `eval`, which evaluates them. The window of replicate 0 is kept in
// st->replaywin by the block that holds replicate 0; its first entry is the
// centre of the window.
template <class Eval>
inline void replayblocks(const Study& study, SearchState& st, int32_t first, int32_t last, int32_t block,
                         const Eval& eval) {
  const WindowEvent* ev = st.events.data();
  const size_t n = st.events.size();
  const size_t stride = static_cast<size_t>(st.depthstride);
  int32_t* sums = st.depthcases.data();
  int16_t* win = st.replaywin.data();
  for (int32_t b0 = first; b0 <= last; b0 += block) {
    const int32_t len = std::min(last - b0 + 1, block);
    const size_t off = static_cast<size_t>(b0 - first);
    for (size_t k = 0; k < n; ++k) {
      const int32_t d = ev[k].depth;
      int32_t* cur = sums + static_cast<size_t>(d) * stride + off;
      if (b0 == 0) win[d - 1] = static_cast<int16_t>(ev[k].area);
      eval.apply(b0, len, cur, cur - stride, study.casesrow(ev[k].area) + b0, win, d, ev[k].ez);
    }
  }
  st.windows += static_cast<int64_t>(n);
  st.evaluations += static_cast<int64_t>(n) * (last - first + 1);
}

// Minimum-expected tables.
struct TableEval {
  EvalTables* tables;
  int32_t whole;

  // cur[i] = prev[i] + c[i], then the table update of each replicate.
  void apply(int32_t b0, int32_t len, int32_t* cur, const int32_t* prev, const int32_t* c, const int16_t* win,
             int32_t d, double ez) const {
    // The sums first, in a loop the compiler turns into vector additions.
    for (int32_t k = 0; k < len; ++k) cur[k] = prev[k] + c[k];
    // The window of every usable area is never recorded; its sums are kept.
    if (d == whole) return;
    const size_t ncol = static_cast<size_t>(tables->ncol);
    double* row = tables->minmZ.data() + static_cast<size_t>(b0) * ncol;
    int32_t i = 0;
    if (b0 == 0) {
      const int32_t v = cur[0];
      if (ez < row[v]) {
        row[v] = ez;
        std::memcpy(tables->minmZ_z.data() + static_cast<size_t>(v) * tables->zcol, win,
                    sizeof(int16_t) * static_cast<size_t>(d));
        tables->minmZ_zlength[v] = d;
        if (!tables->minmZ_zcentre.empty()) tables->minmZ_zcentre[v] = win[0];
      }
      i = 1;
      row += ncol;
    }
    // Four rows at a time: their loads are independent.
    for (; i + 4 <= len; i += 4, row += 4 * ncol) {
      double* s0 = row + cur[i];
      double* s1 = row + ncol + cur[i + 1];
      double* s2 = row + 2 * ncol + cur[i + 2];
      double* s3 = row + 3 * ncol + cur[i + 3];
      const double m0 = *s0, m1 = *s1, m2 = *s2, m3 = *s3;
      if (ez < m0) *s0 = ez;
      if (ez < m1) *s1 = ez;
      if (ez < m2) *s2 = ez;
      if (ez < m3) *s3 = ez;
    }
    for (; i < len; ++i, row += ncol) {
      const int32_t v = cur[i];
      if (ez < row[v]) row[v] = ez;
    }
  }
};

// Direct evaluation of the likelihood ratio. Within one window the value
// depends only on the case count and the replicate total (the null term is a
// function of the total), and many replicates share both: each value is worked
// out once per window and case count and kept in a small cache indexed by the
// low bits of the case count (the case counts of one window lie close together).
template <class Lik>
struct DirectEval {
  EvalTables* tables;
  const int32_t* nG;
  double populsum;
  int32_t whole;
  SearchState* st;  // the cache: memoval, memokey, memototal, memostamp (kMemoSize entries)

  void apply(int32_t b0, int32_t len, int32_t* cur, const int32_t* prev, const int32_t* c, const int16_t* win,
             int32_t d, double ez) const {
    double* maxstat = tables->maxstat.data() + b0;
    const double* Lbin0 = tables->Lbin0.data() + b0;
    const int32_t* n = nG + b0;
    const bool all = (d == whole);
    for (int32_t i = 0; i < len; ++i) cur[i] = prev[i] + c[i];
    const int64_t now = ++st->memoclock;
    double* memoval = st->memoval.data();
    int32_t* memokey = st->memokey.data();
    int32_t* memototal = st->memototal.data();
    int64_t* memostamp = st->memostamp.data();
    for (int32_t i = 0; i < len; ++i) {
      const int32_t cz = cur[i];
      const size_t slot = static_cast<size_t>(cz) & (kMemoSize - 1);
      double value;
      if (memostamp[slot] == now && memokey[slot] == cz && memototal[slot] == n[i]) {
        value = memoval[slot];
      } else {
        value = 0.0;
        if (highrate(cz, ez, n[i], populsum, all)) value = Lik::loglik(cz, ez, n[i], populsum) - Lbin0[i];
        memoval[slot] = value;
        memokey[slot] = cz;
        memototal[slot] = n[i];
        memostamp[slot] = now;
      }
      if (value > maxstat[i]) {
        maxstat[i] = value;
        if (b0 + i == 0) {
          std::memcpy(tables->MLC_z.data(), win, sizeof(int16_t) * static_cast<size_t>(d));
          tables->MLC_zlength = d;
          tables->MLC_zcentre = win[0];
        }
      }
    }
  }
};

// A replay bound to its study, state, range and evaluation.
template <class Eval>
struct Replay {
  const Study* study;
  SearchState* st;
  int32_t first;
  int32_t last;
  int32_t block;
  Eval eval;
  void operator()() const { replayblocks(*study, *st, first, last, block, eval); }
};

}  // namespace qv
