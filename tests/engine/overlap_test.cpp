// Pass 0 with the replicates drawn while it scans (LoadOptions::deferreplicates):
// one thread draws them while the others scan the replicates drawn so far.
// The replicates, the tables and the results are those of one thread that
// draws everything first, however long the scan threads wait; a failed draw or
// a stop during the drawing ends the scan with every thread joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/scanpass.h"
#include "qvrun.h"
#include "random/replicates.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return qvdriver::readfile(p); }

// The NC example from memory: 100 counties, enough windows and replicates
// that the scan threads reach replicates that are not drawn yet.
struct NcStudy {
  fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "examples/nc-sids";
  qv::RunSettings settings;
  qv::TextSource source;
  NcStudy(const char* casefile, int32_t model, int32_t scanmethod, int32_t threads) {
    settings.CASE = casefile;
    settings.COORDINATES = "coords.txt";
    settings.MATRIX = "matrix.txt";
    settings.MODEL = model;
    settings.SCANMETHOD = scanmethod;
    settings.SIMCOUNT = 199;
    settings.RANSEED = 11;
    settings.CLUSTERSIZE = scanmethod == 0 ? 8 : 30;
    settings.THREADS = threads;
    source = [this](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      return qv::cleantext(slurp(dir / *name));
    };
  }
};

struct Loaded {
  qv::Study study;
  qv::EvalTables tables;
  qv::Config config;
};

// Loads the study and resets the tables as pass 0 finds them.
void load(NcStudy& nc, bool defer, Loaded& out) {
  qv::LoadOptions options;
  options.deferreplicates = defer;
  // The drawing beside the scan belongs to the full search handed out by centres.
  options.prune = false;
  out.config = qv::loadstudy(nc.settings, nc.source, out.study, out.tables, {}, options);
  if (out.tables.evaluation == qv::Evaluation::Tables)
    std::fill(out.tables.minimum.lengths.begin(), out.tables.minimum.lengths.end(), 0);
  qv::resettables(out.tables, out.study.baselinetotal, out.config.simcount, false);
}

// Everything pass 0 leaves in the tables: the rows of every replicate and the
// windows of replicate 0.
void expectsametables(const qv::EvalTables& a, const qv::EvalTables& b) {
  ASSERT_EQ(a.evaluation, b.evaluation);
  if (a.evaluation == qv::Evaluation::Direct) {
    EXPECT_EQ(a.maxstat, b.maxstat);
    ASSERT_EQ(a.direct.length, b.direct.length);
    EXPECT_TRUE(std::equal(a.direct.window.begin(), a.direct.window.begin() + a.direct.length,
                           b.direct.window.begin()));
    return;
  }
  EXPECT_TRUE(a.minimum.expected == b.minimum.expected);
  ASSERT_EQ(a.minimum.lengths, b.minimum.lengths);
  for (int32_t j = 0; j < a.minimum.columns; ++j) {
    const auto at = static_cast<std::ptrdiff_t>(j) * a.minimum.maxareas;
    EXPECT_TRUE(std::equal(a.minimum.windows.begin() + at,
                           a.minimum.windows.begin() + at + a.minimum.lengths[j],
                           b.minimum.windows.begin() + at))
        << "replicate 0, " << j << " cases";
  }
}

size_t threadcount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it has come down to `want`, or after a second: a
// joined thread has ended, but the system may list it for a moment longer.
size_t threadcountsettled(size_t want) {
  size_t n = threadcount();
  for (int i = 0; i < 1000 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadcount();
  }
  return n;
}

struct Kind {
  const char* name;
  const char* casefile;
  int32_t model;
  int32_t scanmethod;
};
const Kind kKinds[] = {
    {"Poisson, tables, flexible", "expected.txt", 0, 0},
    {"Poisson, tables, circular", "expected.txt", 0, 1},
    {"binomial, direct, flexible", "cases.txt", 1, 0},
};

TEST(DrawDuringScan, SameReplicatesAndTablesAsDrawingFirst) {
  for (const Kind& k : kKinds) {
    NcStudy refnc(k.casefile, k.model, k.scanmethod, 1);
    Loaded ref;
    load(refnc, false, ref);
    ASSERT_FALSE(ref.study.drawpending);
    qv::ScanWorkers one;
    qv::initworkers(ref.config, ref.study, ref.tables, one, 1);
    ASSERT_TRUE(qv::scanpass(ref.config, ref.study, ref.tables, one, ref.config.simcount, nullptr));

    for (int32_t threads : {1, 2, 3}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(threads) + " threads");
      NcStudy nc(k.casefile, k.model, k.scanmethod, threads);
      Loaded run;
      load(nc, true, run);
      ASSERT_TRUE(run.study.drawpending);
      qv::ScanWorkers workers;
      qv::initworkers(run.config, run.study, run.tables, workers, threads);
      // Records cut inside a centre's windows: each replay starts from the
      // window open at the cut.
      for (qv::SearchState& st : workers.states) st.replay.chunk = 777;
      // A slow drawing: the scan threads overtake it and must wait for it.
      workers.ondrawn = [](int32_t) { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
      qv::ReplicateDraws draws(run.config, run.study);
      ASSERT_TRUE(qv::scanpass(run.config, run.study, run.tables, workers, run.config.simcount, nullptr,
                               nullptr, nullptr, &draws));
      EXPECT_TRUE(draws.done());
      EXPECT_EQ(run.study.cases, ref.study.cases);
      EXPECT_EQ(run.study.casetotals, ref.study.casetotals);
      if (threads > 1) {
        EXPECT_TRUE(workers.handedcentres);
        EXPECT_GT(workers.drawwaits, 0) << "no scan thread ever waited for the drawing";
      }
      expectsametables(run.tables, ref.tables);
    }
  }
}

// The maxima of replicates 1..R shared out to threads, and replicate 0's
// cluster, are those of tablemaxima in one thread.
TEST(PassMaxima, SharedOutRowsGiveTheMaximaOfOneThread) {
  for (const Kind& k : kKinds) {
    if (k.model != 0) continue;
    SCOPED_TRACE(k.name);
    NcStudy nc(k.casefile, k.model, k.scanmethod, 1);
    Loaded run;
    load(nc, false, run);
    qv::ScanWorkers one;
    qv::initworkers(run.config, run.study, run.tables, one, 1);
    const int32_t R = run.config.simcount;
    ASSERT_TRUE(qv::scanpass(run.config, run.study, run.tables, one, R, nullptr));
    qv::EvalTables alone = run.tables;
    qv::ClusterRecord want;
    qv::tablemaxima(run.study, alone, R, want);
    ASSERT_GT(want.nareas, 0);
    for (int32_t threads : {2, 3}) {
      qv::EvalTables shared = run.tables;
      std::fill(shared.maxstat.begin(), shared.maxstat.end(), -7.0);
      qv::ScanWorkers workers;
      qv::initworkers(run.config, run.study, run.tables, workers, threads);
      qv::ClusterRecord got;
      qv::passmaxima(run.study, shared, workers, R, got);
      EXPECT_EQ(shared.maxstat, alone.maxstat) << threads << " threads";
      EXPECT_EQ(got.areas, want.areas);
      EXPECT_EQ(got.cases, want.cases);
      EXPECT_EQ(got.expected, want.expected);
      EXPECT_EQ(got.statistic, want.statistic);
    }
  }
}

TEST(DrawDuringScan, WholeRunGivesTheResultsOfOneThread) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    NcStudy refnc(k.casefile, k.model, k.scanmethod, 1);
    Loaded ref;
    ref.config = qv::loadstudy(refnc.settings, refnc.source, ref.study, ref.tables);
    const qv::RunResult want = qv::runscan(ref.config, ref.study, ref.tables);

    NcStudy nc(k.casefile, k.model, k.scanmethod, 2);
    Loaded run;
    qv::LoadOptions options;
    options.deferreplicates = true;
    run.config = qv::loadstudy(nc.settings, nc.source, run.study, run.tables, {}, options);
    const qv::RunResult got = qv::runscan(run.config, run.study, run.tables);
    EXPECT_FALSE(run.study.drawpending);
    EXPECT_EQ(got.maxima, want.maxima);
    ASSERT_EQ(got.clusters.size(), want.clusters.size());
    for (size_t c = 0; c < want.clusters.size(); ++c) {
      EXPECT_EQ(got.clusters[c].areas, want.clusters[c].areas);
      EXPECT_EQ(got.clusters[c].statistic, want.clusters[c].statistic);
      EXPECT_EQ(got.clusters[c].rank, want.clusters[c].rank);
    }
    EXPECT_EQ(got.critical01, want.critical01);
    EXPECT_EQ(got.critical05, want.critical05);
  }
}

TEST(DrawDuringScan, AFailedDrawOrAStopEndsTheScanWithEveryThreadJoined) {
  // A thread started and joined first: a sanitizer's runtime starts its own
  // helper thread with the first one.
  std::thread([] {}).join();
  // The count without that joined thread, which the system may still list
  // for a moment: the smallest over a tenth of a second.
  size_t before = threadcount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    before = std::min(before, threadcount());
  }
  for (const Kind& k : kKinds) {
    for (bool fail : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (fail ? ", failed draw" : ", stop"));
      NcStudy nc(k.casefile, k.model, k.scanmethod, 3);
      Loaded run;
      load(nc, true, run);
      qv::ScanWorkers workers;
      qv::initworkers(run.config, run.study, run.tables, workers, 3);
      std::atomic<bool> stop{false};
      workers.ondrawn = [&](int32_t replicate) {
        // By then the other threads are scanning and waiting for replicates.
        if (replicate == 40) {
          if (fail) throw qv::RunError{qv::exitcode::GeneratorStop, "draw failed\n", qv::Stream::Err};
          stop = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      };
      qv::ReplicateDraws draws(run.config, run.study);
      int code = 0;
      std::string message;
      bool finished = false;
      try {
        finished = qv::scanpass(run.config, run.study, run.tables, workers, run.config.simcount, nullptr,
                                &stop, nullptr, &draws);
      } catch (const qv::RunError& e) {
        code = e.code;
        message = e.message;
      }
      EXPECT_FALSE(finished);
      if (fail) {
        EXPECT_EQ(code, qv::exitcode::GeneratorStop);
        EXPECT_EQ(message, "draw failed\n");
      } else {
        EXPECT_EQ(code, 0);
      }
      EXPECT_FALSE(draws.done());
      EXPECT_EQ(threadcountsettled(before), before);
    }
  }
}

}  // namespace
