// A study whose tables the memory cannot hold ends the load with the table's
// "ErrMemory" message, and the loader reads in-memory texts exactly as it
// reads files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/textio.h"
#include "study/study.h"

namespace {

uint64_t physicalmemory() {
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
}

// Runs f and returns the exit code it ended with (-100 when it returned) and
// what the run reports: the excluded areas, then the failure's message.
template <class F>
std::pair<int, std::string> ending(F&& f, std::string& shown) {
  try {
    f();
  } catch (const qv::RunError& e) {
    return {e.code, shown + e.message};
  }
  return {-100, shown};
}

// The loader's report of an excluded area, as the console prints it.
qv::ExcludedHook excludedinto(const qv::Study& study, std::string& shown) {
  return [&study, &shown](int32_t area) { shown += "- " + study.area[area].name + " is excluded.\n"; };
}

qv::TextSource texts(const std::string& cases, const std::string& coords, const std::string& matrix) {
  return [=](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (name == "case") return qv::cleantext(cases);
    if (name == "coords") return qv::cleantext(coords);
    if (name == "matrix") return qv::cleantext(matrix);
    return std::nullopt;
  };
}

qv::RunSettings inmemory() {
  qv::RunSettings s;
  s.CASE = "case";
  s.COORDINATES = "coords";
  s.MATRIX = "matrix";
  return s;
}

}  // namespace

TEST(TableMemory, MaximalReplicatesOnThousandsOfAreas) {
  // SIMCOUNT 999999 on 6500 areas: the case table alone (6500 x 1000000 counts,
  // 26 GB) exceeds a 24 GB machine; the load ends at that table.
  if (physicalmemory() >= uint64_t{26} << 30) GTEST_SKIP() << "machine larger than the case table";
  const int n = 6500;
  std::string cases, coords, matrix;
  std::string zeros;
  for (int j = 0; j < n; ++j) zeros += " 0";
  zeros += "\n";
  for (int i = 0; i < n; ++i) {
    const std::string name = "a" + std::to_string(i);
    cases += name + " 1 100\n";
    coords += name + " " + std::to_string(i % 90) + " " + std::to_string(i / 90) + "\n";
    matrix += name + zeros;
  }
  qv::RunSettings s = inmemory();
  s.SIMCOUNT = 999999;
  qv::Study study;
  std::string shown;
  auto [code, out] = ending(
      [&] { qv::readstudy(s, study, texts(cases, coords, matrix), excludedinto(study, shown)); }, shown);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "ErrMemory -- cases");
  EXPECT_TRUE(study.cases.empty());
}

TEST(InMemoryTexts, LoadLikeFilesAndFailInFileOrder) {
  const std::string cases = "A 3 10\r\n\nB 0 -1\nC 2 5\x1a junk";
  const std::string coords = "A 1 2\nB 3 4\nC 5 6\n";
  const std::string matrix = "A 0 1 0\nB 1 0 1\nC 0 1 0\n";
  qv::RunSettings s = inmemory();
  qv::Study study;
  std::string shown;
  auto [code, out] = ending(
      [&] { qv::readstudy(s, study, texts(cases, coords, matrix), excludedinto(study, shown)); }, shown);
  ASSERT_EQ(code, -100) << out;
  EXPECT_EQ(out, "- B is excluded.\n");
  ASSERT_EQ(study.N, 3);
  EXPECT_EQ(study.area[2].name, "C");
  EXPECT_EQ(study.area[2].observed, 2);
  EXPECT_EQ(study.area[1].longitude, 4.0);
  EXPECT_EQ(study.casetotals[0], 5);
  EXPECT_EQ(study.neighbourcount[1], 2);
  // A source without the coordinates text fails where the coordinates file is opened.
  qv::RunSettings t = inmemory();
  t.COORDINATES = "missing";
  qv::Study other;
  std::string othershown;
  std::tie(code, out) = ending([&] { qv::readstudy(t, other, texts(cases, coords, matrix)); }, othershown);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(out, "ErrFile missing.");
}
