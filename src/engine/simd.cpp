#include "engine/simd.h"

#include <cstdlib>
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

SimdPath chosensimd() {
  SimdPath want = SimdPath::Avx512;
  if (const char* forced = std::getenv("QORVEX_SIMD")) {
    if (std::strcmp(forced, "scalar") == 0) want = SimdPath::Scalar;
    if (std::strcmp(forced, "avx2") == 0) want = SimdPath::Avx2;
  }
  while (!simdsupported(want)) want = static_cast<SimdPath>(static_cast<int>(want) - 1);
  return want;
}

}  // namespace qv
