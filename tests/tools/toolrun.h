// Runs the companion commands (and qorvex) in a temporary folder.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qvrun.h"

namespace qvtoolstest {

namespace fs = std::filesystem;
using qvdriver::Outcome;
using qvdriver::readfile;
using qvdriver::Sandbox;

inline const fs::path ncdir = fs::path(QORVEX_SOURCE_DIR) / "examples" / "nc-sids";

// Runs a shell command line inside the sandbox's folder.
inline Outcome runin(const Sandbox& box, const std::string& cmd) {
  std::string full = "cd '" + box.dir.string() + "' && " + cmd + " >'" + (box.root / "stdout").string() +
                     "' 2>'" + (box.root / "stderr").string() + "' </dev/null";
  Outcome r;
  int status = std::system(full.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  r.out = readfile(box.root / "stdout");
  r.err = readfile(box.root / "stderr");
  return r;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// One GeoJSON feature; `props` is the inside of the properties object.
inline std::string feature(const std::string& props, const std::string& geometry) {
  return "{\"type\":\"Feature\",\"properties\":{" + props + "},\"geometry\":" + geometry + "}";
}

inline std::string square(double lon, double lat, double size = 1.0) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"type\":\"Polygon\",\"coordinates\":[[[%g,%g],[%g,%g],[%g,%g],[%g,%g],[%g,%g]]]}", lon,
                lat, lon + size, lat, lon + size, lat + size, lon, lat + size, lon, lat);
  return buf;
}

inline std::string collection(const std::vector<std::string>& features) {
  std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (std::size_t i = 0; i < features.size(); ++i) s += (i ? ",\n" : "\n") + features[i];
  return s + "]}\n";
}

}  // namespace qvtoolstest
