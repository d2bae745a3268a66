// The combined congruential uniform generator with its 32 virtual generators.
#include "random/ranlib.h"

#include <cstdio>

#include "core/error.h"

namespace qv {

// Supplies the moduli and multipliers that the seeding and jump routines read from rng, then
// raises the flag they test. It sets no seeds, so seedall still has to follow; nxtint does both
// itself when needed.
void inicon(Rng& rng) {
  rng.m1 = 2147483563;
  rng.m2 = 2147483399;
  rng.a1 = 40014;
  rng.a2 = 40692;
  rng.a1w = 1033780774;
  rng.a2w = 1494757890;
  rng.a1vw = 2082007225;
  rng.a2vw = 784306273;
  int32_t one = 1;
  gsinit(rng, 1, &one);
}

void gsinit(Rng& rng, int32_t getset, int32_t* value) {
  if (getset == 0)
    *value = rng.initialised;
  else
    rng.initialised = *value;
}

// The setting branch ignores *value and can only raise the flag, so once raised it stays up here
// and nxtint no longer falls back on its default seeds.
void gsseed(Rng& rng, int32_t getset, int32_t* value) {
  if (getset == 0)
    *value = rng.seeds_set;
  else
    rng.seeds_set = 1;
}

void gscgn(Rng& rng, int32_t getset, int32_t* g) {
  if (getset == 0) {
    *g = rng.current_generator;
    return;
  }
  if (*g < 1 || *g > kNumGenerators)
    failerr(exitcode::GeneratorStop, " Generator number out of range in GSCGN");
  rng.current_generator = *g;
}

void stopmsg(const char* message) {
  failerr(exitcode::GeneratorStop, message ? std::string(message) + "\n" : std::string());
}

// p + (f * s) mod m for 0 < f < 32768, by Schrage's decomposition of m, with
// every intermediate value inside the signed 32-bit range.
static int32_t addproduct(int32_t p, int32_t f, int32_t s, int32_t m) {
  // With q = m / f and r = m - f * q, f * s is congruent to f * (s - k * q) - k * r, and both
  // products fit in 32 bits.
  const int32_t q = m / f;
  const int32_t k = s / q;
  p -= k * (m - f * q);
  // The term added next lies between 0 and m - 1, so p must not be positive or the sum could
  // overflow.
  if (p > 0) p -= m;
  p += f * (s - k * q);
  while (p < 0) p += m;
  return p;
}

// Computes a * s mod m by splitting a into a1 * 32768 + a0: a1 * s first, then times 32768, then
// plus a0 * s.
int32_t mltmod(int32_t a, int32_t s, int32_t m) {
  const int32_t h = 32768;
  if (a <= 0 || a >= m || s <= 0 || s >= m) {
    char text[256];
    std::snprintf(text, sizeof text,
                  " a, m, s out of order in mltmod - ABORT!"
                  " a = %12ld s = %12ld m = %12ld\n"
                  " mltmod requires: 0 < a < m; 0 < s < m",
                  static_cast<long>(a), static_cast<long>(s), static_cast<long>(m));
    failerr(exitcode::GeneratorFault, text);
  }
  int32_t a0, a1, k, p, qh, rh;
  if (a < h) {
    a0 = a;
    p = 0;
  } else {
    a1 = a / h;
    a0 = a - h * a1;
    qh = m / h;
    rh = m - h * qh;
    // Happens when a is 2^30 or more, as for a = 2082007225: a1 = 63537 is too large for
    // addproduct, so 32768 * s goes into p here and the remaining 30769 * s is added below.
    if (a1 >= h) {
      a1 -= h;
      k = s / qh;
      p = h * (s - k * qh) - k * rh;
      while (p < 0) p += m;
    } else {
      p = 0;
    }
    if (a1 != 0) p = addproduct(p, a1, s, m);
    k = p / qh;
    p = h * (p - k * qh) - k * rh;
    while (p < 0) p += m;
  }
  if (a0 != 0) p = addproduct(p, a0, s, m);
  return p;
}

// Resets the current generator only: -1 returns to its initial seeds, 0 to the start of its block,
// and 1 moves on to the next block.
void initgn(Rng& rng, int32_t isdtyp) {
  int32_t init = 0;
  gsinit(rng, 0, &init);
  if (init == 0)
    failerr(exitcode::GeneratorFault,
            " INITGN called before random number generator  initialized -- abort!\n");
  int32_t g = 0;
  gscgn(rng, 0, &g);
  if (isdtyp == -1) {
    rng.block_seed1[g] = rng.initial_seed1[g];
    rng.block_seed2[g] = rng.initial_seed2[g];
  } else if (isdtyp == 0) {
    // the block seeds stay
  } else if (isdtyp == 1) {
    rng.block_seed1[g] = mltmod(rng.a1w, rng.block_seed1[g], rng.m1);
    rng.block_seed2[g] = mltmod(rng.a2w, rng.block_seed2[g], rng.m2);
  } else {
    failerr(exitcode::GeneratorFault, "isdtyp not in range in INITGN\n");
  }
  rng.current_seed1[g] = rng.block_seed1[g];
  rng.current_seed2[g] = rng.block_seed2[g];
}

// Each generator's seeds derive from those of the one before, so the loop must run upwards. Both
// seeds must lie between 1 and their modulus less 1, or mltmod refuses them. The caller's current
// generator is selected again at the end.
void seedall(Rng& rng, int32_t iseed1, int32_t iseed2) {
  int32_t one = 1;
  gsseed(rng, 1, &one);
  int32_t ocgn = 0;
  gscgn(rng, 0, &ocgn);
  int32_t init = 0;
  gsinit(rng, 0, &init);
  if (init == 0) inicon(rng);
  rng.initial_seed1[1] = iseed1;
  rng.initial_seed2[1] = iseed2;
  int32_t g = 1;
  gscgn(rng, 1, &g);
  initgn(rng, -1);
  for (g = 2; g <= kNumGenerators; ++g) {
    rng.initial_seed1[g] = mltmod(rng.a1vw, rng.initial_seed1[g - 1], rng.m1);
    rng.initial_seed2[g] = mltmod(rng.a2vw, rng.initial_seed2[g - 1], rng.m2);
    gscgn(rng, 1, &g);
    initgn(rng, -1);
  }
  gscgn(rng, 1, &ocgn);
}

// Leaves seeds_set alone, so seedall must have run before; otherwise the next nxtint reseeds every
// generator and these seeds are lost.
void setsd(Rng& rng, int32_t iseed1, int32_t iseed2) {
  int32_t init = 0;
  gsinit(rng, 0, &init);
  if (init == 0)
    failerr(exitcode::GeneratorFault,
            " SETSD called before random number generator  initialized -- abort!\n");
  int32_t g = 0;
  gscgn(rng, 0, &g);
  rng.initial_seed1[g] = iseed1;
  rng.initial_seed2[g] = iseed2;
  initgn(rng, -1);
}

// a squared k times modulo the prime m, that is a^(2^k) mod m (a itself when
// k <= 0). Since a^(m-1) = 1 mod m, the exponent 2^k can be reduced modulo
// m - 1 first, so the cost is logarithmic in k instead of k modular products;
// the value is the same.
int32_t squarings(int32_t a, int32_t k, int32_t m) {
  if (k <= 0) return a;
  auto powmod = [](uint64_t base, uint64_t e, uint64_t mod) {
    uint64_t result = 1 % mod;
    base %= mod;
    while (e > 0) {
      if (e & 1u) result = result * base % mod;
      base = base * base % mod;
      e >>= 1;
    }
    return result;
  };
  // For m = 2147483563 and k = 31, 2^31 mod (m - 1) is 86, so a^86 gives the result. Factors stay
  // below 2^31, so their products fit in 64 bits.
  uint64_t e = powmod(2, static_cast<uint64_t>(k), static_cast<uint64_t>(m) - 1);
  return static_cast<int32_t>(powmod(static_cast<uint64_t>(a), e, static_cast<uint64_t>(m)));
}

// Moves the current generator 2^k steps ahead, one step for k = 0. Going through setsd makes the
// new position its initial and block seeds too, so a later initgn returns here.
void advnst(Rng& rng, int32_t k) {
  int32_t init = 0;
  gsinit(rng, 0, &init);
  if (init == 0)
    failerr(exitcode::GeneratorFault, " ADVNST called before random generator initialized - ABORT");
  int32_t g = 0;
  gscgn(rng, 0, &g);
  int32_t ib1 = squarings(rng.a1, k, rng.m1);
  int32_t ib2 = squarings(rng.a2, k, rng.m2);
  setsd(rng, mltmod(ib1, rng.current_seed1[g], rng.m1), mltmod(ib2, rng.current_seed2[g], rng.m2));
}

int32_t nxtint(Rng& rng) {
  int32_t flag = 0;
  gsinit(rng, 0, &flag);
  if (flag == 0) inicon(rng);
  gsseed(rng, 0, &flag);
  if (flag == 0) seedall(rng, 1234567890, 123456789);
  int32_t g = 0;
  gscgn(rng, 0, &g);
  int32_t s1 = rng.current_seed1[g];
  int32_t s2 = rng.current_seed2[g];
  int32_t k = s1 / 53668;
  // Schrage's method again, as 2147483563 = 40014 * 53668 + 12211. From seed 1234567890, k is
  // 23003 and the new s1 is 1435150771.
  s1 = 40014 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 += rng.m1;
  k = s2 / 52774;
  s2 = 40692 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 += rng.m2;
  rng.current_seed1[g] = s1;
  rng.current_seed2[g] = s2;
  int32_t z = s1 - s2;
  // Wraps the difference into 1 to m1 - 1, so 0 never comes out: a difference of 0 becomes
  // 2147483562.
  if (z < 1) z += rng.m1 - 1;
  return z;
}

float unifrn(Rng& rng) {
  // Counts draws made here; a direct nxtint call advances the seeds uncounted.
  ++rng.uniforms;
  const int32_t z = nxtint(rng);
  // The scale factor is a double; the product is formed in extended precision
  // and rounded once to single precision, so z = 2147483500.. gives exactly 1.0.
  return static_cast<float>(static_cast<long double>(z) * static_cast<long double>(4.656613057e-10));
}

}  // namespace qv
