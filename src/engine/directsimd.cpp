// The cache reads of the direct evaluation with AVX-512 (16 replicates per
// vector) and AVX2 (8). The vector paths keep their own cache, one MemoEntry
// per slot whose tag packs the window's epoch, the replicate total and the
// case count's bits above the slot (memotag), so that one gather of tags and
// one of values serve a vector of replicates. The lanes whose tag matches take
// the value read. The others (misses) are worked out one by one: a lane
// without an elevated rate (the test of highrate, done for the whole vector)
// has the statistic 0, as windowstatistic returns for it, and its entry is
// written (for a scan of low rates, or of both, the test is that of lowrate or
// of either); every other lane goes through DirectAccumulator::memoized in lane
// order, which looks at the cache again (an earlier lane of the vector may
// just have put the same case count and total there) and otherwise calls
// windowstatistic with the scalar loop's arguments. The new values are then
// compared with the maxima (strict `>`, as keep does) and only the improved
// maxima are stored; the lanes are different replicates, so no store meets
// another.
//
// Why maxstat is the scalar loop's, bit for bit:
// - An entry is valid only for the window of its epoch, and within one window
//   the statistic is a function of the case count and the total alone (the
//   null term nullterms[r] is a function of the total), so every hit returns
//   exactly the value that working it out gives.
// - The vector test of an elevated rate is highrate's (lowrate's, departs'): the int32 to double
//   conversions are exact, the divisions are the same correctly rounded IEEE
//   divisions of the same operands (cz / ez and (n - cz) / (baselinetotal - ez)),
//   and _CMP_GT_OQ is false when either side is NaN, as `>` is. A window with
//   every usable area (all) has no lane with an elevated rate.
// - The cache may end a vector in another state than a lane-by-lane loop
//   would leave it in (the zero entries are written before the others, and a
//   lane that hit in the gather keeps its value even when an earlier lane of
//   the vector wrote another case count into its slot). That changes which
//   later look-ups hit, never a value.
#include <cstddef>
#include <cstdint>

#include "engine/accumulate.h"

static_assert(sizeof(qv::MemoEntry) == 16 && offsetof(qv::MemoEntry, value) == 8,
              "the gathers read an entry as two 64-bit words: tag, value");

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QV_X86_KERNELS 1
#endif

namespace qv {

#ifdef QV_X86_KERNELS

namespace {

// The tags (memotag) of the 8 lanes of n and above (the case counts' bits
// above the slot) that k selects; 0 in the others.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline __m512i tags512(__mmask8 k, __m256i n,
                                                                                     __m256i above,
                                                                                     __m512i epochv) {
  const __m512i total = _mm512_maskz_slli_epi64(k, _mm512_maskz_cvtepu32_epi64(k, n), kTotalShift);
  return _mm512_maskz_or_epi64(k, epochv, _mm512_or_si512(total, _mm512_maskz_cvtepu32_epi64(k, above)));
}

__attribute__((target("avx2"))) inline __m256i tags256(__m128i n, __m128i above, __m256i epochv) {
  const __m256i total = _mm256_slli_epi64(_mm256_cvtepu32_epi64(n), kTotalShift);
  return _mm256_or_si256(epochv, _mm256_or_si256(total, _mm256_cvtepu32_epi64(above)));
}

// The lanes whose window departs from the common rate in the direction
// scanned, as departs works it out: inside above outside (High), below (Low),
// or either (Both: ordered and unequal).
template <Tail tail>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) inline unsigned departs512(__m512d in,
                                                                                         __m512d out) {
  switch (tail) {
    case Tail::High:
      return static_cast<unsigned>(_mm512_cmp_pd_mask(in, out, _CMP_GT_OQ));
    case Tail::Low:
      return static_cast<unsigned>(_mm512_cmp_pd_mask(in, out, _CMP_LT_OQ));
    case Tail::Both:
      break;
  }
  return static_cast<unsigned>(_mm512_cmp_pd_mask(in, out, _CMP_NEQ_OQ));
}

template <Tail tail>
__attribute__((target("avx2"))) inline int departs256(__m256d in, __m256d out) {
  switch (tail) {
    case Tail::High:
      return _mm256_movemask_pd(_mm256_cmp_pd(in, out, _CMP_GT_OQ));
    case Tail::Low:
      return _mm256_movemask_pd(_mm256_cmp_pd(in, out, _CMP_LT_OQ));
    case Tail::Both:
      break;
  }
  return _mm256_movemask_pd(_mm256_cmp_pd(in, out, _CMP_NEQ_OQ));
}

template <class Lik, Tail T>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void memoavx512(
    const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases, double ez, bool all,
    uint64_t epochbits) {
  // Entry s of the cache is 64-bit words 2s (tag) and 2s + 1 (value).
  const char* entries = reinterpret_cast<const char*>(acc.memo->entries.data());
  const char* values = entries + offsetof(MemoEntry, value);
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.casetotals + r0;
  const __m512i low = _mm512_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m512i epochv = _mm512_set1_epi64(static_cast<long long>(epochbits));
  const __m512d ezv = _mm512_set1_pd(ez);
  const __m512d restv = _mm512_set1_pd(acc.baselinetotal - ez);
  alignas(64) double value[16];
  for (int32_t i = 0; i < count; i += 16) {
    const int32_t rest = count - i;
    const __mmask16 m = rest >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << rest) - 1);
    const __mmask8 mlo = static_cast<__mmask8>(m);
    const __mmask8 mhi = static_cast<__mmask8>(m >> 8);
    const __m512i cz = _mm512_maskz_loadu_epi32(m, cases + i);
    const __m512i n = _mm512_maskz_loadu_epi32(m, total + i);
    const __m512i word = _mm512_maskz_slli_epi32(m, _mm512_and_si512(cz, low), 1);
    const __m256i wordlo = _mm512_maskz_extracti64x4_epi64(0xF, word, 0);
    const __m256i wordhi = _mm512_maskz_extracti64x4_epi64(0xF, word, 1);
    const __m512i above = _mm512_maskz_srli_epi32(m, cz, kMemoBits);
    const __m512i want0 = tags512(mlo, _mm512_maskz_extracti64x4_epi64(0xF, n, 0),
                                  _mm512_maskz_extracti64x4_epi64(0xF, above, 0), epochv);
    const __m512i want1 = tags512(mhi, _mm512_maskz_extracti64x4_epi64(0xF, n, 1),
                                  _mm512_maskz_extracti64x4_epi64(0xF, above, 1), epochv);
    const __m512i t0 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mlo, wordlo, entries, 8);
    const __m512i t1 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mhi, wordhi, entries, 8);
    __m512d v0 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mlo, wordlo, values, 8);
    __m512d v1 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mhi, wordhi, values, 8);
    const unsigned hit = static_cast<unsigned>(_mm512_mask_cmpeq_epi64_mask(mlo, t0, want0)) |
                         (static_cast<unsigned>(_mm512_mask_cmpeq_epi64_mask(mhi, t1, want1)) << 8);
    const unsigned miss = static_cast<unsigned>(m) & ~hit;
    if (miss != 0) {
      // Which lanes depart in the direction scanned, as departs works it out.
      unsigned high = 0;
      if (!all) {
        const __m512d in0 =
            _mm512_div_pd(_mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, cz, 0)), ezv);
        const __m512d in1 =
            _mm512_div_pd(_mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, cz, 1)), ezv);
        const __m512i out = _mm512_sub_epi32(n, cz);
        const __m512d out0 = _mm512_div_pd(
            _mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, out, 0)), restv);
        const __m512d out1 = _mm512_div_pd(
            _mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, out, 1)), restv);
        high = departs512<T>(in0, out0) | (departs512<T>(in1, out1) << 8);
      }
      _mm512_store_pd(value, v0);
      _mm512_store_pd(value + 8, v1);
      for (unsigned bits = miss & ~high; bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoizedzero(r0 + i + k, cases[i + k], epochbits);
      }
      for (unsigned bits = miss & high; bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.template memoized<T>(r0 + i + k, cases[i + k], ez, all, epochbits);
      }
      v0 = _mm512_load_pd(value);
      v1 = _mm512_load_pd(value + 8);
    }
    const __m512d mx0 = _mm512_maskz_loadu_pd(mlo, maxstat + i);
    const __m512d mx1 = _mm512_maskz_loadu_pd(mhi, maxstat + i + 8);
    _mm512_mask_storeu_pd(maxstat + i, _mm512_mask_cmp_pd_mask(mlo, v0, mx0, _CMP_GT_OQ), v0);
    _mm512_mask_storeu_pd(maxstat + i + 8, _mm512_mask_cmp_pd_mask(mhi, v1, mx1, _CMP_GT_OQ), v1);
  }
}

template <class Lik, Tail T>
__attribute__((target("avx2"))) void memoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count,
                                              const int32_t* cases, double ez, bool all, uint64_t epochbits) {
  const long long* entries = reinterpret_cast<const long long*>(acc.memo->entries.data());
  const double* values =
      reinterpret_cast<const double*>(reinterpret_cast<const char*>(entries) + offsetof(MemoEntry, value));
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.casetotals + r0;
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i low = _mm256_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m256i epochv = _mm256_set1_epi64x(static_cast<long long>(epochbits));
  const __m256d ezv = _mm256_set1_pd(ez);
  const __m256d restv = _mm256_set1_pd(acc.baselinetotal - ez);
  alignas(32) double value[8];
  for (int32_t i = 0; i < count; i += 8) {
    const int32_t rest = count - i;
    const __m256i m = rest >= 8 ? _mm256_set1_epi32(-1) : _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lanes);
    const __m256i m0 = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m));
    const __m256i m1 = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1));
    const __m256i cz = _mm256_maskload_epi32(cases + i, m);
    const __m256i n = _mm256_maskload_epi32(total + i, m);
    const __m256i word = _mm256_slli_epi32(_mm256_and_si256(cz, low), 1);
    const __m128i wordlo = _mm256_castsi256_si128(word);
    const __m128i wordhi = _mm256_extracti128_si256(word, 1);
    const __m256i above = _mm256_srli_epi32(cz, kMemoBits);
    const __m256i want0 = tags256(_mm256_castsi256_si128(n), _mm256_castsi256_si128(above), epochv);
    const __m256i want1 = tags256(_mm256_extracti128_si256(n, 1), _mm256_extracti128_si256(above, 1), epochv);
    const __m256i t0 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), entries, wordlo, m0, 8);
    const __m256i t1 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), entries, wordhi, m1, 8);
    __m256d v0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, wordlo, _mm256_castsi256_pd(m0), 8);
    __m256d v1 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, wordhi, _mm256_castsi256_pd(m1), 8);
    // A lane outside the block reads tag 0, which no look-up has.
    const int hit = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t0, want0))) |
                    (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t1, want1))) << 4);
    const int miss = _mm256_movemask_ps(_mm256_castsi256_ps(m)) & ~hit;
    if (miss != 0) {
      // Which lanes depart in the direction scanned, as departs works it out.
      int high = 0;
      if (!all) {
        const __m256i out = _mm256_sub_epi32(n, cz);
        const __m256d in0 = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(cz)), ezv);
        const __m256d in1 = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(cz, 1)), ezv);
        const __m256d out0 = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(out)), restv);
        const __m256d out1 = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(out, 1)), restv);
        high = departs256<T>(in0, out0) | (departs256<T>(in1, out1) << 4);
      }
      _mm256_store_pd(value, v0);
      _mm256_store_pd(value + 4, v1);
      for (unsigned bits = static_cast<unsigned>(miss & ~high); bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoizedzero(r0 + i + k, cases[i + k], epochbits);
      }
      for (unsigned bits = static_cast<unsigned>(miss & high); bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.template memoized<T>(r0 + i + k, cases[i + k], ez, all, epochbits);
      }
      v0 = _mm256_load_pd(value);
      v1 = _mm256_load_pd(value + 4);
    }
    const __m256d mx0 = _mm256_maskload_pd(maxstat + i, m0);
    const __m256d mx1 = _mm256_maskload_pd(maxstat + i + 4, m1);
    const __m256d up0 = _mm256_and_pd(_mm256_cmp_pd(v0, mx0, _CMP_GT_OQ), _mm256_castsi256_pd(m0));
    const __m256d up1 = _mm256_and_pd(_mm256_cmp_pd(v1, mx1, _CMP_GT_OQ), _mm256_castsi256_pd(m1));
    _mm256_maskstore_pd(maxstat + i, _mm256_castpd_si256(up0), v0);
    _mm256_maskstore_pd(maxstat + i + 4, _mm256_castpd_si256(up1), v1);
  }
}

}  // namespace

// The target attributes sit on the kernels above, which nothing else declares
// (GCC drops them from a template that a header declared without them).
template <class Lik>
void directmemoavx512(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                      double ez, bool all, uint64_t epochbits) {
  if (acc.tail == Tail::High) {
    memoavx512<Lik, Tail::High>(acc, r0, count, cases, ez, all, epochbits);
  } else if (acc.tail == Tail::Low) {
    memoavx512<Lik, Tail::Low>(acc, r0, count, cases, ez, all, epochbits);
  } else {
    memoavx512<Lik, Tail::Both>(acc, r0, count, cases, ez, all, epochbits);
  }
}
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, uint64_t epochbits) {
  if (acc.tail == Tail::High) {
    memoavx2<Lik, Tail::High>(acc, r0, count, cases, ez, all, epochbits);
  } else if (acc.tail == Tail::Low) {
    memoavx2<Lik, Tail::Low>(acc, r0, count, cases, ez, all, epochbits);
  } else {
    memoavx2<Lik, Tail::Both>(acc, r0, count, cases, ez, all, epochbits);
  }
}

#else

// Without the x86 kernels the dispatch never chooses these paths.
template <class Lik>
void directmemoavx512(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                      double ez, bool all, uint64_t epochbits) {
  double* maxstat = acc.tables->maxstat.data();
  for (int32_t i = 0; i < count; ++i) {
    const double value =
        acc.tail == Tail::High  ? acc.template memoized<Tail::High>(r0 + i, cases[i], ez, all, epochbits)
        : acc.tail == Tail::Low ? acc.template memoized<Tail::Low>(r0 + i, cases[i], ez, all, epochbits)
                                : acc.template memoized<Tail::Both>(r0 + i, cases[i], ez, all, epochbits);
    if (value > maxstat[r0 + i]) maxstat[r0 + i] = value;
  }
}
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, uint64_t epochbits) {
  directmemoavx512(acc, r0, count, cases, ez, all, epochbits);
}

#endif

template void directmemoavx512<PoisLik>(const DirectAccumulator<PoisLik>&, int32_t, int32_t, const int32_t*,
                                        double, bool, uint64_t);
template void directmemoavx512<BinLik>(const DirectAccumulator<BinLik>&, int32_t, int32_t, const int32_t*,
                                       double, bool, uint64_t);
template void directmemoavx2<PoisLik>(const DirectAccumulator<PoisLik>&, int32_t, int32_t, const int32_t*,
                                      double, bool, uint64_t);
template void directmemoavx2<BinLik>(const DirectAccumulator<BinLik>&, int32_t, int32_t, const int32_t*,
                                     double, bool, uint64_t);

}  // namespace qv
