// The text layer: cleaning of input bytes, line pieces, tokens, number parsing
// and CR LF output. Every file the program reads or writes goes through here.
#include "data/textio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qv {

namespace {

// The value is ASCII SUB, the code the Ctrl-Z key produces; cleantext stops at the first one
// wherever it stands.
constexpr char kCtrlZ = 26;
constexpr size_t kPieceChars = 255;  // a 256-byte line buffer holds 255 characters

// White space as the C library sees it in the "C" locale.
bool isspacechar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isdigitchar(char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of s[from..] that forms a decimal number:
// optional sign, digits with an optional fraction (at least one digit in all),
// optional exponent. Returns 0 when there is no number.
size_t decimalprefix(std::string_view s, size_t from) {
  // Bounds are checked before each read, so `from` may equal s.size(); the result is then 0, as it
  // is for a lone sign.
  size_t p = from;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  size_t digits = 0;
  while (p < s.size() && isdigitchar(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
    // The point is taken only if a digit stands on either side: "5." gives 2 and ".5" gives 2,
    // while "." leaves `digits` at 0 and gives 0.
    size_t q = p + 1;
    size_t fraction = 0;
    while (q < s.size() && isdigitchar(s[q])) ++q, ++fraction;
    if (digits + fraction > 0) {
      p = q;
      digits += fraction;
    }
  }
  if (digits == 0) return 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    // The exponent is tried with a second index, so that an incomplete one is left out instead of
    // spoiling the number: "2e+" gives 1 and "2e+3" gives 4.
    size_t q = p + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    size_t expdigits = 0;
    while (q < s.size() && isdigitchar(s[q])) ++q, ++expdigits;
    if (expdigits > 0) p = q;
  }
  return p - from;
}

// Converts a string that is exactly a decimal number (checked by decimalprefix).
double decimalvalue(std::string_view number) {
  // strtod needs a terminating NUL and would read past the end of a view, so the number is copied
  // first.
  std::string copy(number);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::string cleantext(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  bool skipping = false;  // after a NUL, until the end of the physical line
  for (char c : raw) {
    // Tested before the skipping state, so a Ctrl-Z behind a NUL still ends the text.
    if (c == kCtrlZ) break;
    if (c == '\r') continue;
    if (c == '\n') {
      skipping = false;
      text.push_back(c);
      continue;
    }
    // The bytes "ab", NUL, "cd", LF, "ef" come out as "ab", LF, "ef": the line feed survives, so
    // the line count stays right.
    if (c == '\0') skipping = true;
    if (!skipping) text.push_back(c);
  }
  return text;
}

std::optional<std::string> readtextfile(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  FILE* fp = std::fopen(path->c_str(), "rb");
  if (!fp) return std::nullopt;
  struct stat info;
  // On Linux, fopen can open a folder for reading, so the type is checked on the open handle.
  if (fstat(fileno(fp), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(fp);
    return std::nullopt;
  }
  std::string raw;
  std::vector<char> block(1 << 16);
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), fp)) > 0) raw.append(block.data(), got);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose. A partly read file is never returned.
  bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) return std::nullopt;
  return cleantext(raw);
}

bool LineReader::readline(std::string& piece) {
  if (pos >= text.size()) return false;
  size_t end = pos;
  // A line of 300 characters plus '\n' gives pieces of 255 and 46. With exactly 255 characters,
  // the '\n' comes alone as the next piece.
  size_t limit = std::min(text.size(), pos + kPieceChars);
  while (end < limit) {
    if (text[end++] == '\n') break;
  }
  piece.assign(text.substr(pos, end - pos));
  pos = end;
  return true;
}

bool TokenReader::readtoken(std::string& token) {
  while (pos < text.size() && isspacechar(text[pos])) ++pos;
  // At the end of the text `token` keeps its old value, so callers must go by the result.
  if (pos >= text.size()) return false;
  size_t start = pos;
  while (pos < text.size() && !isspacechar(text[pos])) ++pos;
  token.assign(text.substr(start, pos - start));
  return true;
}

bool hastoken(std::string_view line) {
  for (char c : line)
    if (!isspacechar(c)) return true;
  return false;
}

// Here `token` is a view into `line` and is valid only as long as the characters behind it; `pos`
// is left just past the token, ready for the next call.
bool nexttoken(std::string_view line, size_t& pos, std::string_view& token) {
  while (pos < line.size() && isspacechar(line[pos])) ++pos;
  if (pos >= line.size()) return false;
  size_t start = pos;
  while (pos < line.size() && !isspacechar(line[pos])) ++pos;
  token = line.substr(start, pos - start);
  return true;
}

int32_t paramint(const char* s) {
  while (isspacechar(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  // Accumulate the magnitude and stop growing once it is past the 32-bit range.
  int64_t magnitude = 0;
  // The cap is 2147483648, one above the largest int32_t, so that "-2147483648" keeps its exact
  // value. Capping after every digit also keeps the next multiplication by 10 far inside 64 bits.
  const int64_t cap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (isdigitchar(*s)) {
    magnitude = magnitude * 10 + (*s++ - '0');
    if (magnitude > cap) magnitude = cap;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

double paramfloat(const char* s) {
  std::string_view text(s);
  size_t start = 0;
  while (start < text.size() && isspacechar(text[start])) ++start;
  // Trailing text is ignored: "12.5abc" has a prefix of 4 characters and gives 12.5.
  size_t length = decimalprefix(text, start);
  if (length == 0) return 0.0;
  return decimalvalue(text.substr(start, length));
}

bool tokenint(std::string_view tok, int32_t& value) {
  size_t p = 0;
  bool negative = false;
  if (p < tok.size() && (tok[p] == '+' || tok[p] == '-')) negative = (tok[p++] == '-');
  // Refuses an empty token and a lone sign, which would otherwise pass as 0.
  if (p == tok.size()) return false;
  int64_t magnitude = 0;
  for (; p < tok.size(); ++p) {
    if (!isdigitchar(tok[p])) return false;
    magnitude = magnitude * 10 + (tok[p] - '0');
    // Holding the magnitude at 2^32 prevents overflow on long digit strings and still fails the
    // range check with either sign.
    if (magnitude > int64_t{1} << 32) magnitude = int64_t{1} << 32;  // already out of range
  }
  int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool tokendecimal(std::string_view tok, double& value) {
  // The empty token needs its own test, since its prefix length 0 equals its size. "1.5x" fails
  // because 3 of its 4 characters form the number.
  if (tok.empty() || decimalprefix(tok, 0) != tok.size()) return false;
  double v = decimalvalue(tok);
  // A well-formed token such as "1e999" overflows to infinity in strtod and is refused here;
  // `value` is set only on success.
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

bool TextWriter::open(const std::optional<std::string>& path) {
  // A writer can be reopened: the earlier file is closed first, and `fp` is null if no new one
  // follows.
  close();
  if (!path) return false;
  fp = std::fopen(path->c_str(), "wb");
  return fp != nullptr;
}

void TextWriter::print(const char* fmt, ...) {
  // Printing to a writer that is not open does nothing, so callers need not test for it.
  if (!fp) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up `ap`; the copy is needed to format again when the text is too long
  // for `small`.
  va_copy(again, ap);
  int length = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::string text;
  // The length leaves out the terminating NUL, so 511 characters fit and 512 take the second pass.
  if (static_cast<size_t>(length) < sizeof small) {
    text.assign(small, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    // Added to every line feed, including those from string arguments; a "\r\n" passed in would
    // become "\r\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  std::fwrite(out.data(), 1, out.size(), fp);
}

void TextWriter::close() {
  if (fp) std::fclose(fp);
  // Clearing the pointer makes a second call harmless, as when the destructor follows an explicit
  // close.
  fp = nullptr;
}

}  // namespace qv
