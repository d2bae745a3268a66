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

#include "engine/search.h"
#include "study/study.h"

namespace qv {

// Bytes of minimum-expected table rows that one block of replicates may hold.
constexpr size_t kTableBlockBytes = size_t{1} << 20;

// Records every window the traversal forms; replays the record when it is full.
template <class Replay>
struct RecordStep {
  ReplayBuffers* buffers;
  const Replay* replay;
  void operator()(const int16_t* areas, int32_t d, double ez, const int32_t*, int32_t, int32_t) const {
    buffers->events.push_back(WindowEvent{ez, areas[d - 1], d});
    if (buffers->events.size() >= buffers->chunk) {
      (*replay)();
      buffers->events.clear();
    }
  }
};

// The walk of a replay: for each block of replicates first..last and each
// recorded window, the case sums of the window's depth are formed from its
// parent's (depth d - 1; row 0 holds zeros, the parent of a centre alone) and
// handed to the accumulator. The window of replicate 0 is kept in rb.window by
// the block that holds replicate 0; its first entry is the centre of the window.
template <class Acc>
inline void replayblocks(const Study& study, ReplayBuffers& rb, ScanCounters& counters, int32_t first, int32_t last,
                         int32_t block, const Acc& acc) {
  const WindowEvent* ev = rb.events.data();
  const size_t n = rb.events.size();
  const size_t stride = static_cast<size_t>(rb.depthstride);
  int32_t* sums = rb.depthcases.data();
  int16_t* win = rb.window.data();
  for (int32_t b0 = first; b0 <= last; b0 += block) {
    const int32_t len = std::min(last - b0 + 1, block);
    const size_t off = static_cast<size_t>(b0 - first);
    for (size_t k = 0; k < n; ++k) {
      const int32_t d = ev[k].depth;
      int32_t* cur = sums + static_cast<size_t>(d) * stride + off;
      const int32_t* prev = cur - stride;
      const int32_t* c = study.casesrow(ev[k].area) + b0;
      if (b0 == 0) win[d - 1] = static_cast<int16_t>(ev[k].area);
      // The sums first, in a loop the compiler turns into vector additions.
      for (int32_t i = 0; i < len; ++i) cur[i] = prev[i] + c[i];
      acc.apply(b0, len, cur, win, d, ev[k].ez);
    }
  }
  counters.windows += static_cast<int64_t>(n);
  counters.evaluations += static_cast<int64_t>(n) * (last - first + 1);
}

// A replay bound to its study, buffers, range and accumulator.
template <class Acc>
struct Replay {
  const Study* study;
  ReplayBuffers* buffers;
  ScanCounters* counters;
  int32_t first;
  int32_t last;
  int32_t block;
  const Acc* acc;
  void operator()() const { replayblocks(*study, *buffers, *counters, first, last, block, *acc); }
};

}  // namespace qv
