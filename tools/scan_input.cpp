// Reading and checking qorvex-scan's input. Every row is read before any
// verdict, so that a message counts all offending rows, not just the first.
#include "scan_input.h"

#include <geos_c.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "steptimes.h"
#include "text.h"

namespace qvtools {

namespace {

// Compared with std::string::size(), so the limit counts bytes: an id of 127 bytes passes and one
// of 128 is listed. A letter that takes two bytes in UTF-8 uses up two of them.
constexpr std::size_t maxname = 127;
// Checked once on the sum of all areas, and a total equal to it still passes. The areas left out
// of the scan count towards it too.
constexpr long long maxtotalcases = 1073741824;  // 2^30

// One rule and the rows that break it.
struct Rule {
  // Also the key by which Findings::get finds the rule, so it must be the same for every row that
  // breaks it; what differs from row to row belongs in `rows`.
  std::string what;  // "a case count that is not an integer"
  int code = SCAN_EXIT_VALUE;
  // False makes the rule a warning: its rows are printed like the others, but settle() does not
  // throw for it.
  bool fatal = true;
  std::vector<std::string> rows;  // "row 4, id A3: 2.5"
};

// Groups the offending rows by rule while the input is read, so that reading can go on past a bad
// row. Nothing is printed or thrown until settle(), which callers must reach before they rely on
// what was checked. Rules stay in the order in which they were first broken, and that order
// decides the exit code.
struct Findings {
  std::vector<Rule> rules;
  // The code and the fatal flag take effect only when the rule is new; later calls with the same
  // text get the existing rule unchanged. The reference points into a vector that the next new
  // rule may move, so it has to be used at once, as add() does.
  Rule& get(const std::string& what, int code, bool fatal = true) {
    for (Rule& r : rules)
      if (r.what == what) return r;
    rules.push_back({what, code, fatal, {}});
    return rules.back();
  }
  void add(const std::string& what, int code, const std::string& row, bool fatal = true) {
    get(what, code, fatal).rows.push_back(row);
  }
  // Prints every rule that was broken; fails with the code of the first fatal one.
  void settle() const {
    // Stays 0 while only warnings are met, in which case settle() returns and the run goes on. A
    // fatal rule therefore needs a nonzero code; the island warnings can pass 0 because they are
    // not fatal.
    int code = 0;
    std::string listing;
    for (const Rule& r : rules) {
      if (r.rows.empty()) continue;
      std::string text = std::string(r.fatal ? "error" : "warning") + ": " + std::to_string(r.rows.size()) +
                         (r.rows.size() == 1 ? " row with " : " rows with ") + r.what + "\n";
      // At most ten rows are shown for each rule, though the heading counts them all: with 12
      // rows, ten are printed and then "... and 2 more".
      for (std::size_t k = 0; k < r.rows.size() && k < 10; ++k) text += "  " + r.rows[k] + "\n";
      if (r.rows.size() > 10) text += "  ... and " + std::to_string(r.rows.size() - 10) + " more\n";
      std::fprintf(stderr, "qorvex-scan: %s", text.c_str());
      if (r.fatal) {
        // Only fatal rules go into the exception's listing; warnings have gone to stderr alone.
        listing += text;
        if (!code) code = r.code;
      }
    }
    if (code) throw ToolError{code, "the input cannot be used (see the messages above)", listing};
  }
};

// Gives, for example, "areas.csv row 4, id A3: 2.5". An empty id or value is left out together
// with its separator.
std::string rowtext(const std::string& file, long long row, const std::string& id, const std::string& value) {
  std::string s = file + " row " + std::to_string(row);
  if (!id.empty()) s += ", id " + id;
  if (!value.empty()) s += ": " + value;
  return s;
}

// A number from a field of any type; false with `text` set when it is no number.
bool fieldnumber(OGRFeatureH f, int idx, double& v, std::string& text) {
  OGRFieldType t = OGR_Fld_GetType(OGR_F_GetFieldDefnRef(f, idx));
  text = OGR_F_GetFieldAsString(f, idx);
  // Integer fields are read as 64-bit integers and need no further check. The conversion to double
  // is exact up to 2^53, far above the largest count that the callers accept.
  if (t == OFTInteger || t == OFTInteger64) {
    v = static_cast<double>(OGR_F_GetFieldAsInteger64(f, idx));
    return true;
  }
  if (t == OFTReal) {
    v = OGR_F_GetFieldAsDouble(f, idx);
    // Replaces GDAL's rendering, so that messages about the row show the value in the form
    // numbertext gives it.
    text = numbertext(v);
    return std::isfinite(v);
  }
  const char* s = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would reject a good number.
  errno = 0;
  v = std::strtod(s, &end);
  // The whole field must be one finite number. An empty field fails on *s, "12 cases" and "12 "
  // fail on *end, "1e999" sets errno, a leading blank that strtod would skip is caught by isspace,
  // and "nan" or "inf" parse but fail isfinite.
  return *s && !*end && !errno && !std::isspace(static_cast<unsigned char>(*s)) && std::isfinite(v);
}

const char* const notutf8 =
    "that is not UTF-8 text (--encoding names the encoding of the layer's and the table's text, e.g. latin1)";

// The text depends only on the options, so the rows of the layer and of the table that lost bytes
// fall under the same rule.
std::string droppedbytes(const ScanOptions& o) {
  return "text that is not " + o.encoding +
         " text (GDAL drops such bytes and says so once: this is the first row with them)";
}

// The values of one area, read from the layer or from its table row.
struct Values {
  std::string file;
  long long row = 0;
  // Borrowed, not owned: the feature belongs to the layer loop's own pointer or to the map of
  // table rows. Null means that the area has no counts, and the checks of cases and population are
  // then skipped.
  OGRFeatureH f = nullptr;
  int cases = -1, value = -1, label = -1;
};

// The neighbours of a GAL file whose ids are the layer's: a header ("N", or
// "0 N layer idfield"), then per area "id k" and a line of its k neighbour
// ids (none when k is 0). An area named as its own neighbour adds none, one
// named twice counts once. Every area must have its entry, and each pair must
// be listed both ways; the problems are counted and listed like those of the
// rows, each naming the ids.
std::vector<std::vector<int>> readgal(const std::string& path, const ScanData& d) {
  // Opened in binary mode, so the carriage return of a Windows line ending stays in the text on
  // every platform; `next` strips it.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    toolfail(SCAN_EXIT_LAYER, "cannot open the neighbour file %s: %s", path.c_str(), std::strerror(errno));
  // Maps each id to its position in d.areas. The caller has already settled the layer's rows, so
  // duplicate and empty ids have ended the run before this point.
  std::map<std::string, int> position;
  for (std::size_t i = 0; i < d.areas.size(); ++i) position.emplace(d.areas[i].id, static_cast<int>(i));
  const int n = static_cast<int>(d.areas.size());
  std::vector<std::vector<int>> nb(n);
  // Lines are numbered from 1, so 0 can stand for an area whose entry has not been met.
  std::vector<long long> entry(n, 0);  // the line of each area's entry
  Findings found;
  auto at = [&](long long line) { return path + " line " + std::to_string(line); };
  std::string text;
  long long line = 0;
  // Reads on to the next line that holds a word, and returns false at the end of the file. Blank
  // lines are skipped, so the empty neighbour line of an area with k = 0 may be present or absent.
  // `line` and `text` keep the line last read, for the messages.
  auto next = [&](std::vector<std::string>& words) {
    while (std::getline(in, text)) {
      ++line;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      words.clear();
      std::istringstream ws(text);
      for (std::string w; ws >> w;) words.push_back(w);
      if (!words.empty()) return true;
    }
    return false;
  };
  std::vector<std::string> w;
  if (!next(w)) toolfail(SCAN_EXIT_LAYER, "the neighbour file %s is empty", path.c_str());
  {
    char* end = nullptr;
    // In "0 49 areas id" the count is the second word, in "49" the first. A lone "0" is taken as a
    // count of 0.
    const std::string& count = w.size() >= 2 && w[0] == "0" ? w[1] : w[0];
    const long v = std::strtol(count.c_str(), &end, 10);
    if (*end || (w.size() != 1 && !(w.size() >= 2 && w[0] == "0")))
      toolfail(SCAN_EXIT_LAYER, "%s: the header is not \"N\" or \"0 N layer idfield\"", at(line).c_str());
    // A wrong count is only noted, because the entries themselves are compared with the layer's
    // areas below.
    if (v != n)
      std::fprintf(stderr, "qorvex-scan: note: %s: the header counts %ld areas; the layer has %d\n",
                   at(line).c_str(), v, n);
  }
  while (next(w)) {
    // Reading the neighbour line moves `line` on, so the entry's own line number is kept here for
    // the messages about the id.
    const long long headline = line;
    char* end = nullptr;
    // `end` is set only when there are two words; the test below checks the number of words first,
    // so that it does not dereference a null pointer.
    const long k = w.size() == 2 ? std::strtol(w[1].c_str(), &end, 10) : -1;
    if (w.size() != 2 || *end || k < 0)
      toolfail(SCAN_EXIT_LAYER, "%s: expected \"id k\" (an area and its number of neighbours), not \"%s\"",
               at(line).c_str(), text.c_str());
    const std::string id = w[0];
    std::vector<std::string> list;
    if (k > 0) {
      if (!next(list))
        toolfail(SCAN_EXIT_LAYER, "%s: the file ends before the %ld neighbours of %s", at(headline).c_str(),
                 k, id.c_str());
      if (static_cast<long>(list.size()) != k)
        found.add(
            "an area whose neighbour line does not hold its count of ids", SCAN_EXIT_LAYER,
            at(line) + ", id " + id + ": " + std::to_string(list.size()) + " ids, not " + std::to_string(k));
    }
    auto it = position.find(id);
    // Tested only after the neighbour line has been read. Skipping the entry earlier would leave
    // that line to be taken for the next "id k".
    if (it == position.end()) {
      found.add("an id that is not in the layer", SCAN_EXIT_ID, at(headline) + ", id " + id);
      continue;
    }
    const int i = it->second;
    if (entry[i]) {
      found.add("an area listed twice", SCAN_EXIT_LAYER,
                at(headline) + ", id " + id + ": also line " + std::to_string(entry[i]));
      continue;
    }
    // Set only for the first entry of an area; a repeated one is reported above and its list
    // dropped, so the two are not merged.
    entry[i] = headline;
    for (const std::string& other : list) {
      auto jt = position.find(other);
      if (jt == position.end()) {
        found.add("a neighbour id that is not in the layer", SCAN_EXIT_ID,
                  at(line) + ", neighbour " + other + " of " + id);
        continue;
      }
      if (jt->second != i) nb[i].push_back(jt->second);
    }
    // The check of pairs below searches these lists with binary_search, which needs them in
    // ascending order.
    std::sort(nb[i].begin(), nb[i].end());
    nb[i].erase(std::unique(nb[i].begin(), nb[i].end()), nb[i].end());
  }
  for (int i = 0; i < n; ++i)
    if (!entry[i] && !d.areas[i].id.empty())
      found.add("an area of the layer that has no entry in " + path, SCAN_EXIT_ID, "id " + d.areas[i].id);
  // Looks from each listed pair to the other area's list: if A lists B and B has an entry without
  // A, the pair is reported once, from A's side. An area without any entry is skipped, since the
  // loop above has already named it.
  for (int i = 0; i < n; ++i)
    for (int j : nb[i])
      if (entry[j] && !std::binary_search(nb[j].begin(), nb[j].end(), i))
        found.add("a pair listed one way only (each pair goes in both areas' lists)", SCAN_EXIT_LAYER,
                  at(entry[i]) + ": " + d.areas[i].id + " lists " + d.areas[j].id + ", line " +
                      std::to_string(entry[j]) + " does not list " + d.areas[i].id);
  found.settle();
  return nb;
}

}  // namespace

// A whole number in a real field is written without decimals, so 1001.0 becomes "1001" and matches
// an integer or text id in the other file. The bound of 9e15 lies just below 2^53, where doubles
// still hold every integer exactly; other values keep GDAL's own text.
std::string idtext(OGRFeatureH f, int field) {
  if (OGR_Fld_GetType(OGR_F_GetFieldDefnRef(f, field)) == OFTReal) {
    double v = OGR_F_GetFieldAsDouble(f, field);
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", v);
      return buf;
    }
  }
  return OGR_F_GetFieldAsString(f, field);
}

// The reference system is owned here: readscaninput stores a clone of the layer's or the
// projection's, so it does not depend on the data source staying open.
ScanData::~ScanData() {
  if (srs) OSRDestroySpatialReference(srs);
}

// Works in stages, each relying on the one before: choose the plane, index the table by id, check
// and join every feature of the layer, settle, then compute the totals, the areas left out and the
// neighbours. The expected counts need the totals of all areas, and the neighbour steps need
// unique ids and placed shapes, so neither can move ahead of the first settle().
void readscaninput(const ScanOptions& o, ScanData& d) {
  GDALAllRegister();
  LayerSource src = openpolygonlayer(o.layerpath, o.layername, SCAN_EXIT_LAYER, o.encoding, "qorvex-scan");
  d.layername = src.layername;
  const std::string lfile = o.layerpath;

  // The plane: the layer's reference system, or planar in its own units for
  // a local one; without any, degrees when every coordinate can be one.
  EqualArea ea;
  OGRSpatialReferenceH lsrs = OGR_L_GetSpatialRef(src.layer);
  OGREnvelope extent;
  // An extent that cannot be read counts as in range, so it does not by itself switch --planar to
  // the layer's own units.
  const bool inrange = OGR_L_GetExtent(src.layer, &extent, 1) != OGRERR_NONE ||
                       (extent.MinX >= -180 && extent.MaxX <= 180 && extent.MinY >= -90 && extent.MaxY <= 90);
  if (o.planar && !inrange && (!lsrs || OSRIsGeographic(lsrs))) {
    // --planar on figures that cannot be degrees, whatever the layer
    // claims (GeoJSON always claims WGS 84): the layer's own units.
    d.metres = false;
    // Drops the claimed system for the rest of the function; otherwise `degrees` below would be
    // true and each area outside the latitude/longitude range would be listed as an error.
    lsrs = nullptr;
  } else if ((d.hascrs = makeequalarea(src.layer, ea, SCAN_EXIT_CRS))) {
    d.srs = OSRClone(ea.layersrs);
  } else if (lsrs) {
    d.srs = OSRClone(lsrs);
    d.metres = false;
  } else {
    OGREnvelope env;
    if (OGR_L_GetExtent(src.layer, &env, 1) != OGRERR_NONE)
      toolfail(SCAN_EXIT_LAYER, "%s: the layer's extent cannot be read", lfile.c_str());
    if (!o.planar) {
      d.assumeddegrees = true;
      // Centres the projection on the middle of the layer's extent: latitudes 40 to 50 give a
      // centre latitude of 45.
      makeequalarea_wgs84((env.MinY + env.MaxY) / 2, (env.MinX + env.MaxX) / 2, ea, SCAN_EXIT_CRS);
      d.hascrs = true;
      d.srs = OSRClone(ea.layersrs);
    } else {
      d.metres = false;
    }
  }
  // --planar does not clear hascrs, so a layer with a usable system is still passed through the
  // projection in placearea.
  d.planar = o.planar || !d.hascrs;
  // Coordinates that must be degrees: a geographic system (GeoJSON's
  // default) or none at all. Projected figures read as degrees cannot be
  // projected and are listed instead.
  const bool degrees = d.assumeddegrees || (lsrs && OSRIsGeographic(lsrs));

  const int idf = fieldindex(src.layer, o.idfield, "id", lfile, SCAN_EXIT_FIELD);
  const bool table = !o.tablepath.empty();
  Findings found;
  RecodeWatch recode;
  const std::string valuename = o.popfield.empty() ? "expected count" : "population";

  // The table of counts, by id.
  VectorSource tsrc;
  OGRLayerH tlayer = nullptr;
  // Owns the table's features, with their row numbers, for as long as the layer is read, since
  // Values points into them. It is declared after the table's source, so the features are released
  // before the source is.
  std::map<std::string, std::pair<FeaturePtr, long long>> rows;
  int tcases = -1, tvalue = -1, tlabel = -1;
  if (table) {
    tsrc = openvector(o.tablepath, o.encoding, SCAN_EXIT_LAYER, "qorvex-scan");
    GDALDatasetH tds = tsrc.dataset.get();
    if (!tds) toolfail(SCAN_EXIT_LAYER, "cannot open the table %s", o.tablepath.c_str());
    if (GDALDatasetGetLayerCount(tds) < 1)
      toolfail(SCAN_EXIT_LAYER, "the table %s holds no layer", o.tablepath.c_str());
    tlayer = GDALDatasetGetLayer(tds, 0);
    const std::string tid = o.tableid.empty() ? o.idfield : o.tableid;
    const int tidf = fieldindex(tlayer, tid, "id", o.tablepath, SCAN_EXIT_FIELD);
    tcases = fieldindex(tlayer, o.casesfield, "cases", o.tablepath, SCAN_EXIT_FIELD);
    tvalue = fieldindex(tlayer, o.popfield.empty() ? o.expfield : o.popfield, valuename.c_str(), o.tablepath,
                        SCAN_EXIT_FIELD);
    // The layer's own field wins: the table is searched for the label only when the layer has no
    // field of that name. Afterwards at most one of tlabel and llabel is set.
    if (!o.labelfield.empty() &&
        OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(src.layer), o.labelfield.c_str()) < 0)
      tlabel = fieldindex(tlayer, o.labelfield, "label", o.tablepath, SCAN_EXIT_FIELD);
    OGR_L_ResetReading(tlayer);
    long long row = 1;  // the header is row 1 of a CSV file; the first record row 2
    for (;;) {
      FeaturePtr f(OGR_L_GetNextFeature(tlayer));
      if (!f) break;
      ++row;
      if (recode.dropped()) found.add(droppedbytes(o), SCAN_EXIT_ID, rowtext(o.tablepath, row, "", ""));
      std::string id = OGR_F_IsFieldSetAndNotNull(f.get(), tidf) ? idtext(f.get(), tidf) : "";
      if (id.empty()) {
        found.add("no id", SCAN_EXIT_ID, rowtext(o.tablepath, row, "", ""));
        continue;
      }
      if (!isutf8(id)) {
        found.add(std::string("an id ") + notutf8, SCAN_EXIT_ID,
                  rowtext(o.tablepath, row, "\"" + shownbytes(id) + "\"", ""));
        continue;
      }
      auto it = rows.find(id);
      // The first row with an id is kept for the join; later ones are listed with the number of
      // that row.
      if (it != rows.end()) {
        found.add("an id that another row has", SCAN_EXIT_ID,
                  rowtext(o.tablepath, row, id, "also row " + std::to_string(it->second.second)));
        continue;
      }
      rows.emplace(id, std::make_pair(std::move(f), row));
    }
  }

  const int lcases = table ? -1 : fieldindex(src.layer, o.casesfield, "cases", lfile, SCAN_EXIT_FIELD);
  const int lvalue = table ? -1
                           : fieldindex(src.layer, o.popfield.empty() ? o.expfield : o.popfield,
                                        valuename.c_str(), lfile, SCAN_EXIT_FIELD);
  const int llabel = o.labelfield.empty() || tlabel >= 0
                         ? -1
                         : fieldindex(src.layer, o.labelfield, "label", lfile, SCAN_EXIT_FIELD);
  const int lpower = o.powerfield.empty()
                         ? -1
                         : fieldindex(src.layer, o.powerfield, "relative risk", lfile, SCAN_EXIT_FIELD);

  GEOSContextHandle_t geos = GEOS_init_r();
  // Ends the GEOS context on every way out, including the exceptions thrown by settle() and
  // toolfail(). Whatever needs the context during its own clean-up must be declared after this
  // object, so that it is destroyed first.
  struct GeosEnd {
    GEOSContextHandle_t h;
    ~GeosEnd() { GEOS_finish_r(h); }
  } geosend{geos};

  std::map<std::string, long long> seen;
  // The ids that found their row in the table; the table rows not in this set are reported as left
  // out after the loop.
  std::set<std::string> joined;
  // Runs parallel to d.areas: each feature adds exactly one entry to both, with an empty one here
  // when the table has no row for it.
  std::vector<std::pair<std::string, long long>> valuesource;  // per area: the file and row of its counts
  // Both sums take in the whole counts as well as the rounded ones, so they are totals before and
  // after: counts of 2.4 and 3 give 5.4 and 5, with one row rounded.
  double roundedfrom = 0;
  long long roundedto = 0, roundedrows = 0;
  long long row = 0;
  OGR_L_ResetReading(src.layer);
  for (;;) {
    FeaturePtr f(OGR_L_GetNextFeature(src.layer));
    if (!f) break;
    ++row;
    if (recode.dropped()) found.add(droppedbytes(o), SCAN_EXIT_ID, rowtext(lfile, row, "", ""));
    ScanArea a;
    a.id = OGR_F_IsFieldSetAndNotNull(f.get(), idf) ? idtext(f.get(), idf) : "";
    // A bad id only keeps the area out of the join. The rest of the row is still checked, so that
    // one run lists its other problems too.
    bool idok = true;
    if (a.id.empty()) {
      found.add("no id", SCAN_EXIT_ID, rowtext(lfile, row, "", ""));
      idok = false;
    } else if (!isutf8(a.id)) {
      found.add(std::string("an id ") + notutf8, SCAN_EXIT_ID,
                rowtext(lfile, row, "\"" + shownbytes(a.id) + "\"", ""));
      a.id = shownbytes(a.id);  // as later messages name it
      idok = false;
    } else {
      bool blank = false;
      // The unsigned type is needed because isspace is undefined for negative values, which the
      // bytes of non-ASCII letters can be as plain char. Control characters below 32 are refused
      // along with white space.
      for (unsigned char c : a.id) blank |= std::isspace(c) || c < 32;
      if (blank) {
        found.add("an id that contains white space (names go in --label)", SCAN_EXIT_ID,
                  rowtext(lfile, row, "\"" + a.id + "\"", ""));
        idok = false;
      } else if (a.id.size() > maxname) {
        found.add("an id longer than 127 characters", SCAN_EXIT_ID, rowtext(lfile, row, a.id, ""));
        idok = false;
      } else {
        auto [it, fresh] = seen.emplace(a.id, row);
        if (!fresh)
          found.add("an id that another row has", SCAN_EXIT_ID,
                    rowtext(lfile, row, a.id, "also row " + std::to_string(it->second)));
      }
    }

    Values v{lfile, row, f.get(), lcases, lvalue, llabel};
    if (table) {
      auto it = idok ? rows.find(a.id) : rows.end();
      if (it == rows.end()) {
        if (idok)
          found.add("an area that has no row in the table " + o.tablepath, SCAN_EXIT_ID,
                    rowtext(lfile, row, a.id, ""));
        // Leaves the area without counts, so the missing table row is reported once and not again
        // as a missing case count and a missing population.
        v.f = nullptr;
      } else {
        joined.insert(a.id);
        v = Values{o.tablepath, it->second.second, it->second.first.get(), tcases, tvalue, -1};
        if (tlabel >= 0) v.label = tlabel;
      }
    }
    // The relative risk is read from the layer's feature even when the counts come from a table.
    if (lpower >= 0) {
      double rr = 0;
      std::string text;
      if (!OGR_F_IsFieldSetAndNotNull(f.get(), lpower)) {
        found.add("no relative risk", SCAN_EXIT_VALUE, rowtext(lfile, row, a.id, ""));
      } else if (!fieldnumber(f.get(), lpower, rr, text) || !std::isfinite(rr) || rr < 0) {
        found.add("a relative risk that is not a number of 0 or more", SCAN_EXIT_VALUE,
                  rowtext(lfile, row, a.id, "\"" + text + "\""));
      } else {
        a.rr = rr;
      }
    }
    // The label may come from another file than the geometry, so its source is tracked for the
    // message about text that is not UTF-8.
    std::string labelfile = lfile;
    long long labelrow = row;
    if (llabel >= 0 && OGR_F_IsFieldSetAndNotNull(f.get(), llabel))
      a.label = OGR_F_GetFieldAsString(f.get(), llabel);

    if (v.f) {
      if (tlabel >= 0 && OGR_F_IsFieldSetAndNotNull(v.f, tlabel)) {
        a.label = OGR_F_GetFieldAsString(v.f, tlabel);
        labelfile = v.file;
        labelrow = v.row;
      }
      valuesource.emplace_back(v.file, v.row);
    } else {
      valuesource.emplace_back();
    }
    if (!isutf8(a.label)) {
      found.add(std::string("a label ") + notutf8, SCAN_EXIT_ID,
                rowtext(labelfile, labelrow, a.id, "\"" + shownbytes(a.label) + "\""));
      a.label.clear();
    }
    if (v.f) {
      double c = 0, p = 0;
      std::string ctext, ptext;
      bool cok = false, pok = false;
      if (!OGR_F_IsFieldSetAndNotNull(v.f, v.cases)) {
        found.add("no case count", SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, ""));
      } else if (!fieldnumber(v.f, v.cases, c, ctext)) {
        found.add("a case count that is not a number", SCAN_EXIT_VALUE,
                  rowtext(v.file, v.row, a.id, "\"" + ctext + "\""));
      } else if (c < 0) {
        found.add("a negative case count", SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, ctext));
      } else if (c != std::floor(c) && !o.round) {
        found.add("a case count that is not an integer (--round rounds them)", SCAN_EXIT_VALUE,
                  rowtext(v.file, v.row, a.id, ctext));
      } else if (c >= 2147483647.0) {
        // The limit is tested before rounding: with --round, 2147483646.6 passes and becomes
        // 2147483647, the largest signed 32-bit integer.
        found.add("a case count that is too large", SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, ctext));
      } else {
        cok = true;
        // Halves are rounded away from zero, so 2.5 becomes 3. Negative counts have been refused
        // above.
        a.cases = std::llround(c);
        if (c != std::floor(c)) {
          ++roundedrows;
          roundedfrom += c;
          roundedto += a.cases;
        } else {
          roundedfrom += c;
          roundedto += a.cases;
        }
      }
      if (!OGR_F_IsFieldSetAndNotNull(v.f, v.value)) {
        found.add("no " + valuename, SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, ""));
      } else if (!fieldnumber(v.f, v.value, p, ptext)) {
        found.add("a " + valuename + " that is not a number", SCAN_EXIT_VALUE,
                  rowtext(v.file, v.row, a.id, "\"" + ptext + "\""));
      } else if (p < 0) {
        found.add("a negative " + valuename, SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, ptext));
      } else if (p >= 2147483647.0) {
        found.add("a " + valuename + " that is too large", SCAN_EXIT_VALUE,
                  rowtext(v.file, v.row, a.id, ptext));
      } else {
        pok = true;
        a.value = p;
      }
      // The two figures are compared only when each is valid by itself; otherwise a bad field
      // would also raise a misleading message about the pair.
      if (cok && pok) {
        if (p == 0 && a.cases > 0) {
          found.add("cases but a " + valuename +
                        " of 0: the area is left out of the scan, yet its "
                        "cases still count in the total",
                    SCAN_EXIT_VALUE, rowtext(v.file, v.row, a.id, std::to_string(a.cases) + " cases"), false);
        } else if (o.binomial() && static_cast<double>(a.cases) > p) {
          // Fatal here, because the binomial model counts the cases as part of the population; the
          // Poisson branch below only warns.
          found.add("more cases than population (binomial model)", SCAN_EXIT_VALUE,
                    rowtext(v.file, v.row, a.id, std::to_string(a.cases) + " cases, population " + ptext));
        } else if (!o.popfield.empty() && static_cast<double>(a.cases) > p) {
          // The Poisson model takes any count, but more cases than people
          // is almost always a mistake in the data (swapped fields, a wrong join).
          found.add("more cases than population (the Poisson model scans it all the same: check the data)",
                    SCAN_EXIT_VALUE,
                    rowtext(v.file, v.row, a.id, std::to_string(a.cases) + " cases, population " + ptext),
                    false);
        }
      }
    }

    a.shape = cleangeometry(OGR_F_GetGeometryRef(f.get()), a.id.empty() ? "row " + std::to_string(row) : a.id,
                            geos, "qorvex-scan");
    // Placed from a clone, so a.shape keeps the cleaned geometry in the layer's coordinates
    // whatever placearea does to its argument.
    GeometryPtr onplane(OGR_G_Clone(a.shape.get()));
    if (degrees) {
      OGREnvelope e;
      OGR_G_GetEnvelope(onplane.get(), &e);
      if (e.MinX < -180 || e.MaxX > 180 || e.MinY < -90 || e.MaxY > 90) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "x %.6g..%.6g, y %.6g..%.6g", e.MinX, e.MaxX, e.MinY, e.MaxY);
        found.add(std::string("coordinates outside the latitude/longitude range (") +
                      (d.assumeddegrees
                           ? "the layer has no coordinate reference system, so they are read as degrees"
                           : "the layer's coordinate reference system is geographic") +
                      "; --planar reads them in the layer's own units)",
                  SCAN_EXIT_CRS, rowtext(lfile, row, a.id, buf));
        // The area is added without a placed shape, which keeps positions in step with valuesource
        // and the row numbers. The finding is fatal, so settle() ends the run before anything uses
        // that shape.
        d.areas.push_back(std::move(a));
        continue;
      }
    }
    placearea(onplane.get(), a.id, d.hascrs ? &ea : nullptr, a.geo);
    d.areas.push_back(std::move(a));
  }
  if (d.areas.empty()) toolfail(SCAN_EXIT_LAYER, "%s has no features", lfile.c_str());
  if (table) {
    for (const auto& [id, entry] : rows)
      if (!joined.count(id)) {
        found.add("an id that is not in the layer " + lfile + " (left out)", SCAN_EXIT_ID,
                  rowtext(o.tablepath, entry.second, id, ""), false);
        d.changes.unjoined.push_back(id);
      }
  }
  // Past this point every area has a unique id, valid counts and a placed shape, and the code
  // below takes that for granted.
  found.settle();
  stepdone("read the layer");

  // Areas with a population of 0 are summed as well, so their cases stay in the total although the
  // scan leaves them out.
  for (const ScanArea& a : d.areas) {
    d.totalcases += a.cases;
    d.totalvalue += a.value;
  }
  d.changes.roundedrows = roundedrows;
  d.changes.roundedfrom = roundedfrom;
  d.changes.roundedto = roundedto;
  if (roundedrows > 0)
    std::fprintf(stderr,
                 "qorvex-scan: --round: %lld case counts rounded; the total changes from %.15g to %lld\n",
                 roundedrows, roundedfrom, roundedto);
  if (d.totalcases > maxtotalcases)
    toolfail(SCAN_EXIT_VALUE, "the total of the case counts, %lld, exceeds %lld", d.totalcases,
             maxtotalcases);
  if (!(d.totalvalue > 0))
    toolfail(SCAN_EXIT_VALUE, "every %s is 0: there is nothing to compare the cases with", valuename.c_str());
  if (d.totalcases == 0) toolfail(SCAN_EXIT_VALUE, "there are no cases at all");

  // Expected counts from populations are written with six decimals: one
  // that prints as 0 leaves its area out of the scan like a population of 0.
  Findings zero;
  if (!o.binomial() && !o.popfield.empty())
    for (std::size_t i = 0; i < d.areas.size(); ++i) {
      const ScanArea& a = d.areas[i];
      // Areas without cases are left to the note below, and those with a population of 0 and cases
      // have already had their warning.
      if (a.cases == 0 || !(a.value > 0)) continue;
      // Tests the printed text and not the number, so the verdict agrees with what is written.
      // With 100 cases among 1e9 people, a population of 1 expects 0.0000001, which prints as
      // 0.000000.
      const std::string text = expectedtext(a.value, d.totalcases, d.totalvalue);
      if (std::strtod(text.c_str(), nullptr) == 0)
        zero.add("cases but an expected count that prints as " + text +
                     " (population x total cases / total population, six decimals): the area is left "
                     "out of the scan, yet its cases still count in the total",
                 SCAN_EXIT_VALUE,
                 rowtext(valuesource[i].first, valuesource[i].second, a.id,
                         std::to_string(a.cases) + " cases, population " + numbertext(a.value)),
                 false);
    }
  zero.settle();

  // Every area left out of the scan, with the reason; those without cases
  // (which no warning above names) in one note.
  std::vector<std::string> quiet;
  for (const ScanArea& a : d.areas) {
    std::string why;
    if (!(a.value > 0))
      why = valuename + " 0";
    else if (!o.binomial() && !o.popfield.empty() &&
             std::strtod(expectedtext(a.value, d.totalcases, d.totalvalue).c_str(), nullptr) == 0)
      why = "expected count from the population prints as 0.000000";
    if (why.empty()) continue;
    // Records every area left out, with or without cases; only the printed note is limited to the
    // quiet ones.
    d.changes.excluded.emplace_back(a.id, why);
    if (a.cases == 0) quiet.push_back(a.id);
  }
  if (!quiet.empty()) {
    std::string list;
    for (std::size_t k = 0; k < quiet.size() && k < 10; ++k) list += (k ? ", " : "") + quiet[k];
    if (quiet.size() > 10) list += " and " + std::to_string(quiet.size() - 10) + " more";
    std::fprintf(stderr,
                 "qorvex-scan: note: %zu area%s without cases and with %s of 0 left out of the scan: %s\n",
                 quiet.size(), quiet.size() == 1 ? "" : "s",
                 o.popfield.empty() ? "an expected count" : "a population", list.c_str());
  }

  // Neighbours: shared boundary points (or within --snap), islands linked
  // to their nearest area when asked.
  std::vector<const PlacedArea*> placed;
  std::vector<std::string> ids;
  for (const ScanArea& a : d.areas) {
    // A pointer into d.areas, which must not grow or shrink while `placed` is in use.
    placed.push_back(&a.geo);
    ids.push_back(a.id);
  }
  if (!o.neighboursfile.empty())
    d.neighbours = readgal(o.neighboursfile, d);
  else
    d.neighbours = contiguity(placed, ids, o.snap, geos, o.contiguity == "rook");
  if (o.snap > 0 && o.neighboursfile.empty()) {
    // The pairs that --snap adds to those of shared boundary points.
    const auto touching = contiguity(placed, ids, 0, geos);
    // Going only from the lower position to the higher records a pair once, though it can stand in
    // both areas' lists. The binary search needs the touching lists in ascending order.
    for (std::size_t i = 0; i < d.neighbours.size(); ++i)
      for (int j : d.neighbours[i])
        if (j > static_cast<int>(i) && !std::binary_search(touching[i].begin(), touching[i].end(), j))
          d.changes.snapped.emplace_back(d.areas[i].id, d.areas[j].id);
    std::fprintf(stderr,
                 "qorvex-scan: --snap %g: %zu neighbour pair%s added to those that share a boundary point\n",
                 o.snap, d.changes.snapped.size(), d.changes.snapped.size() == 1 ? "" : "s");
  }
  stepdone("neighbours");
  Findings islands;
  const int n = static_cast<int>(d.areas.size());
  // The nearest area by boundary distance (the first in layer order on a
  // tie): the spatial index gives a near one, whose distance bounds the
  // boxes of the candidates that are then measured exactly.
  std::vector<GEOSGeometry*> g;
  // The tree stores pointers to these elements as its items, so the vector gets its full size
  // before the first insertion and must not be resized afterwards.
  std::vector<int> slot;
  GEOSSTRtree* tree = nullptr;
  // Holds a reference to the pointer because the tree is created later, and only if an island is
  // met. Being declared after geosend, it frees the tree while the context still exists.
  struct TreeEnd {
    GEOSContextHandle_t h;
    GEOSSTRtree*& t;
    ~TreeEnd() {
      if (t) GEOSSTRtree_destroy_r(h, t);
    }
  } treeend{geos, tree};
  // The data handed to both GEOS callbacks: the distance function uses the context and the
  // geometries, the box query fills `hits`.
  struct Near {
    GEOSContextHandle_t h;
    const std::vector<GEOSGeometry*>* g;
    std::vector<int> hits;
  } near{geos, &g, {}};
  auto distance = [](const void* a, const void* b, double* dist, void* data) -> int {
    const Near& nr = *static_cast<const Near*>(data);
    const int i = *static_cast<const int*>(a), k = *static_cast<const int*>(b);
    // The island is in the tree too and lies at distance 0 from itself. The largest double makes
    // any other area nearer.
    if (i == k) {  // itself: never the nearest
      *dist = std::numeric_limits<double>::max();
      return 1;
    }
    return GEOSDistance_r(nr.h, (*nr.g)[i], (*nr.g)[k], dist) == 1;
  };
  // Links made earlier in the loop count: if area 3 is linked to area 7 and 7 was an island as
  // well, 7 now has a neighbour and is passed over.
  for (int i = 0; i < n && o.linkislands; ++i) {
    if (!d.neighbours[i].empty() || n < 2) continue;
    // The geometries and the tree are built at the first island, so a layer without any does not
    // pay for them.
    if (g.empty()) {
      g.assign(n, nullptr);
      slot.resize(n);
      tree = GEOSSTRtree_create_r(geos, 10);
      for (int k = 0; k < n; ++k) {
        g[k] = GEOSGeomFromWKB_buf_r(geos, d.areas[k].geo.wkb.data(), d.areas[k].geo.wkb.size());
        slot[k] = k;
        if (g[k]) GEOSSTRtree_insert_r(geos, tree, g[k], &slot[k]);
      }
    }
    // A shape that GEOS could not read back stays null and is not in the tree. Such an area is not
    // linked, and the last loop reports it.
    if (!g[i]) continue;
    const void* found = GEOSSTRtree_nearest_generic_r(geos, tree, &slot[i], g[i], distance, &near);
    double bound = 0;
    if (!found || *static_cast<const int*>(found) == i ||
        GEOSDistance_r(geos, g[i], g[*static_cast<const int*>(found)], &bound) != 1)
      continue;
    double x0, y0, x1, y1;
    GEOSGeom_getXMin_r(geos, g[i], &x0);
    GEOSGeom_getYMin_r(geos, g[i], &y0);
    GEOSGeom_getXMax_r(geos, g[i], &x1);
    GEOSGeom_getYMax_r(geos, g[i], &y1);
    // Slightly more than the bound, so that rounding cannot lose an area exactly as near. With a
    // bound of 250 and four box coordinates of 1e6, the margin is about 0.004 and the reach about
    // 250.004.
    const double reach =
        bound * (1 + 1e-9) + 1e-9 * (std::fabs(x0) + std::fabs(x1) + std::fabs(y0) + std::fabs(y1));
    GEOSGeometry* box = GEOSGeom_createRectangle_r(geos, x0 - reach, y0 - reach, x1 + reach, y1 + reach);
    near.hits.clear();
    GEOSSTRtree_query_r(
        geos, tree, box,
        [](void* item, void* data) { static_cast<Near*>(data)->hits.push_back(*static_cast<int*>(item)); },
        &near);
    GEOSGeom_destroy_r(geos, box);
    // The query gives no useful order. Ascending positions together with the strict < below settle
    // ties: of areas 4 and 9, both 120 away, 4 is kept.
    std::sort(near.hits.begin(), near.hits.end());
    int best = -1;
    double bestd = 0;
    for (int k : near.hits) {
      if (k == i) continue;
      double dist = 0;
      // The query compares boxes only, so its hits can be farther off than the bound; the exact
      // distance decides.
      if (!g[k] || GEOSDistance_r(geos, g[i], g[k], &dist) != 1) continue;
      if (best < 0 || dist < bestd) {
        best = k;
        bestd = dist;
      }
    }
    if (best < 0) continue;
    d.neighbours[i].push_back(best);
    auto& other = d.neighbours[best];
    // Adds the link in the other direction at its sorted place, so that the list stays ascending
    // and the pair is held both ways.
    other.insert(std::upper_bound(other.begin(), other.end(), i), i);
    char buf[96];
    // Distances are shown and recorded in kilometres when the plane is in metres, so 2500 becomes
    // "2.5 km away"; otherwise they stay in the layer's units.
    std::snprintf(buf, sizeof buf, "%.6g %s away", d.metres ? bestd / 1000 : bestd,
                  d.metres ? "km" : "units");
    // Each feature of the layer made exactly one area, so position i is row i + 1.
    islands.add("no neighbour, linked to its nearest area (--link-islands)", 0,
                rowtext(lfile, i + 1, d.areas[i].id, "to " + d.areas[best].id + ", " + buf), false);
    d.changes.linked.push_back({d.areas[i].id, d.areas[best].id, d.metres ? bestd / 1000 : bestd});
  }
  for (GEOSGeometry* x : g)
    if (x) GEOSGeom_destroy_r(geos, x);
  // Runs after the linking, so it lists only what is still alone: every island without
  // --link-islands, or those for which no nearest area could be measured.
  for (int i = 0; i < n; ++i)
    if (d.neighbours[i].empty()) {
      d.changes.islands.push_back(d.areas[i].id);
      islands.add(
          "no neighbour (--link-islands links each to its nearest area; --snap joins areas "
          "that lie close)",
          0, rowtext(lfile, i + 1, d.areas[i].id, ""), false);
    }
  // Both rules are warnings, so this only prints them and the run goes on.
  islands.settle();
}

}  // namespace qvtools
