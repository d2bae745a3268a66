/*
 * Maps the instruction-set paths to and from their names, asks the processor which of them it can
 * run and settles on one for a scan. A name becomes a number through simdwanted, and chosensimd
 * turns that number into a path, lowering it until simdsupported agrees. No state is kept between
 * calls.
 */
#include "engine/simd.h"

#include <cstring>

namespace qv {

const char* simdname(SimdPath path) {
  switch (path) {
    case SimdPath::Avx512:
      return "avx512";
    case SimdPath::Avx2:
      return "avx2";
    case SimdPath::Scalar:
      break;
  }
  return "scalar";
}

bool simdsupported(SimdPath path) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  switch (path) {
    case SimdPath::Avx512:
      // One missing extension of the four is enough to rule the path out, and chosensimd then
      // tries Avx2.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    case SimdPath::Avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case SimdPath::Scalar:
      return true;
  }
  return false;
#else
  return path == SimdPath::Scalar;
#endif
}

std::vector<SimdPath> simdpaths() {
  std::vector<SimdPath> paths;
  for (SimdPath p : {SimdPath::Scalar, SimdPath::Avx2, SimdPath::Avx512}) {
    if (simdsupported(p)) paths.push_back(p);
  }
  return paths;
}

SimdPath chosensimd(int32_t wanted) {
  // Values that match neither test below, such as -1 or 7, keep this start. The loop steps down
  // one enumerator at a time and ends at Scalar at the latest, which is supported on each build.
  SimdPath want = SimdPath::Avx512;
  if (wanted == static_cast<int32_t>(SimdPath::Scalar)) want = SimdPath::Scalar;
  if (wanted == static_cast<int32_t>(SimdPath::Avx2)) want = SimdPath::Avx2;
  while (!simdsupported(want)) want = static_cast<SimdPath>(static_cast<int>(want) - 1);
  return want;
}

int32_t simdwanted(const char* name) {
  if (!name) return -1;
  if (std::strcmp(name, "scalar") == 0) return static_cast<int32_t>(SimdPath::Scalar);
  if (std::strcmp(name, "avx2") == 0) return static_cast<int32_t>(SimdPath::Avx2);
  if (std::strcmp(name, "avx512") == 0) return static_cast<int32_t>(SimdPath::Avx512);
  return -1;
}

}  // namespace qv
