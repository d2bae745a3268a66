// The window count before a scan, against an independent brute force: every
// subset of a small graph, kept when it holds the centre, lies among the
// allowed areas, is connected and is small enough.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "scan_estimate.h"

using qvtools::WindowCount;

namespace {

using Graph = std::vector<std::vector<int>>;

long long bruteforce(const Graph& g, const std::vector<char>& allowed, int centre, int limit) {
  if (!allowed[centre]) return 0;
  std::vector<int> others;
  for (int a = 0; a < static_cast<int>(g.size()); ++a)
    if (allowed[a] && a != centre) others.push_back(a);
  const int m = static_cast<int>(others.size());
  long long count = 0;
  for (unsigned bits = 0; bits < (1u << m); ++bits) {
    if (__builtin_popcount(bits) + 1 > limit) continue;
    std::vector<char> in(g.size(), 0), seen(g.size(), 0);
    in[centre] = 1;
    for (int k = 0; k < m; ++k)
      if (bits >> k & 1u) in[others[k]] = 1;
    int reached = 1;
    seen[centre] = 1;
    std::vector<int> stack{centre};
    while (!stack.empty()) {
      const int a = stack.back();
      stack.pop_back();
      for (int b : g[a])
        if (in[b] && !seen[b]) {
          seen[b] = 1;
          ++reached;
          stack.push_back(b);
        }
    }
    count += reached == __builtin_popcount(bits) + 1;
  }
  return count;
}

Graph grid(int w, int h, bool diagonals) {
  Graph g(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if ((!dx && !dy) || (!diagonals && dx && dy)) continue;
          const int X = x + dx, Y = y + dy;
          if (X >= 0 && Y >= 0 && X < w && Y < h) g[y * w + x].push_back(Y * w + X);
        }
  return g;
}

Graph cycle(int n) {
  Graph g(static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a) {
    g[a].push_back((a + 1) % n);
    g[a].push_back((a + n - 1) % n);
  }
  return g;
}

Graph complete(int n) {
  Graph g(static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (a != b) g[a].push_back(b);
  return g;
}

struct Case {
  const char* name;
  Graph g;
  std::vector<int> barred;  // areas no window may hold
};

std::vector<Case> cases() {
  return {{"rook grid 4x4", grid(4, 4, false), {}},
          {"queen grid 4x4", grid(4, 4, true), {}},
          {"queen grid 4x4 with two barred areas", grid(4, 4, true), {5, 10}},
          {"cycle of 12", cycle(12), {}},
          {"complete graph of 7", complete(7), {}},
          {"rook grid 5x3 with a cut", grid(5, 3, false), {2, 7, 12}}};
}

TEST(ScanEstimate, ExactCountsEqualTheBruteForceAndProbesStayWithinTheirStatedError) {
  std::mt19937_64 rng(12345);
  int outside2se = 0, sampled = 0;
  for (const Case& c : cases()) {
    const int n = static_cast<int>(c.g.size());
    std::vector<char> allowed(static_cast<std::size_t>(n), 1);
    for (int b : c.barred) allowed[b] = 0;
    for (int limit : {1, 2, 4, 7, 16}) {
      for (int centre = 0; centre < n; ++centre) {
        const long long truth = allowed[centre] ? bruteforce(c.g, allowed, centre, limit) : 0;
        WindowCount exact = qvtools::centrewindows(c.g, allowed, centre, limit, 1000000, 100, 1.0, rng);
        ASSERT_TRUE(exact.exact);
        ASSERT_EQ(exact.windows, static_cast<double>(truth))
            << c.name << " limit " << limit << " centre " << centre;
        // A budget of one node forces the random probes.
        WindowCount est = qvtools::centrewindows(c.g, allowed, centre, limit, 1, 400, 1.0, rng);
        if (truth <= 1) continue;
        ++sampled;
        EXPECT_FALSE(est.exact);
        EXPECT_LE(std::fabs(est.windows - truth), 4 * est.stderror + 1e-9)
            << c.name << " limit " << limit << " centre " << centre << ": " << est.windows << " +/- "
            << est.stderror << " vs " << truth;
        outside2se += std::fabs(est.windows - truth) > 2 * est.stderror + 1e-9;
      }
    }
  }
  // About 5% of the estimates lie beyond two standard errors; far more would
  // mean a biased estimator or an understated error.
  EXPECT_GT(sampled, 200);
  EXPECT_LT(outside2se, sampled / 8) << outside2se << " of " << sampled;
}

TEST(ScanEstimate, CentreSamplingAndCandidatesOnAPlane) {
  // A 6 x 5 queen grid at unit spacing; windows of up to 5 areas among each
  // centre's 5 nearest usable areas (ties by position), one area excluded.
  const int w = 6, h = 5, n = w * h, size = 5;
  qvtools::WindowGraph g;
  g.neighbours = grid(w, h, true);
  g.planar = true;
  for (int a = 0; a < n; ++a) {
    g.first.push_back(a / w);
    g.second.push_back(a % w);
    g.usable.push_back(a != 14);
  }
  long long truth = 0;
  for (int c = 0; c < n; ++c) {
    if (!g.usable[c]) continue;
    std::vector<int> order;
    for (int a = 0; a < n; ++a)
      if (g.usable[a]) order.push_back(a);
    auto d2 = [&](int a) {
      return (g.first[a] - g.first[c]) * (g.first[a] - g.first[c]) +
             (g.second[a] - g.second[c]) * (g.second[a] - g.second[c]);
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d2(a) < d2(b); });
    std::vector<char> allowed(n, 0);
    for (int k = 0; k < size; ++k) allowed[order[k]] = 1;
    truth += bruteforce(g.neighbours, allowed, c, size);
  }
  qvtools::ScanShape shape;
  shape.clustersize = size;
  WindowCount all = qvtools::countwindows(g, shape, 7);
  EXPECT_TRUE(all.exact);
  EXPECT_EQ(all.windows, static_cast<double>(truth));
  // Ten centres of the 29 stand for all of them.
  WindowCount some = qvtools::countwindows(g, shape, 7, 10);
  EXPECT_FALSE(some.exact);
  EXPECT_GT(some.stderror, 0);
  EXPECT_LE(std::fabs(some.windows - truth), 4 * some.stderror);

  shape.circular = true;
  EXPECT_EQ(qvtools::countwindows(g, shape, 7).windows, 29.0 * size);
}

}  // namespace

namespace {

using qvtools::GivenOptions;
using qvtools::TimeEstimate;

// The guard refuses only a known estimate whose whole range lies above the
// limit, and never advises an option already given or one that cannot help.
TEST(ScanGuard, RefusesOnlyAConfidentEstimateAboveTheLimitAndAdvisesWhatWasNotGiven) {
  const TimeEstimate unknown{};
  const TimeEstimate above{true, 3000, 1200, 9000};    // confident: all of the range above
  const TimeEstimate straddles{true, 900, 400, 3000};  // above, but the range reaches below
  const TimeEstimate below{true, 100, 50, 200};
  const GivenOptions plain{false, false, 15, 999, false};
  struct Case {
    const char* name;
    TimeEstimate e;
    GivenOptions o;
    bool refuse;
    const char* advice;  // the end of the message
  };
  const std::vector<Case> table = {
      {"unknown", unknown, plain, false, ""},
      {"below the limit", below, plain, false, ""},
      {"not confident", straddles, plain, false, ""},
      {"confident above", above, plain, true,
       "use --restricted, or a smaller --max-areas (now 15), or fewer --replicates (now 999), or run it "
       "anyway "
       "with --yes"},
      {"--yes given", above, {false, false, 15, 999, true}, false, ""},
      {"--restricted given",
       above,
       {true, false, 15, 999, false},
       true,
       "use a smaller --max-areas (now 15), or fewer --replicates (now 999), or run it anyway with --yes"},
      {"nothing left to lower", above, {true, true, 2, 99, false}, true, "run it anyway with --yes"},
      {"few replicates",
       above,
       {false, false, 30, 99, false},
       true,
       "use --restricted, or a smaller --max-areas (now 30), or run it anyway with --yes"},
  };
  for (const Case& c : table) {
    const qvtools::GuardDecision d = qvtools::guard(c.e, 600, c.o);
    EXPECT_EQ(d.refuse, c.refuse) << c.name;
    if (!c.refuse) {
      EXPECT_TRUE(d.message.empty()) << c.name;
      continue;
    }
    const std::string tail = c.advice;
    ASSERT_GE(d.message.size(), tail.size()) << c.name;
    EXPECT_EQ(d.message.substr(d.message.size() - tail.size()), tail) << c.name << ": " << d.message;
    EXPECT_EQ(d.message.find("the scan would take about 50 min (at least 20 min): "), 0u) << d.message;
  }
}

// The estimate from a run's first reports: a steady rate extrapolated from
// the reports after the first (what came before it, such as the replicates
// drawn, counted once), the secondary passes on top; nothing before pass 0
// or its first report.
TEST(ScanGuard, EstimateExtrapolatesTheRateAfterTheFirstReport) {
  qvtools::RunSample s;
  EXPECT_FALSE(qvtools::estimatetime(s).known);
  s.passzero = 1.0;
  s.now = 2.0;
  EXPECT_FALSE(qvtools::estimatetime(s).known);
  // Pruned search: 1000 replicates; the first done at 1.5 s (after 0.4 s of
  // drawing), then 10 a second: 99 more by 11.4 s... seen up to 100 at 10.9 s.
  s.replicates = 999;
  s.work.unit = s.first.unit = qv::WorkDone::Unit::Replicates;
  s.first.done = 1;
  s.first.total = s.work.total = 1000;
  s.firsttime = 1.5;
  s.work.done = 100;
  s.worktime = 1.5 + 9.9;
  s.now = s.worktime;
  s.cpu = s.now - s.passzero;  // one thread
  s.reports = 100;
  s.spread = 0.1;
  const TimeEstimate e = qvtools::estimatetime(s);
  ASSERT_TRUE(e.known);
  const double pass0 = 0.5 + 999 / 10.0;
  const double perpass = pass0 / 1000;
  EXPECT_NEAR(e.seconds, 1.0 + pass0 + 4 * perpass, 1e-9);
  EXPECT_LT(e.low, e.seconds);
  EXPECT_GT(e.high, e.seconds);
  EXPECT_GT(e.low, 0.9 * (1.0 + pass0));
  EXPECT_LT(e.high, 1.3 * (1.0 + pass0));
  // A scan of centres measured in evaluations: a quarter of 4e9 done at a
  // steady rate from the start.
  qvtools::RunSample c;
  c.passzero = 0;
  c.replicates = 999;
  c.evaluations = 4e9;
  c.work.unit = c.first.unit = qv::WorkDone::Unit::Centres;
  c.first.evaluations = 1'000'000'00;
  c.firsttime = 1.0;
  c.work.evaluations = 1'000'000'000;
  c.worktime = 10.0;
  c.now = 10.0;
  c.cpu = 10.0;
  c.reports = 50;
  c.spread = 0.2;
  const TimeEstimate ce = qvtools::estimatetime(c);
  ASSERT_TRUE(ce.known);
  const double total0 = 1.0 + 0.975 * 4e9 / (9e8 / 9.0);  // 40 s
  EXPECT_NEAR(ce.seconds, total0 * (1 + 4 * 21 / 1020.0), 1e-6);
}

// The bar's line keeps to its row: the full wording on a wide terminal or when
// the width is unknown, the count and both times on a common 80-column one,
// never as wide as the terminal, the bar filled in proportion.
TEST(ScanProgress, BarLineFitsTheTerminal) {
  const std::string full =
      "qorvex-scan: pass 1 [#############.................] 454/1000 replicates searched, 999 replicates, "
      "0:03 elapsed, 0:04 left ";
  EXPECT_EQ(qvtools::progressline(0, 454, 1000, true, 999, "0:03", "0:04"), full);
  EXPECT_EQ(qvtools::progressline(200, 454, 1000, true, 999, "0:03", "0:04"), full);
  EXPECT_EQ(qvtools::progressline(80, 454, 1000, true, 999, "0:03", "0:04"),
            "qorvex-scan: pass 1 [#########.............] 454/1000, 0:03 elapsed, 0:04 left ");
  EXPECT_EQ(qvtools::progressline(80, 0, 100, false, 999, "0:00", "?"),
            "qorvex-scan: pass 1 [............................] 0/100, 0:00 elapsed, ? left ");
  EXPECT_EQ(qvtools::progressline(200, 100, 100, false, 9, "1:00:00", "0:00"),
            "qorvex-scan: pass 1 [##############################] 100/100 centres, 9 replicates, 1:00:00 "
            "elapsed, 0:00 left ");
  for (int columns : {1, 2, 20, 40, 60, 66, 79, 80, 100, 119, 120, 121}) {
    const std::string line = qvtools::progressline(columns, 999, 1000, true, 999999, "12:34:56", "1:02:03");
    EXPECT_LT(static_cast<int>(line.size()), columns) << line;
    if (columns >= 80) {
      EXPECT_NE(line.find("1:02:03 left"), std::string::npos) << line;
    }
  }
}

}  // namespace
