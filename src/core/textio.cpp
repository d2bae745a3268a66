// The text layer: cleaning of input bytes, line pieces, tokens, number parsing
// and CR LF output. Every file the program reads or writes goes through here.
#include "core/textio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "core/memory.h"

namespace qv {

namespace {

constexpr char kCtrlZ = 26;
constexpr size_t kPieceChars = 255;  // a 256-byte line buffer holds 255 characters

// White space as the C library sees it in the "C" locale.
bool isspacechar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isdigitchar(char c) { return c >= '0' && c <= '9'; }

// Length of the longest prefix of s[from..] that forms a decimal number:
// optional sign, digits with an optional fraction (at least one digit in all),
// optional exponent. Returns 0 when there is no number.
size_t decimalprefix(std::string_view s, size_t from) {
  size_t p = from;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  size_t digits = 0;
  while (p < s.size() && isdigitchar(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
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
  std::string copy(number);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::string cleantext(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c == kCtrlZ) break;
    if (c == '\r') continue;
    text.push_back(c);
  }
  return text;
}

std::optional<std::string> readtextfile(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  FILE* fp = std::fopen(path->c_str(), "rb");
  if (!fp) return std::nullopt;
  struct stat info;
  if (fstat(fileno(fp), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(fp);
    return std::nullopt;
  }
  // The raw bytes and the cleaned text are held at the same time.
  const uint64_t size = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  if (!tablefits(2 * size)) {
    std::fclose(fp);
    failmemory("ErrMemory -- " + *path);
  }
  std::optional<std::string> text;
  bool failed = false;
  try {
    std::string raw;
    raw.reserve(static_cast<size_t>(size));
    std::vector<char> block(1 << 16);
    size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), fp)) > 0) raw.append(block.data(), got);
    failed = std::ferror(fp) != 0;
    if (!failed) text = cleantext(raw);
  } catch (const std::bad_alloc&) {
    std::fclose(fp);
    failmemory("ErrMemory -- " + *path);
  } catch (const std::length_error&) {
    std::fclose(fp);
    failmemory("ErrMemory -- " + *path);
  }
  std::fclose(fp);
  if (failed) return std::nullopt;
  return text;
}

bool LineReader::readline(std::string& piece) {
  if (pos >= text.size()) return false;
  size_t end = pos;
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
  size_t length = decimalprefix(text, start);
  if (length == 0) return 0.0;
  return decimalvalue(text.substr(start, length));
}

bool tokenint(std::string_view tok, int32_t& value) {
  size_t p = 0;
  bool negative = false;
  if (p < tok.size() && (tok[p] == '+' || tok[p] == '-')) negative = (tok[p++] == '-');
  if (p == tok.size()) return false;
  int64_t magnitude = 0;
  for (; p < tok.size(); ++p) {
    if (!isdigitchar(tok[p])) return false;
    magnitude = magnitude * 10 + (tok[p] - '0');
    if (magnitude > int64_t{1} << 32) magnitude = int64_t{1} << 32;  // already out of range
  }
  int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool tokendecimal(std::string_view tok, double& value) {
  if (tok.empty() || decimalprefix(tok, 0) != tok.size()) return false;
  double v = decimalvalue(tok);
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

namespace {

// The temporary files of the run in progress, kept where a signal handler can
// read them without allocating: a slot is filled before the count covers it.
constexpr int kMaxTempFiles = 16;
char tempnames[kMaxTempFiles][4096];
volatile std::sig_atomic_t tempcount = 0;

void registertemp(const std::string& name) {
  if (tempcount >= kMaxTempFiles || name.size() >= sizeof tempnames[0]) return;
  std::memcpy(tempnames[tempcount], name.c_str(), name.size() + 1);
  tempcount = tempcount + 1;
}

void unregistertemp(const std::string& name) {
  for (int i = 0; i < tempcount; ++i) {
    if (name == tempnames[i]) tempnames[i][0] = '\0';
  }
  bool any = false;
  for (int i = 0; i < tempcount; ++i) any = any || tempnames[i][0] != '\0';
  if (!any) tempcount = 0;
}

// Resolves a chain of symbolic links to the name of the file they point to.
std::filesystem::path followlinks(std::filesystem::path p) {
  namespace fs = std::filesystem;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) return p;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

// The permission bits that fopen would give a new file.
mode_t newfilemode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

struct sigaction previous[2];
const int kCleanSignals[2] = {SIGINT, SIGTERM};

extern "C" void oncleansignal(int sig) {
  for (int i = 0; i < tempcount; ++i) {
    if (tempnames[i][0] != '\0') unlink(tempnames[i]);
  }
  // End the process the way the signal would have.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool TextWriter::open(const std::optional<std::string>& path, int failcode) {
  discard();
  code = failcode;
  if (!path) return false;
  name = *path;
  namespace fs = std::filesystem;
  const fs::path dest = followlinks(fs::path(name));
  struct stat info;
  const bool exists = stat(dest.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a FIFO: written in place, never replaced (a folder cannot be opened).
    fp = std::fopen(name.c_str(), "wb");
    return fp != nullptr;
  }
  // A file that could not be opened for writing in place is not replaced either.
  if (exists && access(dest.c_str(), W_OK) != 0) return false;
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  // Appended piece by piece: GCC 12 reports a false overlap for "." + string.
  std::string leaf = ".";
  leaf += dest.filename().string();
  leaf += ".qvtmp-XXXXXX";
  std::string pattern = (folder / leaf).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  fchmod(fd, exists ? (info.st_mode & 07777) : newfilemode());
  fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    unlink(pattern.c_str());
    return false;
  }
  temp = pattern;
  target = dest.string();
  registertemp(temp);
  return true;
}

void TextWriter::writeerror() const { failf(code, "Write Error -- %s", name.c_str()); }

void TextWriter::print(const char* fmt, ...) {
  if (!fp) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int length = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (length < 0) {
    va_end(again);
    writeerror();
  }
  std::string text;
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
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  if (std::fwrite(out.data(), 1, out.size(), fp) != out.size()) writeerror();
}

void TextWriter::finish() {
  if (!fp) return;
  FILE* f = fp;
  fp = nullptr;
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) writeerror();
}

void TextWriter::commit() {
  finish();
  if (temp.empty()) return;
  if (std::rename(temp.c_str(), target.c_str()) != 0) writeerror();
  unregistertemp(temp);
  temp.clear();
}

void TextWriter::discard() {
  if (fp) std::fclose(fp);
  fp = nullptr;
  if (!temp.empty()) {
    unlink(temp.c_str());
    unregistertemp(temp);
    temp.clear();
  }
}

void removetempfiles() {
  for (int i = 0; i < tempcount; ++i) {
    if (tempnames[i][0] != '\0') unlink(tempnames[i]);
  }
  tempcount = 0;
}

SignalCleanup::SignalCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = oncleansignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kCleanSignals[i], &action, &previous[i]);
}

SignalCleanup::~SignalCleanup() {
  for (int i = 0; i < 2; ++i) sigaction(kCleanSignals[i], &previous[i], nullptr);
}

bool samefile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ea, eb, ee;
  const fs::path pa = fs::absolute(fs::path(a), ea).lexically_normal();
  const fs::path pb = fs::absolute(fs::path(b), eb).lexically_normal();
  if (!ea && !eb && pa == pb) return true;
  return fs::equivalent(fs::path(a), fs::path(b), ee) && !ee;
}

}  // namespace qv
