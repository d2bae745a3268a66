/*
 * Reads the text files of a run for the map. Where a file is required, a failure to open or parse
 * it ends in toolfail with the exit code the caller chose. The areas of the LAMBDAFILE must be
 * there before the case file is read, because its rows are checked against them in order. The
 * report is optional: if it cannot be opened, its readers return an empty list.
 */
#include "mapfiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "geo.h"

namespace qvtools {

namespace {

using qv::mapline::parsedouble;
using qv::mapline::parseint;
using qv::mapline::readlines;
using qv::mapline::tokens;

std::vector<std::string> needlines(const std::string& path, int code) {
  std::vector<std::string> lines;
  if (!readlines(path, lines)) toolfail(code, "cannot open %s", path.c_str());
  return lines;
}

}  // namespace

// qv::readlambdafile does the parsing and explains a failure in `error`. That text goes through
// "%s", so a percent sign in a path is not taken for a format.
void readlambdafile(const std::string& path, MapFiles& run, int code) {
  std::string error;
  if (!qv::readlambdafile(path, run, error)) toolfail(code, "%s", error.c_str());
}

void readnodefile(const std::string& path, MapFiles& run, int code) {
  std::string error;
  if (!qv::readnodefile(path, run, error)) toolfail(code, "%s", error.c_str());
}

// A missing key and one with an empty value look the same here. Keys are stored in capitals and
// must be asked for that way.
std::string ParamFile::get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The fallback serves only a missing key. A value is read up to its first non-digit, so "12abc"
// gives 12, and text without a number gives 0.
long ParamFile::number(const std::string& key, long fallback) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  return std::strtol(it->second.c_str(), nullptr, 10);
}

ParamFile readparamfile(const std::string& path, int code) {
  std::vector<std::string> lines = needlines(path, code);
  ParamFile pf;
  for (const std::string& l : lines) {
    // The first "=" splits the line, so a value may contain more of them.
    std::size_t eq = l.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = l.substr(0, eq);
    // Only a key made entirely of letters counts: "Case=a.txt" is stored as CASE, while a blank
    // before the "=" makes the line be skipped. A repeated key replaces the earlier value.
    bool word = true;
    for (char& c : key) {
      if (!std::isalpha(static_cast<unsigned char>(c))) word = false;
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (word) pf.values[key] = l.substr(eq + 1);
  }
  return pf;
}

CaseValues readcasefile(const std::string& path, const std::vector<RunArea>& areas, int code) {
  std::vector<std::string> lines = needlines(path, code);
  CaseValues cv;
  std::vector<double> pop;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::vector<std::string> t = tokens(lines[k]);
    if (t.empty()) continue;
    long n;
    double p;
    if (t.size() < 3 || !parseint(t[1], n) || n < 0 || !parsedouble(t[2], p))
      toolfail(code, "%s: line %zu: expected \"name observed population\"", path.c_str(), k + 1);
    // The next area is found by the rows accepted so far, not by k, which also counts blank lines
    // and serves the messages.
    std::size_t i = cv.cases.size();
    if (i >= areas.size())
      toolfail(code, "%s: line %zu: more areas than in the LAMBDAFILE", path.c_str(), k + 1);
    if (t[0] != areas[i].name)
      toolfail(code, "%s: line %zu: area %s where the LAMBDAFILE has %s", path.c_str(), k + 1, t[0].c_str(),
               areas[i].name.c_str());
    cv.cases.push_back(n);
    pop.push_back(p);
  }
  if (cv.cases.size() != areas.size())
    toolfail(code, "%s: %zu areas where the LAMBDAFILE has %zu", path.c_str(), cv.cases.size(), areas.size());
  // Areas without a positive population stay out of both sums and keep NAN as their expected
  // count.
  double totalcases = 0, totalpop = 0;
  for (std::size_t i = 0; i < pop.size(); ++i)
    if (pop[i] > 0) {
      totalcases += static_cast<double>(cv.cases[i]);
      totalpop += pop[i];
    }
  cv.expected.resize(pop.size(), NAN);
  // Shares the cases out by population: populations 100, 300 and 0 with cases 4, 8 and 5 give
  // totals of 400 and 12, and so 3, 9 and NAN. If no population is positive, nothing is divided.
  for (std::size_t i = 0; i < pop.size(); ++i)
    if (pop[i] > 0) cv.expected[i] = pop[i] * totalcases / totalpop;
  return cv;
}

std::vector<double> readreportstatistics(const std::string& path) {
  std::vector<std::string> lines;
  std::vector<double> out;
  if (!readlines(path, lines)) return out;
  const std::string key = "  Statistic value ";
  for (const std::string& l : lines) {
    // rfind from position 0 tests only whether the line begins with the key.
    if (l.rfind(key, 0) != 0) continue;
    std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    out.push_back(std::strtod(l.c_str() + colon + 1, nullptr));
  }
  return out;
}

std::vector<double> readreportgumbel(const std::string& path) {
  std::vector<std::string> lines;
  std::vector<double> out;
  if (!readlines(path, lines)) return out;
  const std::string key = "  Gumbel P-value ";
  for (const std::string& l : lines) {
    if (l.rfind(key, 0) != 0) continue;
    std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const double v = std::strtod(l.c_str() + colon + 1, &end);
    // When strtod reads nothing, end stays at the start. NAN then holds the place, so that later
    // values keep their position in the list.
    out.push_back(end == l.c_str() + colon + 1 ? NAN : v);
  }
  return out;
}

}  // namespace qvtools
