// The engine's session: a study given as arrays scans exactly as the same
// study read from its files; a Scan runs again with the same settings to the
// same result and with other settings as a fresh one would; the settings are
// validated without touching the caller's; every failure is a qv::Error of
// its kind, with the readers' messages naming the area.
#include "engine/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/textio.h"
#include "engine/engine.h"
#include "qvrun.h"
#include "study/input.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return qvdriver::readfile(p); }

// A file of a golden scenario: its own, or the bundled example's that its
// example-inputs names.
std::string scenariofile(const fs::path& dir, const std::string& name) {
  // A file in the scenario's own folder wins; the shared list is consulted when the folder has
  // none.
  if (fs::exists(dir / name)) return slurp(dir / name);
  std::istringstream list(slurp(dir / "example-inputs"));
  std::string path;
  // Each line of the list is a path relative to the source root and is matched by its last
  // component alone, so the first of two paths that end in the same name is taken.
  while (std::getline(list, path))
    if (fs::path(path).filename() == name) return slurp(fs::path(QORVEX_SOURCE_DIR) / path);
  // ADD_FAILURE records the failure without ending the test, so callers go on with empty text,
  // from which their reading loops take no rows.
  ADD_FAILURE() << "no file " << name << " in " << dir;
  return {};
}

// A golden folder's parameter file, as far as these runs need it (a reader of
// its own, independent of the application's).
qv::RunSettings goldensettings(const fs::path& dir) {
  std::map<std::string, std::string> kv;
  std::istringstream in(scenariofile(dir, "params.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first '=', so a value may hold further ones. Nothing is trimmed: a blank
    // before the '=' becomes part of the key and the lookups below miss it. A key given twice
    // keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  qv::RunSettings s;
  // The subscript yields an empty string for a key the file lacks, so these settings are assigned
  // either way. A missing MODEL therefore gives 0, and a missing SCANMETHOD gives 1.
  s.CASE = kv["CASE"];
  s.COORDINATES = kv["COORDINATES"];
  s.MATRIX = kv["MATRIX"];
  s.MODEL = kv["MODEL"] == "BINOMIAL" ? 1 : 0;
  s.SCANMETHOD = kv["SCANMETHOD"] == "FLEXIBLE" ? 0 : 1;
  // The count test leaves the default of RunSettings in place where the key is absent; without it
  // atoi would turn the empty string into 0 and overwrite that default.
  if (kv.count("STATTYPE")) s.STATTYPE = std::atoi(kv["STATTYPE"].c_str());
  if (kv.count("RALPHA")) s.RALPHA = std::strtof(kv["RALPHA"].c_str(), nullptr);
  // An absent RANTYPE and MULTINOMIAL both give 0, any other value 1. The count test comes first
  // because the subscript would insert the key.
  s.RANTYPE = kv.count("RANTYPE") && kv["RANTYPE"] != "MULTINOMIAL" ? 1 : 0;
  if (kv.count("SIMCOUNT")) s.SIMCOUNT = std::atoi(kv["SIMCOUNT"].c_str());
  if (kv.count("RANSEED")) s.RANSEED = std::atoi(kv["RANSEED"].c_str());
  if (kv.count("CLUSTERSIZE")) s.CLUSTERSIZE = std::atoi(kv["CLUSTERSIZE"].c_str());
  if (kv.count("CARTESIAN")) s.CARTESIAN = std::atoi(kv["CARTESIAN"].c_str());
  return s;
}

// The same folder's three files as arrays: names and coordinates from the
// coordinates file, counts from the case file, the non-zero entries off the
// diagonal of the matrix as neighbour lists.
qv::StudyInput goldeninput(const fs::path& dir, const qv::RunSettings& s) {
  qv::StudyInput in;
  {
    std::istringstream f(scenariofile(dir, *s.COORDINATES));
    std::string name, a, b;
    // Reading stops at the first row that lacks one of its three fields. The order of the rows
    // sets the index of each area, which the two blocks below rely on.
    while (f >> name >> a >> b) {
      in.names.push_back(name);
      in.first.push_back(std::strtod(a.c_str(), nullptr));
      in.second.push_back(std::strtod(b.c_str(), nullptr));
    }
  }
  {
    std::istringstream f(scenariofile(dir, *s.CASE));
    std::string name, p;
    int observed = 0;
    // The name is read to get past it and is not matched with the coordinates, so the case file
    // must list the areas in the same order as the coordinates file. Otherwise counts would
    // silently go to the wrong areas.
    while (f >> name >> observed >> p) {
      in.observed.push_back(observed);
      in.population.push_back(std::strtod(p.c_str(), nullptr));
    }
  }
  {
    std::istringstream f(scenariofile(dir, *s.MATRIX));
    // The matrix is taken as n by n with n from the coordinates, so that block has to run first.
    const size_t n = in.names.size();
    // The offsets hold n + 1 entries: the leading 0, then the end of each area's list. For a path
    // of three areas the matrix rows 0 1 0, 1 0 1 and 0 1 0 give neighbours 1, 0, 2, 1 and offsets
    // 0, 1, 3, 4.
    in.offsets.push_back(0);
    for (size_t i = 0; i < n; ++i) {
      std::string name;
      // Each matrix row begins with the area's name; leaving it in the stream would make the
      // integer reads below fail.
      f >> name;
      for (size_t j = 0; j < n; ++j) {
        int v = 0;
        f >> v;
        // The diagonal is dropped because a Scan refuses an area that lists itself. Columns are
        // visited in ascending order, so each list comes out sorted.
        if (v != 0 && j != i) in.neighbours.push_back(static_cast<int32_t>(j));
      }
      in.offsets.push_back(static_cast<int64_t>(in.neighbours.size()));
    }
  }
  in.metric = s.CARTESIAN == 1 ? qv::Metric::Planar : qv::Metric::Spherical;
  in.radius = s.RADIUS;
  return in;
}

qv::TextSource folder(const fs::path& dir) {
  // The folder is captured by value, since the returned source may be called after the argument is
  // gone.
  return [dir](const std::optional<std::string>& name) -> std::optional<std::string> {
    // A setting without a file name is passed on as no text, which differs from a file that is
    // empty.
    if (!name) return std::nullopt;
    return qv::cleantext(scenariofile(dir, *name));
  };
}

// Every figure of two results, compared exactly.
void expectsame(const qv::RunResult& a, const qv::RunResult& b) {
  // The sizes must agree before b is indexed below. ASSERT_EQ returns from this helper but not
  // from the test that called it, so the test goes on after a mismatch.
  ASSERT_EQ(a.clusters.size(), b.clusters.size());
  for (size_t k = 0; k < a.clusters.size(); ++k) {
    SCOPED_TRACE("cluster " + std::to_string(k + 1));
    const qv::ClusterResult& x = a.clusters[k];
    const qv::ClusterResult& y = b.clusters[k];
    EXPECT_EQ(x.pass, y.pass);
    EXPECT_EQ(x.areas, y.areas);
    EXPECT_EQ(x.cases, y.cases);
    // Floating-point figures are compared with no tolerance: a sum taken in another order that
    // changes the last bit fails here. A NaN would fail too, as it is unequal to itself.
    EXPECT_EQ(x.expected, y.expected);
    EXPECT_EQ(x.statistic, y.statistic);
    EXPECT_EQ(x.rank, y.rank);
    EXPECT_EQ(x.pvalue, y.pvalue);
    EXPECT_EQ(x.maxdistance, y.maxdistance);
    EXPECT_EQ(x.farthest, y.farthest);
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.expectedcases, y.expectedcases);
    EXPECT_EQ(x.oe, y.oe);
    EXPECT_EQ(x.relativerisk, y.relativerisk);
  }
  EXPECT_EQ(a.maxima, b.maxima);
  EXPECT_EQ(a.critical01, b.critical01);
  EXPECT_EQ(a.critical05, b.critical05);
  ASSERT_EQ(a.areas.size(), b.areas.size());
  for (size_t i = 0; i < a.areas.size(); ++i) {
    EXPECT_EQ(a.areas[i].cases, b.areas[i].cases) << i;
    EXPECT_EQ(a.areas[i].expected, b.areas[i].expected) << i;
    EXPECT_EQ(a.areas[i].excluded, b.areas[i].excluded) << i;
    EXPECT_EQ(a.areas[i].cluster, b.areas[i].cluster) << i;
    EXPECT_EQ(a.areas[i].pvalue, b.areas[i].pvalue) << i;
  }
  // These are C strings, so the text is compared and not the pointers. The windows field is not
  // compared in this function; the test that runs a scan twice checks it separately.
  EXPECT_STREQ(a.strategy, b.strategy);
  EXPECT_EQ(a.evaluations, b.evaluations);
}

// The events of a run, one line each.
qv::RunObserver recorder(std::vector<std::string>& log) {
  // The hooks hold a reference to the log, so it must outlive the observer. Several recorders may
  // share one log, as they append to it without clearing it.
  qv::RunObserver o;
  o.onexcluded = [&log](int32_t area) { log.push_back("excluded " + std::to_string(area)); };
  o.onpassstart = [&log](int32_t pass, int32_t n) {
    log.push_back("pass " + std::to_string(pass) + " " + std::to_string(n));
  };
  o.oncluster = [&log](const qv::ClusterResult& c) { log.push_back("cluster " + std::to_string(c.number)); };
  o.onfinish = [&log](double c01, double c05) {
    // std::to_string prints six decimals, so the log shows the critical values rounded; expectsame
    // is what compares them exactly.
    log.push_back("finish " + std::to_string(c01) + " " + std::to_string(c05));
  };
  return o;
}

const char* const kGolden[] = {"nc-sids-poisson-flexible", "nc-sids-binomial-circular",
                               "tiny-poisson-flexible", "tiny-binomial-circular-restricted"};

TEST(Session, ArraysScanAsTheFilesDo) {
  for (const char* name : kGolden) {
    SCOPED_TRACE(name);
    const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "tests/e2e" / name;
    qv::RunSettings settings = goldensettings(dir);
    for (int32_t threads : {1, 2}) {
      settings.THREADS = threads;
      qv::Study study;
      qv::EvalTables tables;
      std::vector<std::string> filelog, arraylog;
      // Loading and scanning are two calls here, and both recorders write to the same log. The
      // array run reports the events of both stages from one call to run, and the two logs must
      // agree line by line, order included.
      const qv::Config config = qv::loadstudy(settings, folder(dir), study, tables, recorder(filelog));
      const qv::RunResult fromfiles = qv::runscan(config, study, tables, recorder(filelog));

      qv::Scan scan(goldeninput(dir, settings));
      scan.config = qv::makeconfig(settings);
      const qv::RunResult fromarrays = scan.run(recorder(arraylog));
      expectsame(fromfiles, fromarrays);
      EXPECT_EQ(filelog, arraylog);
      // This compares the cluster size in effect after validation, which can be lower than the one
      // in scan.config.
      EXPECT_EQ(scan.runconfig().clustersize, config.clustersize);
      // Two empty results would also compare equal, so a scenario without clusters would prove
      // nothing.
      ASSERT_FALSE(fromarrays.clusters.empty());
    }
  }
}

// The figures of the tables against their definitions, on the binomial NC
// study: per area the expected cases C x n_i / N, per cluster the inside and
// outside rates.
TEST(Session, TableFiguresFollowTheirDefinitions) {
  const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "tests/e2e/nc-sids-binomial-circular";
  const qv::RunSettings settings = goldensettings(dir);
  const qv::StudyInput input = goldeninput(dir, settings);
  qv::Scan scan(input);
  scan.config = qv::makeconfig(settings);
  const qv::RunResult r = scan.run();
  double C = 0, P = 0;
  for (size_t i = 0; i < input.names.size(); ++i) {
    // Cases are summed over all areas, while the population below leaves out areas that are not
    // positive.
    C += input.observed[i];
    if (input.population[i] > 0) P += input.population[i];
  }
  for (size_t i = 0; i < input.names.size(); ++i)
    EXPECT_NEAR(r.areas[i].expected, input.population[i] * C / P, 1e-9) << i;
  for (const qv::ClusterResult& c : r.clusters) {
    double cases = 0, people = 0;
    // Each member must point back to its cluster by number and carry its p-value, so the area
    // table and the cluster table cannot drift apart.
    for (qv::AreaIndex m : c.areas) {
      cases += input.observed[m];
      people += input.population[m];
      EXPECT_EQ(r.areas[m].cluster, c.number);
      EXPECT_EQ(r.areas[m].pvalue, c.pvalue);
    }
    EXPECT_EQ(cases, c.cases);
    EXPECT_NEAR(c.value, people, 1e-6);
    // With C = 100, P = 1000 and a cluster of 20 cases among 100 people, 10 cases are expected.
    // That gives oe = 20 / 10 = 2, while the relative risk is (20 / 100) / (80 / 900) = 2.25,
    // because its comparison group leaves the cluster out.
    EXPECT_NEAR(c.oe, cases / (people * C / P), 1e-12);
    EXPECT_NEAR(c.relativerisk, (cases / people) / ((C - cases) / (P - people)), 1e-12);
  }
  EXPECT_STREQ(r.strategy, "binomial-direct");
  EXPECT_GT(r.windows, 0);
  EXPECT_GE(r.evaluations, r.windows);
}

TEST(Session, RunsAgainToTheSameResultAndWithOtherSettingsAsAFreshScan) {
  const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "tests/e2e/nc-sids-poisson-flexible";
  const qv::RunSettings settings = goldensettings(dir);
  const qv::StudyInput input = goldeninput(dir, settings);
  qv::Config first = qv::makeconfig(settings);
  first.threads = 2;
  // The copy is taken after threads is set, and every field not changed below stays equal to the
  // first configuration.
  qv::Config other = first;
  other.clustersize = 4;
  other.seed = 12345;
  other.window = qv::Window::Circular;
  other.threads = 1;

  qv::Scan scan(input);
  scan.config = first;
  const qv::RunResult a = scan.run();
  const qv::RunResult again = scan.run();
  expectsame(a, again);
  // Not covered by expectsame, so it is checked here: marks left over from the first run would
  // change how many windows are formed.
  EXPECT_EQ(a.windows, again.windows);
  ASSERT_GE(a.clusters.size(), 2u);  // the marks of the first run's clusters do not carry over

  scan.config = other;
  const qv::RunResult b = scan.run();
  qv::Scan fresh(input);
  fresh.config = other;
  // The used scan and the new one share the input and the configuration, so a difference can come
  // only from state that the earlier runs left behind.
  expectsame(b, fresh.run());
  // Shows that the new settings took effect; if run ignored scan.config, the comparison with the
  // fresh scan would still pass.
  EXPECT_NE(a.maxima, b.maxima);

  // Going back to the first settings must also restore the result, so nothing from the second
  // configuration may stay behind in the scan.
  scan.config = first;
  expectsame(a, scan.run());
}

// validate: the settings' checks, CLUSTERSIZE lowered in the configuration
// only; loadstudy leaves the caller's settings as they were.
TEST(Session, ValidateChecksWithoutChangingTheSettings) {
  struct Case {
    int32_t simcount, clustersize, nareas;
    const char* message;  // null: valid
    // The cluster size expected after validation; it is read only in rows without a message.
    int32_t lowered;
  };
  // The rows sit on the limits: 999999 simulations pass and 1000000 do not. A cluster size of 15
  // is lowered to 8 for 8 areas but kept for 100. Zero is refused like a negative size, with a
  // message of its own.
  const Case cases[] = {
      {999, 15, 100, nullptr, 15},
      {999, 15, 8, nullptr, 8},
      {999999, 1, 1, nullptr, 1},
      {1000000, 15, 100, "SIMCOUNT is too large!", 0},
      {-1, 15, 100, "SIMCOUNT is negative!", 0},
      {99, -1, 100, "CLUSTERSIZE is negative!", 0},
      {99, 0, 100, "ErrMemory -- caz", 0},
  };
  for (const Case& c : cases) {
    qv::Config config;
    config.simcount = c.simcount;
    config.clustersize = c.clustersize;
    if (!c.message) {
      qv::validate(config, c.nareas);
      EXPECT_EQ(config.clustersize, c.lowered);
      continue;
    }
    try {
      qv::validate(config, c.nareas);
      // Reached only if validate returned. The recorded failure is what makes a missing exception
      // visible, since the catch block would simply be skipped.
      ADD_FAILURE() << c.message << " not refused";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind, qv::ErrorKind::Setting);
      EXPECT_EQ(e.code, qv::exitcode::Setting);
      EXPECT_EQ(e.message, c.message);
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "tests/e2e/tiny-poisson-flexible";
  qv::RunSettings settings = goldensettings(dir);
  // Chosen to be above the number of areas in this study, so that the lowering takes place and
  // shows in the returned configuration but not in the settings.
  settings.CLUSTERSIZE = 50;
  qv::Study study;
  qv::EvalTables tables;
  const qv::Config config = qv::loadstudy(settings, folder(dir), study, tables);
  EXPECT_EQ(settings.CLUSTERSIZE, 50);
  EXPECT_EQ(config.clustersize, study.N);
}

// A small valid study: five areas on a line (a0 - a1 - a2 - a3 - a4).
qv::StudyInput line5() {
  qv::StudyInput in;
  in.names = {"a0", "a1", "a2", "a3", "a4"};
  in.observed = {1, 5, 6, 1, 0};
  in.population = {10, 12, 11, 9, 10};
  in.first = {35.0, 35.1, 35.2, 35.3, 35.4};
  in.second = {-80.0, -80.0, -80.0, -80.0, -80.0};
  // Area i owns the neighbours from offsets[i] up to but not including offsets[i + 1]. Area 1 has
  // positions 1 and 2, which hold areas 0 and 2. The last offset, 8, equals the length of the
  // list: four pairs, each stored from both ends.
  in.offsets = {0, 1, 3, 5, 7, 8};
  in.neighbours = {1, 0, 2, 1, 3, 2, 4, 3};
  return in;
}

// Each check of the readers through the arrays: the exit code of the file that
// would hold the value, kind Input, and a message that names the area.
TEST(Session, EveryInputErrorNamesTheArea) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*spoil)(qv::StudyInput&);
    int code;
    const char* message;
  };
  // Static storage lets the lambdas below use the variable without a capture, which a local
  // automatic variable would not allow.
  static double shared = 0;
  shared = std::numeric_limits<double>::quiet_NaN();
  // The 32768 names meet only 5 coordinates, and the complaint about those shows that the number
  // of areas itself was accepted. For the case total, 1 << 29 is 536870912; twice that is exactly
  // the limit of 1073741824, and the one case of a0 takes the sum past it at a2. An offset of 7 at
  // the end does not decrease, but it leaves the last of the 8 neighbours without an owner, which
  // is reported at the last area.
  const Case cases[] = {
      {"no areas", [](qv::StudyInput& in) { in = qv::StudyInput{}; }, 3, "Read Error -- no areas"},
      {"32768 areas are taken", [](qv::StudyInput& in) { in.names.assign(32768, "x"); }, 5,
       "Read Error -- coordinates: 5 first coordinates for 32768 areas"},
      {"first coordinates", [](qv::StudyInput& in) { in.first.pop_back(); }, 5,
       "Read Error -- coordinates: 4 first coordinates for 5 areas"},
      {"second coordinates", [](qv::StudyInput& in) { in.second.push_back(1); }, 5,
       "Read Error -- coordinates: 6 second coordinates for 5 areas"},
      {"radius", [](qv::StudyInput& in) { in.radius = 0; }, 5,
       "Read Error -- coordinates: a radius that is not a positive finite number"},
      {"empty name", [](qv::StudyInput& in) { in.names[2].clear(); }, 5,
       "Read Error -- coordinates: area 2 has no name"},
      {"long name", [](qv::StudyInput& in) { in.names[3].assign(128, 'n'); }, 5,
       "Read Error -- coordinates: area 3 has a name of more than 127 characters"},
      {"blank in name", [](qv::StudyInput& in) { in.names[1] = "a 1"; }, 5,
       "Read Error -- coordinates: area 1 has white space in its name"},
      {"coordinate", [](qv::StudyInput& in) { in.second[4] = shared; }, 5,
       "Read Error -- coordinates: a4 has a coordinate that is not a finite number"},
      {"observed size", [](qv::StudyInput& in) { in.observed.pop_back(); }, 3,
       "Read Error -- case file: 4 observed counts for 5 areas"},
      {"population size", [](qv::StudyInput& in) { in.population.push_back(1); }, 3,
       "Read Error -- case file: 6 populations for 5 areas"},
      {"negative cases", [](qv::StudyInput& in) { in.observed[3] = -1; }, 3,
       "Read Error -- case file: a3 has a negative number of cases"},
      {"case total", [](qv::StudyInput& in) { in.observed[1] = in.observed[2] = 1 << 29; }, 3,
       "Read Error -- case file: the cases up to a2 exceed 1073741824 in all"},
      {"population NaN", [](qv::StudyInput& in) { in.population[0] = shared; }, 3,
       "Read Error -- case file: a0 has a population that is not a finite number below 2147483647"},
      {"population too large", [](qv::StudyInput& in) { in.population[4] = 2147483647.0; }, 3,
       "Read Error -- case file: a4 has a population that is not a finite number below 2147483647"},
      {"offsets size", [](qv::StudyInput& in) { in.offsets.pop_back(); }, 6,
       "ErrFile4 -- 5 neighbour offsets for 5 areas"},
      {"offsets decrease", [](qv::StudyInput& in) { in.offsets[2] = 0; }, 6,
       "ErrFile4 -- neighbour offsets not increasing at a1"},
      {"offsets short", [](qv::StudyInput& in) { in.offsets[5] = 7; }, 6,
       "ErrFile4 -- neighbour offsets not increasing at a4"},
      {"offsets start", [](qv::StudyInput& in) { in.offsets[0] = 1; }, 6,
       "ErrFile4 -- neighbour offsets not increasing at a0"},
      {"out of range", [](qv::StudyInput& in) { in.neighbours[2] = 5; }, 14,
       "ErrFile4ID -- a1 lists area 5, not one of the 0..4"},
      {"negative position", [](qv::StudyInput& in) { in.neighbours[0] = -1; }, 14,
       "ErrFile4ID -- a0 lists area -1, not one of the 0..4"},
      {"self pair", [](qv::StudyInput& in) { in.neighbours[4] = 2; }, 6, "ErrFile4 -- a2 lists itself"},
      {"one way", [](qv::StudyInput& in) { in.neighbours[5] = 1; }, 6,
       "ErrFile4 -- a2 lists a3 but not the reverse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new valid study, so one fault is tested at a time.
    qv::StudyInput in = line5();
    // Edits to the neighbours go by position in the flat list. Position 2 belongs to a1 and
    // position 4 to a2. Position 5 is the first entry of a3, so writing 1 there removes a2 from
    // its list and leaves a2 naming a3 alone.
    c.spoil(in);
    try {
      // Construction by itself must throw; run is not called, so these checks cannot depend on the
      // configuration.
      qv::Scan scan(in);
      ADD_FAILURE() << "not refused";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind, qv::ErrorKind::Input);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
  }

  // The checks that depend on the run's settings come when it runs.
  struct RunCase {
    const char* what;
    void (*spoil)(qv::StudyInput&);
    qv::Model model;
    const char* message;
  };
  const RunCase runcases[] = {
      {"more cases than people", [](qv::StudyInput& in) { in.observed[2] = 12; }, qv::Model::Binomial,
       "Read Error -- case file: a2 has more cases than people"},
      {"no positive population", [](qv::StudyInput& in) { in.population.assign(5, 0.0); }, qv::Model::Poisson,
       "Read Error -- no area with a positive population"},
  };
  for (const RunCase& c : runcases) {
    SCOPED_TRACE(c.what);
    qv::StudyInput in = line5();
    c.spoil(in);
    // Built outside the try block: these inputs must be accepted here and refused only by run. An
    // exception at this point would escape and fail the test.
    qv::Scan scan(in);
    scan.config.model = c.model;
    scan.config.simcount = 9;
    try {
      scan.run();
      ADD_FAILURE() << "not refused";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind, qv::ErrorKind::Input);
      EXPECT_EQ(e.code, qv::exitcode::CaseFile);
      EXPECT_EQ(e.message, c.message);
    }
  }

  // A neighbour listed twice counts once, as in the neighbour file.
  qv::StudyInput twice = line5();
  twice.neighbours = {1, 1, 0, 2, 1, 3, 2, 4, 3};
  // The extra entry for area 0 shifts every later offset up by one, so the other areas keep their
  // lists.
  twice.offsets = {0, 2, 4, 6, 8, 9};
  qv::Scan scan(twice);
  EXPECT_EQ(scan.study().neighbourcount[0], 1);
}

TEST(Session, StoppedRunIsCancelled) {
  qv::Scan scan(line5());
  scan.config.simcount = 99;
  // The flag is set before the run starts, so the outcome does not depend on timing.
  std::atomic<bool> stop{true};
  try {
    scan.run({}, &stop);
    ADD_FAILURE() << "not stopped";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind, qv::ErrorKind::Cancelled);
    EXPECT_EQ(e.code, qv::exitcode::Cancelled);
  }
  // ... and the next run is whole.
  stop = false;
  // The same Scan and the same flag are used again, which shows that a cancelled run leaves
  // nothing behind that would stop or shorten the next.
  const qv::RunResult r = scan.run({}, &stop);
  // One maximum for the observed data and one for each of the 99 simulations.
  EXPECT_EQ(r.maxima.size(), 100u);
}

// What a scan thread throws reaches the caller as an Error: an allocation
// failure as one of kind Memory, anything else as an internal one (oncentre is
// called from a scan thread).
TEST(Session, FailuresInScanThreadsAreErrors) {
  const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "tests/e2e/nc-sids-poisson-flexible";
  const qv::RunSettings settings = goldensettings(dir);
  qv::Scan scan(goldeninput(dir, settings));
  scan.config = qv::makeconfig(settings);
  scan.config.threads = 2;
  scan.config.hardwarethreads = 2;
  scan.load.deferreplicates = true;
  for (int pass : {0, 1}) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE("pass " + std::to_string(pass) + (memory ? ", bad_alloc" : ", logic_error"));
      qv::RunObserver o;
      o.oncentre = [pass, memory](int32_t p, int32_t, int32_t done, int32_t) {
        // The hook throws when the count of finished centres is 30 in the chosen pass. A pass that
        // never reports that count would let the run finish and end in the failure below.
        if (p != pass || done != 30) return;
        if (memory) throw std::bad_alloc();
        throw std::logic_error("a broken hook");
      };
      // One Scan serves all four combinations, so each run also has to recover from the failure
      // before it.
      try {
        scan.run(o);
        ADD_FAILURE() << "not ended";
      } catch (const qv::Error& e) {
        if (memory) {
          EXPECT_EQ(e.kind, qv::ErrorKind::Memory);
          EXPECT_EQ(e.code, qv::exitcode::Memory);
          EXPECT_EQ(e.message, "ErrMemory -- scan");
        } else {
          EXPECT_EQ(e.kind, qv::ErrorKind::Internal);
          EXPECT_EQ(e.code, qv::exitcode::Internal);
          // The text of the exception is kept, between a fixed prefix and a newline.
          EXPECT_EQ(e.message, "Internal error: a broken hook\n");
          EXPECT_EQ(e.stream, qv::Stream::Err);
        }
      }
    }
  }
  // The scan runs whole afterwards.
  EXPECT_FALSE(scan.run().clusters.empty());
}

// Under a small address-space budget a run whose tables do not fit ends with
// an Error of kind Memory and the table's message (in a child process, which
// alone takes the limit).
TEST(Session, MemoryBudgetEndsTheRunWithAMemoryError) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Half a gigabyte more than the process holds now.
    unsigned long long pages = 0;
    // The first field of statm is the total size of the process in pages. If it cannot be read,
    // pages stays 0 and the limit is 512 MB in all.
    if (FILE* fp = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(fp, "%llu", &pages) != 1) pages = 0;
      std::fclose(fp);
    }
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // The soft limit alone is lowered; the hard limit keeps the value getrlimit returned. The
    // present size has to be included because the limit covers what is already mapped.
    limit.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGE_SIZE)) + (512ull << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    // The exit code tells the parent what went wrong: 90 if the limit could not be set, 92 if the
    // run finished, 93 for an Error of another kind, code or message, and 94 for any other
    // exception. Each path through the try block replaces this first value.
    int code = 91;
    try {
      // 2000 areas x a million replicates: 8 GB of counts.
      qv::StudyInput big;
      for (int i = 0; i < 2000; ++i) {
        big.names.push_back("b" + std::to_string(i));
        big.observed.push_back(i % 3);
        big.population.push_back(10);
        big.first.push_back(i);
        big.second.push_back(0);
        // No neighbours are added, so each offset is 0; with the one after the loop there are 2001
        // for 2000 areas.
        big.offsets.push_back(static_cast<int64_t>(big.neighbours.size()));
      }
      big.offsets.push_back(0);
      big.metric = qv::Metric::Planar;
      qv::Scan bigscan(big);
      bigscan.config.simcount = 999999;
      bigscan.run();
      code = 92;
    } catch (const qv::Error& e) {
      code = e.kind == qv::ErrorKind::Memory && e.code == qv::exitcode::Memory &&
                     e.message == "ErrMemory -- cases"
                 ? 0
                 : 93;
    } catch (...) {
      code = 94;
    }
    // _exit ends the child at once. Returning would carry on with the remaining tests in a second
    // process, and exit would flush output buffers copied from the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so this has to hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
