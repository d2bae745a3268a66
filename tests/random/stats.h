// Goodness-of-fit helpers for the variate tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qvtest {

struct Moments {
  double mean = 0, var = 0;
  int64_t count = 0;
};

inline Moments moments(const std::vector<double>& x) {
  Moments m;
  m.count = static_cast<int64_t>(x.size());
  for (double v : x) m.mean += v;
  m.mean /= m.count;
  for (double v : x) m.var += (v - m.mean) * (v - m.mean);
  m.var /= (m.count - 1);
  return m;
}

// Chi-square statistic of integer samples against a probability function on
// 0, 1, 2, ...; neighbouring values are pooled until each cell expects at
// least 20, and the upper tail beyond the last cell joins the last cell.
struct ChiSquare {
  double stat = 0;
  int df = 0;
  // A generous bound: far beyond the 1e-6 quantile for any df used here.
  bool acceptable() const { return stat < df + 7.0 * std::sqrt(2.0 * df) + 10.0; }
};

inline ChiSquare chisquare(const std::map<int64_t, int64_t>& counts, int64_t samples,
                           const std::function<double(int64_t)>& pmf, int64_t kmax) {
  std::vector<double> expected, observed;
  double e = 0, o = 0, used = 0;
  for (int64_t k = 0; k <= kmax; ++k) {
    const double pk = pmf(k);
    e += pk * samples;
    used += pk;
    auto it = counts.find(k);
    if (it != counts.end()) o += static_cast<double>(it->second);
    if (e >= 20) {
      expected.push_back(e);
      observed.push_back(o);
      e = o = 0;
    }
  }
  // everything above kmax (and any leftover cell) goes into the last cell
  for (auto it = counts.upper_bound(kmax); it != counts.end(); ++it) o += static_cast<double>(it->second);
  e += (1.0 - used) * samples;
  if (expected.empty()) {
    expected.push_back(e);
    observed.push_back(o);
  } else {
    expected.back() += e;
    observed.back() += o;
  }
  ChiSquare c;
  for (size_t i = 0; i < expected.size(); ++i)
    c.stat += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
  c.df = static_cast<int>(expected.size()) - 1;
  return c;
}

inline double binompmf(int64_t n, double p, int64_t k) {
  if (k < 0 || k > n) return 0;
  if (p <= 0) return k == 0 ? 1 : 0;
  if (p >= 1) return k == n ? 1 : 0;
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                  (n - k) * std::log1p(-p));
}

inline double poispmf(double mu, int64_t k) {
  return std::exp(-mu + k * std::log(mu) - std::lgamma(k + 1.0));
}

// Sample moments within `z` standard errors of the theoretical ones; the
// variance of the sample variance is taken from the fourth central moment.
inline bool momentsclose(const Moments& m, double mean, double var, double mu4, double z = 6) {
  const double semean = std::sqrt(var / m.count);
  const double sevar = std::sqrt((mu4 - var * var) / m.count);
  return std::fabs(m.mean - mean) <= z * semean + 1e-12 && std::fabs(m.var - var) <= z * sevar + 1e-12;
}

}  // namespace qvtest
