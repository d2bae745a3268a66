// Replay of recorded windows over blocks of replicates.
//
// Without restriction every replicate of a range sees the same windows in the
// same order. The traversal therefore forms the windows once, with no
// replicate in scope, and records each as (depth, newest area, expected
// count), for one centre or for many centres in a row. The recorded windows
// are then evaluated replicate block by replicate block: the block's tables
// stay in the cache while the windows stream past, and the case sums of a
// window are formed from those of its parent (depth d - 1) in the walk that
// hands them to the accumulator, instead of adding and later subtracting an
// area's cases. Every replicate still meets the windows in the order of the
// traversal, so every minimum, maximum and tie comes out as in the plain
// traversal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "engine/accumulate.h"
#include "engine/handout.h"
#include "engine/searchstate.h"
#include "engine/simd.h"
#include "study/study.h"

namespace qv {

// Bytes of minimum-expected table rows that one block of replicates may hold.
constexpr size_t kTableBlockBytes = size_t{1} << 20;
// Replicates per block of the vector replays: fewer rows, so that the gathers
// meet the tables in the nearer cache and the case sums of every depth stay in
// L1 (measured on the NC example: 64 beat 32, 128 and the 1 MiB block).
constexpr size_t kVectorBlockRows = 64;

// Records every window the traversal forms; replays the record when it is full.
template <class Replay>
struct RecordStep {
  ReplayBuffers* buffers;
  const Replay* replay;
  void operator()(const AreaIndex* areas, int32_t d, double ez, const int32_t*, int32_t, int32_t) const {
    buffers->events.push_back(WindowEvent{ez, areas[d - 1], d});
    if (buffers->events.size() >= buffers->chunk) {
      (*replay)();
      buffers->events.clear();
      // The windows recorded next continue from this one.
      buffers->prefix.assign(areas, areas + d);
    }
  }
};

// The walk of a replay, one for every evaluation and SIMD path: for each
// block of replicates first..last and each recorded window, the case sums of
// the window's depth (cur) are formed from its parent's (prev, depth d - 1;
// row 0 holds zeros, the parent of a centre alone) and the newest area's
// cases (c), and the window is evaluated, by the kernel:
//
//   kernel.block(b0)                                      a block begins at replicate b0
//   kernel.window(b0, len, cur, prev, c, areas, d, ez)    cur[i] = prev[i] + c[i] for i < len,
//                                                         and the window evaluated for them
//
// The window of replicate 0 is kept in rb.window by the block that holds
// replicate 0 before its kernel sees it; its first entry is the centre of the
// window.
template <class Kernel>
inline void replaywalk(const Study& study, ReplayBuffers& rb, int32_t first, int32_t last, int32_t block,
                       Kernel& kernel) {
  const WindowEvent* ev = rb.events.data();
  const size_t n = rb.events.size();
  const size_t stride = static_cast<size_t>(rb.depthstride);
  int32_t* sums = rb.depthcases.data();
  AreaIndex* win = rb.window.data();
  for (int32_t b0 = first; b0 <= last; b0 += block) {
    const int32_t len = std::min(last - b0 + 1, block);
    const size_t off = static_cast<size_t>(b0 - first);
    kernel.block(b0);
    for (size_t k = 0; k < n; ++k) {
      const int32_t d = ev[k].depth;
      int32_t* cur = sums + static_cast<size_t>(d) * stride + off;
      const int32_t* prev = cur - stride;
      const int32_t* c = study.casesrow(ev[k].area) + b0;
      if (b0 == 0) win[d - 1] = static_cast<AreaIndex>(ev[k].area);
      kernel.window(b0, len, cur, prev, c, win, d, ev[k].ez);
    }
  }
}

// The kernel of any accumulator: the sums first, in a loop the compiler turns
// into vector additions, then the accumulator's apply. It holds a copy of the
// accumulator (a few pointers and numbers), which the walk keeps at hand.
template <class Acc>
struct ApplyKernel {
  const Acc acc;
  void block(int32_t) const {}
  void window(int32_t b0, int32_t len, int32_t* cur, const int32_t* prev, const int32_t* c,
              const AreaIndex* areas, int32_t d, double ez) const {
    for (int32_t i = 0; i < len; ++i) cur[i] = prev[i] + c[i];
    acc.apply(b0, len, cur, areas, d, ez);
  }
};

// The same walk for the minimum-expected tables with the apply fused into the
// loop of the sums, in AVX-512 or AVX2 (replaysimd.cpp); the tables come out
// as those of the walk with ApplyKernel, bit for bit. Only for a processor that runs them.
void tablereplayavx512(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                       int32_t last, int32_t block);
void tablereplayavx2(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                     int32_t last, int32_t block);

template <class Acc>
inline void replayblocks(const Study& study, ReplayBuffers& rb, int32_t first, int32_t last, int32_t block,
                         const Acc& acc) {
  if constexpr (std::is_same_v<Acc, TableAccumulator>) {
    if (rb.simd == SimdPath::Avx512) {
      tablereplayavx512(study, rb, acc, first, last, block);
      return;
    }
    if (rb.simd == SimdPath::Avx2) {
      tablereplayavx2(study, rb, acc, first, last, block);
      return;
    }
  }
  ApplyKernel<Acc> kernel{acc};
  replaywalk(study, rb, first, last, block, kernel);
}

// The sums of the depths of rb.prefix (the window open when the recorded
// windows began) for the replicates first..last, in the first columns of the
// depth rows, and, in a block that starts at replicate 0, the prefix as the
// window of replicate 0: what the replay of the windows before it left there.
inline void replayprefix(const Study& study, ReplayBuffers& rb, int32_t first, int32_t last) {
  const size_t stride = static_cast<size_t>(rb.depthstride);
  const int32_t len = last - first + 1;
  int32_t* sums = rb.depthcases.data();
  const int32_t depth = static_cast<int32_t>(rb.prefix.size());
  for (int32_t d = 1; d <= depth; ++d) {
    int32_t* cur = sums + static_cast<size_t>(d) * stride;
    const int32_t* prev = cur - stride;
    const int32_t* c = study.casesrow(rb.prefix[static_cast<size_t>(d) - 1]) + first;
    for (int32_t i = 0; i < len; ++i) cur[i] = prev[i] + c[i];
  }
  if (first == 0) std::copy(rb.prefix.begin(), rb.prefix.end(), rb.window.begin());
}

// Replicates per wait of a replay that waits for replicates still being drawn.
constexpr int32_t kDrawnBlock = 64;

// A replay bound to its study, buffers, range and accumulator. A `fresh`
// replay starts from rb.prefix and not from the sums that the previous replay
// of the same buffers left (so its blocks may be replayed in pieces); with
// `drawing` not yet complete it replays block by block, each once its
// replicates are drawn. With `rows` (fresh only) replicate 0 goes through
// `zero` into this thread's own table and the other replicates into the
// shared tables unit by unit, each under its lock, starting at unit `offset`
// and taking first the units that are drawn and free.
template <class Acc>
struct Replay {
  const Study* study;
  ReplayBuffers* buffers;
  ScanCounters* counters;
  int32_t first;
  int32_t last;
  int32_t block;
  const Acc* acc;
  bool fresh = false;
  const DrawProgress* drawing = nullptr;
  SharedRows* rows = nullptr;
  const Acc* zero = nullptr;
  int32_t offset = 0;
  const std::atomic<bool>* stop = nullptr;  // set: the shared replay gives up between units
  // Called after each replay (the progress of its centres).
  const std::function<void()>* after = nullptr;

  void operator()() const {
    ReplayBuffers& rb = *buffers;
    const size_t n = rb.events.size();
    counters->windows += static_cast<int64_t>(n);
    counters->evaluations += static_cast<int64_t>(n) * (last - first + 1);
    if (!fresh) {
      replayblocks(*study, rb, first, last, block, *acc);
      if (after) (*after)();
      return;
    }
    if (rows) {
      shared();
    } else if (!drawing || drawing->complete()) {
      from(first, last, *acc);
    } else {
      const int32_t step = std::min(block, kDrawnBlock);
      for (int32_t b0 = first; b0 <= last; b0 += step) {
        const int32_t b1 = std::min(last, b0 + step - 1);
        if (!drawing->complete()) drawing->waitfor(b1);
        from(b0, b1, *acc);
      }
    }
    if (after) (*after)();
  }

  // The replicates b0..b1 into `into`, starting from rb.prefix.
  void from(int32_t b0, int32_t b1, const Acc& into) const {
    replayprefix(*study, *buffers, b0, b1);
    replayblocks(*study, *buffers, b0, b1, block, into);
  }

  void unit(int32_t u) const {
    rows->prepare(u);
    from(rows->first(u), rows->last(u), *acc);
    rows->give(u);
  }

  void shared() const {
    from(0, 0, *zero);
    const int32_t units = rows->units();
    int32_t pending[kMaxUnits];
    int32_t left = 0;
    for (int32_t k = 0; k < units; ++k) pending[left++] = (offset + k) % units;
    while (left > 0) {
      // The units that are drawn and free, in turn; then, when none is, the
      // first one left, waiting for its drawing or its lock.
      int32_t kept = 0;
      for (int32_t i = 0; i < left; ++i) {
        // A stopped run leaves within one unit (its rows are not looked at again).
        if (stop && stop->load(std::memory_order_relaxed)) throw ScanAbandoned{};
        const int32_t u = pending[i];
        const bool drawn = !drawing || drawing->complete() || drawing->drawn(rows->last(u));
        if (drawn && rows->trytake(u)) {
          unit(u);
        } else {
          pending[kept++] = u;
        }
      }
      if (kept == left) {
        const int32_t u = pending[0];
        if (drawing && !drawing->complete()) drawing->waitfor(rows->last(u));
        rows->take(u);
        unit(u);
        std::copy(pending + 1, pending + kept, pending);
        --kept;
      }
      left = kept;
    }
  }
};
}  // namespace qv
