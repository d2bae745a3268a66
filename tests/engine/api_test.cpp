// The engine as an in-process library: a study loaded from memory, a run that
// reports its progress and results to an observer and prints nothing, the
// results it returns, and a run stopped through the cancellation flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/textio.h"
#include "engine/engine.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tiny Poisson study of the golden folder tiny-poisson-flexible, given
// from memory: eight areas, a5 excluded; its reviewed report names a1 and a2
// as the most likely cluster (statistic 5.58199, rank 1/20) and no secondary one.
struct TinyStudy {
  std::filesystem::path dir = std::filesystem::path(QORVEX_SOURCE_DIR) / "tests/e2e/tiny-poisson-flexible";
  qv::RunSettings settings;
  qv::TextSource source;
  explicit TinyStudy(int32_t threads) {
    settings.CASE = "cases.txt";
    settings.COORDINATES = "coords.txt";
    settings.MATRIX = "matrix.txt";
    settings.SIMCOUNT = 19;
    settings.RANSEED = 7;
    settings.CLUSTERSIZE = 4;
    settings.THREADS = threads;
    source = [this](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      return qv::cleantext(slurp(dir / *name));
    };
  }
};

// Every event as one line, in the order the observer saw them.
qv::RunObserver recorder(std::vector<std::string>& log) {
  auto add = [&log](std::string line) { log.push_back(std::move(line)); };
  qv::RunObserver o;
  o.onexcluded = [add](int32_t area) { add("excluded " + std::to_string(area)); };
  o.onreplicates = [add](bool done) { add(done ? "replicates done" : "replicates"); };
  o.onpassstart = [add](int32_t pass, int32_t n) {
    add("pass " + std::to_string(pass) + " " + std::to_string(n));
  };
  o.oncentre = [add](int32_t pass, int32_t centre, int32_t done, int32_t total) {
    add("centre " + std::to_string(pass) + " " + std::to_string(centre) + " " + std::to_string(done) + "/" +
        std::to_string(total));
  };
  o.onmaxima = [add](const std::vector<double>& m) { add("maxima " + std::to_string(m.size())); };
  o.oncluster = [add](const qv::ClusterResult& c) { add("cluster " + std::to_string(c.number)); };
  o.onnocluster = [add](int32_t pass) { add("nocluster " + std::to_string(pass)); };
  o.onpassend = [add](int32_t pass, const qv::ClusterResult* c) {
    add("end " + std::to_string(pass) + (c ? " found" : " none"));
  };
  o.onfinish = [add](double, double) { add("finish"); };
  return o;
}

TEST(EngineApi, RunFromMemoryReportsEveryEventAndPrintsNothing) {
  for (int32_t threads : {1, 2}) {
    TinyStudy tiny(threads);
    qv::Study study;
    qv::EvalTables tables;
    std::vector<std::string> log;
    const qv::RunObserver observer = recorder(log);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const qv::Config config = qv::loadstudy(tiny.settings, tiny.source, study, tables, observer);
    const qv::RunResult result = qv::runscan(config, study, tables, observer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<std::string> want{"excluded 4", "replicates", "replicates done", "pass 0 19"};
    const int32_t centres[] = {0, 1, 2, 3, 5, 6, 7};
    for (int32_t k = 0; k < 7; ++k)
      want.push_back("centre 0 " + std::to_string(centres[k]) + " " + std::to_string(k) + "/7");
    want.insert(want.end(), {"maxima 20", "cluster 1", "end 0 found", "pass 1 0"});
    // Pass 1 leaves out the reported areas 0 and 1 as windows, not as centres.
    for (int32_t k = 0; k < 7; ++k)
      want.push_back("centre 1 " + std::to_string(centres[k]) + " " + std::to_string(k) + "/7");
    want.insert(want.end(), {"nocluster 1", "end 1 none", "finish"});
    EXPECT_EQ(log, want) << "threads " << threads;

    ASSERT_EQ(result.clusters.size(), 1u);
    const qv::ClusterResult& c = result.clusters[0];
    EXPECT_EQ(c.areas, (std::vector<qv::AreaIndex>{0, 1}));
    EXPECT_EQ(c.cases, 12);
    char text[64];
    std::snprintf(text, sizeof text, "%lg %lg %lg", c.statistic, c.expected, c.maxdistance);
    EXPECT_STREQ(text, "5.58199 5.03788 14.3681");
    EXPECT_EQ(c.rank, 1);
    EXPECT_EQ(c.pvalue, 0.05);
    EXPECT_FALSE(c.last);
    // The rank counts the replicate maxima that reach the statistic.
    ASSERT_EQ(result.maxima.size(), 20u);
    EXPECT_EQ(result.maxima[0], c.statistic);
    int32_t reach = 0;
    for (size_t r = 1; r < result.maxima.size(); ++r) reach += result.maxima[r] >= c.statistic;
    EXPECT_EQ(c.rank, 1 + reach);
    EXPECT_EQ(study.areastate[0], qv::AreaState::Reported);
    EXPECT_EQ(study.areastate[4], qv::AreaState::Excluded);
  }
}

TEST(EngineApi, CancelledRunEndsWithItsOwnCode) {
  for (int32_t threads : {1, 2}) {
    TinyStudy tiny(threads);
    qv::Study study;
    qv::EvalTables tables;
    const qv::Config config = qv::loadstudy(tiny.settings, tiny.source, study, tables);
    std::atomic<bool> stop{false};
    int32_t centres = 0;
    bool reported = false;
    qv::RunObserver observer;
    observer.oncentre = [&](int32_t, int32_t, int32_t done, int32_t) {
      ++centres;
      if (done == 2) stop = true;  // a front-end's Ctrl-C during pass 0
    };
    observer.oncluster = [&](const qv::ClusterResult&) { reported = true; };
    observer.onnocluster = [&](int32_t) { reported = true; };
    int code = -1;
    try {
      qv::runscan(config, study, tables, observer, &stop);
    } catch (const qv::RunError& e) {
      code = e.code;
    }
    EXPECT_EQ(code, qv::exitcode::Cancelled) << "threads " << threads;
    EXPECT_EQ(centres, 3) << "threads " << threads;
    EXPECT_FALSE(reported);
  }
}

// The work each strategy reports finished in pass 0, in its own unit: the
// pruned search every replicate once, a scan of centres every centre once,
// with the evaluations adding up to the run's (one pass); the counts rise one
// call at a time and end at the total, and the results are those of a run
// without the event.
TEST(EngineApi, WorkDoneCountsEveryReplicateOrCentreOnce) {
  struct Case {
    const char* name;
    int32_t threads;
    bool forceprune, restricted;
    qv::WorkDone::Unit unit;
  };
  const std::vector<Case> table = {
      {"centres, one thread", 1, false, false, qv::WorkDone::Unit::Centres},
      {"centres handed to two threads", 2, false, false, qv::WorkDone::Unit::Centres},
      {"restriction, two threads", 2, false, true, qv::WorkDone::Unit::Centres},
      {"pruned, two threads", 2, true, false, qv::WorkDone::Unit::Replicates},
  };
  for (const Case& c : table) {
    TinyStudy tiny(c.threads);
    if (c.restricted) tiny.settings.STATTYPE = 1;
    auto runit = [&](bool watch, std::vector<qv::WorkDone>& seen) {
      qv::Study study;
      qv::EvalTables tables;
      qv::LoadOptions options;
      options.forceprune = c.forceprune;
      const qv::Config config = qv::loadstudy(tiny.settings, tiny.source, study, tables, {}, options);
      qv::RunObserver o;
      if (watch) o.onwork = [&](const qv::WorkDone& w) { seen.push_back(w); };
      return qv::runscan(config, study, tables, o);
    };
    std::vector<qv::WorkDone> seen, none;
    const qv::RunResult watched = runit(true, seen);
    const qv::RunResult plain = runit(false, none);
    EXPECT_EQ(watched.maxima, plain.maxima) << c.name;
    ASSERT_FALSE(seen.empty()) << c.name;
    int32_t last = 0;
    int64_t evaluations = 0;
    for (const qv::WorkDone& w : seen) {
      if (w.pass != 0) continue;
      EXPECT_EQ(w.unit, c.unit) << c.name;
      EXPECT_GE(w.done, last) << c.name;
      EXPECT_GE(w.evaluations, evaluations) << c.name;
      last = w.done;
      evaluations = w.evaluations;
    }
    const int32_t total =
        c.unit == qv::WorkDone::Unit::Replicates ? 20 : 7;  // 19 replicates + 1; 8 areas, one excluded
    EXPECT_EQ(last, total) << c.name;
    EXPECT_EQ(seen.front().total, total) << c.name;
    if (c.unit == qv::WorkDone::Unit::Centres && !c.restricted) {
      EXPECT_GT(evaluations, 0) << c.name;
    }
  }
}

}  // namespace
