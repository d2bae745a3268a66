// Power evaluation by scanning data sets drawn under an alternative.
#include "engine/power.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "engine/model.h"
#include "random/ranlib.h"

namespace qv {

namespace {

// The study of a run as arrays, with `observed` for its counts.
StudyInput asinput(const Study& study, const Config& config, const std::vector<int32_t>& observed) {
  // Neighbours are stored flat: area i owns the entries from offsets[i] up to offsets[i + 1], so
  // offsets needs its leading 0 and ends with N + 1 entries. Neighbour counts 2, 0, 3 give offsets
  // 0, 2, 2, 5.
  StudyInput in;
  const int32_t N = study.N;
  in.offsets.push_back(0);
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& a = study.area[static_cast<size_t>(i)];
    in.names.push_back(a.name);
    in.observed.push_back(observed[static_cast<size_t>(i)]);
    in.population.push_back(a.population);
    in.first.push_back(a.latitude);
    in.second.push_back(a.longitude);
    for (int32_t k = 0; k < study.neighbourcount[static_cast<size_t>(i)]; ++k)
      in.neighbours.push_back(study.neighbours[static_cast<size_t>(i)][static_cast<size_t>(k)]);
    in.offsets.push_back(static_cast<int64_t>(in.neighbours.size()));
  }
  in.metric = config.metric;
  in.radius = config.radius;
  return in;
}

double meanof(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Standard error of the mean, from the sample variance with divisor n - 1; a single value returns
// 0 instead of dividing by zero. For 0, 1, 1 the mean is 2/3, the variance 1/3 and the result 1/3.
double seof(const std::vector<double>& v, double mean) {
  if (v.size() < 2) return 0.0;
  double squares = 0;
  for (double x : v) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(v.size() - 1)) / std::sqrt(static_cast<double>(v.size()));
}

// The checks of the relative risks and the number of sets (see powerscan).
void checkpower(const Study& base, const std::vector<double>& relativerisk, int32_t sets) {
  const int32_t N = base.N;
  if (static_cast<int32_t>(relativerisk.size()) != N)
    failf(exitcode::Setting, "Power -- %zu relative risks for %d areas", relativerisk.size(), N);
  if (sets < 1) fail(exitcode::Setting, "Power -- the number of alternative data sets must be 1 or more");
  for (int32_t i = 0; i < N; ++i) {
    const double rr = relativerisk[static_cast<size_t>(i)];
    if (!std::isfinite(rr) || rr < 0)
      failf(exitcode::Setting, "Power -- the relative risk of %s is not a finite number of 0 or more",
            base.area[static_cast<size_t>(i)].name.c_str());
  }
}

}  // namespace

PowerResult powerscan(Scan& scan, const std::vector<double>& relativerisk, int32_t sets,
                      const std::atomic<bool>* stop) {
  // Checked here as well as in poweralternatives, so that bad input fails before the null run is
  // spent.
  checkpower(scan.study(), relativerisk, sets);
  const RunResult null = scan.run({}, stop);
  return poweralternatives(scan.study(), scan.runconfig(), scan.load, null, relativerisk, sets, stop);
}

PowerResult poweralternatives(const Study& base, const Config& config, const LoadOptions& load,
                              const RunResult& null, const std::vector<double>& relativerisk, int32_t sets,
                              const std::atomic<bool>* stop, const std::function<void(int32_t set)>& onset) {
  checkpower(base, relativerisk, sets);
  const int32_t N = base.N;
  internalcheck(null.areas.size() == static_cast<size_t>(N),
                "the null run of a power evaluation is of its study");
  PowerResult out;
  out.sets = sets;
  out.critical05 = null.critical05;
  out.critical01 = null.critical01;

  // Shares of the scanned areas under the alternative; the true cluster's expected cases.
  std::vector<double> share(static_cast<size_t>(N), 0.0);
  double total = 0;
  int32_t cases = 0;
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& a = base.area[static_cast<size_t>(i)];
    if (!(a.population > 0)) continue;
    // Populations 100 and 300 with relative risks 2 and 1 weigh 200 and 300, which become shares
    // 0.4 and 0.6 once divided by the total.
    share[static_cast<size_t>(i)] = a.population * relativerisk[static_cast<size_t>(i)];
    total += share[static_cast<size_t>(i)];
    cases += a.observed;
  }
  if (!(total > 0)) fail(exitcode::Setting, "Power -- no scanned area has a positive share");
  // One past the last area with a positive share. genmul hands its final category whatever cases
  // remain, so trailing areas of share 0 must be cut off or they could receive them.
  int32_t last = 0;
  for (int32_t i = 0; i < N; ++i) {
    share[static_cast<size_t>(i)] /= total;
    if (share[static_cast<size_t>(i)] > 0) last = i + 1;
  }
  std::vector<char> intrue(static_cast<size_t>(N), 0);
  double trueexpected = 0;
  for (int32_t i = 0; i < N; ++i) {
    // A relative risk below 1 puts an area in the true cluster too, not just a raised one.
    if (relativerisk[static_cast<size_t>(i)] != 1.0 && !null.areas[static_cast<size_t>(i)].excluded) {
      intrue[static_cast<size_t>(i)] = 1;
      trueexpected += null.areas[static_cast<size_t>(i)].expected;
    }
  }

  Rng rng;
  (void)nxtint(rng);
  // Generator 2 is selected before the advance because advnst moves the current generator. The
  // state is set once, so successive sets continue one stream and a seed reproduces them all.
  int32_t second = 2;
  gscgn(rng, 1, &second);
  advnst(rng, config.seed);

  std::vector<int32_t> observed(static_cast<size_t>(N)), drawn(static_cast<size_t>(N));
  std::vector<double> hit05, hit01, sens, ppv;
  for (int32_t s = 0; s < sets; ++s) {
    if (onset) onset(s);
    // genmul fills only the first `last` entries; the rest must read 0.
    std::fill(drawn.begin(), drawn.end(), 0);
    if (last > 1) {
      genmul(rng, cases, share.data(), last, drawn.data());
    } else {
      drawn[0] = cases;
    }
    withmodel(config.model, [&](auto lik) {
      using Lik = decltype(lik);
      for (int32_t i = 0; i < N; ++i) {
        const AreaRecord& a = base.area[static_cast<size_t>(i)];
        // Areas without a positive population take no part in the draw and keep their observed
        // count.
        observed[static_cast<size_t>(i)] =
            a.population > 0 ? Lik::heldcases(drawn[static_cast<size_t>(i)], a.population) : a.observed;
      }
    });
    Scan alt(asinput(base, config, observed));
    alt.config = config;
    // The thresholds come from the null run, so no replicates are needed. With simcount 0 any
    // cluster ranks 1 = S + 1, which ends the run after pass 0.
    alt.config.simcount = 0;
    alt.load = load;
    const RunResult r = alt.run({}, stop);
    const double top = r.maxima.empty() ? 0.0 : r.maxima[0];
    out.maxima.push_back(top);
    // Strictly above, in line with the Monte Carlo rank, where ties count against the cluster.
    // With 999 replicates critical05 is the 50th largest maximum, so exceeding it means rank 50 or
    // better, p <= 0.05.
    hit05.push_back(top > out.critical05 ? 1.0 : 0.0);
    hit01.push_back(top > out.critical01 ? 1.0 : 0.0);
    double inside = 0, found = 0;
    if (!r.clusters.empty()) {
      for (AreaIndex m : r.clusters[0].areas) {
        // Overlap is weighed by expected cases under the null, not by number of areas. With 10
        // expected in the true cluster, 8 in the found one and 6 shared, sensitivity is 0.6 and
        // ppv 0.75.
        const double e = null.areas[static_cast<size_t>(m)].expected;
        found += e;
        if (intrue[static_cast<size_t>(m)]) inside += e;
      }
    }
    // Without a true cluster (every relative risk 1) there is nothing to match.
    const double none = trueexpected > 0 ? 0.0 : std::nan("");
    sens.push_back(trueexpected > 0 ? inside / trueexpected : none);
    // A set where no cluster is found scores 0 here and stays in the average, as long as a true
    // cluster exists.
    ppv.push_back(found > 0 && trueexpected > 0 ? inside / found : none);
  }
  out.power05 = meanof(hit05);
  out.power01 = meanof(hit01);
  out.sensitivity = meanof(sens);
  out.ppv = meanof(ppv);
  const double A = static_cast<double>(sets);
  // Binomial standard error of a proportion: power 0.8 over 100 sets gives 0.04. It is 0 when
  // every set or none exceeds the threshold.
  out.power05se = std::sqrt(out.power05 * (1 - out.power05) / A);
  out.power01se = std::sqrt(out.power01 * (1 - out.power01) / A);
  out.sensitivityse = seof(sens, out.sensitivity);
  out.ppvse = seof(ppv, out.ppv);
  return out;
}

}  // namespace qv
