// The two adjacency inputs: the streamed matrix reader (its failures in the
// order of the reading, whatever the block boundaries) and the neighbour file
// (a table of malformed files with their codes and messages).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "study/galfile.h"
#include "study/matrixfile.h"
#include "study/study.h"

namespace {

// Hands out its text a few bytes at a time, so that every token, carriage
// return and Ctrl-Z meets a block boundary somewhere.
class Trickle : public qv::ByteSource {
 public:
  Trickle(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  size_t read(char* buf, size_t cap) override {
    const size_t n = std::min({cap, step_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

qv::Study named(const std::vector<std::string>& names) {
  qv::Study s;
  s.N = static_cast<int32_t>(names.size());
  s.area.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    s.area[i].index = static_cast<int32_t>(i);
    s.area[i].name = names[i];
  }
  return s;
}

struct Ending {
  int code = -100;  // -100: the reader returned
  std::string out;
};

template <class F>
Ending ending(F&& f) {
  Ending e;
  try {
    f();
  } catch (const qv::RunError& x) {
    e.code = x.code;
    e.out = x.message;
  }
  return e;
}

std::vector<std::vector<qv::AreaIndex>> lists(const qv::Study& s) {
  std::vector<std::vector<qv::AreaIndex>> out;
  for (int32_t i = 0; i < s.N; ++i) {
    EXPECT_EQ(s.neighbourcount[i], static_cast<int32_t>(s.neighbours[i].size()));
    out.push_back(s.neighbours[i]);
  }
  return out;
}

const std::vector<std::string> kNames = {"A", "B", "C", "D"};

TEST(MatrixStream, ListsAndFailuresInReadingOrderAtEveryBlockSize) {
  struct Case {
    const char* what;
    std::string text;
    int code;
    std::string out;
  } cases[] = {
      // Values count only as non-zero; 2 against 2 is symmetric, the diagonal is
      // ignored, CR joins, Ctrl-Z ends the text, tokens after the last row are ignored.
      {"good", "A 7 2 0 0\r\nB 2 0 1 0\nC 0 1 -3 1\nD 0 0 1 0 junk x\x1a\0", -100, ""},
      {"carriage return inside a token", "A 0 1 0 0\nB 1\r 0 \r1\r 0\nC 0 1\r 0 1\n\rD 0 0 1 0", -100, ""},
      {"empty", "", 6, "ErrFile4"},
      {"missing row", "A 0 1 0 0 B 1 0 1 0 C 0 1 0 1", 6, "ErrFile4"},
      {"row name differs", "A 0 1 0 0 X 1 0 1 0", 14, "ErrFile4ID"},
      {"row name in another case", "a 0 1 0 0", 14, "ErrFile4ID"},
      {"entry missing", "A 0 1 0 0 B 1 0 1 0 C 0 1 0 1 D 0 0 1", 6, ""},
      {"entry not an integer", "A 0 1 0 0 B 1 0 1.0 0", 6, ""},
      {"entry beyond 32 bits", "A 0 4294967297 0 0", 6, ""},
      {"asymmetric values", "A 0 2 0 0 B 1 0 1 0 C 0 1 0 1 D 0 0 1 0", 6, ""},
      {"asymmetric zero", "A 0 1 0 0 B 1 0 1 0 C 0 1 0 1 D 0 0 0 0", 6, ""},
      // A NUL byte before the end of the text wins over every other failure.
      {"NUL after a bad name", std::string("A 0 1 0 0 X 1 0 1 0 C \0", 24), 6, ""},
      {"NUL after the last row", std::string("A 0 1 0 0 B 1 0 1 0 C 0 1 0 1 D 0 0 1 0 \0", 42), 6, ""},
      {"NUL inside the row name", std::string("A\0 0 1 0 0", 10), 6, ""},
      {"NUL after Ctrl-Z is no text", std::string("A 0 1 0 0 X\x1a\0", 13), 14, "ErrFile4ID"},
      // The asymmetry is only found after the last row, and the NUL before it.
      {"NUL after an asymmetric matrix", std::string("A 0 2 0 0 B 1 0 1 0 C 0 1 0 1 D 0 0 1 0 \0", 42), 6,
       ""},
  };
  const std::vector<std::vector<qv::AreaIndex>> expected = {{1}, {0, 2}, {1, 3}, {2}};
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(step));
      qv::Study s = named(kNames);
      Trickle in(c.text, step);
      const Ending e = ending([&] { qv::readmatrix(in, s); });
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.out, c.out);
      if (c.code == -100) {
        EXPECT_EQ(lists(s), expected);
      }
    }
  }
}

// Tokens far longer than any name or entry (a file of NUL bytes or of one
// endless token) are kept shortened: a number keeps its value, anything else
// is no entry and no name, and a NUL byte in the part not kept still wins.
TEST(MatrixStream, TokensLongerThanAnyValidOneAreBounded) {
  const std::string zeros(10000, '0'), digits(10000, '1'), letters(10000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string text;
    int code;
    std::string out;
  } cases[] = {
      {"an entry with many leading zeros", {"A", "B"}, "A 0 -" + zeros + "5 B -5 " + zeros, -100, ""},
      {"an entry of many digits", {"A", "B"}, "A 0 " + digits + " B 1 0", 6, ""},
      {"a long name that begins with the area's", {"A", "B"}, "A" + letters + " 0 1 B 1 0", 14, "ErrFile4ID"},
      {"a long number that is the area's name", {"7", "B"}, zeros + "7 0 1 B 1 0", 14, "ErrFile4ID"},
      {"a NUL byte in the part of a long token not kept",
       {"A", "B"},
       "A" + letters + std::string(1, '\0') + "y 0 1 B 1 0",
       6,
       ""},
      {"a file of NUL bytes", {"A", "B"}, std::string(size_t{3} << 20, '\0'), 6, ""},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(step));
      qv::Study s = named(c.names);
      Trickle in(c.text, step);
      const Ending e = ending([&] { qv::readmatrix(in, s); });
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.out, c.out);
      if (c.code == -100) {
        EXPECT_EQ(lists(s), (std::vector<std::vector<qv::AreaIndex>>{{1}, {0}}));
      }
    }
  }
}

TEST(MatrixStream, LongNamesAndEntriesAcrossBlocks) {
  // A 300-character name (which no 255-character line piece could hold) and
  // entries with signs and leading zeros, trickled one byte at a time.
  const std::string longname(300, 'n');
  qv::Study s = named({longname, "B"});
  Trickle in(longname + " 0 -0000000005\nB -5 +0", 1);
  const Ending e = ending([&] { qv::readmatrix(in, s); });
  EXPECT_EQ(e.code, -100) << e.out;
  EXPECT_EQ(lists(s), (std::vector<std::vector<qv::AreaIndex>>{{1}, {0}}));
}

// The neighbour file of a four-area chain A - B - C - D, then malformed files.
TEST(NeighbourFile, ReadsListsAndRefusesMalformedFiles) {
  struct Case {
    const char* what;
    std::string text;
    int code;
    std::string out;
  } cases[] = {
      {"good", "0 4 layer id\nA 1\nB\nB 2\nA C\nC 2\nB D\nD 1\nC\n", -100, ""},
      {"any order, short header, blank lines, CR dropped", "4\r\n\nD 1\nC\n\nB 2\nC A\nC 2\nD B\nA 1\nB",
       -100, ""},
      {"self and duplicate neighbours ignored", "4\nA 3\nB A B\nB 2\nA C\nC 3\nB D D\nD 1\nC\n", -100, ""},
      {"empty", "", 6, "ErrFile4 -- bad header"},
      {"header not a count", "x\nA 0\n", 6, "ErrFile4 -- bad header"},
      {"header of four tokens not starting with 0", "1 4 layer id\n", 6, "ErrFile4 -- bad header"},
      {"header count differs", "0 5 layer id\n", 6, "ErrFile4 -- header counts 5 areas, not 4"},
      {"area line of one token", "4\nA 1\nB\nB\n", 6, "ErrFile4 -- bad line after A"},
      {"area line with a negative count", "4\nA -1\n", 6, "ErrFile4 -- bad line after header"},
      {"unknown area id", "4\nA 1\nB\nE 1\nB\n", 14, "ErrFile4ID -- unknown id E"},
      {"unknown neighbour id", "4\nA 2\nB Z\n", 14, "ErrFile4ID -- unknown id Z"},
      {"id in another letter case", "4\na 1\nB\n", 14, "ErrFile4ID -- unknown id a"},
      {"area listed twice", "4\nA 1\nB\nA 1\nB\n", 6, "ErrFile4 -- A listed twice"},
      {"fewer ids than the count", "4\nA 2\nB\n", 6, "ErrFile4 -- A has 1 neighbour ids, not 2"},
      {"more ids than the count", "4\nA 1\nB C\n", 6, "ErrFile4 -- A has 2 neighbour ids, not 1"},
      {"list line missing at the end", "4\nA 1", 6, "ErrFile4 -- A has 0 neighbour ids, not 1"},
      {"area missing", "4\nA 1\nB\nB 2\nA C\nD 1\nC\n", 6, "ErrFile4 -- C missing"},
      {"asymmetric pair", "4\nA 1\nB\nB 2\nA C\nC 1\nD\nD 1\nC\n", 6,
       "ErrFile4 -- B lists C but not the reverse"},
      {"NUL byte", std::string("4\nA 1\nB\0\n", 10), 6, "ErrFile4 -- NUL byte in the neighbour file"},
  };
  // Ids longer than any area name, named by file and line; a list line of a
  // million ids (a neighbour named again counts once) read id by id.
  const std::string longid(300, 'B');
  std::string million;
  for (int k = 0; k < 1000000; ++k) million += "B ";
  const Case more[] = {
      {"long area id", "4\n\n" + longid + " 1\nB\n", 14,
       "ErrFile4ID -- line 3 of nb.gal: an id longer than 127 characters"},
      {"long neighbour id", "4\nA 2\nB " + longid + "\n", 14,
       "ErrFile4ID -- line 3 of nb.gal: an id longer than 127 characters"},
      {"long id that begins with an area's name, count first", "4\nA 1\nB " + longid + "\n", 6,
       "ErrFile4 -- A has 2 neighbour ids, not 1"},
      {"NUL byte after an unknown id", std::string("4\nA 1\nE\nB 1\nA\n\0", 15), 6,
       "ErrFile4 -- NUL byte in the neighbour file"},
      {"NUL byte inside a long id", "4\nA 1\n" + longid + std::string(5000, 'x') + std::string(1, '\0'), 6,
       "ErrFile4 -- NUL byte in the neighbour file"},
      {"a million ids", "4\nA 1000000\n" + million + "\nB 2\nA C\nC 2\nB D\nD 1\nC\n", -100, ""},
      {"a million ids, one too many", "4\nA 999999\n" + million + "\n", 6,
       "ErrFile4 -- A has 1000000 neighbour ids, not 999999"},
  };
  // Every case at several block sizes (the long texts not one byte at a time).
  const std::vector<std::vector<qv::AreaIndex>> expected = {{1}, {0, 2}, {1, 3}, {2}};
  auto check = [&](const Case& c, std::initializer_list<size_t> steps) {
    for (size_t step : steps) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(step));
      qv::Study s = named(kNames);
      Trickle in(c.text, step);
      const Ending e = ending([&] { qv::readgal(in, s, "nb.gal"); });
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.out, c.out);
      if (c.code == -100) {
        EXPECT_EQ(lists(s), expected);
      }
    }
  };
  for (const Case& c : cases) check(c, {1, 3, size_t{1} << 20});
  for (const Case& c : more) check(c, {7, size_t{1} << 20});
  // A name that two areas share cannot be told apart in a neighbour file.
  qv::Study s = named({"A", "B", "A"});
  const Ending e = ending([&] { qv::readgal("3\nA 1\nB\n", s); });
  EXPECT_EQ(e.code, 14);
  EXPECT_EQ(e.out, "ErrFile4ID -- id A names more than one area");
}

}  // namespace
