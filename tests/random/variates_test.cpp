// Binomial, multinomial, Poisson, exponential and normal variates: uniform
// counts of the documented paths and large-sample checks against theory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "random/ranlib.h"
#include "rng_support.h"
#include "stats.h"

using namespace qv;
using namespace qvtest;

namespace {

// nxtint values whose uniform is exactly 1.0, 0.75 and 0.5.
constexpr int32_t kZOne = 2147483562;
constexpr int32_t kZThreeQuarters = 1610612736;
constexpr int32_t kZHalf = 1073741824;

// Uniforms drawn by one call.
template <class F>
uint64_t drawn(Rng& rng, F&& f) {
  const uint64_t before = rng.uniforms;
  f();
  return rng.uniforms - before;
}

}  // namespace

TEST(Variates, ForcedUniformsAreExact) {
  Rng rng = seeded(5489);
  forcenext(rng, kZThreeQuarters);
  EXPECT_EQ(unifrn(rng), 0.75f);
  forcenext(rng, kZHalf);
  EXPECT_EQ(unifrn(rng), 0.5f);
}

TEST(Binvar, UniformCountsOfDegenerateCases) {
  Rng rng = seeded(5489);
  struct Case {
    int32_t n;
    float p;
    int32_t result;
  };
  // No trials, probability 0 or 1, and the out-of-range probabilities that
  // rounding can hand over from genmul: one uniform each, fixed result.
  const Case cases[] = {{0, 0.3f, 0},
                        {0, 0.7f, 0},
                        {0, 0.0f, 0},
                        {0, 1.0f, 0},
                        {-4, 0.3f, 0},
                        {-4, 0.8f, 0},
                        {50, 0.0f, 0},
                        {50, 1.0f, 50},
                        {1000, 0.0f, 0},
                        {1000, 1.0f, 1000},
                        {50, 1.5f, 50},
                        {50, -0.2f, 0},
                        // an infinite share: the case total over a subnormal population
                        {0, INFINITY, 0},
                        {-2, INFINITY, 0},
                        {7, INFINITY, 7},
                        {0, 3e38f, 0}};
  for (int rep = 0; rep < 3; ++rep) {
    for (const Case& c : cases) {
      int32_t got = -1;
      const uint64_t used = drawn(rng, [&] { got = binvar(rng, c.n, c.p); });
      EXPECT_EQ(got, c.result) << c.n << " " << c.p;
      EXPECT_EQ(used, 1u) << c.n << " " << c.p;
    }
  }
}

TEST(Binvar, UniformOfOneStartsANewAttemptWhenNothingCanFail) {
  Rng rng = seeded(5489);
  forcenext(rng, kZOne);
  EXPECT_EQ(drawn(rng, [&] { EXPECT_EQ(binvar(rng, 0, 0.25f), 0); }), 2u);
  // n = 0 after a negative n takes the same path
  forcenext(rng, kZOne);
  EXPECT_EQ(drawn(rng, [&] { EXPECT_EQ(binvar(rng, -3, 0.25f), 0); }), 2u);
}

TEST(Binvar, RegimeBoundaryAtThirty) {
  // n*p of exactly 30 takes BTPE (two uniforms per attempt), just below
  // takes inversion (one uniform per attempt, which here always ends).
  Rng rng = seeded(11);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t btpe = drawn(rng, [&] { binvar(rng, 60, 0.5f); });
    ASSERT_EQ(btpe % 2, 0u);
    ASSERT_GE(btpe, 2u);
    const uint64_t inversion = drawn(rng, [&] { binvar(rng, 60, 0.49999997f); });
    ASSERT_EQ(inversion, 1u);
  }
}

TEST(Binvar, ReflectionAboveOneHalfOnly) {
  // With the same stream, binvar(n, pr) for pr > 0.5 is n minus the variate for 1 - pr.
  for (int32_t n : {17, 45, 500}) {
    Rng a = seeded(3), b = seeded(3);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(binvar(a, n, 0.75f), n - binvar(b, n, 0.25f)) << n;
    }
  }
  // pr exactly 0.5 is not reflected: the stream gives the same variate for both
  // routes only when no reflection takes place.
  Rng a = seeded(3), b = seeded(3);
  int differ = 0;
  for (int i = 0; i < 200; ++i) differ += binvar(a, 45, 0.5f) != 45 - binvar(b, 45, 0.5f);
  EXPECT_GT(differ, 0);
}

namespace {

void checkbinomial(Rng& rng, int32_t n, float pr, int samples) {
  std::vector<double> x;
  std::map<int64_t, int64_t> counts;
  x.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const int32_t v = binvar(rng, n, pr);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, n);
    x.push_back(v);
    ++counts[v];
  }
  const double p = pr, q = 1.0 - p;
  const Moments m = moments(x);
  EXPECT_TRUE(momentsclose(m, n * p, n * p * q, n * p * q * (1 + 3 * (n - 2.0) * p * q)))
      << "n " << n << " p " << pr << " mean " << m.mean << " var " << m.var;
  const ChiSquare c = chisquare(
      counts, samples, [&](int64_t k) { return binompmf(n, p, k); }, n);
  EXPECT_TRUE(c.acceptable()) << "n " << n << " p " << pr << " chi2 " << c.stat << " df " << c.df;
}

}  // namespace

TEST(Binvar, DistributionMatchesTheory) {
  Rng rng = seeded(5489);
  struct Case {
    int32_t n;
    float p;
  };
  const Case cases[] = {{1, 0.4f},       {20, 0.3f},      {25, 0.9f},   {60, 0.45f},
                        {300, 0.05f},                                                  // inversion
                        {100, 0.3f},     {200, 0.8f},     {1000, 0.5f}, {5000, 0.6f},  // BTPE
                        {100000, 0.02f}, {2000000, 0.97f}};
  for (const Case& c : cases) checkbinomial(rng, c.n, c.p, 200000);
}

TEST(Binvar, CachedSetUpFollowsChangingN) {
  // Same probability, n changing on every call and switching between the
  // regimes: each n must keep its own distribution.
  Rng rng = seeded(77);
  const int32_t ns[] = {10, 500, 37, 2000, 160};
  const float p = 0.2f;
  std::map<int32_t, std::vector<double>> x;
  std::map<int32_t, std::map<int64_t, int64_t>> counts;
  const int rounds = 60000;
  for (int i = 0; i < rounds; ++i)
    for (int32_t n : ns) {
      const int32_t v = binvar(rng, n, p);
      x[n].push_back(v);
      ++counts[n][v];
    }
  for (int32_t n : ns) {
    const double q = 1.0 - static_cast<double>(p);
    EXPECT_TRUE(momentsclose(moments(x[n]), n * double(p), n * double(p) * q,
                             n * double(p) * q * (1 + 3 * (n - 2.0) * double(p) * q)))
        << n;
    const ChiSquare c = chisquare(
        counts[n], rounds, [&](int64_t k) { return binompmf(n, p, k); }, n);
    EXPECT_TRUE(c.acceptable()) << n << " chi2 " << c.stat << " df " << c.df;
  }
}

TEST(Binvar, NoSuccessIsPowlRoundedToFloat) {
  // The inversion's first probability q^n must be the float that powl's
  // long double q^n rounds to, bit for bit, since the replicates of a seed
  // depend on it. Shares of a large map's multinomial draws (p from 1e-7 to
  // 1/2, n up to 30 / p) at random, and the powers that leave the double
  // path: below 1e-30, subnormal, zero and above 1 (negative probabilities).
  auto powlfloat = [](float q, int32_t n) {
    return static_cast<float>(powl(static_cast<long double>(static_cast<double>(q)),
                                   static_cast<long double>(static_cast<double>(n))));
  };
  uint64_t state = 20240611;
  auto next = [&]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  int failures = 0;
  for (int k = 0; k < 400000; ++k) {
    const float p = static_cast<float>(std::exp(std::log(1e-7) * next()) * 0.5);
    const float q = static_cast<float>(1.0 - static_cast<double>(p));
    const double most = std::min(30.0 / static_cast<double>(p), 2147483647.0);
    const int32_t n = static_cast<int32_t>(next() * most);
    const float want = powlfloat(q, n), got = nosuccess(q, n);
    if (std::memcmp(&want, &got, sizeof want) != 0) {
      ADD_FAILURE() << "q " << q << " n " << n << ": " << got << " against " << want;
      if (++failures > 10) break;
    }
  }
  const std::pair<float, int32_t> edges[] = {{0.5f, 0},   {0.5f, 1},    {0.5f, 99},     {0.5f, 140},
                                             {0.5f, 149}, {0.5f, 160},  {0.5f, 5000},   {1.0f, 1000000},
                                             {1.3f, 7},   {1.0e3f, 40}, {0.999999f, 0}, {0.75f, 2147483647}};
  for (const auto& [q, n] : edges) {
    const float want = powlfloat(q, n), got = nosuccess(q, n);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
        << "q " << q << " n " << n << ": " << got << " against " << want;
  }
}

TEST(Genmul, ArgumentFaults) {
  struct Case {
    int32_t n;
    std::vector<double> p;
    const char* err;
  };
  const Case cases[] = {
      {-1, {0.5, 0.5}, "N < 0 in GENMUL\n"},
      {-1, {1.0}, "N < 0 in GENMUL\n"},  // n is checked before ncat
      {10, {1.0}, "NCAT <= 1 in GENMUL\n"},
      {10, {}, "NCAT <= 1 in GENMUL\n"},
      {10, {0.2, -0.1, 0.5}, "Some P(i) < 0 in GENMUL\n"},
      {10, {0.2, 1.5, 0.5}, "Some P(i) > 1 in GENMUL\n"},
      {10, {1.5, -0.1, 0.5}, "Some P(i) > 1 in GENMUL\n"},  // element by element
      {10, {-0.1, 1.5, 0.5}, "Some P(i) < 0 in GENMUL\n"},
  };
  for (const Case& c : cases) {
    Rng rng = seeded(5489);
    std::vector<int32_t> counts(c.p.size() + 1, -7);
    const auto e =
        runending([&] { genmul(rng, c.n, c.p.data(), static_cast<int32_t>(c.p.size()), counts.data()); });
    EXPECT_TRUE(e.ended) << c.err;
    EXPECT_EQ(e.code, 0) << c.err;
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(rng.uniforms, 0u) << c.err;
  }
}

// Shares that sum to 1 or more before the last category are drawn, not refused:
// a conditional probability at or above 1 gives its category every remaining
// trial, and the categories after it get none.
TEST(Genmul, SharesThatExhaustTheTotalEarly) {
  struct Case {
    int32_t n;
    std::vector<double> p;
    std::vector<int32_t> counts;
  };
  const Case cases[] = {
      {10, {0.5, 0.5, 0.0}, {-1, 10, 0}},  // the second takes what the first left
      {10, {0.9, 0.2, 0.0}, {-1, 10, 0}},  // conditional probability 2: all that is left
      {10, {0.5, 0.49999, 0.7, 0.00001}, {-1, -1, 10, 0}},
  };
  for (const Case& c : cases) {
    Rng rng = seeded(5489);
    std::vector<int32_t> counts(c.p.size(), -7);
    const auto e =
        runending([&] { genmul(rng, c.n, c.p.data(), static_cast<int32_t>(c.p.size()), counts.data()); });
    ASSERT_FALSE(e.ended) << e.err;
    int32_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_GE(counts[i], 0);
      total += counts[i];
    }
    EXPECT_EQ(total, c.n);
    // The category whose conditional probability reaches 1 ends the draws with
    // every remaining trial.
    int32_t before = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (c.counts[i] == 10) {
        EXPECT_EQ(counts[i], c.n - before) << i;
      }
      if (c.counts[i] == 0) {
        EXPECT_EQ(counts[i], 0) << i;
      }
      before += counts[i];
    }
  }
}

TEST(Genmul, EdgeVectors) {
  Rng rng = seeded(5489);
  // No trials: one binvar call, one uniform, every count 0.
  {
    const double p[] = {0.2, 0.3, 0.5};
    int32_t counts[3] = {9, 9, 9};
    EXPECT_EQ(drawn(rng, [&] { genmul(rng, 0, p, 3, counts); }), 1u);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
  }
  // The last probability is never read, even when it is negative or too large.
  {
    const double p[] = {0.25, 0.25, -5.0};
    int32_t counts[3];
    genmul(rng, 40, p, 3, counts);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 40);
    EXPECT_GE(counts[2], 0);
  }
  // Probability 1 in a category: all remaining trials, no further draws.
  {
    const double p[] = {0.0, 0.0, 0.99999, 0.00001};
    int32_t counts[4];
    for (int i = 0; i < 50; ++i) {
      const uint64_t used = drawn(rng, [&] { genmul(rng, 30, p, 4, counts); });
      EXPECT_EQ(counts[0], 0);
      EXPECT_EQ(counts[1], 0);
      EXPECT_EQ(counts[2] + counts[3], 30);
      EXPECT_GE(used, 3u);
    }
  }
}

TEST(Genmul, DistributionMatchesTheory) {
  Rng rng = seeded(5489);
  const double p[] = {0.1, 0.25, 0.05, 0.3, 0.3};
  for (int32_t n : {7, 40, 1000}) {
    const int samples = 60000;
    std::vector<std::vector<double>> x(5);
    std::vector<std::map<int64_t, int64_t>> counts(5);
    double cross = 0;  // for the covariance of categories 0 and 1
    for (int s = 0; s < samples; ++s) {
      int32_t c[5];
      genmul(rng, n, p, 5, c);
      int32_t total = 0;
      for (int k = 0; k < 5; ++k) {
        ASSERT_GE(c[k], 0);
        total += c[k];
        x[k].push_back(c[k]);
        ++counts[k][c[k]];
      }
      ASSERT_EQ(total, n);
      cross += static_cast<double>(c[0]) * c[1];
    }
    for (int k = 0; k < 5; ++k) {
      const double pk = p[k], qk = 1 - pk;
      EXPECT_TRUE(
          momentsclose(moments(x[k]), n * pk, n * pk * qk, n * pk * qk * (1 + 3 * (n - 2.0) * pk * qk)))
          << "n " << n << " category " << k;
      const ChiSquare c = chisquare(
          counts[k], samples, [&](int64_t j) { return binompmf(n, pk, j); }, n);
      EXPECT_TRUE(c.acceptable()) << "n " << n << " category " << k << " chi2 " << c.stat;
    }
    const Moments m0 = moments(x[0]), m1 = moments(x[1]);
    const double cov = cross / samples - m0.mean * m1.mean;
    const double theory = -n * p[0] * p[1];
    EXPECT_NEAR(cov, theory,
                6 * std::sqrt(std::fabs(n * p[0] * p[1]) * (1 + n * p[0] * p[1]) / samples) + 0.02)
        << n;
  }
}

TEST(Poivar, NonPositiveMeanDrawsNothing) {
  Rng rng = seeded(5489);
  for (float mu : {0.0f, -0.0f, -1.0f, -25.0f}) {
    EXPECT_EQ(drawn(rng, [&] { EXPECT_EQ(poivar(rng, mu), 0); }), 0u) << mu;
  }
}

TEST(Poivar, SmallMeanTableAndFreshUniform) {
  Rng rng = seeded(5489);
  // A uniform at or below P(X = 0) returns 0 at once.
  EXPECT_EQ(drawn(rng,
                  [&] {
                    forcenext(rng, 1);
                    EXPECT_EQ(poivar(rng, 2.5f), 0);
                  }),
            1u);
  // A uniform of 1.0 walks the table. Where the single-precision running sum
  // stays below 1 through entry 35 (means 2.5 and 3.7), the uniform is
  // replaced by a fresh one; where it reaches 1.0 first (mean 0.5, at 7),
  // that entry is returned at once.
  struct Case {
    float mu;
    bool fresh;
  };
  for (Case c : {Case{2.5f, true}, Case{3.7f, true}, Case{0.5f, false}}) {
    Rng fresh = seeded(5);
    forcenext(fresh, kZOne);
    int32_t k = -1;
    const uint64_t used = drawn(fresh, [&] { k = poivar(fresh, c.mu); });
    if (c.fresh) {
      EXPECT_EQ(fresh.poi.l, 35) << c.mu;
      EXPECT_LT(fresh.poi.pp[35], 1.0f) << c.mu;
      EXPECT_EQ(used, 2u) << c.mu;
    } else {
      EXPECT_EQ(used, 1u) << c.mu;
      EXPECT_EQ(k, fresh.poi.l) << c.mu;
      EXPECT_EQ(fresh.poi.pp[k], 1.0f) << c.mu;
      EXPECT_LT(fresh.poi.pp[k - 1], 1.0f) << c.mu;
    }
    // The table holds the cumulative probabilities of the mean.
    double cum = poispmf(c.mu, 0);
    for (int j = 1; j <= fresh.poi.l; ++j) {
      cum += poispmf(c.mu, j);
      EXPECT_NEAR(fresh.poi.pp[j], cum, 2e-6) << c.mu << " " << j;
    }
  }
}

TEST(Poivar, SmallMeanTableSurvivesLargeMeansThatStopEarly) {
  // Large-mean calls that return at the normal sample or the squeeze leave
  // the small-mean table alone; a later small-mean call reuses it.
  Rng rng = seeded(21);
  for (int i = 0; i < 50; ++i) poivar(rng, 4.0f);
  const int32_t built = rng.poi.l;
  ASSERT_GT(built, 0);
  int reused = 0;
  for (int i = 0; i < 200; ++i) {
    poivar(rng, 400.0f);
    if (rng.poi.muold != 4.0f) break;  // this call reached the step-P set-up
    poivar(rng, 4.0f);
    EXPECT_GE(rng.poi.l, built);
    ++reused;
  }
  EXPECT_GT(reused, 0);
}

namespace {

void checkpoisson(Rng& rng, float mu, int samples) {
  std::vector<double> x;
  std::map<int64_t, int64_t> counts;
  x.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const int32_t v = poivar(rng, mu);
    ASSERT_GE(v, 0);
    x.push_back(v);
    ++counts[v];
  }
  const double m = mu;
  EXPECT_TRUE(momentsclose(moments(x), m, m, m * (1 + 3 * m)))
      << "mu " << mu << " mean " << moments(x).mean << " var " << moments(x).var;
  const int64_t kmax = static_cast<int64_t>(m + 12 * std::sqrt(m) + 30);
  const ChiSquare c = chisquare(
      counts, samples, [&](int64_t k) { return poispmf(m, k); }, kmax);
  EXPECT_TRUE(c.acceptable()) << "mu " << mu << " chi2 " << c.stat << " df " << c.df;
}

}  // namespace

TEST(Poivar, DistributionMatchesTheory) {
  Rng rng = seeded(5489);
  for (float mu : {0.05f, 0.9f, 3.7f, 9.99f, 10.0f, 10.5f, 25.5f, 150.0f, 5000.0f, 1.0e6f})
    checkpoisson(rng, mu, 200000);
}

TEST(Poivar, AlternatingMeansKeepTheirDistributions) {
  // Switching between small and large means resets and rebuilds the caches.
  Rng rng = seeded(99);
  const float mus[] = {4.0f, 40.0f, 4.0f, 12.5f, 0.7f, 12.5f};
  std::map<float, std::vector<double>> x;
  std::map<float, std::map<int64_t, int64_t>> counts;
  for (int i = 0; i < 50000; ++i)
    for (float mu : mus) {
      const int32_t v = poivar(rng, mu);
      x[mu].push_back(v);
      ++counts[mu][v];
    }
  for (auto& [mu, values] : x) {
    const double m = mu;
    EXPECT_TRUE(momentsclose(moments(values), m, m, m * (1 + 3 * m))) << mu;
    const int64_t n = static_cast<int64_t>(values.size());
    const ChiSquare c = chisquare(
        counts[mu], n, [&](int64_t k) { return poispmf(m, k); }, 200);
    EXPECT_TRUE(c.acceptable()) << mu << " chi2 " << c.stat << " df " << c.df;
  }
}

TEST(Expvar, UniformCountsAndExactValues) {
  Rng rng = seeded(5489);
  // u = 1.0 doubles to 2, leaves 1.0 above every q[i] < 1: nine uniforms.
  forcenext(rng, kZOne);
  EXPECT_EQ(drawn(rng, [&] { EXPECT_GE(expvar(rng), 0.0f); }), 9u);
  // u = 0.75 doubles to 1.5, leaving 0.5 <= ln 2: one uniform, value 0.5.
  forcenext(rng, kZThreeQuarters);
  EXPECT_EQ(drawn(rng, [&] { EXPECT_EQ(expvar(rng), 0.5f); }), 1u);
  // Never more than nine uniforms.
  for (int i = 0; i < 100000; ++i) ASSERT_LE(drawn(rng, [&] { expvar(rng); }), 9u);
}

TEST(Expvar, UniformCountFollowsTheTable) {
  // A first uniform v in (0.5, 1] leaves u = 2v - 1; when u lies above ln 2
  // the routine draws 1 + i uniforms in all, i the first index with u <= q[i].
  const double q[9] = {0, 0.6931472, 0.9333737, 0.9888778, 0.9984959, 0.9998293, 0.9999833, 0.9999986, 1.0};
  Rng rng = seeded(5489);
  for (int i = 2; i <= 8; ++i) {
    const double u = 0.5 * (q[i - 1] + q[i]);
    const double v = 0.5 * (u + 1.0);
    forcenext(rng, static_cast<int32_t>(std::lround(v / 4.656613057e-10)));
    EXPECT_EQ(drawn(rng, [&] { expvar(rng); }), static_cast<uint64_t>(1 + i)) << i;
  }
}

TEST(Expvar, DistributionMatchesTheory) {
  Rng rng = seeded(5489);
  const int samples = 400000;
  std::vector<double> x;
  std::map<int64_t, int64_t> cells;  // 40 cells of equal probability
  for (int i = 0; i < samples; ++i) {
    const float e = expvar(rng);
    ASSERT_GE(e, 0.0f);
    x.push_back(e);
    const double cdf = 1.0 - std::exp(-static_cast<double>(e));
    ++cells[std::min<int64_t>(39, static_cast<int64_t>(cdf * 40))];
  }
  EXPECT_TRUE(momentsclose(moments(x), 1.0, 1.0, 9.0));
  const ChiSquare c = chisquare(
      cells, samples, [](int64_t) { return 1.0 / 40; }, 39);
  EXPECT_TRUE(c.acceptable()) << c.stat;
}

TEST(Norvar, EndsOfTheCentreAndOneUniform) {
  Rng rng = seeded(5489);
  // u = 1.0 and u = 0.5 both map to the last centre index with ustar = 1.
  const float top = 1.862732f + (1.0f - 0.5847031f) * 0.7010474f;
  forcenext(rng, kZOne);
  float v = 0;
  EXPECT_EQ(drawn(rng, [&] { v = norvar(rng); }), 1u);
  EXPECT_NEAR(v, -top, 2e-7);
  forcenext(rng, kZHalf);
  EXPECT_EQ(drawn(rng, [&] { v = norvar(rng); }), 1u);
  EXPECT_NEAR(v, top, 2e-7);
}

TEST(Norvar, DistributionMatchesTheory) {
  Rng rng = seeded(5489);
  const int samples = 600000;
  std::vector<double> x;
  std::map<int64_t, int64_t> cells;  // 64 cells of equal probability
  for (int i = 0; i < samples; ++i) {
    const double z = norvar(rng);
    x.push_back(z);
    const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
    ++cells[std::min<int64_t>(63, static_cast<int64_t>(cdf * 64))];
  }
  EXPECT_TRUE(momentsclose(moments(x), 0.0, 1.0, 3.0));
  const ChiSquare c = chisquare(
      cells, samples, [](int64_t) { return 1.0 / 64; }, 63);
  EXPECT_TRUE(c.acceptable()) << c.stat;
  // The tails beyond the table (|z| > 2.15) hold about 3.1 %.
  int64_t tail = 0;
  for (double z : x) tail += std::fabs(z) > 2.153875;
  const double expected = std::erfc(2.153875 / std::sqrt(2.0)) * samples;
  EXPECT_NEAR(static_cast<double>(tail), expected, 6 * std::sqrt(expected));
}

TEST(Sgntrn, SignTransfer) {
  struct Case {
    float num, sign, result;
  };
  for (Case c :
       {Case{2.5f, 1.0f, 2.5f}, Case{-2.5f, 1.0f, 2.5f}, Case{2.5f, -0.1f, -2.5f}, Case{-2.5f, -3.0f, -2.5f},
        Case{2.5f, 0.0f, 2.5f}, Case{-2.5f, 0.0f, -2.5f}, Case{0.0f, -1.0f, 0.0f}}) {
    EXPECT_EQ(sgntrn(c.num, c.sign), c.result) << c.num << " " << c.sign;
  }
}
