// The processor's rate of the table reads that bound the vector replay of the
// minimum-expected tables: each window x replicate update reads one double of
// its replicate's row at the column of its case count. Reads indices from a
// stream of 16-replicate vectors (distinct rows, random columns) and gathers
// the entries in the forms the replay can use, from a block of rows that fits
// the L1 cache and from a block of 64 rows the width of the NC example's
// tables (which the replay meets in L2), and prints one line per form and
// block:
//
//   form=avx512 rows=64 cols=1049 table_kb=537 elements_per_s=3.1e+09
//
// Nothing else runs in the loop: the rate is an upper bound for any replay
// that reads its entries in that form, whatever else it does.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QV_X86_PROBE 1
#endif

namespace {

constexpr int kLanes = 16;
constexpr int kVectors = 4096;

struct Block {
  int rows;
  int cols;
  std::vector<double> table;
  std::vector<int32_t> index;  // kVectors x kLanes entries: row * cols + column
};

Block makeblock(int rows, int cols) {
  Block b{rows, cols, std::vector<double>(static_cast<size_t>(rows) * cols), {}};
  for (size_t i = 0; i < b.table.size(); ++i) b.table[i] = static_cast<double>(i % 977);
  std::mt19937 gen(5489);
  std::uniform_int_distribution<int> col(0, cols - 1);
  b.index.resize(static_cast<size_t>(kVectors) * kLanes);
  for (int v = 0; v < kVectors; ++v) {
    const int first = (v * kLanes) % rows;
    for (int l = 0; l < kLanes; ++l)
      b.index[static_cast<size_t>(v) * kLanes + l] = ((first + l) % rows) * cols + col(gen);
  }
  return b;
}

int64_t scalarpass(const Block& b) {
  const int32_t* ix = b.index.data();
  const double* t = b.table.data();
  double acc[4] = {0, 0, 0, 0};
  for (int v = 0; v < kVectors; ++v, ix += kLanes) {
    for (int l = 0; l < kLanes; ++l) acc[l & 3] += t[ix[l]];
  }
  return static_cast<int64_t>(acc[0] + acc[1] + acc[2] + acc[3]);
}

#ifdef QV_X86_PROBE
__attribute__((target("avx512f"))) int64_t avx512pass(const Block& b) {
  const int32_t* ix = b.index.data();
  const double* t = b.table.data();
  __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
  for (int v = 0; v < kVectors; ++v, ix += kLanes) {
    const __m512i i16 = _mm512_loadu_si512(ix);
    lo = _mm512_add_pd(lo, _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                                    _mm512_maskz_extracti64x4_epi64(0xF, i16, 0), t, 8));
    hi = _mm512_add_pd(hi, _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                                    _mm512_maskz_extracti64x4_epi64(0xF, i16, 1), t, 8));
  }
  alignas(64) double out[8];
  _mm512_store_pd(out, _mm512_add_pd(lo, hi));
  double sum = 0;
  for (double x : out) sum += x;
  return static_cast<int64_t>(sum);
}

__attribute__((target("avx2"))) int64_t avx2pass(const Block& b) {
  const int32_t* ix = b.index.data();
  const double* t = b.table.data();
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  for (int v = 0; v < kVectors; ++v, ix += kLanes) {
    for (int q = 0; q < 4; ++q) {
      const __m128i i4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + 4 * q));
      acc[q] = _mm256_add_pd(acc[q], _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t, i4, all, 8));
    }
  }
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]));
  alignas(32) double out[4];
  _mm256_store_pd(out, sum);
  return static_cast<int64_t>(out[0] + out[1] + out[2] + out[3]);
}
#endif

// The best of five timings of at least 0.1 s each (other work on the machine
// only ever slows a timing down).
template <class Pass>
void measure(const char* form, const Block& b, Pass pass) {
  using clock = std::chrono::steady_clock;
  int64_t sink = pass(b);  // warms the caches; the sums keep every read
  double best = 0;
  for (int trial = 0; trial < 5; ++trial) {
    int64_t passes = 0;
    const auto start = clock::now();
    double seconds = 0;
    do {
      for (int k = 0; k < 16; ++k) sink += pass(b);
      passes += 16;
      seconds = std::chrono::duration<double>(clock::now() - start).count();
    } while (seconds < 0.1);
    best = std::max(best, static_cast<double>(passes) * kVectors * kLanes / seconds);
  }
  std::printf("form=%s rows=%d cols=%d table_kb=%zu elements_per_s=%.3g%s\n", form, b.rows, b.cols,
              b.table.size() * sizeof(double) / 1024, best, sink == 42 ? " " : "");
}

}  // namespace

int main() {
  // 16 rows of 300 entries (37.5 KiB, in L1) and 64 rows of 1049 (the NC
  // example's row width and the replay's block of replicates).
  const Block blocks[] = {makeblock(16, 300), makeblock(64, 1049)};
  for (const Block& b : blocks) {
    measure("scalar", b, scalarpass);
#ifdef QV_X86_PROBE
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) measure("avx2", b, avx2pass);
    if (__builtin_cpu_supports("avx512f")) measure("avx512", b, avx512pass);
#endif
  }
  return 0;
}
