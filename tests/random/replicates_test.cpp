// Monte Carlo replicates generated on hand-built studies.
#include "random/replicates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "random/ranlib.h"
#include "rng_support.h"
#include "study/study.h"

using namespace qv;
using namespace qvtest;

namespace {

// A study as the loader leaves it. `population` is the value of the case file:
// the expected count under the Poisson model (scaled to the observed total
// here, as the loader does) or the population under the binomial model.
Study makestudy(int model, const std::vector<double>& population, const std::vector<int32_t>& observed,
                int32_t simcount) {
  Study s;
  s.N = static_cast<int32_t>(population.size());
  s.nrep = simcount + 1;
  s.cases.assign(static_cast<size_t>(s.N) * s.nrep, 0);
  s.casetotals.assign(s.nrep, 0);
  s.cellprobs.assign(s.N, 0.0);
  s.multinomialdraw.assign(s.N, 0);
  s.areastate.assign(s.N, AreaState::Free);
  double total = 0;
  for (int32_t i = 0; i < s.N; ++i) {
    s.casesrow(i)[0] = observed[i];
    s.casetotals[0] += observed[i];
    if (population[i] > 0.0) {
      total += population[i];
    } else {
      s.areastate[i] = AreaState::Excluded;
      ++s.nexcluded;
    }
  }
  s.casetotalmax = s.casetotals[0];
  s.baseline.resize(s.N);
  for (int32_t i = 0; i < s.N; ++i)
    s.baseline[i] = model == 1 ? population[i] : s.casetotals[0] * population[i] / total;
  s.baselinetotal = model == 1 ? total : s.casetotals[0];
  return s;
}

RunSettings settingsfor(int model, int rantype, int32_t simcount, int32_t ranseed) {
  RunSettings r;
  r.MODEL = model;
  r.RANTYPE = rantype;
  r.SIMCOUNT = simcount;
  r.RANSEED = ranseed;
  return r;
}

// Runs makereplicates, which prints nothing (the console reports the step).
void generate(const RunSettings& settings, Study& study) {
  testing::internal::CaptureStdout();
  makereplicates(makeconfig(settings), study);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// casetotals[j] is the column sum of every replicate, and casetotalmax the largest casetotals.
void checktotals(const Study& s) {
  int32_t largest = s.casetotals[0];
  for (int32_t j = 0; j < s.nrep; ++j) {
    int64_t sum = 0;
    for (int32_t i = 0; i < s.N; ++i) {
      ASSERT_GE(s.casesrow(i)[j], 0);
      sum += s.casesrow(i)[j];
    }
    ASSERT_EQ(sum, s.casetotals[j]) << "replicate " << j;
    largest = std::max(largest, s.casetotals[j]);
  }
  EXPECT_EQ(s.casetotalmax, largest);
}

const std::vector<double> kPopulation = {120.0, 0.0, 45.5, 300.0, -2.0, 80.25, 150.0};
const std::vector<int32_t> kObserved = {6, 1, 2, 11, 0, 3, 9};

}  // namespace

TEST(Replicates, NoReplicatesMeansNoDraws) {
  for (int model : {0, 1})
    for (int rantype : {0, 1}) {
      // One area would make the multinomial draw fail: with SIMCOUNT 0 nothing is drawn.
      for (const auto& pop : {kPopulation, std::vector<double>{10.0}}) {
        Study s = makestudy(model, pop, std::vector<int32_t>(pop.size(), 2), 0);
        const std::vector<int32_t> before = s.cases;
        generate(settingsfor(model, rantype, 0, 5489), s);
        EXPECT_EQ(s.cases, before);
        EXPECT_EQ(s.casetotalmax, s.casetotals[0]);
      }
    }
}

TEST(Replicates, PoissonMultinomialFollowsTheStream) {
  const int32_t nsim = 300;
  Study s = makestudy(0, kPopulation, kObserved, nsim);
  generate(settingsfor(0, 0, nsim, 5489), s);
  checktotals(s);
  Rng rng = seeded(5489);
  std::vector<double> pp(s.N);
  for (int32_t i = 0; i < s.N; ++i) pp[i] = s.baseline[i] > 0 ? s.baseline[i] / s.baselinetotal : 0.0;
  std::vector<int32_t> counts(s.N);
  for (int32_t j = 1; j <= nsim; ++j) {
    genmul(rng, s.casetotals[0], pp.data(), s.N, counts.data());
    for (int32_t i = 0; i < s.N; ++i) ASSERT_EQ(s.casesrow(i)[j], counts[i]) << i << " " << j;
    ASSERT_EQ(s.casetotals[j], s.casetotals[0]);
    ASSERT_EQ(s.casesrow(1)[j], 0);  // excluded areas
    ASSERT_EQ(s.casesrow(4)[j], 0);
  }
  EXPECT_EQ(s.casetotalmax, s.casetotals[0]);
}

TEST(Replicates, PoissonNumbersSkipExcludedAreas) {
  const int32_t nsim = 300;
  Study s = makestudy(0, kPopulation, kObserved, nsim);
  generate(settingsfor(0, 1, nsim, 77), s);
  checktotals(s);
  // Excluded areas get 0 and draw nothing: the stream holds only the others.
  Rng rng = seeded(77);
  bool raised = false, varied = false;
  for (int32_t j = 1; j <= nsim; ++j) {
    for (int32_t i = 0; i < s.N; ++i) {
      const int32_t expected = s.baseline[i] > 0 ? poivar(rng, static_cast<float>(s.baseline[i])) : 0;
      ASSERT_EQ(s.casesrow(i)[j], expected) << i << " " << j;
    }
    raised |= s.casetotals[j] > s.casetotals[0];
    varied |= s.casetotals[j] != s.casetotals[1];
  }
  EXPECT_TRUE(raised);
  EXPECT_TRUE(varied);
  EXPECT_GT(s.casetotalmax, s.casetotals[0]);
}

TEST(Replicates, BinomialNumbersDrawForEveryArea) {
  const int32_t nsim = 300;
  Study s = makestudy(1, kPopulation, kObserved, nsim);
  generate(settingsfor(1, 1, nsim, 5489), s);
  checktotals(s);
  const float p = static_cast<float>(static_cast<double>(s.casetotals[0]) / s.baselinetotal);
  Rng rng = seeded(5489);
  for (int32_t j = 1; j <= nsim; ++j) {
    for (int32_t i = 0; i < s.N; ++i) {
      const int32_t n = static_cast<int32_t>(s.baseline[i]);
      const int32_t expected = binvar(rng, n, p);  // excluded areas draw too
      ASSERT_EQ(s.casesrow(i)[j], expected) << i << " " << j;
      ASSERT_LE(s.casesrow(i)[j], std::max(n, 0));
    }
  }
  for (int32_t j = 1; j <= nsim; ++j) {
    EXPECT_EQ(s.casesrow(1)[j], 0);  // population 0
    EXPECT_EQ(s.casesrow(4)[j], 0);  // negative population counts as no trials
  }
}

TEST(Replicates, BinomialMultinomialCapsAtThePopulation) {
  // Small populations against many cases, so that capping happens often.
  const std::vector<double> pop = {-4.0, 3.0, 3.7, 0.5, 2.0, 6.0};
  const std::vector<int32_t> obs = {0, 3, 3, 0, 2, 4};
  const int32_t nsim = 400;
  Study s = makestudy(1, pop, obs, nsim);
  generate(settingsfor(1, 0, nsim, 5489), s);
  checktotals(s);

  Rng rng = seeded(5489);
  std::vector<double> pp(s.N);
  for (int32_t i = 0; i < s.N; ++i) pp[i] = s.baseline[i] > 0 ? s.baseline[i] / s.baselinetotal : 0.0;
  std::vector<int32_t> drawn(s.N);
  const std::vector<int32_t> cap = {0, 3, 3, 0, 2, 6};
  bool cappedthree = false, keptthree = false, cappedfourtothree = false;
  for (int32_t j = 1; j <= nsim; ++j) {
    genmul(rng, s.casetotals[0], pp.data(), s.N, drawn.data());
    int32_t removed = 0;
    for (int32_t i = 0; i < s.N; ++i) {
      const int32_t expected = drawn[i] > s.baseline[i] ? cap[i] : drawn[i];
      ASSERT_EQ(s.casesrow(i)[j], expected) << i << " " << j;
      removed += drawn[i] - expected;
    }
    ASSERT_EQ(s.casetotals[j], s.casetotals[0] - removed);
    ASSERT_LE(s.casetotals[j], s.casetotals[0]);
    // an area of population 3 that draws 5 gets 3 and the total drops by 2
    if (drawn[1] == 5 && removed == 2) {
      cappedthree = true;
      EXPECT_EQ(s.casesrow(1)[j], 3);
      EXPECT_EQ(s.casetotals[j], s.casetotals[0] - 2);
    }
    if (drawn[2] == 4) {
      cappedfourtothree = true;
      EXPECT_EQ(s.casesrow(2)[j], 3);  // population 3.7
    }
    if (drawn[2] == 3) {
      keptthree = true;
      EXPECT_EQ(s.casesrow(2)[j], 3);
    }
    EXPECT_EQ(s.casesrow(0)[j], 0);  // negative population: never below 0
  }
  EXPECT_TRUE(cappedthree);
  EXPECT_TRUE(cappedfourtothree);
  EXPECT_TRUE(keptthree);
  EXPECT_EQ(s.casetotalmax, s.casetotals[0]);
}

TEST(Replicates, SameSeedSameReplicates) {
  for (int model : {0, 1})
    for (int rantype : {0, 1}) {
      auto run = [&](int32_t seed) {
        Study s = makestudy(model, kPopulation, kObserved, 50);
        generate(settingsfor(model, rantype, 50, seed), s);
        return s;
      };
      const Study a = run(5489), b = run(5489);
      EXPECT_EQ(a.cases, b.cases);
      EXPECT_EQ(a.casetotals, b.casetotals);
      EXPECT_EQ(a.casetotalmax, b.casetotalmax);
      // Seeds of 0 and below all start one step after the default seeds.
      const Study zero = run(0), negative = run(-5), one = run(1);
      EXPECT_EQ(zero.cases, negative.cases);
      EXPECT_NE(zero.cases, one.cases);
      EXPECT_NE(a.cases, zero.cases);
    }
}

// Studies whose shares once stopped the multinomial draws: a single area, an
// excluded last area, a last share below 1e-5. They now draw replicates: the
// areas after the last positive share get 0, a single such area takes every case.
TEST(Replicates, MultinomialDrawsNeverStopTheRun) {
  struct Case {
    int model;
    std::vector<double> pop;
  };
  const Case cases[] = {
      {0, {25.0}},
      {1, {25.0}},
      {0, {25.0, 0.0, 0.0}},   // one area with a share: no draw at all
      {1, {2.0, -1.0}},        // ... and the binomial cap applies to it
      {0, {25.0, 40.0, 0.0}},  // last area excluded
      {1, {25.0, 40.0, -1.0}},
      {0, {1.0e6, 1.0e6, 1.0}},              // last share below 1e-5
      {0, std::vector<double>(20000, 1.0)},  // equal shares of many areas
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pop.size()) + " areas, model " + std::to_string(c.model));
    Study s = makestudy(c.model, c.pop, std::vector<int32_t>(c.pop.size(), 3), 10);
    const auto e = runending([&] { makereplicates(makeconfig(settingsfor(c.model, 0, 10, 5489)), s); });
    ASSERT_FALSE(e.ended) << e.err;
    EXPECT_EQ(e.err, "");
    checktotals(s);
    int32_t positive = 0;
    for (double p : c.pop) positive += p > 0.0;
    for (int32_t j = 1; j <= 10; ++j) {
      for (int32_t i = 0; i < s.N; ++i) {
        if (c.pop[i] <= 0.0) {
          EXPECT_EQ(s.casesrow(i)[j], 0) << i;
        }
      }
      if (positive == 1) {
        const int32_t cap = c.model == 1 ? std::min<int32_t>(s.casetotals[0], static_cast<int32_t>(c.pop[0]))
                                         : s.casetotals[0];
        EXPECT_EQ(s.casesrow(0)[j], cap);
      }
    }
  }
  // With one positive share nothing is drawn: any seed gives the same replicates.
  Study a = makestudy(0, {25.0, 0.0}, {3, 3}, 5), b = makestudy(0, {25.0, 0.0}, {3, 3}, 5);
  makereplicates(makeconfig(settingsfor(0, 0, 5, 1)), a);
  makereplicates(makeconfig(settingsfor(0, 0, 5, 2)), b);
  EXPECT_EQ(a.cases, b.cases);
}

// More areas than a parameter file holds: equal shares drawn to the last
// area (with a float remainder the last area got some 200 of 400000 cases,
// and 840 of 900000).
TEST(Replicates, ManyAreasDrawTheirSharesToTheLast) {
  for (int32_t ncat : {40000, 90000}) {
    SCOPED_TRACE(ncat);
    const int32_t n = 10 * ncat;
    const std::vector<double> p(static_cast<size_t>(ncat), 1.0 / ncat);
    std::vector<int32_t> counts(static_cast<size_t>(ncat));
    Rng rng = seeded(5489);
    for (int draw = 0; draw < 3; ++draw) {
      genmul(rng, n, p.data(), ncat, counts.data());
      int64_t total = 0, tail = 0;
      for (int32_t i = 0; i < ncat; ++i) {
        total += counts[i];
        if (i >= ncat - 1000) tail += counts[i];
      }
      EXPECT_EQ(total, n);
      EXPECT_NEAR(static_cast<double>(tail), 10000.0, 6 * 100.0);  // Poisson-like: sd about 100
      EXPECT_LE(counts[static_cast<size_t>(ncat) - 1], 10 + 6 * 4);
    }
  }
}

TEST(Replicates, AreaMeansMatchTheModel) {
  const int32_t nsim = 4000;
  for (int model : {0, 1})
    for (int rantype : {0, 1}) {
      Study s = makestudy(model, kPopulation, kObserved, nsim);
      generate(settingsfor(model, rantype, nsim, 1234), s);
      checktotals(s);
      const double share = static_cast<double>(s.casetotals[0]) / s.baselinetotal;
      for (int32_t i = 0; i < s.N; ++i) {
        if (s.baseline[i] <= 0) continue;
        double mean = 0;
        for (int32_t j = 1; j <= nsim; ++j) mean += s.casesrow(i)[j];
        mean /= nsim;
        // expected count: the area's share of the cases, or its trials times the rate
        const double n = model == 1 && rantype == 1 ? std::trunc(s.baseline[i]) : s.baseline[i];
        const double expected = model == 0 ? s.baseline[i] : n * share;
        EXPECT_NEAR(mean, expected, 6 * std::sqrt(expected / nsim) + 1e-9)
            << "model " << model << " rantype " << rantype << " area " << i;
      }
    }
}

// A population total so small that the case proportion overflows to infinity:
// every area has no trials (populations truncate to 0), so every count is 0
// and each draw takes one uniform, as for any area without trials.
TEST(Replicates, BinomialNumbersWithASubnormalPopulationTotal) {
  const int32_t nsim = 5;
  Study s = makestudy(1, {1e-40, 0.0, -3.0}, {2, 1, 0}, nsim);
  ASSERT_TRUE(std::isinf(static_cast<float>(s.casetotals[0] / s.baselinetotal)));
  generate(settingsfor(1, 1, nsim, 5489), s);
  checktotals(s);
  for (int32_t j = 1; j <= nsim; ++j) {
    for (int32_t i = 0; i < s.N; ++i) EXPECT_EQ(s.casesrow(i)[j], 0) << i << " " << j;
  }
}
