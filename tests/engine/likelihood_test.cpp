#include "engine/likelihood.h"

#include <gtest/gtest.h>

#include <cmath>

#include "scan_fixture.h"

using namespace qv;

TEST(NormCdf, StatedValuesAndTails) {
  EXPECT_EQ(normcdf(0.0), 0.5);
  EXPECT_EQ(normcdf(-12.5), 0.0);
  EXPECT_EQ(normcdf(12.5), 1.0);
  // From 9 up to 12 the series does not settle within its terms: the result is exact.
  for (double x : {9.0, 10.0, 11.5, 12.0}) {
    EXPECT_EQ(normcdf(x), 1.0) << x;
    EXPECT_EQ(normcdf(-x), 0.0) << x;
  }
  const double at8 = normcdf(8.0);
  EXPECT_LT(at8, 1.0);
  EXPECT_GT(at8, 1.0 - 1e-14);
}

TEST(NormCdf, AgreesWithComplementaryErrorFunction) {
  for (double x = -7.5; x <= 7.5; x += 0.37) {
    const double ref = 0.5 * std::erfc(-x / std::sqrt(2.0));
    EXPECT_NEAR(normcdf(x), ref, 2e-15) << x;
  }
}

TEST(MidP, StatedPoissonAndBinomialValues) {
  EXPECT_EQ(poismidp(0, 1.0), 1.0 - 0.5 * poiscdf(0, 1.0));
  EXPECT_NEAR(poismidp(0, 1.0), 0.8179, 5e-5);
  EXPECT_NEAR(poismidp(3, 2.0), 0.2332, 5e-5);
  EXPECT_NEAR(poismidp(5, 2.0), 0.03462, 5e-6);
  EXPECT_EQ(binmidp(10, 10, 0.1), 0.5 * (1.0 - bincdf(9, 10, 0.1)));
  EXPECT_NEAR(binmidp(10, 10, 0.1), 4.98e-11, 0.01e-11);
  EXPECT_NEAR(binmidp(3, 10, 0.1), 0.04161, 5e-6);
}

TEST(MidP, PoissonApproximationTracksTheExactDistribution) {
  // Peizer-Pratt is a close approximation: compare with the exact mid-p value.
  for (double lambda : {0.7, 2.0, 5.3, 17.0}) {
    double cdf = 0.0;
    double pmf = std::exp(-lambda);
    for (int x = 0; x < 30; ++x) {
      const double exact = 1.0 - (cdf + pmf) + 0.5 * pmf;
      EXPECT_NEAR(poismidp(x, lambda), exact, 2e-3) << x << " " << lambda;
      cdf += pmf;
      pmf *= lambda / (x + 1);
    }
  }
}

TEST(MidP, BinomialOutsideTheDomainOfTheApproximation) {
  EXPECT_EQ(bincdf(-1, 0, 0.3), 0.0);
  EXPECT_EQ(bincdf(-1, 10, 0.3), 0.0);
  EXPECT_EQ(bincdf(10, 10, 0.3), 1.0);
  EXPECT_EQ(bincdf(12, 10, 0.3), 1.0);
  EXPECT_EQ(binmidp(0, 0, 0.3), 0.5);    // zero trials
  EXPECT_EQ(binmidp(11, 10, 0.3), 0.0);  // more cases than trials
}

TEST(MidP, ZeroOverZeroPointTakesTheLimit) {
  // s = k + 0.5 equals lambda, and s equals n*p.
  const double p = poiscdf(2, 2.5);
  EXPECT_EQ(p, normcdf((0.02 / 3.0 + (0.0 + 0.16666666666666666)) / std::sqrt(2.5)));
  // Close to the point the quotient loses its digits to cancellation; a little
  // away from it the approximation approaches the limit from both sides.
  EXPECT_NEAR(p, poiscdf(2, 2.5 + 1e-3), 1e-3);
  EXPECT_NEAR(p, poiscdf(2, 2.5 - 1e-3), 1e-3);
  const double b = bincdf(2, 10, 0.25);
  EXPECT_TRUE(std::isfinite(b));
  EXPECT_NEAR(b, bincdf(2, 10, 0.25 + 1e-4), 1e-3);
  EXPECT_NEAR(b, bincdf(2, 10, 0.25 - 1e-4), 1e-3);
}

TEST(LogLik, ProductsWithAZeroFirstFactorVanish) {
  // Every case of the replicate inside the window: no outside term.
  EXPECT_EQ(poisloglik(7, 2.5, 7, 10.0), 7.0 * std::log(7.0 / 2.5));
  EXPECT_EQ(binloglik(4, 10.0, 4, 50.0), 4.0 * std::log(0.4) + 6.0 * std::log(0.6));
  // Cases equal to the population: no inside term.
  const double M = 30.0 - 5.0;
  EXPECT_EQ(binloglik(5, 5.0, 8, 30.0), 3.0 * std::log(3.0 / M) + 0.0 + (M - 3.0) * std::log((M - 3.0) / M));
  // A replicate without cases has null term 0.
  EXPECT_EQ(poisnull(0, 12.0), 0.0);
  EXPECT_EQ(binnull(0, 12.0), 0.0);
  EXPECT_EQ(binnull(12, 12.0), 0.0);
  EXPECT_EQ(binnull(3, 12.0), 3.0 * std::log(3.0 / 12.0) + 9.0 * std::log(9.0 / 12.0));
}

TEST(LogLik, HighRateCondition) {
  EXPECT_TRUE(highrate(3, 1.0, 5, 10.0, false));
  EXPECT_FALSE(highrate(1, 1.0, 10, 10.0, false));  // equal rates
  EXPECT_FALSE(highrate(0, 0.0, 0, 10.0, false));   // 0/0: unordered
  EXPECT_FALSE(highrate(3, 1.0, 5, 10.0, true));    // the whole map has no outside
}

TEST(FillPv0, EveryUsableAreaAndReplicate) {
  // Areas: populations 30.7, 0.5 (0 trials), excluded, 12; three replicates.
  const std::vector<int32_t> cases = {3, 5, 0, /**/ 0, 1, 0, /**/ 2, 2, 2, /**/ 1, 0, 4};
  for (int model : {0, 1}) {
    auto s = scantest::makestudy({{0, 0}, {0, 1}, {0, 2}, {0, 3}}, {}, {30.7, 0.5, 0.0, 12.0}, cases, 3);
    auto settings = scantest::makesettings(2, 4, model, 0, 1);
    fillmidpvalues(settings, s);
    const double p = static_cast<double>(s.casetotals[0]) / s.baselinetotal;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 3; ++j) {
        const int c = cases[i * 3 + j];
        double want = 0.0;
        if (i != 2)
          want = model == 0 ? poismidp(c, s.baseline[i]) : binmidp(c, static_cast<int32_t>(s.baseline[i]), p);
        EXPECT_EQ(s.midprow(i)[j], want) << model << " " << i << " " << j;
      }
    }
    if (model == 1) {
      EXPECT_EQ(s.midprow(1)[0], 0.5);
      EXPECT_EQ(s.midprow(1)[1], 0.0);
    }
  }
}
