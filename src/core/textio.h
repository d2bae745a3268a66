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
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// (".NAME.qvtmp-HOST-PID-XXXXXX", or ".qvtmp-HOST-PID-XXXXXX" where the long
// form would pass the system's limit on a name) and takes that name only at
// the commit, so that a run that fails or is stopped leaves the earlier file
// exactly as it was. A name that is a symbolic link replaces the file the link
// points to; a name that exists and is not a regular file (a device such as
// /dev/null, a FIFO) is written in place. Every write is checked: a failure
// prints "Write Error -- " and the name and ends the run with the file's
// open-failure code.
struct TextWriter {
  FILE* fp = nullptr;
  std::string name;                   // the name as the user gave it
  std::string target;                 // where commit() puts the file ("" when written in place)
  std::string temp;                   // the temporary file ("" when written in place)
  int code = 0;                       // exit code of a failure of this file
  uint64_t tempdev = 0, tempino = 0;  // the temporary file's identity
  TextWriter() = default;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { discard(); }
  // Creates the temporary file (or opens a non-regular file in place); false
  // when the name was not set or the file cannot be created. The temporary
  // files that ended runs of this host left in that folder are removed first.
  bool open(const std::optional<std::string>& path, int failcode);
  bool isopen() const { return fp != nullptr; }
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Flushes the file to the disk and closes it, checked. The temporary file
  // stays for the commit.
  void finish();
  // Gives this one finished file its final name (see commitall for a run's files).
  void commit();
  // Closes the file and removes the temporary file, if any.
  void discard();
  // True when the rename of the finished temporary file onto its target can
  // succeed: the temporary is still this writer's file, the folder can be
  // written, and the target is missing or a regular file on the same mount
  // (not a mount point itself, nor a file that a sticky folder keeps).
  bool replaceable() const;
  [[noreturn]] void writeerror() const;
};

// Gives the finished files of one run their names as one commit:
// - every file is flushed to the disk first, and every target is checked
//   (replaceable()) before the first rename; a file that fails either ends
//   the run with its code and nothing renamed;
// - from the first rename on, SIGINT, SIGTERM, SIGHUP and SIGPIPE are held
//   back, in this thread for good and, through SignalCleanup, in the others:
//   a signal during or after the commit no longer stops the run;
// - the files are renamed in the order given, each folder flushed to the
//   disk before the last file is renamed: the last file (the report, which
//   names the run) is the last to appear. A rename that fails all the same
//   puts back what the earlier renames replaced before the run ends.
void commitall(std::initializer_list<TextWriter*> files);

// True once commitall has begun renaming (a signal then is held back).
bool committing();

// Temporary output files of the run that is in progress. They are removed when
// the run fails and, through removetempfiles(), when it is stopped by a signal.
void removetempfiles();

// The part of a temporary name that tells which process made it, "HOST-PID":
// HOST is eight hex digits of the host name and the process-id namespace, so
// that a process id is only ever compared on the host (and in the container)
// where it means something.
std::string processmarker();

// The "HOST-PID" marker of a temporary name that ends in TAG + "HOST-PID-XXXXXX"
// (TAG is ".qvtmp-" for output files), or "" when the name is not one.
std::string_view tempmarker(std::string_view name, std::string_view tag);

// The temporary name of an output file LEAF, for mkstemp: ".LEAF.qvtmp-HOST-PID-XXXXXX",
// or ".qvtmp-HOST-PID-XXXXXX" where the long form passes `limit` bytes.
std::string tempname(const std::string& leaf, size_t limit);

// The longest file name that the folder's file system takes.
size_t namemax(const std::string& folder);

// The folder of a file name ("." for a bare name).
std::string folderof(const std::filesystem::path& file);

// Resolves a chain of symbolic links to the name of the file they point to.
std::filesystem::path followlinks(std::filesystem::path p);

// The mount that a name is on, the name itself not followed (0 when the system cannot say).
uint64_t mountof(const char* path);

// Flushes a folder's entries to the disk. Some file systems cannot (EINVAL):
// the caller's renames stand all the same, so nothing is reported.
void syncfolder(const std::string& folder);

// True when `temp` can be renamed onto `target`: the target's folder can be
// written, and the target is missing or of the temporary's kind (a file, or
// a folder for a folder) on the same mount, neither a symbolic link nor a
// mount point, nor a file of another user that a sticky folder keeps.
bool canreplace(const std::string& temp, const std::string& target);

// Renames each (from, to) in order, the folders flushed to the disk before the
// last rename and after it. Each replaced file is kept under a second name
// until all have succeeded: when a rename fails, what the earlier ones
// replaced is put back, and the index of the failed one is returned (errno
// says why). Returns moves.size() when all succeeded.
size_t renametogether(const std::vector<std::pair<std::string, std::string>>& moves);

// True when `marker` ("HOST-PID") names a process of this host and namespace
// that has ended.
bool endedprocess(std::string_view marker);

// Removes from `folder` the temporary files (".qvtmp-HOST-PID-XXXXXX" at the
// end of the name) of ended processes of this host: regular files of this
// user only, never one of a live process.
void removestaletemps(const std::string& folder);

// While alive, SIGINT, SIGTERM and SIGHUP remove the run's temporary files
// before they end the process as they would have, unless the commit has begun
// (then they are held back and the run completes). SIGPIPE and SIGXFSZ are
// ignored, so that a reader that goes away or a file-size limit fails a write
// instead of killing the run. Signals that were ignored stay ignored. The
// earlier handlers come back afterwards, unless the run has committed.
struct SignalCleanup {
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
};

// True when two file names name the same file: the same absolute, normalised
// path, the same existing file, or the same file not yet made (reached through
// symbolic links to folders, or a dangling link).
bool samefile(const std::string& a, const std::string& b);

}  // namespace qv
