// The cache reads of the direct evaluation with AVX-512 (16 replicates per
// vector) and AVX2 (8). A vector of replicates gathers the stamp, case count
// and replicate total of its lanes' cache slots; the lanes whose entry belongs
// to this window, case count and total take its value with a gather, the
// others go through DirectAccumulator::memoized one by one in lane order, as
// the scalar loop takes them: windowstatistic with the same arguments, then
// the entry is written. The new values are compared with the maxima (strict
// `>`, as keep does) and only the improved maxima are stored; the lanes are
// different replicates, so no store meets another.
//
// Why every value is the scalar loop's, bit for bit: an entry is valid only
// for the window of its stamp, and in one window the statistic is a function
// of the case count and the total alone (the null term Lbin0[r] depends only
// on the total), so a hit returns exactly what working it out would. The cache
// may end a vector in another state than the scalar loop leaves it in: a lane
// that hit in the gather keeps the value it read even when an earlier lane of
// the same vector wrote another case count into its slot, where the scalar
// loop would miss and write the lane's entry back. That only changes which
// later look-ups hit, never a value.
#include <cstddef>
#include <cstdint>

#include "engine/accumulate.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QV_X86_KERNELS 1
#endif

namespace qv {

#ifdef QV_X86_KERNELS

namespace {

template <class Lik>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void memoavx512(
    const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases, double ez, bool all,
    uint64_t epochbits) {
  // Entry s of the cache is 64-bit words 2s (tag) and 2s + 1 (value).
  const char* entries = reinterpret_cast<const char*>(acc.memo->entries.data());
  const char* values = entries + offsetof(MemoEntry, value);
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.nG + r0;
  const __m512i low = _mm512_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m512i epochv = _mm512_set1_epi64(static_cast<long long>(epochbits));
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
    const __m512i want0 = _mm512_or_si512(
        epochv,
        _mm512_or_si512(_mm512_maskz_slli_epi64(
                            mlo, _mm512_maskz_cvtepu32_epi64(mlo, _mm512_maskz_extracti64x4_epi64(0xF, n, 0)),
                            kTotalShift),
                        _mm512_maskz_cvtepu32_epi64(mlo, _mm512_maskz_extracti64x4_epi64(0xF, above, 0))));
    const __m512i want1 = _mm512_or_si512(
        epochv,
        _mm512_or_si512(_mm512_maskz_slli_epi64(
                            mhi, _mm512_maskz_cvtepu32_epi64(mhi, _mm512_maskz_extracti64x4_epi64(0xF, n, 1)),
                            kTotalShift),
                        _mm512_maskz_cvtepu32_epi64(mhi, _mm512_maskz_extracti64x4_epi64(0xF, above, 1))));
    const __m512i t0 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mlo, wordlo, entries, 8);
    const __m512i t1 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mhi, wordhi, entries, 8);
    __m512d v0 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mlo, wordlo, values, 8);
    __m512d v1 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mhi, wordhi, values, 8);
    const unsigned hit = static_cast<unsigned>(_mm512_mask_cmpeq_epi64_mask(mlo, t0, want0)) |
                         (static_cast<unsigned>(_mm512_mask_cmpeq_epi64_mask(mhi, t1, want1)) << 8);
    const unsigned miss = static_cast<unsigned>(m) & ~hit;
    if (miss != 0) {
      _mm512_store_pd(value, v0);
      _mm512_store_pd(value + 8, v1);
      for (unsigned bits = miss; bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoized(r0 + i + k, cases[i + k], ez, all, epochbits);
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

template <class Lik>
__attribute__((target("avx2"))) void memoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count,
                                              const int32_t* cases, double ez, bool all, uint64_t epochbits) {
  const long long* entries = reinterpret_cast<const long long*>(acc.memo->entries.data());
  const double* values =
      reinterpret_cast<const double*>(reinterpret_cast<const char*>(entries) + offsetof(MemoEntry, value));
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.nG + r0;
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i low = _mm256_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m256i epochv = _mm256_set1_epi64x(static_cast<long long>(epochbits));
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
    const __m256i want0 = _mm256_or_si256(
        epochv,
        _mm256_or_si256(_mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(n)), kTotalShift),
                        _mm256_cvtepu32_epi64(_mm256_castsi256_si128(above))));
    const __m256i want1 = _mm256_or_si256(
        epochv,
        _mm256_or_si256(_mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(n, 1)), kTotalShift),
                        _mm256_cvtepu32_epi64(_mm256_extracti128_si256(above, 1))));
    const __m256i t0 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), entries, wordlo, m0, 8);
    const __m256i t1 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), entries, wordhi, m1, 8);
    __m256d v0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, wordlo, _mm256_castsi256_pd(m0), 8);
    __m256d v1 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, wordhi, _mm256_castsi256_pd(m1), 8);
    // A lane outside the block reads tag 0, which no look-up has.
    const int hit = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t0, want0))) |
                    (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t1, want1))) << 4);
    const int miss = _mm256_movemask_ps(_mm256_castsi256_ps(m)) & ~hit;
    if (miss != 0) {
      _mm256_store_pd(value, v0);
      _mm256_store_pd(value + 4, v1);
      for (unsigned bits = static_cast<unsigned>(miss); bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoized(r0 + i + k, cases[i + k], ez, all, epochbits);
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
  memoavx512(acc, r0, count, cases, ez, all, epochbits);
}
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, uint64_t epochbits) {
  memoavx2(acc, r0, count, cases, ez, all, epochbits);
}

#else

// Without the x86 kernels the dispatch never chooses these paths.
template <class Lik>
void directmemoavx512(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                      double ez, bool all, uint64_t epochbits) {
  double* maxstat = acc.tables->maxstat.data();
  for (int32_t i = 0; i < count; ++i) {
    const double value = acc.memoized(r0 + i, cases[i], ez, all, epochbits);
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
