// The text layer that every reader and writer of the program goes through.
//
// Input files are read the way this system has always read text: every
// carriage return is dropped, a Ctrl-Z (code 26) ends the file, and lines come
// in pieces of at most 255 characters, as from a 256-byte line buffer (a
// 300-character line is two lines). A NUL byte is kept: it is never part of
// text, so each reader refuses the line (or file) that holds one.
// Output files get a carriage return before every line feed. They are written
// under temporary names beside their final names and take those names only
// when the run has completed (see TextWriter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Applies the input rules (CR dropped, Ctrl-Z ends) to raw bytes.
std::string cleantext(std::string_view raw);

// True when the text holds a NUL byte.
inline bool hasnul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Reads and cleans a whole input file. Returns nullopt when the name was not set,
// the file cannot be opened, or the name is a folder. A file that the memory
// cannot hold prints "ErrMemory -- " and its name and ends the run with code 1.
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
//
// The file is written under a temporary name in the folder of its final name
// and takes that name only at commit(), so that a run that fails or is stopped
// leaves the earlier file exactly as it was. A name that is a symbolic link
// replaces the file the link points to; a name that exists and is not a
// regular file (a device such as /dev/null, a FIFO) is written in place.
// Every write is checked: a failure prints "Write Error -- " and the name and
// ends the run with the file's open-failure code.
struct TextWriter {
  FILE* fp = nullptr;
  std::string name;    // the name as the user gave it
  std::string target;  // where commit() puts the file ("" when written in place)
  std::string temp;    // the temporary file ("" when written in place)
  int code = 0;        // exit code of a failure of this file
  TextWriter() = default;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { discard(); }
  // Creates the temporary file (or opens a non-regular file in place); false
  // when the name was not set or the file cannot be created.
  bool open(const std::optional<std::string>& path, int failcode);
  bool isopen() const { return fp != nullptr; }
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Flushes and closes the file, checked. The temporary file stays for commit().
  void finish();
  // Gives the finished file its final name.
  void commit();
  // Closes the file and removes the temporary file, if any.
  void discard();
  [[noreturn]] void writeerror() const;
};

// Temporary output files of the run that is in progress. They are removed when
// the run fails and, through removetempfiles(), when it is stopped by a signal.
void removetempfiles();

// While alive, SIGINT and SIGTERM remove the run's temporary files before they
// end the process as they would have; the earlier handlers come back afterwards.
struct SignalCleanup {
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
};

// True when two file names name the same file: the same absolute, normalised
// path, or the same existing file.
bool samefile(const std::string& a, const std::string& b);

}  // namespace qv
