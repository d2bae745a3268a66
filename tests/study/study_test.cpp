// The area table built from a small study: neighbour lists, exclusion, totals,
// the scaling of expected counts and the adjustment flag.
#include "study/study.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

struct StudyFiles {
  std::filesystem::path dir;
  StudyFiles() {
    char tmpl[] = "/tmp/qorvex-study-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~StudyFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
    return (dir / name).string();
  }
};

// Loads a study from the three file texts; returns what the loader printed.
std::string load(qv::RunSettings& settings, qv::Study& study, const std::string& casetext,
                 const std::string& coordtext, const std::string& matrixtext) {
  StudyFiles files;
  settings.CASE = files.put("case.txt", casetext);
  settings.COORDINATES = files.put("coord.txt", coordtext);
  settings.MATRIX = files.put("matrix.txt", matrixtext);
  std::string shown;
  try {
    qv::readstudy(settings, study,
                  [&](int32_t area) { shown += "- " + study.area[area].name + " is excluded.\n"; });
  } catch (const qv::RunError& e) {
    ADD_FAILURE() << "load ended with code " << e.code << ": " << e.message;
    return shown + e.message;
  }
  return shown;
}

// Five areas; B (population 0) and D (negative) are excluded. Blank lines, CR LF
// line ends, tabs and a trailing Ctrl-Z must not shift any position.
const std::string kCase =
    "\r\nA 10 2.0\r\nB\t5\t0\r\n\r\n   \r\nC 3 3.0 extra\r\nD 7 -1.5\r\nE 0 5.0\r\n\x1a"
    "F 1 1\r\n";
const std::string kCoord = "A 35.5 -80.25\n\nB 1 2\nC 3 4\n\t\nD 5 6\nE 7 8\nF 9 10\n";
const std::string kMatrix =
    "A 5 2 0 0 1\n"
    "B 2 0 1 0 0\n"
    "C 0 1 0 -1 1\n"
    "D 0 0 -1 0 0\n"
    "E 1 0 1 0 1\n";

TEST(AreaTable, SmallStudyUnderThePoissonModel) {
  qv::RunSettings settings;
  settings.SIMCOUNT = 3;
  settings.CLUSTERSIZE = 20;
  qv::Study study;
  const std::string out = load(settings, study, kCase, kCoord, kMatrix);
  EXPECT_EQ(out, "- B is excluded.\n- D is excluded.\n");

  ASSERT_EQ(study.N, 5);
  // The window size is lowered to N in the run's configuration, not in the settings.
  EXPECT_EQ(settings.CLUSTERSIZE, 20);
  qv::Config config = qv::makeconfig(settings);
  qv::validate(config, study.N);
  EXPECT_EQ(config.clustersize, 5);
  EXPECT_EQ(study.nrep, 4);
  const char* names[] = {"A", "B", "C", "D", "E"};
  const int observed[] = {10, 5, 3, 7, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(study.area[i].index, i);
    EXPECT_EQ(study.area[i].name, names[i]);
    EXPECT_EQ(study.area[i].observed, observed[i]);
  }
  EXPECT_EQ(study.area[0].latitude, 35.5);
  EXPECT_EQ(study.area[0].longitude, -80.25);
  EXPECT_EQ(study.area[3].population, -1.5);

  // Neighbour lists: any non-zero entry off the diagonal, in column order.
  const std::vector<std::vector<qv::AreaIndex>> neighbours = {{1, 4}, {0, 2}, {1, 3, 4}, {2}, {0, 2}};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(study.neighbourcount[i], static_cast<int32_t>(neighbours[i].size())) << i;
    EXPECT_EQ(std::vector<qv::AreaIndex>(study.neighbours[i].begin(),
                                         study.neighbours[i].begin() + study.neighbourcount[i]),
              neighbours[i]);
  }

  using qv::AreaState;
  EXPECT_EQ(study.areastate, (std::vector<AreaState>{AreaState::Free, AreaState::Excluded, AreaState::Free,
                                                     AreaState::Excluded, AreaState::Free}));
  EXPECT_EQ(study.nexcluded, 2);
  // Excluded areas still count in the observed total.
  EXPECT_EQ(study.casetotals[0], 25);
  EXPECT_EQ(study.casetotalmax, 25);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(study.casesrow(i)[0], observed[i]);
    for (int j = 1; j < 4; ++j) EXPECT_EQ(study.casesrow(i)[j], 0);
  }
  // baseline = casetotals[0] * population / T with T = 10 over the areas kept.
  EXPECT_EQ(study.baseline, (std::vector<double>{5.0, 0.0, 7.5, -3.75, 12.5}));
  EXPECT_EQ(study.baselinetotal, 25.0);
  EXPECT_EQ(study.expectedadjusted, 1);
  // The mid-p values are taken only by a run with restriction.
  EXPECT_TRUE(study.midpvalues.empty());
  EXPECT_EQ(study.casetotals.size(), 4u);
}

TEST(AreaTable, BinomialKeepsPopulations) {
  qv::RunSettings settings;
  settings.MODEL = 1;
  settings.SIMCOUNT = 0;
  qv::Study study;
  // No area that takes part has more cases than people (B and D are excluded).
  std::string casetext = kCase;
  casetext.replace(casetext.find("A 10 2.0"), 8, "A 2 2.0");
  load(settings, study, casetext, kCoord, kMatrix);
  EXPECT_EQ(study.baseline, (std::vector<double>{2.0, 0.0, 3.0, -1.5, 5.0}));
  EXPECT_EQ(study.baselinetotal, 10.0);
  EXPECT_EQ(study.expectedadjusted, 0);
  EXPECT_EQ(study.nrep, 1);
  EXPECT_EQ(settings.CLUSTERSIZE, 15);
}

// 100 observed cases against expected counts that sum to 99.5, 100.9, 99.0 and
// 101.0: only totals that differ by 1 or more set the flag. In every case the
// scaled expected counts of the areas kept add up to the observed total.
TEST(AreaTable, ExpectedCountAdjustment) {
  struct Row {
    std::string caselines;
    int flag;
  } rows[] = {
      {"A 60 59.5\nB 40 40\n", 0},
      {"A 60 60.9\nB 40 40\n", 0},
      {"A 60 59.0\nB 40 40\n", 1},
      {"A 60 61.0\nB 40 40\n", 1},
      // An excluded area's cases count in the total.
      {"A 60 59.5\nB 35 40\nC 5 0\n", 0},
      {"A 60 59.0\nB 35 40\nC 5 -2\n", 1},
      // Totals far apart beyond the 32-bit range.
      {"A 60 2147483646\nB 40 2147483646\nC 5 2147483646\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caselines);
    const bool three = row.caselines.find("C ") != std::string::npos;
    qv::RunSettings settings;
    settings.SIMCOUNT = 1;
    qv::Study study;
    load(settings, study, row.caselines, three ? "A 0 0\nB 0 1\nC 1 1\n" : "A 0 0\nB 0 1\n",
         three ? "A 0 1 0 B 1 0 1 C 0 1 0" : "A 0 1 B 1 0");
    EXPECT_EQ(study.expectedadjusted, row.flag);
    double kept = 0;
    for (int i = 0; i < study.N; ++i)
      if (study.areastate[i] == qv::AreaState::Free) kept += study.baseline[i];
    EXPECT_NEAR(kept, study.casetotals[0], 1e-9 * study.casetotals[0]);
    EXPECT_EQ(study.baselinetotal, static_cast<double>(study.casetotals[0]));
  }
}

TEST(AreaTable, LoadStopsWithTheStepsMessage) {
  qv::RunSettings settings;
  settings.CLUSTERSIZE = 0;
  qv::Study study;
  StudyFiles files;
  settings.CASE = files.put("case.txt", "A 1 1\n");
  settings.COORDINATES = files.put("coord.txt", "A 1 1\n");
  settings.MATRIX = files.put("matrix.txt", "A 0\n");
  int code = 0;
  std::string message;
  try {
    qv::readstudy(settings, study);
  } catch (const qv::RunError& e) {
    code = e.code;
    message = e.message;
  }
  EXPECT_EQ(message, "ErrMemory -- caz");
  EXPECT_EQ(code, 1);
}

}  // namespace
