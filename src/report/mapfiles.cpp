// The LAMBDAFILE, EDGEFILE, cluster list and NODEFILE lines, and the reader
// of the two map files.
#include "report/mapfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv {

// Writes the sections in the order readlambdafile expects: count, maxima, bounding box, pairs,
// separator, areas. A change of order or field count here has to be made there too.
void writemapfiles(const Study& study, const std::vector<double>& maxima, TextWriter& lambda,
                   TextWriter& edge) {
  lambda.print("%d\n", static_cast<int>(maxima.size()));
  // 17 significant digits already identify a double, so 22 let strtod give back the same value.
  for (double m : maxima) lambda.print("%.22lg\n", m);

  const int32_t N = study.N;
  // The box starts from area 0, so the study must hold at least one area.
  double minlat = study.area[0].latitude, minlon = study.area[0].longitude;
  double maxlat = minlat, maxlon = minlon;
  for (int32_t i = 1; i < N; ++i) {
    const AreaRecord& ar = study.area[i];
    if (ar.latitude < minlat) minlat = ar.latitude;
    if (ar.longitude < minlon) minlon = ar.longitude;
    if (ar.latitude > maxlat) maxlat = ar.latitude;
    if (ar.longitude > maxlon) maxlon = ar.longitude;
  }
  lambda.print("%.22lg %.22lg %.22lg %.22lg\n", minlat, minlon, maxlat, maxlon);

  // Each adjacent pair once, from the neighbour lists (increasing positions).
  for (int32_t i = 0; i < N; ++i) {
    for (int32_t t = 0; t < study.neighbourcount[i]; ++t) {
      const int32_t j = study.neighbours[i][t];
      // With each neighbour listed on both sides, positions 2 and 5 are written at i = 2 and
      // skipped at i = 5.
      if (j <= i) continue;
      const int flag =
          (study.areastate[i] == AreaState::Reported && study.areastate[j] == AreaState::Reported) ? 1 : 0;
      lambda.print("%d %.22lg %.22lg %.22lg %.22lg\n", flag, study.area[i].latitude, study.area[i].longitude,
                   study.area[j].latitude, study.area[j].longitude);
      // The edge line carries the index field, whereas the area lines below carry the loop
      // position i.
      edge.print("%d %d\n", study.area[i].index, study.area[j].index);
    }
  }
  // The pairs have no count in front, so this line is what tells the reader that they have ended.
  lambda.print("%s\n", kLambdaSeparator);
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& ar = study.area[i];
    // The reader splits this line at whitespace and wants exactly five fields, so a name must be a
    // single word.
    lambda.print("%d %s %d %.22lg %.22lg\n", i, ar.name.c_str(), static_cast<int>(study.areastate[i]),
                 ar.latitude, ar.longitude);
  }
  // Only the lambda stream is finished here; edge stays with the caller.
  lambda.finish();
}

// The lines of one cluster come out together, which readnodefile needs: it refuses a cluster
// number that resumes after another one.
void writeclusterareas(const Study& study, const ClusterResult& cluster, TextWriter& clt, TextWriter& node) {
  const int clusternumber = cluster.number;
  for (AreaIndex area : cluster.areas) {
    const AreaRecord& ar = study.area[area];
    clt.print("%s\t%d\t%f\t%f\n", ar.name.c_str(), clusternumber, ar.latitude, ar.longitude);
    // Without a LAMBDAFILE there is no NODEFILE stream and its lines are skipped.
    if (node.isopen()) node.print("%d\t%d\t%f\t%f\n", ar.index, clusternumber, ar.latitude, ar.longitude);
  }
}

// The line names no cluster; readnodefile gives it to the last cluster read, so it must follow
// that cluster's area lines.
void writenodepvalue(TextWriter& node, double pvalue) {
  if (node.isopen()) node.print("%s%lg\n", kNodePvaluePrefix, pvalue);
}

namespace mapline {

// Returns false only when the file cannot be opened; an empty file gives true and no lines.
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

bool parsedouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  // The whole string must be used up, so "1.5x" fails, and isfinite turns away "inf" and "nan",
  // which strtod accepts.
  return !*end && std::isfinite(v);
}

bool parseint(const std::string& s, long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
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

}  // namespace mapline

using mapline::parsedouble;
using mapline::parseint;
using mapline::readlines;
using mapline::tokens;

namespace {

// Sets the message and returns false.
bool refuse(std::string& error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Always returns false, so a caller can set the message and fail in one return statement. Text
// beyond 1023 characters is cut off.
bool refuse(std::string& error, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  error = text;
  return false;
}

}  // namespace

// Appends to run without clearing it, and both the maxima loop and the position check use the
// vector sizes, so run must arrive empty. After a failure it keeps what was read so far.
bool readlambdafile(const std::string& path, MapFiles& run, std::string& error) {
  std::vector<std::string> lines;
  if (!readlines(path, lines)) return refuse(error, "cannot open %s", path.c_str());
  std::size_t k = 0;
  // Captures k by reference, so the message gives the line reached at the time of the call,
  // counted from 1.
  auto bad = [&](const char* what) { return refuse(error, "%s: line %zu: %s", path.c_str(), k + 1, what); };
  long count = 0;
  if (k >= lines.size() || !parseint(lines[k], count) || count < 1)
    return bad("expected the count of maxima");
  // Leaves k on the line after the last maximum: with a count of 999, entries 1 to 999 are maxima
  // and k ends at 1000, the bounding box.
  for (++k; k < lines.size() && run.maxima.size() < static_cast<std::size_t>(count); ++k) {
    double v;
    if (!parsedouble(lines[k], v)) return bad("expected a maximum statistic");
    run.maxima.push_back(v);
  }
  // Also catches a file that runs out before all the maxima are read.
  if (k >= lines.size()) return refuse(error, "%s: the file ends before the bounding box", path.c_str());
  ++k;  // the bounding box: the areas give it again
  for (; k < lines.size() && lines[k] != kLambdaSeparator; ++k) {
    std::vector<std::string> t = tokens(lines[k]);
    MapPair pr;
    long flag;
    if (t.size() != 5 || !parseint(t[0], flag) || !parsedouble(t[1], pr.a1) || !parsedouble(t[2], pr.a2) ||
        !parsedouble(t[3], pr.b1) || !parsedouble(t[4], pr.b2))
      return bad("expected an adjacency pair \"flag first second first second\"");
    pr.flag = static_cast<int>(flag);
    run.pairs.push_back(pr);
  }
  if (k >= lines.size()) return refuse(error, "%s: the file ends before the \"-\" line", path.c_str());
  for (++k; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    std::vector<std::string> t = tokens(lines[k]);
    MapArea a;
    long pos, state;
    if (t.size() != 5 || !parseint(t[0], pos) || !parseint(t[2], state) || !parsedouble(t[3], a.first) ||
        !parsedouble(t[4], a.second))
      return bad("expected an area \"position name flag first second\"");
    // Makes each position equal to its index in run.areas, which readnodefile relies on when it
    // looks areas up.
    if (pos != static_cast<long>(run.areas.size())) return bad("area positions are not in order");
    a.name = t[1];
    // Keeps only the sign of the state.
    a.state = state < 0 ? -1 : state > 0 ? 1 : 0;
    run.areas.push_back(std::move(a));
  }
  if (run.areas.empty()) return refuse(error, "%s: no area lines", path.c_str());
  return true;
}

// Needs run.areas filled by readlambdafile first, since positions are checked against its size.
bool readnodefile(const std::string& path, MapFiles& run, std::string& error) {
  std::vector<std::string> lines;
  if (!readlines(path, lines)) return refuse(error, "cannot open %s", path.c_str());
  std::vector<bool> taken(run.areas.size(), false);
  const std::string prefix = kNodePvaluePrefix;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& l = lines[k];
    if (l.empty()) continue;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (l.rfind(prefix, 0) == 0) {
      double p;
      if (run.clusters.empty() || !parsedouble(l.substr(prefix.size()), p))
        return refuse(error, "%s: line %zu: misplaced or malformed p-value line", path.c_str(), k + 1);
      run.clusters.back().p = p;
      continue;
    }
    std::vector<std::string> t = tokens(l);
    long pos, num;
    // The two coordinates must be present but are not parsed.
    if (t.size() != 4 || !parseint(t[0], pos) || !parseint(t[1], num) || num < 1)
      return refuse(error, "%s: line %zu: expected \"position cluster first second\"", path.c_str(), k + 1);
    // Must come before taken[pos], which is indexed without a check of its own.
    if (pos < 0 || pos >= static_cast<long>(run.areas.size()))
      return refuse(error, "%s: line %zu: area position %ld is not in the LAMBDAFILE", path.c_str(), k + 1,
                    pos);
    // A change of number opens a new cluster, so the sequence 1, 1, 2, 1 is refused at its fourth
    // line.
    if (run.clusters.empty() || run.clusters.back().number != num) {
      for (const MapCluster& c : run.clusters)
        if (c.number == num)
          return refuse(error, "%s: line %zu: cluster %ld appears twice", path.c_str(), k + 1, num);
      MapCluster c;
      c.number = static_cast<int>(num);
      run.clusters.push_back(std::move(c));
    }
    if (taken[pos])
      return refuse(error, "%s: line %zu: area position %ld is in two clusters", path.c_str(), k + 1, pos);
    taken[pos] = true;
    run.clusters.back().members.push_back(static_cast<int>(pos));
  }
  return true;
}

}  // namespace qv
