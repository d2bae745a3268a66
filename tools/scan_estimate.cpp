// The window count before a scan: exact enumeration of small search trees,
// random probes of large ones.
#include "scan_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace qvtools {

namespace {

// The search tree of the connected sets that hold the centre: a node is a
// set S with its extension list (areas next to S that its subtree may still
// add); its children add one entry of the list each, and the child of entry
// i keeps the entries after i and gains the neighbours of the new area that
// no ancestor or earlier sibling has listed. Every connected set appears
// exactly once.
struct Tree {
  const std::vector<std::vector<int>>& nb;
  const std::vector<char>& allowed;
  std::vector<char> keepmask;  // per probe: the areas that pass the random gate
  std::vector<char> listed;    // in S or on some extension list of the path
  int limit;
  bool gated = false;

  bool admits(int y) const { return allowed[y] && !listed[y] && (!gated || keepmask[y]); }

  // Exact count of the subtree; stops (returns false) once `left` runs out.
  bool count(std::vector<int>& ext, int size, long long& total, long long& left) {
    ++total;
    if (--left < 0) return false;
    if (size >= limit) return true;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      const int x = ext[i];
      std::vector<int> child(ext.begin() + static_cast<long>(i) + 1, ext.end());
      const std::size_t before = child.size();
      for (int y : nb[x])
        if (admits(y)) {
          listed[y] = 1;
          child.push_back(y);
        }
      const bool ok = count(child, size + 1, total, left);
      for (std::size_t k = before; k < child.size(); ++k) listed[child[k]] = 0;
      if (!ok) return false;
    }
    return true;
  }

  // One random root-to-leaf probe. Child i is taken with a probability
  // p_i in proportion to a lower bound of its subtree's size: S and the
  // new area together with any subset of the child's extension list (all
  // of whose entries touch the set) that fits the size limit. The sum of
  // the products of 1/p_i down the path is an unbiased estimate of the
  // number of nodes (with p_i = 1/c it is Knuth's 1 + c1 + c1 c2 + ...);
  // the bound makes it far steadier on these lopsided trees.
  double probe(int centre, std::mt19937_64& rng, double keep) {
    std::vector<int> touched;
    auto mark = [&](int y) {
      listed[y] = 1;
      touched.push_back(y);
    };
    if (gated) {
      std::bernoulli_distribution pass(keep);
      for (std::size_t y = 0; y < keepmask.size(); ++y) keepmask[y] = allowed[y] && pass(rng);
    }
    mark(centre);
    std::vector<int> ext;
    for (int y : nb[centre])
      if (admits(y)) {
        mark(y);
        ext.push_back(y);
      }
    std::vector<double> weight;
    double product = 1, sum = 1;
    for (int size = 1; size < limit && !ext.empty(); ++size) {
      const int room = limit - size - 1;  // areas the child's subtree may still add
      const std::size_t c = ext.size();
      weight.assign(c, 1.0);
      double total = 0;
      for (std::size_t i = 0; i < c; ++i) {
        int m = static_cast<int>(c - 1 - i);
        for (int y : nb[ext[i]]) m += admits(y);
        weight[i] = subsets(m, room);
        total += weight[i];
      }
      std::uniform_real_distribution<double> u(0.0, total);
      double at = u(rng);
      std::size_t i = 0;
      while (i + 1 < c && at >= weight[i]) at -= weight[i++];
      product *= total / weight[i];
      sum += product;
      const int x = ext[i];
      ext.erase(ext.begin(), ext.begin() + static_cast<long>(i) + 1);
      for (int y : nb[x])
        if (admits(y)) {
          mark(y);
          ext.push_back(y);
        }
    }
    for (int y : touched) listed[y] = 0;
    return sum;
  }

  // The number of subsets of at most `room` of `m` entries.
  static double subsets(int m, int room) {
    double term = 1, total = 1;
    for (int j = 1; j <= std::min(m, room); ++j) {
      term = term * (m - j + 1) / j;
      total += term;
    }
    return total;
  }
};

}  // namespace

WindowCount centrewindows(const std::vector<std::vector<int>>& neighbours, const std::vector<char>& allowed,
                          int centre, int limit, long long budget, int probes, double keep,
                          std::mt19937_64& rng) {
  WindowCount out;
  if (!allowed[centre] || limit < 1) return out;
  Tree t{neighbours, allowed, {}, std::vector<char>(allowed.size(), 0), limit};
  t.gated = keep < 1;
  if (t.gated) t.keepmask.assign(allowed.size(), 0);
  if (!t.gated) {
    std::vector<int> ext;
    t.listed[centre] = 1;
    for (int y : neighbours[centre])
      if (t.admits(y)) {
        t.listed[y] = 1;
        ext.push_back(y);
      }
    long long total = 0, left = budget;
    const bool done = t.count(ext, 1, total, left);
    std::fill(t.listed.begin(), t.listed.end(), 0);
    if (done) {
      out.windows = static_cast<double>(total);
      return out;
    }
  }
  double sum = 0, sumsq = 0;
  const int p = std::max(probes, 2);
  for (int k = 0; k < p; ++k) {
    const double v = t.probe(centre, rng, keep);
    sum += v;
    sumsq += v * v;
  }
  const double mean = sum / p;
  const double var = std::max(0.0, (sumsq - p * mean * mean) / (p - 1));
  out.windows = mean;
  out.stderror = std::sqrt(var / p);
  out.exact = false;
  return out;
}

std::vector<int> candidates(const WindowGraph& g, int centre, int clustersize) {
  const int n = static_cast<int>(g.usable.size());
  std::vector<double> key(n);
  if (g.planar) {
    for (int a = 0; a < n; ++a) {
      const double dy = g.first[a] - g.first[centre], dx = g.second[a] - g.second[centre];
      key[a] = dx * dx + dy * dy;
    }
  } else {
    // Minus the cosine of the angle: increasing with the great-circle distance.
    const double r = 0.017453292519943295;
    auto unit = [&](int a, double* u) {
      const double la = g.first[a] * r, lo = g.second[a] * r;
      u[0] = std::cos(la) * std::cos(lo);
      u[1] = std::cos(la) * std::sin(lo);
      u[2] = std::sin(la);
    };
    double c[3], u[3];
    unit(centre, c);
    for (int a = 0; a < n; ++a) {
      unit(a, u);
      key[a] = -(c[0] * u[0] + c[1] * u[1] + c[2] * u[2]);
    }
  }
  std::vector<int> order;
  order.reserve(n);
  for (int a = 0; a < n; ++a)
    if (g.usable[a] && a != centre) order.push_back(a);
  auto before = [&](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); };
  const std::size_t want = static_cast<std::size_t>(std::max(clustersize - 1, 0));
  if (order.size() > want) {
    std::nth_element(order.begin(), order.begin() + static_cast<long>(want), order.end(), before);
    order.resize(want);
  }
  std::sort(order.begin(), order.end(), before);
  order.insert(order.begin(), centre);
  return order;
}

namespace {

WindowCount countpass(const WindowGraph& g, const ScanShape& shape, uint64_t seed, int maxcentres,
                      long long budget, int probes, double keep) {
  const int n = static_cast<int>(g.usable.size());
  std::vector<int> centres;
  for (int a = 0; a < n; ++a)
    if (g.usable[a]) centres.push_back(a);
  const int usable = static_cast<int>(centres.size());
  std::mt19937_64 rng(seed);
  const bool sampled = usable > maxcentres;
  if (sampled) {
    std::shuffle(centres.begin(), centres.end(), rng);
    centres.resize(static_cast<std::size_t>(maxcentres));
  }
  const int limit = std::min(shape.clustersize, usable);
  if (budget == 0) budget = std::max<long long>(4000, 20000000LL / std::max<std::size_t>(centres.size(), 1));
  std::vector<char> allowed(static_cast<std::size_t>(n), 0);
  std::vector<double> values;
  WindowCount total;
  double within = 0;
  for (int c : centres) {
    WindowCount w;
    if (shape.circular) {
      // The walk stops at the first area refused by the gate: 1 + keep + keep^2 + ...
      w.windows = keep < 1 ? (1 - std::pow(keep, limit)) / (1 - keep) : limit;
    } else {
      const std::vector<int> cand = candidates(g, c, limit);
      for (int a : cand) allowed[a] = 1;
      w = centrewindows(g.neighbours, allowed, c, limit, budget, probes, keep, rng);
      for (int a : cand) allowed[a] = 0;
    }
    values.push_back(w.windows);
    within += w.stderror * w.stderror;
    total.exact = total.exact && w.exact;
  }
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  if (!sampled) {
    total.windows = sum;
    total.stderror = std::sqrt(within);
    return total;
  }
  // A sample of m centres out of M: the mean per centre times M, with the
  // variance of the sample mean (finite population) and that of each count.
  const double m = static_cast<double>(centres.size()), M = usable;
  const double mean = sum / m;
  double ss = 0;
  for (double v : values) ss += (v - mean) * (v - mean);
  const double between = ss / (m - 1);
  total.windows = mean * M;
  total.stderror = std::sqrt(M * M * (1 - m / M) * between / m + (M / m) * (M / m) * within);
  total.exact = false;
  return total;
}

}  // namespace

WindowCount countwindows(const WindowGraph& g, const ScanShape& shape, uint64_t seed, int maxcentres,
                         long long budget, int probes) {
  return countpass(g, shape, seed, maxcentres, budget, probes, 1.0);
}

RunEstimate estimaterun(const WindowGraph& g, const ScanShape& shape, int threads, uint64_t seed) {
  RunEstimate e;
  e.perpass = countwindows(g, shape, seed);
  // The secondary passes scan the observed data again; a handful of them is usual.
  const double secondary = 10 * e.perpass.windows;
  if (!shape.restricted) {
    e.evaluations = e.perpass.windows * (shape.replicates + 1.0) + secondary;
  } else {
    const WindowCount gated = countpass(g, shape, seed + 1, 1000, 1, 200, shape.alpha);
    e.evaluations = shape.alpha * gated.windows * (shape.replicates + 1.0) + secondary;
  }
  e.seconds = e.evaluations / (kEvaluationsPerSecond * std::max(threads, 1));
  return e;
}

}  // namespace qvtools

namespace qvtools {

TimeEstimate estimatetime(const RunSample& s) {
  TimeEstimate e;
  if (s.passzero < 0 || s.reports <= 0) return e;
  const bool replicates = s.work.unit == qv::WorkDone::Unit::Replicates;
  const bool byevaluations = !replicates && s.evaluations > 0 && s.work.evaluations > 0;
  // The share of pass 0 done by the last report: replicates (each searched
  // on its own, all alike under the null hypothesis), evaluations (windows x
  // replicates, which the count of windows totals), or centres.
  auto shareof = [&](const qv::WorkDone& w) {
    if (byevaluations) return std::min(1.0, static_cast<double>(w.evaluations) / s.evaluations);
    return w.total > 0 ? std::min(1.0, static_cast<double>(w.done) / w.total) : 0.0;
  };
  const double share = shareof(s.work), firstshare = shareof(s.first);
  if (!(share > 0)) return e;
  // Pass 0 up to its first report holds what comes once (replicates drawn
  // before the search, the first work of every thread); its rate is taken
  // from the reports after it, when there are some.
  double passzero;
  if (s.reports >= 2 && share > firstshare && s.worktime > s.firsttime) {
    const double rate = (share - firstshare) / (s.worktime - s.firsttime);
    passzero = (s.firsttime - s.passzero) + (1 - firstshare) / rate;
  } else {
    passzero = std::max(s.worktime - s.passzero, 1e-6) / share;
  }
  // Processor time per wall second: the threads that really ran at once.
  const double inpass = s.now - s.passzero;
  const double parallel = inpass > 0 ? std::max(1.0, s.cpu / inpass) : 1.0;
  const double r1 = s.replicates + 1.0;
  // A secondary pass scans the observed data alone: for the pruned search one
  // replicate's search in one thread; for a scan of centres the windows
  // formed once more (worth about 20 evaluations each on the flexible
  // search, 2 on the circular) and evaluated once, over every thread.
  double perpass;
  if (replicates) {
    perpass = passzero * parallel / r1;
  } else {
    const double forming = s.circular ? 2 : 20;
    perpass = passzero * (1 + forming) / (r1 + forming);
  }
  // The uncertainty of the rate: the spread of the times between reports
  // over the reports seen, the error of the count of evaluations, and for
  // centres (scanned in the order of the map, not at random) a margin for
  // the parts of the map still to come.
  const double spread = s.reports >= 3 ? s.spread : 1.0;
  double rel = 2 * spread / std::sqrt(static_cast<double>(s.reports));
  if (byevaluations) rel += 2 * s.evaluationserror;
  if (!replicates && !byevaluations) rel += 0.5 * (1 - share);
  const double seen = std::max(inpass, 0.0);
  e.known = true;
  e.seconds = s.passzero + std::max(passzero, seen) + 4 * perpass;
  e.low = s.passzero + std::max(passzero / (1 + rel), seen) + perpass;
  e.high = s.passzero + std::max(passzero * (1 + rel), seen) + 12 * perpass;
  return e;
}

GuardDecision guard(const TimeEstimate& e, double limit, const GivenOptions& o) {
  GuardDecision d;
  if (o.yes || !e.known || !(e.low > limit)) return d;
  d.refuse = true;
  std::string advice;
  auto add = [&](const std::string& a) { advice += (advice.empty() ? "use " : ", or ") + a; };
  if (!o.restricted) add("--restricted");
  if (o.maxareas > 2) add("a smaller --max-areas (now " + std::to_string(o.maxareas) + ")");
  if (o.replicates > 99) add("fewer --replicates (now " + std::to_string(o.replicates) + ")");
  advice += advice.empty() ? "run it anyway with --yes" : ", or run it anyway with --yes";
  d.message =
      "the scan would take about " + duration(e.seconds) + " (at least " + duration(e.low) + "): " + advice;
  return d;
}

std::string duration(double s) {
  if (s < 60) return std::to_string(std::max(1L, std::lround(s))) + " s";
  if (s < 3600) return std::to_string(std::lround(s / 60)) + " min";
  if (s < 86400 * 2) return std::to_string(std::lround(s / 3600)) + " h";
  if (s < 86400 * 365.0 * 2) return std::to_string(std::lround(s / 86400)) + " days";
  char b[48];
  std::snprintf(b, sizeof b, "%.2g years", s / (86400 * 365.0));
  return b;
}

std::string progressline(int columns, int done, int total, bool replicateunit, int replicates,
                         const std::string& elapsed, const std::string& left) {
  const std::string head = "qorvex-scan: pass 1 [";
  const std::string count = "] " + std::to_string(done) + "/" + std::to_string(total);
  const std::string times = ", " + elapsed + " elapsed, " + left + " left ";
  const std::string full = count + (replicateunit ? " replicates searched, " : " centres, ") +
                           std::to_string(replicates) + " replicates" + times;
  const std::string brief = count + times;
  auto bar = [&](int width) {
    const int fill = total > 0 ? width * std::clamp(done, 0, total) / total : 0;
    return std::string(static_cast<std::size_t>(fill), '#') +
           std::string(static_cast<std::size_t>(width - fill), '.');
  };
  const int widest = 30, narrowest = 5;
  const auto size = [](const std::string& t) { return static_cast<int>(t.size()); };
  if (columns <= 0 || size(head) + widest + size(full) < columns) return head + bar(widest) + full;
  const int room = columns - 1 - size(head) - size(brief);
  std::string line = head + bar(std::clamp(room, narrowest, widest)) + brief;
  if (size(line) >= columns) line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

}  // namespace qvtools
