// The text layer: input cleaning, 255-character line pieces, number parsing and
// CR LF output.
#include "core/textio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

using namespace std::string_literals;

// Drains a LineReader over text and keeps every piece, newline included, so a test can compare
// exactly where the splits fall. The same string is passed to each readline call; push_back copies
// it before the next call overwrites it.
std::vector<std::string> pieces(std::string_view text) {
  qv::LineReader reader(text);
  std::vector<std::string> out;
  std::string piece;
  while (reader.readline(piece)) out.push_back(piece);
  return out;
}

// Gives a test its own new folder and removes it with all its contents at scope end. Declare it
// before any writer that works inside it: locals are destroyed in reverse order, so the writer is
// gone before the folder is.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorvex-textio-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() {
    // With an error_code, remove_all reports failure through ec; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Returns the raw bytes, without the cleaning done by readtextfile, so that CR LF pairs stay
// visible to the comparison. A file that cannot be opened gives an empty string.
std::string readbytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TextInput, CleaningRules) {
  // Carriage returns vanish wherever they are, Ctrl-Z ends the text, a NUL is
  // kept for the readers to refuse (it never silently shortens a field).
  EXPECT_EQ(qv::cleantext("a\r\nb\rc\r\n"), "a\nbc\n");
  // The literal is split because a hex escape takes every hex digit that follows: "\x1ac" would be
  // read as one escape.
  EXPECT_EQ(qv::cleantext("a\nb\x1a"
                          "c\nd\n"),
            "a\nb");
  // The s suffix takes the length from the literal; a plain char pointer would end at the NUL and
  // the test would see only "ab".
  EXPECT_EQ(qv::cleantext("ab\0cd\nef\n"s), "ab\0cd\nef\n"s);
  EXPECT_EQ(qv::cleantext("ab\0c\x1a"
                          "d\nef\n"s),
            "ab\0c"s);
  // Split for a similar reason: an octal escape takes up to three octal digits, so "\0188" would
  // give the character \01 followed by "88", with no NUL in it.
  EXPECT_TRUE(
      qv::hasnul(qv::cleantext("3\0"
                               "188\r\n"s)));
  EXPECT_FALSE(qv::hasnul(qv::cleantext("ab\x1a\0"s)));  // after Ctrl-Z nothing is text
  EXPECT_EQ(qv::cleantext(""), "");
}

TEST(TextInput, LinePiecesAreThoseOfA256ByteBuffer) {
  const std::string s254(254, 'a'), s255(255, 'b'), s300(300, 'c');
  // 254 characters and the newline make 255, which still fits in one piece.
  EXPECT_EQ(pieces(s254 + "\nx"), (std::vector<std::string>{s254 + "\n", "x"}));
  // 255 characters fill the buffer; the newline comes as a piece of its own.
  EXPECT_EQ(pieces(s255 + "\nx\n"), (std::vector<std::string>{s255, "\n", "x\n"}));
  // 300 characters split into 255 and 45, and the newline stays with the second piece.
  EXPECT_EQ(pieces(s300 + "\n"),
            (std::vector<std::string>{s300.substr(0, 255), std::string(45, 'c') + "\n"}));
  // 510 is exactly twice 255: the text ends on a piece boundary and no empty third piece may
  // follow.
  EXPECT_EQ(pieces(std::string(510, 'd')),
            (std::vector<std::string>{std::string(255, 'd'), std::string(255, 'd')}));
  EXPECT_EQ(pieces("\n\n"), (std::vector<std::string>{"\n", "\n"}));
  EXPECT_TRUE(pieces("").empty());

  qv::LineReader reader("one\ntwo\n");
  std::string piece;
  ASSERT_TRUE(reader.readline(piece));
  ASSERT_TRUE(reader.readline(piece));
  EXPECT_FALSE(reader.readline(piece));
  // Reaching the end is not final: after rewind the same reader starts again at the first line.
  reader.rewind();
  ASSERT_TRUE(reader.readline(piece));
  EXPECT_EQ(piece, "one\n");
}

TEST(TextInput, Tokens) {
  EXPECT_FALSE(qv::hastoken(" \t\v\f\n"));
  EXPECT_TRUE(qv::hastoken("  x\n"));

  std::string_view tok;
  size_t pos = 0;
  std::string_view line = " \tab\t cd\n";
  // nexttoken carries its position in pos, so the caller starts it at 0 and leaves it alone
  // between calls on the same line.
  ASSERT_TRUE(qv::nexttoken(line, pos, tok));
  EXPECT_EQ(tok, "ab");
  ASSERT_TRUE(qv::nexttoken(line, pos, tok));
  EXPECT_EQ(tok, "cd");
  EXPECT_FALSE(qv::nexttoken(line, pos, tok));

  // The token reader ignores line structure.
  qv::TokenReader reader("A 1\n  2\n\nB\t3");
  std::vector<std::string> got;
  std::string t;
  while (reader.readtoken(t)) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "1", "2", "B", "3"}));
}

// Parameter integers never fail: leading blanks and one sign are accepted, digits are read up to
// the first other character, and no digits gives 0. So "1e3" is 1, "- 5" is 0, and 2147483648 is
// held at the int32 maximum.
TEST(NumberParsing, ParameterIntegersSaturate) {
  const int32_t mx = std::numeric_limits<int32_t>::max(), mn = std::numeric_limits<int32_t>::min();
  struct Row {
    const char* text;
    int32_t value;
  } rows[] = {
      {"42", 42},
      {"  \t42abc", 42},
      {"+7", 7},
      {"-3 ", -3},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", mx},
      {"2147483648", mx},
      {"99999999999999999999999", mx},
      {"-2147483648", mn},
      {"-2147483649", mn},
      {"-99999999999999999999999", mn},
      {"0009", 9},
      {"1e3", 1},
      {"3.9", 3},
  };
  for (const Row& r : rows) EXPECT_EQ(qv::paramint(r.text), r.value) << r.text;
}

// An incomplete exponent is dropped, so "1e+" is 1.0, while "1.5e3km" uses its exponent and gives
// 1500. Words such as "inf" and "nan" give 0, and "0x1p3" stops after its first 0.
TEST(NumberParsing, ParameterFloatsTakeTheLongestDecimalPrefix) {
  struct Row {
    const char* text;
    double value;
  } rows[] = {
      {"6370.0", 6370.0}, {" \t0.05", 0.05}, {"1.5e3km", 1500.0}, {"1e", 1.0},   {"1e+", 1.0},
      {"-.5", -0.5},      {"5.", 5.0},       {".", 0.0},          {"+.e1", 0.0}, {"inf", 0.0},
      {"-infinity", 0.0}, {"nan", 0.0},      {"0x1p3", 0.0},      {"", 0.0},     {"2E-2x", 0.02},
  };
  for (const Row& r : rows) EXPECT_EQ(qv::paramfloat(r.text), r.value) << r.text;
  // Overflow gives infinity here, whereas tokendecimal refuses the same text.
  EXPECT_TRUE(std::isinf(qv::paramfloat("1e999")));
  // The single-precision threshold is the float nearest the decimal value.
  EXPECT_EQ(static_cast<float>(qv::paramfloat("0.2")), 0.2f);
}

// Unlike paramint, tokenint must use up the whole token and refuses values out of range instead of
// clamping them. The value column of a refused row is only a filler and is not compared.
TEST(NumberParsing, WholeTokenIntegers) {
  struct Row {
    const char* text;
    bool ok;
    int32_t value;
  } rows[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+12", true, 12},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"2147483647", true, std::numeric_limits<int32_t>::max()},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"3.2", false, 0},
      {"12abc", false, 0},
      {"1e3", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"0x10", false, 0},
  };
  for (const Row& r : rows) {
    int32_t v = -12345;
    EXPECT_EQ(qv::tokenint(r.text, v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
}

// Overflow and underflow differ: "1e999" is refused, but "1e-400" is accepted and becomes 0.
TEST(NumberParsing, WholeTokenDecimals) {
  struct Row {
    const char* text;
    bool ok;
    double value;
  } rows[] = {
      {"1", true, 1.0},   {"-2.5", true, -2.5},    {".5", true, 0.5},        {"5.", true, 5.0},
      {"1e5", true, 1e5}, {"1E-2", true, 0.01},    {"+3.25e+1", true, 32.5}, {"1e-400", true, 0.0},
      {"1e", false, 0},   {"12abc", false, 0},     {"1.2.3", false, 0},      {"nan", false, 0},
      {"inf", false, 0},  {"-Infinity", false, 0}, {"1e999", false, 0},      {"0x1p3", false, 0},
      {".", false, 0},    {"", false, 0},          {"1,5", false, 0},
  };
  for (const Row& r : rows) {
    double v = -1;
    EXPECT_EQ(qv::tokendecimal(r.text, v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
  double v = 0;
  ASSERT_TRUE(qv::tokendecimal("4.9e-324", v));
  EXPECT_EQ(v, std::numeric_limits<double>::denorm_min());
}

TEST(TextFiles, ReadingAndWriting) {
  TempFolder dir;
  const auto in = dir.path / "in.txt";
  {
    std::ofstream out(in, std::ios::binary);
    out << "a\r\nb\r\n\x1a"
           "c\r\n";
  }
  // The carriage returns are dropped and everything from Ctrl-Z on is cut, so the "c" line does
  // not appear.
  EXPECT_EQ(qv::readtextfile(in.string()), std::optional<std::string>("a\nb\n"));
  EXPECT_EQ(qv::readtextfile(std::nullopt), std::nullopt);
  EXPECT_EQ(qv::readtextfile((dir.path / "missing.txt").string()), std::nullopt);
  EXPECT_EQ(qv::readtextfile(dir.path.string()), std::nullopt);  // a folder
  EXPECT_EQ(qv::readtextfile(std::string()), std::nullopt);

  const auto outpath = dir.path / "out.txt";
  {
    qv::TextWriter w;
    ASSERT_TRUE(w.open(outpath.string(), 7));
    w.print("%d\t%s\n", 7, "x");
    w.print("no end");
    w.print("\n\n");
    // Formatted text of this length must come through whole, not cut to some fixed buffer size.
    const std::string longtext(1000, 'z');
    w.print("%s\n", longtext.c_str());
    EXPECT_FALSE(std::filesystem::exists(outpath));  // only the temporary file so far
    w.commit();
  }
  EXPECT_EQ(readbytes(outpath), "7\tx\r\nno end\r\n\r\n" + std::string(1000, 'z') + "\r\n");
  {
    // A writer that is not committed leaves the earlier file as it was and no
    // temporary file behind.
    qv::TextWriter w;
    ASSERT_TRUE(w.open(outpath.string(), 7));
    w.print("replacement\n");
  }
  EXPECT_EQ(readbytes(outpath), "7\tx\r\nno end\r\n\r\n" + std::string(1000, 'z') + "\r\n");
  // Counts the folder's entries; a leftover temporary file would make it 3. This has to run before
  // the link below adds an entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);  // in.txt, out.txt
  {
    // Through a symbolic link the file it points to is replaced; the link stays.
    const auto link = dir.path / "link.txt";
    // The relative target is resolved against the link's own folder, not the working directory.
    std::filesystem::create_symlink("out.txt", link);
    qv::TextWriter w;
    ASSERT_TRUE(w.open(link.string(), 7));
    w.print("via link\n");
    w.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readbytes(outpath), "via link\r\n");
  }

  qv::TextWriter w;
  // No path, a folder as path and a missing parent folder each make open return false, and the
  // writer stays closed throughout.
  EXPECT_FALSE(w.open(std::nullopt, 7));
  EXPECT_FALSE(w.open(dir.path.string(), 7));
  EXPECT_FALSE(w.open((dir.path / "no-such-folder" / "x.txt").string(), 7));
  EXPECT_FALSE(w.isopen());
  w.print("ignored\n");  // printing to a closed writer does nothing
}

TEST(TextOutput, FailedWritesEndTheRunWithTheFilesCode) {
  // /dev/full takes the open (a device is written in place) and refuses every write.
  int code = 0;
  std::string message;
  try {
    qv::TextWriter w;
    ASSERT_TRUE(w.open(std::string("/dev/full"), 21));
    // The error may surface in any print or only in finish, depending on buffering; both are
    // inside the try, so either passes.
    for (int i = 0; i < 10000; ++i) w.print("line %d\n", i);
    w.finish();
  } catch (const qv::RunError& e) {
    code = e.code;
    message = e.message;
  }
  // The code is the number given to open. Had nothing been thrown, code would still be 0 and this
  // would fail.
  EXPECT_EQ(code, 21);
  EXPECT_EQ(message, "Write Error -- /dev/full");
}

TEST(TextOutput, SameFileByPathOrByIdentity) {
  TempFolder dir;
  const auto a = dir.path / "a.txt";
  { std::ofstream(a) << "x"; }
  std::filesystem::create_symlink(a, dir.path / "b.txt");
  // "sub" is never created, so the two paths can only match if "sub/.." is cancelled in the path
  // text.
  EXPECT_TRUE(qv::samefile(a.string(), (dir.path / "." / "sub" / ".." / "a.txt").string()));
  EXPECT_TRUE(qv::samefile(a.string(), (dir.path / "b.txt").string()));  // the same existing file
  // Neither path exists, so there is no file identity to compare and equal paths must be enough.
  EXPECT_TRUE(qv::samefile((dir.path / "new.txt").string(), (dir.path / "new.txt").string()));
  EXPECT_FALSE(qv::samefile(a.string(), (dir.path / "new.txt").string()));
}

}  // namespace
