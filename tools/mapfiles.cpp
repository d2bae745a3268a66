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

bool readlines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    lines.push_back(line);
  }
  return true;
}

std::vector<std::string> needlines(const std::string& path, int code) {
  std::vector<std::string> lines;
  if (!readlines(path, lines)) toolfail(code, "cannot open %s", path.c_str());
  return lines;
}

bool parsedouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return !*end && std::isfinite(v);
}

bool parseint(const std::string& s, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtol(s.c_str(), &end, 10);
  return !*end && !errno;
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream ss(line);
  std::vector<std::string> t;
  std::string w;
  while (ss >> w) t.push_back(w);
  return t;
}

}  // namespace

void readlambdafile(const std::string& path, MapFiles& run, int code) {
  std::vector<std::string> lines = needlines(path, code);
  std::size_t k = 0;
  auto bad = [&](const char* what) { toolfail(code, "%s: line %zu: %s", path.c_str(), k + 1, what); };
  long count = 0;
  if (k >= lines.size() || !parseint(lines[k], count) || count < 1) bad("expected the count of maxima");
  for (++k; k < lines.size() && run.maxima.size() < static_cast<std::size_t>(count); ++k) {
    double v;
    if (!parsedouble(lines[k], v)) bad("expected a maximum statistic");
    run.maxima.push_back(v);
  }
  if (k >= lines.size()) toolfail(code, "%s: the file ends before the bounding box", path.c_str());
  ++k;  // bounding box: recomputed from the areas
  for (; k < lines.size() && lines[k] != "-"; ++k) {
    std::vector<std::string> t = tokens(lines[k]);
    RunPair pr;
    long flag;
    if (t.size() != 5 || !parseint(t[0], flag) || !parsedouble(t[1], pr.a1) || !parsedouble(t[2], pr.a2) ||
        !parsedouble(t[3], pr.b1) || !parsedouble(t[4], pr.b2))
      bad("expected an adjacency pair \"flag first second first second\"");
    pr.flag = static_cast<int>(flag);
    run.pairs.push_back(pr);
  }
  if (k >= lines.size()) toolfail(code, "%s: the file ends before the \"-\" line", path.c_str());
  for (++k; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    std::vector<std::string> t = tokens(lines[k]);
    RunArea a;
    long pos, state;
    if (t.size() != 5 || !parseint(t[0], pos) || !parseint(t[2], state) || !parsedouble(t[3], a.first) ||
        !parsedouble(t[4], a.second))
      bad("expected an area \"position name flag first second\"");
    if (pos != static_cast<long>(run.areas.size())) bad("area positions are not in order");
    a.name = t[1];
    a.state = state < 0 ? -1 : state > 0 ? 1 : 0;
    run.areas.push_back(std::move(a));
  }
  if (run.areas.empty()) toolfail(code, "%s: no area lines", path.c_str());
}

void readnodefile(const std::string& path, MapFiles& run, int code) {
  std::vector<std::string> lines = needlines(path, code);
  std::vector<bool> taken(run.areas.size(), false);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.empty()) continue;
    if (l.rfind("***", 0) == 0) {
      double p;
      if (run.clusters.empty() || !parsedouble(l.substr(3), p))
        toolfail(code, "%s: line %zu: misplaced or malformed p-value line", path.c_str(), k + 1);
      run.clusters.back().p = p;
      continue;
    }
    std::vector<std::string> t = tokens(l);
    long pos, num;
    if (t.size() != 4 || !parseint(t[0], pos) || !parseint(t[1], num) || num < 1)
      toolfail(code, "%s: line %zu: expected \"position cluster first second\"", path.c_str(), k + 1);
    if (pos < 0 || pos >= static_cast<long>(run.areas.size()))
      toolfail(code, "%s: line %zu: area position %ld is not in the LAMBDAFILE", path.c_str(), k + 1, pos);
    if (run.clusters.empty() || run.clusters.back().number != num) {
      for (const RunCluster& c : run.clusters)
        if (c.number == num)
          toolfail(code, "%s: line %zu: cluster %ld appears twice", path.c_str(), k + 1, num);
      RunCluster c;
      c.number = static_cast<int>(num);
      run.clusters.push_back(std::move(c));
    }
    if (taken[pos])
      toolfail(code, "%s: line %zu: area position %ld is in two clusters", path.c_str(), k + 1, pos);
    taken[pos] = true;
    run.clusters.back().members.push_back(static_cast<int>(pos));
  }
}

std::string ParamFile::get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

long ParamFile::number(const std::string& key, long fallback) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  return std::strtol(it->second.c_str(), nullptr, 10);
}

ParamFile readparamfile(const std::string& path, int code) {
  std::vector<std::string> lines = needlines(path, code);
  ParamFile pf;
  for (const std::string& l : lines) {
    std::size_t eq = l.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = l.substr(0, eq);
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
  double totalcases = 0, totalpop = 0;
  for (std::size_t i = 0; i < pop.size(); ++i)
    if (pop[i] > 0) {
      totalcases += static_cast<double>(cv.cases[i]);
      totalpop += pop[i];
    }
  cv.expected.resize(pop.size(), NAN);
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
    if (l.rfind(key, 0) != 0) continue;
    std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    out.push_back(std::strtod(l.c_str() + colon + 1, nullptr));
  }
  return out;
}

}  // namespace qvtools
