// Runs the companion commands (and qorvex) in a temporary folder.
#pragma once

#include <gdal.h>
#include <ogr_api.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qvrun.h"

namespace qvtoolstest {

namespace fs = std::filesystem;
using qvdriver::Outcome;
using qvdriver::readfile;
using qvdriver::Sandbox;

// QORVEX_SOURCE_DIR has to be defined for the compiler as a string, so the path does not depend on
// the folder a test runs in.
inline const fs::path ncdir = fs::path(QORVEX_SOURCE_DIR) / "examples" / "nc-sids";

// Runs a shell command line inside the sandbox's folder.
inline Outcome runin(const Sandbox& box, const std::string& cmd) {
  // The redirections bind to the last simple command in cmd. With standard input at /dev/null, a
  // command that reads it meets end of file at once instead of waiting.
  std::string full = "cd '" + box.dir.string() + "' && " + cmd + " >'" + (box.root / "stdout").string() +
                     "' 2>'" + (box.root / "stderr").string() + "' </dev/null";
  Outcome r;
  int status = std::system(full.c_str());
  // Exit codes run from 0 to 255, so -1000 cannot be mistaken for one; it marks a shell that did
  // not exit normally.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  r.out = readfile(box.root / "stdout");
  r.err = readfile(box.root / "stderr");
  return r;
}

// Nothing inside s is escaped, so it must hold no single quote.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Empty text gives no lines, a blank line gives an empty string, and a last line without a newline
// still counts.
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

// A CSV file as rows of fields (quotes honoured).
inline std::vector<std::vector<std::string>> readcsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines(text)) {
    // A row starts with one empty field, so a blank line yields a single empty field and a,,b
    // yields three. The quote state starts afresh here, so a quoted field has to end on its own
    // line.
    std::vector<std::string> row{""};
    bool quoted = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      // This test must precede the plain quote test: inside quotes a doubled quote is one literal
      // quote, and ++i skips its second half. "say ""hi""" thus reads as say "hi".
      if (quoted && c == '"' && i + 1 < l.size() && l[i + 1] == '"') {
        row.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        row.emplace_back();
      } else {
        row.back() += c;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// Stops at the shorter of the two, so a column without a value is absent from the map; of two
// equal header names the later one wins.
inline std::map<std::string, std::string> record(const std::vector<std::string>& header,
                                                 const std::vector<std::string>& row) {
  std::map<std::string, std::string> m;
  for (std::size_t k = 0; k < header.size() && k < row.size(); ++k) m[header[k]] = row[k];
  return m;
}

// One GeoJSON feature; `props` is the inside of the properties object.
inline std::string feature(const std::string& props, const std::string& geometry) {
  // Both arguments are pasted in as raw JSON, so text values in props need their own quotes.
  return "{\"type\":\"Feature\",\"properties\":{" + props + "},\"geometry\":" + geometry + "}";
}

// The first corner is repeated to close the ring: square(-80, 35) runs (-80,35), (-79,35),
// (-79,36), (-80,36), (-80,35).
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

// The report without the lines that hold the date and the running time.
inline std::string undated(const std::string& report) {
  std::string out;
  for (const std::string& l : lines(report))
    if (l.rfind("Program run on", 0) != 0 && l.rfind("Program completed", 0) != 0 &&
        l.rfind("Total Running Time", 0) != 0)
      out += l + "\n";
  return out;
}

// The WKT of the rectangle [x0, x1] x [y0, y1].
inline std::string rectangle(double x0, double y0, double x1, double y1) {
  char buf[256];
  // Seventeen significant digits let a double survive the trip through text unchanged.
  std::snprintf(buf, sizeof buf, "POLYGON ((%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g,%.17g %.17g))",
                x0, y0, x1, y0, x1, y1, x0, y1, x0, y0);
  return buf;
}

// A polygon layer written with GDAL: fields of text or integers, and per
// feature its values as text (GDAL converts them to the field's type) and
// its polygon as WKT. False when GDAL refuses any of it.
struct LayerField {
  const char* name;
  bool text;
};
struct LayerFeature {
  // Parallel to the layer's fields: values[k] goes to field k, and a shorter list leaves the later
  // fields unset.
  std::vector<std::string> values;
  std::string wkt;
};
inline bool writepolygons(const fs::path& path, const char* driver, const char* layer,
                          OGRSpatialReferenceH srs, const std::vector<LayerField>& fields,
                          const std::vector<LayerFeature>& features, CSLConstList options = nullptr) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (!ds) return false;
  bool ok = true;
  OGRLayerH l = GDALDatasetCreateLayer(ds, layer, srs, wkbPolygon, const_cast<char**>(options));
  ok = l != nullptr;
  for (std::size_t k = 0; ok && k < fields.size(); ++k) {
    OGRFieldDefnH fd = OGR_Fld_Create(fields[k].name, fields[k].text ? OFTString : OFTInteger);
    ok = OGR_L_CreateField(l, fd, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(fd);
  }
  for (std::size_t i = 0; ok && i < features.size(); ++i) {
    // The feature takes its fields from the layer's definition, so they must all have been created
    // before this loop.
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(l));
    for (std::size_t k = 0; k < features[i].values.size(); ++k)
      OGR_F_SetFieldString(f, static_cast<int>(k), features[i].values[k].c_str());
    std::string wkt = features[i].wkt;
    char* w = wkt.data();
    OGRGeometryH g = nullptr;
    OGR_G_CreateFromWkt(&w, nullptr, &g);
    // The feature takes ownership of the geometry, so destroying the feature frees both.
    OGR_F_SetGeometryDirectly(f, g);
    ok = OGR_L_CreateFeature(l, f) == OGRERR_NONE;
    OGR_F_Destroy(f);
  }
  // Closing writes out what GDAL still buffers; the file is not complete before this.
  GDALClose(ds);
  return ok;
}

}  // namespace qvtoolstest
