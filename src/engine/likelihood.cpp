// Likelihood terms, the normal distribution function by its Taylor series and
// the Peizer-Pratt approximations behind the mid-p values of single areas.
// Every formula is evaluated left to right in double precision; the results
// are printed with many significant digits, so the order of operations matters.
#include "engine/likelihood.h"

#include <algorithm>
#include <cmath>

#include "engine/model.h"

namespace qv {

namespace {

// x * ln(x / y), with the product 0 when its first factor is 0.
inline double xlogxy(double x, double y) {
  if (x == 0.0) return 0.0;
  return x * std::log(x / y);
}

}  // namespace

double poisloglik(int32_t cz, double ez, int32_t n, double etot) {
  const double c = static_cast<double>(cz);
  const double inside = xlogxy(c, ez);
  const double m = static_cast<double>(n - cz);
  const double outside = xlogxy(m, etot - ez);
  return inside + outside;
}

double binloglik(int32_t cz, double ez, int32_t n, double etot) {
  const double c = static_cast<double>(cz);
  const double rho = c / ez;
  double inside = 0.0;
  if (!(rho >= 1.0)) {
    const double a = (c == 0.0) ? 0.0 : c * std::log(rho);
    const double rest = ez - c;
    const double b = (rest == 0.0) ? 0.0 : rest * std::log(1.0 - rho);
    inside = a + b;
  }
  const double m = static_cast<double>(n - cz);
  const double M = etot - ez;
  const double out1 = xlogxy(m, M);
  const double Mm = M - m;
  const double out2 = xlogxy(Mm, M);
  return out1 + inside + out2;
}

double poisnull(int32_t n, double etot) { return xlogxy(static_cast<double>(n), etot); }

double binnull(int32_t n, double etot) {
  const double dn = static_cast<double>(n);
  const double first = xlogxy(dn, etot);
  const double rest = etot - dn;
  const double second = xlogxy(rest, etot);
  return first + second;
}

double normcdf(double x) {
  if (x < -12.0) return 0.0;
  if (x > 12.0) return 1.0;
  const double b = x * x;
  double t = (std::exp(-0.5 * b) * x) / std::sqrt(6.283185307179586);
  double S = t;
  for (int i = 3; i < 200; i += 2) {
    t = (b / i) * t;
    const double next = t + S;
    if (next == S) return 0.5 + next;
    S = next;
  }
  return x > 0.0 ? 1.0 : 0.0;
}

double poiscdf(int32_t k, double lambda) {
  const double s = k + 0.5;
  const double d = (s - lambda) + 0.16666666666666666;
  const double num = 0.02 / (static_cast<double>(k) + 1.0) + d;
  const double gap = s - lambda;
  double z;
  if (gap == 0.0) {
    // Limit of the approximation where s meets lambda.
    z = num / std::sqrt(lambda);
  } else {
    z = (num / std::fabs(gap)) * std::sqrt(std::log(s / lambda) * 2.0 * s + (lambda - s) * 2.0);
  }
  return normcdf(z);
}

double poismidp(int32_t x, double lambda) {
  const double upper = 1.0 - poiscdf(x, lambda);
  double point;
  if (x <= 0) {
    point = poiscdf(0, lambda);
  } else {
    point = poiscdf(x, lambda) - poiscdf(x - 1, lambda);
  }
  return 0.5 * point + upper;
}

double bincdf(int32_t k, int32_t n, double p) {
  if (k < 0) return 0.0;
  if (k >= n) return 1.0;
  const double dn = static_cast<double>(n);
  const double q = 1.0 - p;
  const double s = k + 0.5;
  const double np = dn * p;
  const double d = (s - np) + (q - p) / 6.0;
  const double num =
      (q / (static_cast<double>(k) + 1.0) - p / static_cast<double>(n - k) + (q - p) / ((dn + 1.0) * 2.0)) *
          0.02 +
      d;
  const double L1 = std::log(s) - std::log(np);
  const double L2 = std::log(dn - s) - std::log(dn * q);
  const double w = 2.0 / (1.0 / (6.0 * dn) + 1.0);
  const double gap = s - np;
  double z;
  if (gap == 0.0) {
    // Limit of the approximation where s meets n*p.
    z = num * std::sqrt(w / (2.0 * dn * p * q));
  } else {
    z = (num / std::fabs(gap)) * std::sqrt((s * L1 + (dn - s) * L2) * w);
  }
  return normcdf(z);
}

double binmidp(int32_t x, int32_t n, double p) {
  double upper;
  double point;
  if (x <= n - 1) {
    upper = 1.0 - bincdf(x, n, p);
    if (x > 0) {
      point = bincdf(x, n, p) - bincdf(x - 1, n, p);
    } else {
      point = bincdf(0, n, p);
    }
  } else {
    upper = 0.0;
    point = 1.0 - bincdf(x - 1, n, p);
  }
  return 0.5 * point + upper;
}

double poislowmidp(int32_t x, double lambda) {
  double below;
  double point;
  if (x <= 0) {
    below = 0.0;
    point = poiscdf(0, lambda);
  } else {
    below = poiscdf(x - 1, lambda);
    point = poiscdf(x, lambda) - below;
  }
  return 0.5 * point + below;
}

double binlowmidp(int32_t x, int32_t n, double p) {
  double below;
  double point;
  if (x <= n - 1) {
    if (x > 0) {
      below = bincdf(x - 1, n, p);
      point = bincdf(x, n, p) - below;
    } else {
      below = 0.0;
      point = bincdf(0, n, p);
    }
  } else {
    // x = n: Pr{X=n} is what lies above n - 1; a count above the trials has
    // every outcome below it.
    below = bincdf(x - 1, n, p);
    point = 1.0 - below;
  }
  return 0.5 * point + below;
}

namespace {

// The mid-p values of fillmidpvalues under the model Lik.
template <class Lik>
void fillmidp(const Config& config, Study& study, bool high, bool low) {
  const int32_t nrep = config.nrep();
  const double rate = Lik::commonrate(study);
  for (int32_t i = 0; i < study.N; ++i) {
    double* out = high ? study.midprow(i) : nullptr;
    double* lowout = low ? study.lowmidprow(i) : nullptr;
    if (study.areastate[i] == AreaState::Excluded) {
      // Never in a window; the load step leaves the table unwritten.
      if (out) std::fill(out, out + nrep, 0.0);
      if (lowout) std::fill(lowout, lowout + nrep, 0.0);
      continue;
    }
    const int32_t* c = study.casesrow(i);
    const double value = study.baseline[i];
    if (out)
      for (int32_t j = 0; j < nrep; ++j) out[j] = Lik::midp(c[j], value, rate);
    if (lowout)
      for (int32_t j = 0; j < nrep; ++j) lowout[j] = Lik::lowmidp(c[j], value, rate);
  }
}

}  // namespace

void fillmidpvalues(const Config& config, Study& study) {
  const int32_t nrep = config.nrep();
  const size_t need = static_cast<size_t>(study.N) * static_cast<size_t>(nrep);
  const bool high = config.tail != Tail::Low;
  const bool low = config.tail != Tail::High;
  if (high && study.midpvalues.size() < need) study.midpvalues.resize(need, 0.0);
  if (low && study.lowmidpvalues.size() < need) study.lowmidpvalues.resize(need, 0.0);
  withmodel(config.model, [&](auto model) { fillmidp<decltype(model)>(config, study, high, low); });
}

}  // namespace qv
