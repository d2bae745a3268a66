// The replay of the minimum-expected tables with AVX-512 and AVX2. Both run
// the walk of replayblocks (replay.h) with TableAccumulator::apply fused into
// the loop that forms the case sums: a vector of replicates gets its sums
// from the parent's, reads its table entries (row r, column = its case count)
// with a gather, and writes the window's expected count back only to the
// entries it lowers (for low rates the negated count into the low-rate side's
// columns, EvalTables::tail). The lanes of a vector are different replicates, hence
// different rows, so the write-back never meets itself, and each replicate
// still sees the windows in recorded order with the same strict `<`: the
// tables are those of the scalar walk, bit for bit. Replicate 0, whose
// entries also keep the window, goes through the scalar apply.
#include <algorithm>
#include <cstdint>

#include "engine/replay.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QV_X86_KERNELS 1
#endif

namespace qv {

namespace {

// Replicate 0 of a block that starts at replicate 0: its sum and its table
// entries, as the scalar path does them.
inline void firstreplicate(const TableAccumulator& acc, int32_t* cur, const int32_t* prev, const int32_t* c,
                           const AreaIndex* win, int32_t d, double ez, bool eval) {
  cur[0] = prev[0] + c[0];
  if (!eval) return;
  EvalTables& tables = *acc.tables;
  const int32_t v = cur[0];
  if (acc.tail != Tail::Low && ez < tables.minimum.expected[static_cast<size_t>(v)]) {
    tables.minimum.expected[static_cast<size_t>(v)] = ez;
    tables.minimum.keepwindow(v, win, d);
  }
  const int32_t low = acc.lowcol + v;
  if (acc.tail != Tail::High && -ez < tables.minimum.expected[static_cast<size_t>(low)]) {
    tables.minimum.expected[static_cast<size_t>(low)] = -ez;
    tables.minimum.keepwindow(low, win, d);
  }
}

}  // namespace

#ifdef QV_X86_KERNELS

namespace {

// The entries at[lo], at[hi] of the lanes in mlo, mhi that `value` lowers
// take it. Lanes outside the block read the value itself, which no window lowers.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline void lower512(double* at, __mmask8 mlo,
                                                                                   __mmask8 mhi, __m256i lo,
                                                                                   __m256i hi,
                                                                                   __m512d value) {
  const __m512d t0 = _mm512_mask_i32gather_pd(value, mlo, lo, at, 8);
  const __m512d t1 = _mm512_mask_i32gather_pd(value, mhi, hi, at, 8);
  const __mmask8 w0 = _mm512_cmp_pd_mask(value, t0, _CMP_LT_OQ);
  const __mmask8 w1 = _mm512_cmp_pd_mask(value, t1, _CMP_LT_OQ);
  if (w0) _mm512_mask_i32scatter_pd(at, w0, lo, value, 8);
  if (w1) _mm512_mask_i32scatter_pd(at, w1, hi, value, 8);
}

// The same with AVX2 for the lanes in m0, m1; `where` is room for the 8 indices.
__attribute__((target("avx2"))) inline void lower256(double* at, __m128i lo, __m128i hi, __m256d m0,
                                                     __m256d m1, __m256i idx, __m256d valuev, double value,
                                                     int32_t* where) {
  const __m256d t0 = _mm256_mask_i32gather_pd(valuev, at, lo, m0, 8);
  const __m256d t1 = _mm256_mask_i32gather_pd(valuev, at, hi, m1, 8);
  const int w = _mm256_movemask_pd(_mm256_cmp_pd(valuev, t0, _CMP_LT_OQ)) |
                (_mm256_movemask_pd(_mm256_cmp_pd(valuev, t1, _CMP_LT_OQ)) << 4);
  if (w == 0) return;
  // No scatter in AVX2: the entries the window lowers, one by one.
  _mm256_store_si256(reinterpret_cast<__m256i*>(where), idx);
  for (int bits = w; bits != 0; bits &= bits - 1)
    at[where[__builtin_ctz(static_cast<unsigned>(bits))]] = value;
}

}  // namespace

#define QV_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"

namespace {

// The kernels of replaywalk (replay.h) for the tables, 16 and 8 replicates to
// a vector. The sides of the tables they fill are template arguments, so that
// the loop of a one-sided replay holds no test of the other side. The walk is
// inlined into each kernel's entry point below (flatten), which carries the
// kernel's instruction set.
template <bool highside, bool lowside>
struct Table512 {
  const TableAccumulator& acc;
  const int32_t ncol;
  const __m512i lanerows;
  const __m512i step;
  const __mmask16 whole16;
  double* base = nullptr;

  __attribute__((target(QV_AVX512))) explicit Table512(const TableAccumulator& a)
      : acc(a),
        ncol(a.tables->minimum.columns),
        lanerows(_mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                    _mm512_set1_epi32(ncol))),
        step(_mm512_set1_epi32(16 * ncol)),
        whole16(static_cast<__mmask16>(wholemaskbits())) {}

  void block(int32_t b0) {
    base = acc.tables->minimum.expected.data() + static_cast<size_t>(b0) * static_cast<size_t>(ncol);
  }

  __attribute__((target(QV_AVX512))) void window(int32_t b0, int32_t len, int32_t* cur, const int32_t* prev,
                                                 const int32_t* c, const AreaIndex* win, int32_t d,
                                                 double ez) {
    const bool eval = d != acc.whole;
    int32_t i = 0;
    if (b0 == 0) {
      firstreplicate(acc, cur, prev, c, win, d, ez, eval);
      i = 1;
    }
    const __m512d ezv = _mm512_set1_pd(ez);
    const __m512d negv = _mm512_set1_pd(-ez);
    __m512i rows = _mm512_add_epi32(lanerows, _mm512_set1_epi32(i * ncol));
    for (; i < len; i += 16, rows = _mm512_add_epi32(rows, step)) {
      const int32_t rest = len - i;
      const __mmask16 m = rest >= 16 ? whole16 : __mmask16((1u << rest) - 1);
      __m512i s;
      if (rest >= 16) {
        // Whole vectors unmasked: the next window reads these sums as its
        // parent's at once, and a masked store does not forward to that load.
        s = _mm512_add_epi32(_mm512_loadu_si512(prev + i), _mm512_loadu_si512(c + i));
        _mm512_storeu_si512(cur + i, s);
      } else {
        s = _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, prev + i), _mm512_maskz_loadu_epi32(m, c + i));
        _mm512_mask_storeu_epi32(cur + i, m, s);
      }
      if (!eval) continue;
      const __m512i idx = _mm512_add_epi32(rows, s);
      const __m256i lo = _mm512_maskz_extracti64x4_epi64(0xF, idx, 0);
      const __m256i hi = _mm512_maskz_extracti64x4_epi64(0xF, idx, 1);
      const __mmask8 mlo = static_cast<__mmask8>(m);
      const __mmask8 mhi = static_cast<__mmask8>(m >> 8);
      if constexpr (highside) lower512(base, mlo, mhi, lo, hi, ezv);
      if constexpr (lowside) lower512(base + acc.lowcol, mlo, mhi, lo, hi, negv);
    }
  }
};

template <bool highside, bool lowside>
struct Table256 {
  const TableAccumulator& acc;
  const int32_t ncol;
  const __m256i lanes;
  const __m256i lanerows;
  const __m256i step;
  double* base = nullptr;
  alignas(32) int32_t where[8];

  __attribute__((target("avx2"))) explicit Table256(const TableAccumulator& a)
      : acc(a),
        ncol(a.tables->minimum.columns),
        lanes(_mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0)),
        lanerows(_mm256_mullo_epi32(lanes, _mm256_set1_epi32(ncol))),
        step(_mm256_set1_epi32(8 * ncol)) {}

  void block(int32_t b0) {
    base = acc.tables->minimum.expected.data() + static_cast<size_t>(b0) * static_cast<size_t>(ncol);
  }

  __attribute__((target("avx2"))) void window(int32_t b0, int32_t len, int32_t* cur, const int32_t* prev,
                                              const int32_t* c, const AreaIndex* win, int32_t d, double ez) {
    const bool eval = d != acc.whole;
    int32_t i = 0;
    if (b0 == 0) {
      firstreplicate(acc, cur, prev, c, win, d, ez, eval);
      i = 1;
    }
    const __m256d ezv = _mm256_set1_pd(ez);
    const __m256d negv = _mm256_set1_pd(-ez);
    __m256i rows = _mm256_add_epi32(lanerows, _mm256_set1_epi32(i * ncol));
    for (; i < len; i += 8, rows = _mm256_add_epi32(rows, step)) {
      const int32_t rest = len - i;
      __m256i s;
      __m256d m0, m1;
      if (rest >= 8) {
        s = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cur + i), s);
        if (!eval) continue;
        m0 = m1 = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      } else {
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lanes);
        s = _mm256_add_epi32(_mm256_maskload_epi32(prev + i, m), _mm256_maskload_epi32(c + i, m));
        _mm256_maskstore_epi32(cur + i, m, s);
        if (!eval) continue;
        m0 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)));
        m1 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)));
      }
      const __m256i idx = _mm256_add_epi32(rows, s);
      const __m128i lo = _mm256_castsi256_si128(idx);
      const __m128i hi = _mm256_extracti128_si256(idx, 1);
      if constexpr (highside) lower256(base, lo, hi, m0, m1, idx, ezv, ez, where);
      if constexpr (lowside) lower256(base + acc.lowcol, lo, hi, m0, m1, idx, negv, -ez, where);
    }
  }
};

template <bool highside, bool lowside>
__attribute__((target(QV_AVX512), flatten)) void replay512(const Study& study, ReplayBuffers& rb,
                                                           const TableAccumulator& acc, int32_t first,
                                                           int32_t last, int32_t block) {
  Table512<highside, lowside> kernel(acc);
  replaywalk(study, rb, first, last, block, kernel);
}

template <bool highside, bool lowside>
__attribute__((target("avx2"), flatten)) void replay256(const Study& study, ReplayBuffers& rb,
                                                        const TableAccumulator& acc, int32_t first,
                                                        int32_t last, int32_t block) {
  Table256<highside, lowside> kernel(acc);
  replaywalk(study, rb, first, last, block, kernel);
}

}  // namespace

void tablereplayavx512(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                       int32_t last, int32_t block) {
  if (acc.tail == Tail::High) {
    replay512<true, false>(study, rb, acc, first, last, block);
  } else if (acc.tail == Tail::Low) {
    replay512<false, true>(study, rb, acc, first, last, block);
  } else {
    replay512<true, true>(study, rb, acc, first, last, block);
  }
}

void tablereplayavx2(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                     int32_t last, int32_t block) {
  if (acc.tail == Tail::High) {
    replay256<true, false>(study, rb, acc, first, last, block);
  } else if (acc.tail == Tail::Low) {
    replay256<false, true>(study, rb, acc, first, last, block);
  } else {
    replay256<true, true>(study, rb, acc, first, last, block);
  }
}

#else

// Without the x86 kernels the dispatch never chooses these paths.
void tablereplayavx512(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                       int32_t last, int32_t block) {
  ApplyKernel<TableAccumulator> kernel{acc};
  replaywalk(study, rb, first, last, block, kernel);
}
void tablereplayavx2(const Study& study, ReplayBuffers& rb, const TableAccumulator& acc, int32_t first,
                     int32_t last, int32_t block) {
  ApplyKernel<TableAccumulator> kernel{acc};
  replaywalk(study, rb, first, last, block, kernel);
}

#endif

}  // namespace qv
