// The text layer that every reader and writer of the program goes through.
//
// Input files are read the way this system has always read text: every
// carriage return is dropped, a Ctrl-Z (code 26) ends the file, a NUL byte ends
// the text of its line, and lines come in pieces of at most 255 characters, as
// from a 256-byte line buffer (a 300-character line is two lines).
// Output files get a carriage return before every line feed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Applies the input rules (CR dropped, Ctrl-Z ends, NUL ends its line) to raw bytes.
std::string cleantext(std::string_view raw);

// Reads and cleans a whole input file. Returns nullopt when the name was not set,
// the file cannot be opened, or the name is a folder.
std::optional<std::string> readtextfile(const std::optional<std::string>& path);

// Line reading over cleaned text, in pieces of at most 255 characters; a piece
// that ends a physical line keeps its '\n' (exactly as fgets into 256 bytes).
struct LineReader {
  std::string_view text;
  size_t pos = 0;
  explicit LineReader(std::string_view t) : text(t) {}
  bool readline(std::string& piece);
  void rewind() { pos = 0; }
};

// Token reading over cleaned text without regard to lines (white space separates).
struct TokenReader {
  std::string_view text;
  size_t pos = 0;
  explicit TokenReader(std::string_view t) : text(t) {}
  bool readtoken(std::string& token);
};

// True when the line holds at least one run of non-white-space characters.
bool hastoken(std::string_view line);

// Splits off the next white-space-separated token of `line` starting at `pos`.
bool nexttoken(std::string_view line, size_t& pos, std::string_view& token);

// Parameter-file integer: leading white space skipped, optional sign and digits
// up to the first other character, no digits give 0; saturates at the 32-bit ends.
int32_t paramint(const char* s);

// Parameter-file floating value: leading white space skipped, the longest prefix
// that forms a decimal number is taken; "inf", "nan" and hexadecimal forms give 0.
double paramfloat(const char* s);

// Whole-token conversions for the case, coordinates and matrix files.
// An integer is an optional sign and decimal digits within the 32-bit range.
bool tokenint(std::string_view tok, int32_t& value);
// A decimal number: optional sign, digits, optional fraction, optional exponent;
// the value must be finite (a value too small to represent reads as 0 or subnormal).
bool tokendecimal(std::string_view tok, double& value);

// An output file in text mode: every "\n" is written as "\r\n".
struct TextWriter {
  FILE* fp = nullptr;
  TextWriter() = default;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { close(); }
  // Creates or truncates the file; false when the name was not set or it cannot be opened.
  bool open(const std::optional<std::string>& path);
  bool isopen() const { return fp != nullptr; }
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void close();
};

}  // namespace qv
