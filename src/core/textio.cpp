// The text layer: cleaning of input bytes, line pieces, tokens, number parsing
// and CR LF output. Every file the program reads or writes goes through here.
#include "core/textio.h"

#include <fcntl.h>
#include <pthread.h>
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

// 0 while the run may still be stopped, 1 once commitall has begun renaming,
// 2 when it has given every file its name.
volatile std::sig_atomic_t commitphase = 0;

constexpr char kTempTag[] = ".qvtmp-";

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

// The permission bits that fopen would give a new file.
mode_t newfilemode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

const int kCleanSignals[3] = {SIGINT, SIGTERM, SIGHUP};
const int kIgnoredSignals[2] = {SIGPIPE, SIGXFSZ};
struct sigaction previous[3], previousignored[2];
bool installed[3], ignoredbyus[2];

extern "C" void oncleansignal(int sig) {
  // Held back: the outputs are taking, or have taken, their names.
  if (commitphase != 0) return;
  for (int i = 0; i < tempcount; ++i) {
    if (tempnames[i][0] != '\0') unlink(tempnames[i]);
  }
  // End the process the way the signal would have.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// Holds back, in the calling thread and while it lives, the signals whose
// handler removes the temporary files: a file made and not yet listed would
// be left behind by a signal between the two.
struct HeldCleanSignals {
  sigset_t saved;
  HeldCleanSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
  }
  ~HeldCleanSignals() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  HeldCleanSignals(const HeldCleanSignals&) = delete;
  HeldCleanSignals& operator=(const HeldCleanSignals&) = delete;
};

// Blocks the signals that would stop the run, in the calling thread, for good.
void holdsignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Folders already cleared of stale temporary files by this process.
std::vector<std::pair<dev_t, ino_t>> sweptfolders;

}  // namespace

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

std::string folderof(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

size_t namemax(const std::string& folder) {
  const long n = pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

uint64_t mountof(const char* path) {
#ifdef STATX_MNT_ID
  struct statx sx;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
    return sx.stx_mnt_id;
#else
  (void)path;
#endif
  return 0;
}

void syncfolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string_view tempmarker(std::string_view name, std::string_view tag) {
  const size_t at = name.rfind(tag);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = name.substr(at + tag.size());
  // HHHHHHHH-PID-XXXXXX
  if (rest.size() < 8 + 1 + 1 + 1 + 6) return {};
  for (size_t i = 0; i < 8; ++i)
    if (!(isdigitchar(rest[i]) || (rest[i] >= 'a' && rest[i] <= 'f'))) return {};
  if (rest[8] != '-' || rest[rest.size() - 7] != '-') return {};
  const std::string_view pid = rest.substr(9, rest.size() - 16);
  if (pid.empty() || pid.size() > 10) return {};
  for (char c : pid)
    if (!isdigitchar(c)) return {};
  for (char c : rest.substr(rest.size() - 6))
    if (!(isdigitchar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
  return rest.substr(0, rest.size() - 7);
}

std::string tempname(const std::string& leaf, size_t limit) {
  // Appended piece by piece: GCC 12 reports a false overlap for "." + string.
  std::string tail = kTempTag;
  tail += processmarker();
  tail += "-XXXXXX";
  std::string name = ".";
  name += leaf;
  name += tail;
  return name.size() <= limit ? name : tail;  // the long form would not be a legal name
}

std::string processmarker() {
  static const std::string host = [] {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string key = name;
    char ns[128];
    const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns);
    if (n > 0) key.append("\n").append(ns, static_cast<size_t>(n));
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", h);
    return std::string(hex);
  }();
  return host + "-" + std::to_string(getpid());
}

bool endedprocess(std::string_view marker) {
  const std::string mine = processmarker();
  if (marker.size() < 10 || marker.substr(0, 9) != std::string_view(mine).substr(0, 9)) return false;
  int64_t pid = 0;
  for (char c : marker.substr(9)) {
    if (!isdigitchar(c) || pid > (int64_t{1} << 32)) return false;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void removestaletemps(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  for (const auto& seen : sweptfolders)
    if (seen.first == info.st_dev && seen.second == info.st_ino) return;
  sweptfolders.emplace_back(info.st_dev, info.st_ino);
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    const std::string_view marker = tempmarker(leaf, kTempTag);
    if (marker.empty() || !endedprocess(marker)) continue;
    struct stat file;
    if (lstat(it->path().c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == geteuid())
      unlink(it->path().c_str());
  }
}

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
  const std::string folder = folderof(dest);
  const std::string leafname = dest.filename().string();
  const size_t limit = namemax(folder);
  if (leafname.empty() || leafname.size() > limit) return false;
  removestaletemps(folder);
  std::string pattern = (fs::path(folder) / tempname(leafname, limit)).string();
  const HeldCleanSignals held;  // until the file is listed for removal
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  fchmod(fd, exists ? (info.st_mode & 07777) : newfilemode());
  struct stat made;
  fp = fstat(fd, &made) == 0 ? fdopen(fd, "wb") : nullptr;
  if (!fp) {
    close(fd);
    unlink(pattern.c_str());
    return false;
  }
  tempdev = made.st_dev;
  tempino = made.st_ino;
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
  bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  // A temporary file is on the disk before it takes its name (a device or a
  // FIFO written in place has nothing to flush).
  if (flushed && !temp.empty()) flushed = fsync(fileno(f)) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) writeerror();
}

bool TextWriter::replaceable() const {
  if (temp.empty()) return true;
  struct stat made;
  if (lstat(temp.c_str(), &made) != 0 || !S_ISREG(made.st_mode) || made.st_dev != tempdev ||
      made.st_ino != tempino)
    return false;
  return canreplace(temp, target);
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

bool committing() { return commitphase != 0; }

bool canreplace(const std::string& temp, const std::string& target) {
  struct stat made, folder, old;
  if (lstat(temp.c_str(), &made) != 0) return false;
  const std::string dir = folderof(std::filesystem::path(target));
  if (stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0)
    return false;
  if (lstat(target.c_str(), &old) != 0) return errno == ENOENT;
  if (S_ISDIR(old.st_mode) != S_ISDIR(made.st_mode) || S_ISLNK(old.st_mode) || old.st_dev != made.st_dev)
    return false;
  const uint64_t mount = mountof(target.c_str());
  if (mount != 0 && mount != mountof(temp.c_str())) return false;  // a file mounted over the name
  // A sticky folder lets only the file's owner, the folder's owner or root replace it.
  const uid_t me = geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && old.st_uid != me && folder.st_uid != me) return false;
  return true;
}

size_t renametogether(const std::vector<std::pair<std::string, std::string>>& moves) {
  // A rename done, with the earlier file kept under a second name (a hard
  // link) until every rename has succeeded.
  struct Done {
    std::string target, backup;
    bool existed;
  };
  std::vector<Done> done;
  std::vector<std::string> folders;
  auto syncfolders = [&] {
    for (const std::string& f : folders) syncfolder(f);
  };
  for (size_t k = 0; k < moves.size(); ++k) {
    const auto& [from, to] = moves[k];
    const std::string folder = folderof(std::filesystem::path(to));
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    if (k + 1 == moves.size()) syncfolders();  // the others are on the disk before the last appears
    Done step{to, "", false};
    struct stat old;
    step.existed = lstat(to.c_str(), &old) == 0;
    if (step.existed && S_ISREG(old.st_mode)) {
      std::string backup =
          (std::filesystem::path(folder) / (kTempTag + processmarker() + "-XXXXXX")).string();
      const int fd = mkstemp(backup.data());
      if (fd >= 0) {
        close(fd);
        unlink(backup.c_str());
        if (link(to.c_str(), backup.c_str()) == 0) step.backup = backup;
      }
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      // Put back what the earlier renames replaced, newest first.
      if (!step.backup.empty()) unlink(step.backup.c_str());
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (!it->backup.empty())
          std::rename(it->backup.c_str(), it->target.c_str());
        else if (!it->existed)
          unlink(it->target.c_str());
      }
      syncfolders();
      errno = err;
      return k;
    }
    done.push_back(step);
  }
  syncfolders();
  for (const Done& step : done)
    if (!step.backup.empty()) unlink(step.backup.c_str());
  return moves.size();
}

void commitall(std::initializer_list<TextWriter*> files) {
  for (TextWriter* w : files) w->finish();
  std::vector<TextWriter*> renamed;
  std::vector<std::pair<std::string, std::string>> moves;
  for (TextWriter* w : files) {
    if (!w->replaceable()) w->writeerror();
    if (w->temp.empty()) continue;
    renamed.push_back(w);
    moves.emplace_back(w->temp, w->target);
  }
  holdsignals();
  commitphase = 1;
  const size_t made = renametogether(moves);
  if (made < moves.size()) {
    commitphase = 0;
    renamed[made]->writeerror();
  }
  for (TextWriter* w : renamed) {
    unregistertemp(w->temp);
    w->temp.clear();
  }
  commitphase = 2;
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
  for (int i = 0; i < 3; ++i) {
    installed[i] =
        sigaction(kCleanSignals[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN;
    if (installed[i]) sigaction(kCleanSignals[i], &action, nullptr);
  }
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < 2; ++i) {
    ignoredbyus[i] = sigaction(kIgnoredSignals[i], nullptr, &previousignored[i]) == 0 &&
                     previousignored[i].sa_handler == SIG_DFL;
    if (ignoredbyus[i]) sigaction(kIgnoredSignals[i], &ignore, nullptr);
  }
}

SignalCleanup::~SignalCleanup() {
  // After the commit a signal must not end the run as a failure: the handlers
  // that hold it back stay until the process ends.
  if (commitphase == 2) return;
  for (int i = 0; i < 3; ++i)
    if (installed[i]) sigaction(kCleanSignals[i], &previous[i], nullptr);
  for (int i = 0; i < 2; ++i)
    if (ignoredbyus[i]) sigaction(kIgnoredSignals[i], &previousignored[i], nullptr);
}

bool samefile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ea, eb, ee;
  const fs::path pa = fs::absolute(fs::path(a), ea).lexically_normal();
  const fs::path pb = fs::absolute(fs::path(b), eb).lexically_normal();
  if (!ea && !eb && pa == pb) return true;
  if (fs::equivalent(fs::path(a), fs::path(b), ee) && !ee) return true;
  if (ea || eb) return false;
  // Where each name would put a file that does not exist yet: through a link
  // to a folder, or a link that points to no file.
  const fs::path ra = fs::weakly_canonical(followlinks(pa), ea);
  const fs::path rb = fs::weakly_canonical(followlinks(pb), eb);
  return !ea && !eb && ra == rb;
}

}  // namespace qv
