// Fuzz target: a whole run, in process, on tiny studies (at most 8 areas,
// SIMCOUNT at most 9, any other settings) in a scratch folder under /dev/shm.
// Checks the run's own invariants: a documented exit code, standard output that
// ends with that code's message (or with the completion lines), and on a
// completed run output files that are whole and the same as those of the run
// repeated in one thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/params.h"
#include "app/run.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"
#include "fuzzinput.h"

namespace fs = std::filesystem;

namespace {

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

const char* const kInputNames[4] = {"params.txt", "cases.txt", "coords.txt", "matrix.txt"};
constexpr const char* kStdout = "stdout.captured";

fs::path scratch;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writefile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file name the run may use: a plain name inside the scratch folder.
bool plainname(const std::optional<std::string>& name) {
  if (!name) return true;
  if (name->empty() || name->size() > 64 || (*name)[0] == '.') return false;
  for (char c : *name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

bool endswith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when every line feed of an output file follows a carriage return and the
// file ends with a whole line (or is empty).
bool wholecrlf(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return text.empty() || endswith(text, "\r\n");
}

// True when the text ends with "Completed in <digits> seconds.\n" after a "-----" line.
bool endscompleted(const std::string& out) {
  const std::string head = "-----\nCompleted in ";
  const size_t at = out.rfind(head);
  if (at == std::string::npos) return false;
  std::string rest = out.substr(at + head.size());
  size_t d = 0;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
  return d > 0 && rest.substr(d) == " seconds.\n";
}

void checkoutcome(int code, const std::string& out, const qv::RunSettings& s) {
  const size_t nl = out.rfind('\n');
  const std::string tail = nl == std::string::npos ? out : out.substr(nl + 1);
  auto startswith = [&](const char* head) { return tail.rfind(head, 0) == 0; };
  const std::string errfile = std::string("ErrFile ");
  switch (code) {
    case 0:
      CHECK(endscompleted(out));  // the multinomial draws never end a run
      break;
    case 1:
      CHECK(tail == "SIMCOUNT is too large!" || tail == "SIMCOUNT is negative!" ||
            tail == "CLUSTERSIZE is negative!" || startswith("ErrMemory - ") || startswith("ErrMemory -- "));
      break;
    case 3:
      CHECK(tail == errfile + qv::shown(s.CASE) + "." || tail == "Read Error -- case file" ||
            tail == "Read Error -- more than 32767 areas" ||
            tail == "Read Error -- no area with a positive population" || tail.empty());
      break;
    case 5:
      CHECK(tail == errfile + qv::shown(s.COORDINATES) + "." ||
            tail == std::string("Read Error - ") + qv::shown(s.COORDINATES) ||
            tail == std::string("Read Error -- ") + qv::shown(s.COORDINATES));
      break;
    case 6:
      CHECK(tail == "ErrMemory -- fp4" || tail == "ErrFile4" || tail.empty());
      break;
    case 11:
      CHECK(tail == "ErrFile1ID");
      break;
    case 14:
      CHECK(tail == "ErrFile4ID");
      break;
    case 7:
    case 21:
    case 22:
    case 20:
    case 23:
      // Every output is opened right after the load step; a write that fails
      // ends the run with the file's name.
      CHECK(endswith(out, "<ctrl-C> to terminate\n") || startswith("Write Error -- "));
      break;
    case 255:
      CHECK(tail.empty());
      break;
    default:
      CHECK(false);  // not a documented exit code (8 can never happen)
  }
}

// A text with its clock lines (dates and running times) blanked.
std::string masked(const std::string& text) {
  static const char* const kClock[] = {
      "Program run on: ", "Program completed  : ", "Total Running Time : ", "Completed in "};
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    for (const char* head : kClock)
      if (line.rfind(head, 0) == 0) line = head;
    out += line;
    at = end;
  }
  return out;
}

// Standard output and every output file of a run, clock lines blanked.
std::vector<std::string> snapshot(const std::string& out, const qv::RunSettings& s) {
  std::vector<std::string> all{masked(out)};
  for (auto* name : {&s.RESULTS, &s.cltfile, &s.EDGEFILE, &s.LAMBDAFILE, &s.NODEFILE}) {
    if (*name && fs::exists(scratch / **name))
      all.push_back(masked(slurp(scratch / **name)));
    else
      all.push_back("(none)");
  }
  return all;
}

void removeoutputs(const qv::RunSettings& s) {
  std::error_code ec;
  for (auto* name : {&s.RESULTS, &s.cltfile, &s.EDGEFILE, &s.LAMBDAFILE, &s.NODEFILE})
    if (*name) fs::remove(scratch / **name, ec);
}

// Runs qorvex in the scratch folder with standard output captured.
int runcaptured(std::string& out) {
  char arg0[] = "qorvex";
  char arg1[] = "/params.txt";
  char* argv[] = {arg0, arg1, nullptr};
  const fs::path back = fs::current_path();
  fs::current_path(scratch);
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(kStdout, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(saved >= 0 && fd >= 0);
  dup2(fd, 1);
  close(fd);
  const int code = runqorvex(2, argv);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fs::current_path(back);
  out = slurp(scratch / kStdout);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = fs::path("/dev/shm") / ("qvfuzz-run-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qvfuzz::splitinput(data, size);

  // Read the settings the way the run will, and keep only tiny studies whose
  // files all lie in the scratch folder under distinct names.
  qv::RunSettings s;
  bool refused = false;
  try {
    qv::readparams(qv::cleantext(parts[0]), s);
  } catch (const qv::RunError&) {
    refused = true;  // the run ends while reading the parameter file
  }
  if (!refused) {
    if (s.SIMCOUNT > 9) return 0;
    const std::optional<std::string>* names[] = {&s.CASE,     &s.COORDINATES, &s.MATRIX,
                                                 &s.RESULTS,  &s.cltfile,     &s.LAMBDAFILE,
                                                 &s.NODEFILE, &s.EDGEFILE,    &s.POPULATION};
    std::set<std::string> outputs;
    for (auto* name : names)
      if (!plainname(*name)) return 0;
    for (auto* name : {&s.RESULTS, &s.cltfile, &s.LAMBDAFILE, &s.NODEFILE, &s.EDGEFILE}) {
      if (!*name) continue;
      if (!outputs.insert(**name).second || **name == kStdout) return 0;
      for (const char* input : kInputNames)
        if (**name == input) return 0;
    }
    // At most 8 areas: count the non-blank lines of the case file it names.
    if (s.CASE) {
      for (int k = 1; k < 4; ++k) {
        if (*s.CASE != kInputNames[k]) continue;
        const std::string text = qv::cleantext(parts[k]);
        qv::LineReader reader(text);
        std::string line;
        int n = 0;
        while (reader.readline(line))
          if (qv::hastoken(line)) ++n;
        if (n > 8) return 0;
        // Poisson tables sized by the case total: at most about 100 MB.
        if (s.MODEL == 0 && qvfuzz::casetotal(text) > 1000000) return 0;
      }
    }
  }

  for (int k = 0; k < 4; ++k) writefile(scratch / kInputNames[k], parts[k]);
  std::string out;
  const int code = runcaptured(out);
  static const bool trace = std::getenv("QVFUZZ_TRACE") != nullptr;
  if (trace)
    std::fprintf(stderr, "exit %d, output ends: [%s]\n", code,
                 out.substr(out.size() > 60 ? out.size() - 60 : 0).c_str());
  checkoutcome(code, out, s);
  // Outputs take their names only when a run completes: a failed run leaves
  // nothing but its inputs, and no run leaves a temporary file.
  {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch, ec)) {
      const std::string name = entry.path().filename().string();
      const bool input =
          std::find(std::begin(kInputNames), std::end(kInputNames), name) != std::end(kInputNames);
      const bool captured = name == kStdout;  // the harness's own capture of standard output
      CHECK(input || captured || (code == 0 && name.find(".qvtmp-") == std::string::npos));
    }
  }
  if (code == 0 && endscompleted(out)) {
    const std::string report = slurp(scratch / *s.RESULTS);
    CHECK(wholecrlf(report));
    CHECK(report.find("\r\nProgram completed  : ") != std::string::npos);
    const size_t last = report.rfind("\r\nTotal Running Time : ");
    CHECK(last != std::string::npos && endswith(report, " seconds\r\n"));
    CHECK(report.find("\r\n", last + 2) == report.size() - 2);
    for (auto* name : {&s.cltfile, &s.EDGEFILE, &s.LAMBDAFILE, &s.NODEFILE}) {
      if (!*name || !fs::exists(scratch / **name)) continue;
      CHECK(wholecrlf(slurp(scratch / **name)));
    }
  }
  if (code == 0 && endscompleted(out)) {
    // The scan spreads over threads; one thread must give the same run.
    const auto first = snapshot(out, s);
    removeoutputs(s);
    writefile(scratch / kInputNames[0], parts[0] + "\nTHREADS=1\n");
    std::string again;
    CHECK(runcaptured(again) == 0);
    CHECK(snapshot(again, s) == first);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch, ec)) fs::remove(entry.path(), ec);
  return 0;
}
