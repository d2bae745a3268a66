// The instruction sets the replay of the minimum-expected tables and the cache
// reads of the direct evaluation can use, and the choice among them at run
// time. The build targets the baseline x86-64 processor; the AVX2 and AVX-512
// kernels carry their own target attributes and run only where the processor
// reports them. Every path gives the same tables and maxima, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

enum class SimdPath { Scalar, Avx2, Avx512 };

// "scalar", "avx2", "avx512".
const char* simdname(SimdPath path);

// Whether this processor runs the path (Scalar: always).
bool simdsupported(SimdPath path);

// The paths this processor runs, from Scalar up.
std::vector<SimdPath> simdpaths();

// The path of a scan: `want` (a SimdPath value; below 0 or above Avx512: the
// widest there is), lowered to the widest path at or below it that the
// processor runs.
SimdPath chosensimd(int32_t want = -1);

// The path that a name (scalar, avx2, avx512) asks for as chosensimd's
// `want`; -1 (the widest) for a null or unknown name. The programs take it
// from QORVEX_SIMD.
int32_t simdwanted(const char* name);

// The mask of a whole 16-lane vector for the table replay's gathers: moved
// from a general register into the mask register. Left to itself the compiler makes
// the constant with kxnor of a mask register, which this kind of processor
// does not take as free of that register's last value: the compare (behind
// its gather) of the vector before, so that every vector's gathers wait for
// the ones before.
inline uint32_t wholemaskbits() {
  uint32_t bits = 0xFFFF;
  asm("" : "+r"(bits));
  return bits;
}

}  // namespace qv
