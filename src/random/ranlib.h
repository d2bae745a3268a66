// Random numbers for the Monte Carlo replicates.
//
// The uniform source is the combined multiplicative congruential generator of
// L'Ecuyer (1988) with the splitting facility of L'Ecuyer and Cote (1991):
// 32 virtual generators 2^50 steps apart, each split into blocks of 2^30 steps.
// Binomial (BTPE / inversion), multinomial (conditional binomials) and Poisson
// (PD / table inversion) variates draw their uniforms from it.
//
// All state lives in one plain struct, passed by reference to every routine;
// a value-initialised Rng behaves like a fresh process.
//
// Arithmetic of the variates: every named quantity is a float, every
// right-hand side and comparison is evaluated in long double (80-bit extended
// on x86-64) with explicit casts, and each assignment rounds to float. The
// replicates of a given seed depend on this bit for bit.
#pragma once

#include <cstdint>

namespace qv {

constexpr int kNumGenerators = 32;

// Set-up values of binvar, kept while its arguments repeat.
struct BinvarCache {
  float psave = -1.0f;  // probability of the previous call
  int32_t nsave = -1;   // n of the previous call
  float p = 0, q = 0, xnp = 0;
  // inversion (xnp < 30)
  float qn = 0, r = 0, g = 0;
  // BTPE (xnp >= 30)
  float ffm = 0, fm = 0, npq = 0, p1 = 0, xm = 0, xl = 0, xr = 0, c = 0, xll = 0, xlr = 0, p2 = 0, p3 = 0,
        p4 = 0;
  int32_t m = 0;
};

// Set-up values of poivar, kept while its argument repeats.
struct PoivarCache {
  float muprev = 0.0f;  // mean of s, d and L
  float s = 0, d = 0;
  int32_t L = 0;
  float muold = 0.0f;  // mean of the step-P values or of the small-mean table
  float omega = 0, b1 = 0, b2 = 0, c3 = 0, c2 = 0, c1 = 0, c0 = 0, c = 0;
  int32_t m = 0, l = 0;
  float p = 0, q = 0, p0 = 0;
  float pp[36] = {};  // cumulative probabilities, entries 1..35
};

struct Rng {
  // Seeds of generators 1..32 (entry 0 unused).
  int32_t initial_seed1[kNumGenerators + 1] = {};
  int32_t initial_seed2[kNumGenerators + 1] = {};
  int32_t block_seed1[kNumGenerators + 1] = {};
  int32_t block_seed2[kNumGenerators + 1] = {};
  int32_t current_seed1[kNumGenerators + 1] = {};
  int32_t current_seed2[kNumGenerators + 1] = {};
  int32_t current_generator = 1;
  int32_t initialised = 0;
  int32_t seeds_set = 0;
  // Constants installed by inicon.
  int32_t m1 = 0, m2 = 0, a1 = 0, a2 = 0;
  int32_t a1w = 0, a2w = 0;    // block multipliers a^(2^30)
  int32_t a1vw = 0, a2vw = 0;  // generator spacing multipliers a^(2^50)
  // Number of uniforms drawn through unifrn.
  uint64_t uniforms = 0;
  BinvarCache bin;
  PoivarCache poi;
};

// Uniform generator.
int32_t nxtint(Rng& rng);
float unifrn(Rng& rng);
void advnst(Rng& rng, int32_t k);
void setsd(Rng& rng, int32_t iseed1, int32_t iseed2);
void seedall(Rng& rng, int32_t iseed1, int32_t iseed2);
void initgn(Rng& rng, int32_t isdtyp);
void gscgn(Rng& rng, int32_t getset, int32_t* g);
int32_t mltmod(int32_t a, int32_t s, int32_t m);
// a^(2^k) mod m for a prime m, as k successive squarings by mltmod would give.
int32_t squarings(int32_t a, int32_t k, int32_t m);
void inicon(Rng& rng);
void gsinit(Rng& rng, int32_t getset, int32_t* value);
void gsseed(Rng& rng, int32_t getset, int32_t* value);
// Ends the run with exitcode::GeneratorStop and the message and a newline for
// standard error (nothing without a message).
[[noreturn]] void stopmsg(const char* message);

// q^n rounded to float, the same float as powl's q^n rounded (the chance of
// no success in n trials of probability 1 - q, which opens the inversion).
float nosuccess(float q, int32_t n);
// Binomial variate with n trials (n below 0 counts as 0) and probability pr.
int32_t binvar(Rng& rng, int32_t n, float pr);
// Multinomial counts of n trials over ncat categories; p[ncat-1] is not read.
// The running remainder of the shares is a float up to
// kFloatRemainderCategories categories (the most areas a parameter file
// holds) and a double above.
constexpr int32_t kFloatRemainderCategories = 32767;
void genmul(Rng& rng, int32_t n, const double* p, int32_t ncat, int32_t* counts);
// Poisson variate with mean mu (0 without a draw for mu <= 0).
int32_t poivar(Rng& rng, float mu);
// Standard exponential and standard normal variates.
float expvar(Rng& rng);
float norvar(Rng& rng);
// num with the sign of sign (unchanged when sign is 0).
float sgntrn(float num, float sign);

}  // namespace qv
