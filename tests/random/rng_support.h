// Helpers shared by the random-number tests.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "random/ranlib.h"

namespace qvtest {

inline int64_t powmod(int64_t b, int64_t e, int64_t m) {
  int64_t r = 1;
  b %= m;
  while (e > 0) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return r;
}

// Puts generator 1 into the state whose next nxtint value is z (1..2147483562).
// The state is computed independently of the generator: the wanted component
// values are stepped back one multiplication with the modular inverses.
inline void forcenext(qv::Rng& rng, int32_t z) {
  const int64_t m1 = 2147483563, m2 = 2147483399;
  int64_t s1next, s2next = 1;
  if (z == 2147483562) {
    s1next = 1;  // s1 - s2 = 0 wraps to m1 - 1
  } else {
    s1next = int64_t{z} + 1;
  }
  const int64_t inv1 = powmod(40014, m1 - 2, m1), inv2 = powmod(40692, m2 - 2, m2);
  rng.current_seed1[1] = static_cast<int32_t>(s1next * inv1 % m1);
  rng.current_seed2[1] = static_cast<int32_t>(s2next * inv2 % m2);
}

// An initialised generator positioned as a run with the given seed starts.
inline qv::Rng seeded(int32_t ranseed) {
  qv::Rng rng;
  qv::nxtint(rng);
  qv::advnst(rng, ranseed);
  return rng;
}

// The outcome of a call that is expected to end the run.
struct Ending {
  bool ended = false;
  int code = -999;
  std::string out, err;
};

template <class F>
Ending runending(F&& f) {
  Ending e;
  try {
    f();
  } catch (const qv::RunError& x) {
    e.ended = true;
    e.code = x.code;
    (x.stream == qv::Stream::Out ? e.out : e.err) = x.message;
  }
  return e;
}

}  // namespace qvtest
