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
    int64_t now) {
  const DirectMemo& memo = *acc.memo;
  const double* memoval = memo.value.data();
  const int32_t* memokey = memo.key.data();
  const int32_t* memototal = memo.total.data();
  const long long* memostamp = reinterpret_cast<const long long*>(memo.stamp.data());
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.nG + r0;
  const __m512i low = _mm512_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m512i nowv = _mm512_set1_epi64(now);
  alignas(64) double value[16];
  for (int32_t i = 0; i < count; i += 16) {
    const int32_t rest = count - i;
    const __mmask16 m = rest >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << rest) - 1);
    const __mmask8 mlo = static_cast<__mmask8>(m);
    const __mmask8 mhi = static_cast<__mmask8>(m >> 8);
    const __m512i cz = _mm512_maskz_loadu_epi32(m, cases + i);
    const __m512i n = _mm512_maskz_loadu_epi32(m, total + i);
    const __m512i slot = _mm512_and_si512(cz, low);
    const __m256i slotlo = _mm512_maskz_extracti64x4_epi64(0xF, slot, 0);
    const __m256i slothi = _mm512_maskz_extracti64x4_epi64(0xF, slot, 1);
    const __m512i key = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, slot, memokey, 4);
    const __m512i tot = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, slot, memototal, 4);
    const __m512i st0 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mlo, slotlo, memostamp, 8);
    const __m512i st1 = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), mhi, slothi, memostamp, 8);
    __m512d v0 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mlo, slotlo, memoval, 8);
    __m512d v1 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mhi, slothi, memoval, 8);
    const __mmask16 fresh =
        static_cast<__mmask16>(_mm512_cmpeq_epi64_mask(st0, nowv) |
                               (static_cast<unsigned>(_mm512_cmpeq_epi64_mask(st1, nowv)) << 8));
    const __mmask16 hit =
        _mm512_mask_cmpeq_epi32_mask(m, key, cz) & _mm512_mask_cmpeq_epi32_mask(m, tot, n) & fresh;
    const unsigned miss = static_cast<unsigned>(m) & ~static_cast<unsigned>(hit);
    if (miss != 0) {
      _mm512_store_pd(value, v0);
      _mm512_store_pd(value + 8, v1);
      for (unsigned bits = miss; bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoized(r0 + i + k, cases[i + k], ez, all, now);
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
                                              const int32_t* cases, double ez, bool all, int64_t now) {
  const DirectMemo& memo = *acc.memo;
  const double* memoval = memo.value.data();
  const int* memokey = memo.key.data();
  const int* memototal = memo.total.data();
  const long long* memostamp = reinterpret_cast<const long long*>(memo.stamp.data());
  double* maxstat = acc.tables->maxstat.data() + r0;
  const int32_t* total = acc.nG + r0;
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i low = _mm256_set1_epi32(static_cast<int32_t>(kMemoSize - 1));
  const __m256i nowv = _mm256_set1_epi64x(now);
  alignas(32) double value[8];
  for (int32_t i = 0; i < count; i += 8) {
    const int32_t rest = count - i;
    const __m256i m = rest >= 8 ? _mm256_set1_epi32(-1) : _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lanes);
    const __m256i m0 = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m));
    const __m256i m1 = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1));
    const __m256i cz = _mm256_maskload_epi32(cases + i, m);
    const __m256i n = _mm256_maskload_epi32(total + i, m);
    const __m256i slot = _mm256_and_si256(cz, low);
    const __m128i slotlo = _mm256_castsi256_si128(slot);
    const __m128i slothi = _mm256_extracti128_si256(slot, 1);
    const __m256i key = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), memokey, slot, m, 4);
    const __m256i tot = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), memototal, slot, m, 4);
    const __m256i st0 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), memostamp, slotlo, m0, 8);
    const __m256i st1 = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), memostamp, slothi, m1, 8);
    __m256d v0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), memoval, slotlo, _mm256_castsi256_pd(m0), 8);
    __m256d v1 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), memoval, slothi, _mm256_castsi256_pd(m1), 8);
    const int fresh = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(st0, nowv))) |
                      (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(st1, nowv))) << 4);
    const __m256i same =
        _mm256_and_si256(m, _mm256_and_si256(_mm256_cmpeq_epi32(key, cz), _mm256_cmpeq_epi32(tot, n)));
    const int hit = _mm256_movemask_ps(_mm256_castsi256_ps(same)) & fresh;
    const int miss = _mm256_movemask_ps(_mm256_castsi256_ps(m)) & ~hit;
    if (miss != 0) {
      _mm256_store_pd(value, v0);
      _mm256_store_pd(value + 4, v1);
      for (unsigned bits = static_cast<unsigned>(miss); bits != 0; bits &= bits - 1) {
        const int32_t k = __builtin_ctz(bits);
        value[k] = acc.memoized(r0 + i + k, cases[i + k], ez, all, now);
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
                      double ez, bool all, int64_t now) {
  memoavx512(acc, r0, count, cases, ez, all, now);
}
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, int64_t now) {
  memoavx2(acc, r0, count, cases, ez, all, now);
}

#else

// Without the x86 kernels the dispatch never chooses these paths.
template <class Lik>
void directmemoavx512(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                      double ez, bool all, int64_t now) {
  double* maxstat = acc.tables->maxstat.data();
  for (int32_t i = 0; i < count; ++i) {
    const double value = acc.memoized(r0 + i, cases[i], ez, all, now);
    if (value > maxstat[r0 + i]) maxstat[r0 + i] = value;
  }
}
template <class Lik>
void directmemoavx2(const DirectAccumulator<Lik>& acc, int32_t r0, int32_t count, const int32_t* cases,
                    double ez, bool all, int64_t now) {
  directmemoavx512(acc, r0, count, cases, ez, all, now);
}

#endif

template void directmemoavx512<PoisLik>(const DirectAccumulator<PoisLik>&, int32_t, int32_t, const int32_t*,
                                        double, bool, int64_t);
template void directmemoavx512<BinLik>(const DirectAccumulator<BinLik>&, int32_t, int32_t, const int32_t*,
                                       double, bool, int64_t);
template void directmemoavx2<PoisLik>(const DirectAccumulator<PoisLik>&, int32_t, int32_t, const int32_t*,
                                      double, bool, int64_t);
template void directmemoavx2<BinLik>(const DirectAccumulator<BinLik>&, int32_t, int32_t, const int32_t*,
                                     double, bool, int64_t);

}  // namespace qv
