// qorvex-scan's outputs. The figures of the tables come from the engine's
// results (membership, statistic, rank, p-value, largest distance and the
// excluded areas) and from the case file as written.
#include "scan_output.h"

#include <geos_c.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvtools {

namespace {

namespace fs = std::filesystem;

// A text file being written. Callers finish with close(), which reports a failed write; the
// destructor only releases the handle when the work is left early, and reports nothing.
struct Out {
  std::FILE* f = nullptr;
  std::string path;
  explicit Out(const fs::path& p) : path(p.string()) {
    f = std::fopen(path.c_str(), "w");
    if (!f) toolfail(SCAN_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
  // The result of fwrite is not looked at here, since a failed write sets the stream's error flag
  // and that flag stays set until close() reads it.
  void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }
  void close() {
    bool bad = std::ferror(f) != 0;
    // Buffered text may reach the disk only at fclose, so a full disk can first show here; both
    // results are combined before the failure is reported.
    bad |= std::fclose(f) != 0;
    // Cleared before the failure is reported, so that the destructor does not close the same
    // stream twice.
    f = nullptr;
    if (bad) toolfail(SCAN_EXIT_WRITE, "cannot write %s", path.c_str());
  }
  ~Out() {
    if (f) std::fclose(f);
  }
};

// A figure as the CSV tables show it, with up to ten significant digits: 1234567.891234 becomes
// 1234567.891. NaN fails the comparison with 0 and so gives an empty cell, as does minus infinity;
// plus infinity gives "inf".
std::string num(double v) {
  if (!std::isfinite(v)) return v > 0 ? "inf" : "";
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// True when `s` is a plain decimal number ("-5", "+3.25"), which a
// spreadsheet reads as that number and never as a formula.
bool plainnumber(const std::string& s) {
  // The comparison yields 1 when there is a sign to step over, otherwise 0.
  std::size_t i = s.empty() ? 0 : (s[0] == '+' || s[0] == '-');
  const std::size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // A digit is required before the point, so "-" and "-.5" are not plain numbers.
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t point = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A point needs a digit after it: "-5." is refused, and so is "-1e5", where the scan stops at
    // the e before the end of the text.
    if (i == point) return false;
  }
  return i == s.size();
}

// A text field of a CSV file (an id, a label): quoted when it holds a comma,
// a quote or a line break. Text that a spreadsheet would take for a formula
// (it starts with =, +, -, @, a tab or a carriage return, and is not a plain
// number) is written as text: an apostrophe first, inside quotes.
std::string csv(const std::string& s) {
  // "-5" passes as a number and is returned bare; "-5,3" does not and becomes "'-5,3" in its
  // quotes.
  const bool formula =
      !s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos && !plainnumber(s);
  if (!formula && s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = formula ? "\"'" : "\"";
  for (char c : s) {
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string valuecolumn(const ScanOptions& o) { return o.binomial() ? "population" : "expected"; }

// Expected counts given with --expected are scaled to the total of the cases;
// the tables keep the values as given beside them.
bool supplied(const ScanOptions& o) { return !o.binomial() && !o.expfield.empty(); }

// An id is text, whatever it looks like ("01001" keeps its zero): always
// quoted (a formula-like one as csv() writes it), with the columns' types in a
// .csvt file beside each table, which GDAL and QGIS read.
std::string csvid(const std::string& s) {
  // csv() quotes every text that holds a quote, so a leading quote here means that the field is
  // already quoted; a second pair would spoil it. An empty id becomes a pair of quotes.
  const std::string c = csv(s);
  return !c.empty() && c[0] == '"' ? c : "\"" + c + "\"";
}

// The members are positions in d.areas. Ids are parted by a blank and labels by "; ", as labels
// may hold blanks themselves; an area without a label shows its id in the list of labels.
std::string joined(const ScanData& d, const ClusterRow& c, bool labels) {
  std::string s;
  for (std::size_t k = 0; k < c.members.size(); ++k) {
    const ScanArea& a = d.areas[c.members[k]];
    if (k) s += labels ? "; " : " ";
    s += labels ? (a.label.empty() ? a.id : a.label) : a.id;
  }
  return s;
}

}  // namespace

// Writes each file and fills w.study beside it, taking the numbers back from the text just
// written. The engine thus scans the rounded figures of the files, and a run on params.txt starts
// from the same input. Also sets names.casefile, which writeoutputs() needs later to find the case
// file for the map.
WrittenInputs writeinputs(const ScanOptions& o, const ScanData& d, const std::string& stage,
                          RunNames& names) {
  const fs::path dir = fs::path(stage) / "inputs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) toolfail(SCAN_EXIT_WRITE, "cannot create %s: %s", dir.c_str(), ec.message().c_str());
  names.casefile = o.binomial() ? "cases.txt" : "expected.txt";
  const int n = static_cast<int>(d.areas.size());
  WrittenInputs w;
  {
    Out f(dir / names.casefile);
    for (const ScanArea& a : d.areas) {
      std::string third;
      if (!o.binomial() && !o.popfield.empty())
        third = expectedtext(a.value, d.totalcases, d.totalvalue);
      else
        third = numbertext(a.value);
      // Parsed from the text and not copied from a.value, so that any digits lost in writing are
      // lost in the scan as well.
      w.value.push_back(std::strtod(third.c_str(), nullptr));
      w.study.names.push_back(a.id);
      w.study.observed.push_back(static_cast<int32_t>(a.cases));
      f.put(a.id + " " + std::to_string(a.cases) + " " + third + "\n");
    }
    f.close();
  }
  {
    Out f(dir / RunNames::coords);
    for (const ScanArea& a : d.areas) {
      const std::string line = coordinateline(a.id, a.geo, d.planar, d.metres);
      // The two numbers as the line holds them.
      char* end = nullptr;
      // Reading starts after the id, whose own digits would otherwise be taken for the coordinate.
      // strtod skips the blanks and leaves `end` behind the first number, where the second one
      // begins.
      w.study.first.push_back(std::strtod(line.c_str() + a.id.size(), &end));
      w.study.second.push_back(std::strtod(end, nullptr));
      f.put(line);
    }
    f.close();
  }
  // One choice for the file written below and for its key in params.txt: 1000 areas still give
  // MATRIX, 1001 give NEIGHBOURS.
  const bool matrix = n <= RunNames::matrixareas;
  {
    Out f(dir / (matrix ? RunNames::matrix : RunNames::gal));
    if (!matrix) {
      // The header names the layer (its blanks as underscores: only the count is read).
      std::string layer = d.layername.empty() ? "layer" : d.layername;
      for (char& c : layer)
        if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 32) c = '_';
      f.put("0 " + std::to_string(n) + " " + layer + " id\n");
    }
    // The neighbours of area i lie in study.neighbours from offsets[i] up to, but not including,
    // offsets[i + 1], which takes n + 1 offsets with a leading 0. Areas with 2, 0 and 1 neighbours
    // give 0, 2, 2, 3.
    w.study.offsets.push_back(0);
    std::string line;
    for (int i = 0; i < n; ++i) {
      if (matrix) {
        f.put(matrixline(d.areas[i].id, d.neighbours[i], n));
      } else {
        // Each area takes two lines, its id with the number of neighbours and then their ids. An
        // area without neighbours still gets its second line, left empty.
        line = d.areas[i].id + " " + std::to_string(d.neighbours[i].size()) + "\n";
        for (std::size_t k = 0; k < d.neighbours[i].size(); ++k)
          line += (k ? " " : "") + d.areas[d.neighbours[i][k]].id;
        f.put(line + "\n");
      }
      // The matrix's diagonal makes no pair.
      for (int j : d.neighbours[i])
        if (j != i) w.study.neighbours.push_back(j);
      w.study.offsets.push_back(static_cast<int64_t>(w.study.neighbours.size()));
    }
    f.close();
  }
  {
    Out f(dir / RunNames::params);
    char b[2048];
    // The result files are named with "../" because params.txt lies in inputs/ while the results
    // belong in the folder above it. The input files stand beside params.txt and need no path.
    std::snprintf(b, sizeof b,
                  "COMMENT=%s: %s, %s model, %s windows\n"
                  "CASE=%s\nCOORDINATES=%s\n%s=%s\nRESULTS=../%s\n"
                  "LAMBDAFILE=../%s\nNODEFILE=../%s\nEDGEFILE=../%s\n"
                  "MODEL=%s\nSCANMETHOD=%s\nSTATTYPE=%d\nRALPHA=%g\nRANTYPE=MULTINOMIAL\n"
                  "SIMCOUNT=%d\nRANSEED=%d\nCLUSTERSIZE=%d\nCARTESIAN=%d\n",
                  d.layername.c_str(), o.casesfield.c_str(), o.binomial() ? "binomial" : "Poisson",
                  o.window.c_str(), names.casefile.c_str(), RunNames::coords,
                  matrix ? "MATRIX" : "NEIGHBOURS", matrix ? RunNames::matrix : RunNames::gal,
                  RunNames::report, RunNames::lambda, RunNames::node, RunNames::edge,
                  o.binomial() ? "BINOMIAL" : "POISSON", o.window == "circular" ? "CIRCULAR" : "FLEXIBLE",
                  o.restricted ? 1 : 0, o.alpha, o.replicates, o.seed, o.maxareas, d.planar ? 1 : 0);
    w.params = b;
    // The optional keys are written only when the option is set: a share or a thread count of 0
    // leaves its line out, as does the tail "high". A tail other than "high" and "low" is written
    // as BOTH.
    if (o.maxpopshare > 0) w.params += "MAXPOPSHARE=" + numbertext(o.maxpopshare) + "\n";
    if (o.threads > 0) w.params += "THREADS=" + std::to_string(o.threads) + "\n";
    if (o.tail != "high") w.params += std::string("TAIL=") + (o.tail == "low" ? "LOW" : "BOTH") + "\n";
    // The report gives each cluster's Gumbel p-value, which the map's HTML report shows.
    w.params += "GUMBEL=1\n";
    f.put(w.params);
    f.close();
  }
  {
    // owninputs() looks for a regular file of this name before a later run may replace the folder.
    // It does not read the text, which is there for people.
    Out f(dir / RunNames::mark);
    f.put("qorvex-scan wrote this folder; its next run with the same --out replaces it as a whole.\n");
    f.close();
  }
  // The engine's input has one field for both models: it holds expected counts for Poisson and
  // populations for binomial, as the case file does.
  w.study.population = w.value;
  w.study.metric = d.planar ? qv::Metric::Planar : qv::Metric::Spherical;
  return w;
}

// Turns the engine's results into the rows that both writecsv() and writegeopackage() use, so a
// window dropped here is missing from the tables of both.
Results readresults(const ScanOptions& o, const ScanData& d, const WrittenInputs& w,
                    const qv::RunResult& run) {
  const int n = static_cast<int>(d.areas.size());
  // The loop below pairs run.areas, d.areas and w.value by position, so a different count would
  // put figures on the wrong areas or read past an end.
  if (static_cast<int>(run.areas.size()) != n)
    toolfail(SCAN_EXIT_ENGINE, "the scan read %zu areas, not %d", run.areas.size(), n);

  Results r;
  r.areas.resize(n);
  for (int i = 0; i < n; ++i) {
    AreaRow& a = r.areas[i];
    const qv::AreaResult& e = run.areas[i];
    a.excluded = e.excluded;
    a.cases = e.cases;
    a.value = o.binomial() ? w.value[i] : e.expected;  // expected counts as the engine scales them
    // 12 cases where 8 are expected give 1.5. Without a positive expected count there is no ratio,
    // and the NaN becomes an empty cell or a NULL.
    a.oe = e.expected > 0 ? static_cast<double>(a.cases) / e.expected : NAN;
    a.cluster = e.cluster;
    a.p = e.pvalue;
  }
  for (const qv::ClusterResult& ec : run.clusters) {
    // A window without a departure in the direction scanned (the statistic
    // 0; for high rates alone, also no cases) is no cluster, although the
    // report lists it. Without cases a window can only be one of low rates.
    if (!(ec.statistic > 0) || (o.tail == "high" && ec.cases == 0)) {
      // The areas must let go of the dropped window, or areas.csv would name a cluster that
      // clusters.csv does not list. The other clusters keep the engine's numbers, so these may
      // have gaps that match the report.
      for (AreaRow& a : r.areas)
        if (a.cluster == ec.number) a.cluster = 0;
      continue;
    }
    ClusterRow c;
    c.number = ec.number;
    c.p = ec.pvalue;
    c.pgumbel = ec.pgumbel;
    c.rank = ec.rank;
    c.statistic = ec.statistic;
    c.maxdist = ec.maxdistance;
    c.members.assign(ec.areas.begin(), ec.areas.end());
    c.cases = ec.cases;
    c.value = ec.value;
    c.oe = ec.oe;
    c.rr = ec.relativerisk;
    r.clusters.push_back(std::move(c));
  }
  // Done once the list of clusters is final; an area outside the kept clusters stays at NaN.
  for (AreaRow& a : r.areas)
    for (const ClusterRow& c : r.clusters)
      if (a.cluster == c.number) a.rr = c.rr;
  return r;
}

// Each table is written with a .csvt file that gives the column types by position. A column added
// or moved must change in the header, the rows and the types alike.
void writecsv(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& stage) {
  const fs::path dir(stage);
  const std::string v = valuecolumn(o);
  {
    Out f(dir / "clusters.csv");
    // The distance column is named without a unit only for planar coordinates not known to be in
    // metres; writegeopackage() makes the same choice.
    f.put("cluster,p_value,p_gumbel,mc_rank,statistic,n_areas,cases," + v + ",obs_exp,relative_risk," +
          (d.planar && !d.metres ? "max_distance" : "max_distance_km") + ",area_ids,labels\n");
    for (const ClusterRow& c : r.clusters) {
      f.put(std::to_string(c.number) + "," + num(c.p) + "," + (std::isnan(c.pgumbel) ? "" : num(c.pgumbel)) +
            "," + std::to_string(c.rank) + "," + num(c.statistic) + "," + std::to_string(c.members.size()) +
            "," + std::to_string(c.cases) + "," + num(c.value) + "," + num(c.oe) + "," + num(c.rr) + "," +
            num(c.maxdist) + "," + csvid(joined(d, c, false)) + "," + csv(joined(d, c, true)) + "\n");
    }
    f.close();
    Out t(dir / "clusters.csvt");
    t.put(
        "\"Integer\",\"Real\",\"Real\",\"Integer64\",\"Real\",\"Integer\",\"Integer64\",\"Real\",\"Real\","
        "\"Real\","
        "\"Real\","
        "\"String\",\"String\"\n");
    t.close();
  }
  {
    Out f(dir / "areas.csv");
    // Decides on the extra column in the header, in each row and in the .csvt types; the three
    // must agree, or the columns after it shift by one.
    const bool given = supplied(o);
    f.put("id,label,cases," + v + (given ? ",expected_supplied" : "") +
          ",obs_exp,cluster,p_value,excluded,cluster_relative_risk\n");
    for (std::size_t i = 0; i < d.areas.size(); ++i) {
      const AreaRow& a = r.areas[i];
      // The areas are matched by position, as readresults() filled them. Outside a cluster the
      // cells for cluster, p-value and relative risk stay empty, so that no 0 can be read as a
      // p-value.
      f.put(csvid(d.areas[i].id) + "," + csv(d.areas[i].label) + "," + std::to_string(a.cases) + "," +
            num(a.value) + (given ? "," + num(d.areas[i].value) : "") + "," + num(a.oe) + "," +
            (a.cluster ? std::to_string(a.cluster) : "") + "," + (a.cluster ? num(a.p) : "") + "," +
            (a.excluded ? "1" : "0") + "," + (a.cluster ? num(a.rr) : "") + "\n");
    }
    f.close();
    Out t(dir / "areas.csvt");
    t.put(std::string("\"String\",\"String\",\"Integer64\",\"Real\",") + (given ? "\"Real\"," : "") +
          "\"Real\",\"Integer\",\"Real\",\"Integer\",\"Real\"\n");
    t.close();
  }
}

namespace {

OGRFieldDefnH addfield(OGRLayerH layer, const char* name, OGRFieldType type, OGRFieldSubType sub = OFSTNone) {
  OGRFieldDefnH fd = OGR_Fld_Create(name, type);
  OGR_Fld_SetSubType(fd, sub);
  const OGRErr err = OGR_L_CreateField(layer, fd, TRUE);
  // The layer keeps its own copy of the definition. It is destroyed before the error is checked so
  // that a failure does not leak it.
  OGR_Fld_Destroy(fd);
  if (err != OGRERR_NONE) toolfail(SCAN_EXIT_WRITE, "cannot create the field %s in the GeoPackage", name);
  return nullptr;
}

void addfeature(OGRLayerH layer, OGRFeatureH f, const std::string& path) {
  if (OGR_L_CreateFeature(layer, f) != OGRERR_NONE)
    toolfail(SCAN_EXIT_WRITE, "cannot write %s: %s", path.c_str(), CPLGetLastErrorMsg());
}

// OGR_G_ForceToMultiPolygon consumes the geometry it is given, hence the clone: the area's own
// shape is needed again when the clusters are dissolved. A single polygon becomes a multipolygon
// of one part, as the layers' type asks.
GeometryPtr multipolygon(OGRGeometryH g) { return GeometryPtr(OGR_G_ForceToMultiPolygon(OGR_G_Clone(g))); }

}  // namespace

void writegeopackage(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& stage) {
  const std::string path = (fs::path(stage) / "results.gpkg").string();
  GDALDriverH drv = GDALGetDriverByName("GPKG");
  if (!drv) toolfail(SCAN_EXIT_WRITE, "GDAL has no GeoPackage driver");
  DatasetPtr ds(GDALCreate(drv, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) toolfail(SCAN_EXIT_WRITE, "cannot create %s: %s", path.c_str(), CPLGetLastErrorMsg());
  const std::string v = valuecolumn(o);
  const char* distname = d.planar && !d.metres ? "max_distance" : "max_distance_km";

  // Planar coordinates without a reference system are tagged as the
  // GeoPackage's "Undefined Cartesian SRS" (srs_id -1), not as degrees.
  // (GDAL's GeoPackage driver gives a local system of that name the srs_id -1.)
  OGRSpatialReferenceH srs = d.srs;
  // Owns only the reference system created below; one that comes with the data is merely used and
  // must not be destroyed here.
  struct Undefined {
    OGRSpatialReferenceH s = nullptr;
    ~Undefined() {
      if (s) OSRDestroySpatialReference(s);
    }
  } undefined;
  if (d.planar && !d.srs) srs = undefined.s = OSRNewSpatialReference("LOCAL_CS[\"Undefined cartesian SRS\"]");
  OGRLayerH al = GDALDatasetCreateLayer(ds.get(), "areas", srs, wkbMultiPolygon, nullptr);
  if (!al) toolfail(SCAN_EXIT_WRITE, "cannot create the layer areas in %s", path.c_str());
  // Fields are numbered from 0 in the order of these calls, and the features below are filled by
  // number, so a new field shifts those after it.
  addfield(al, "id", OFTString);
  addfield(al, "label", OFTString);
  addfield(al, "cases", OFTInteger64);
  addfield(al, v.c_str(), OFTReal);
  const bool given = supplied(o);
  if (given) addfield(al, "expected_supplied", OFTReal);
  addfield(al, "obs_exp", OFTReal);
  addfield(al, "cluster", OFTInteger);
  addfield(al, "p_value", OFTReal);
  addfield(al, "excluded", OFTInteger, OFSTBoolean);
  addfield(al, "cluster_relative_risk", OFTReal);
  // One transaction spans both layers. Without it SQLite would commit each feature separately,
  // which is slow with many areas.
  GDALDatasetStartTransaction(ds.get(), FALSE);
  for (std::size_t i = 0; i < d.areas.size(); ++i) {
    const AreaRow& a = r.areas[i];
    FeaturePtr f(OGR_F_Create(OGR_L_GetLayerDefn(al)));
    OGR_F_SetFieldString(f.get(), 0, d.areas[i].id.c_str());
    OGR_F_SetFieldString(f.get(), 1, d.areas[i].label.c_str());
    OGR_F_SetFieldInteger64(f.get(), 2, a.cases);
    OGR_F_SetFieldDouble(f.get(), 3, a.value);
    // With the supplied counts, obs_exp is field 5 and cluster_relative_risk field 9; without
    // them, 4 and 8.
    const int k = given ? 5 : 4;  // the fields after expected_supplied
    if (given) OGR_F_SetFieldDouble(f.get(), 4, d.areas[i].value);
    if (std::isfinite(a.oe))
      OGR_F_SetFieldDouble(f.get(), k, a.oe);
    else
      OGR_F_SetFieldNull(f.get(), k);
    if (a.cluster) {
      OGR_F_SetFieldInteger(f.get(), k + 1, a.cluster);
      OGR_F_SetFieldDouble(f.get(), k + 2, a.p);
    } else {
      OGR_F_SetFieldNull(f.get(), k + 1);
      OGR_F_SetFieldNull(f.get(), k + 2);
    }
    OGR_F_SetFieldInteger(f.get(), k + 3, a.excluded ? 1 : 0);
    if (a.cluster && std::isfinite(a.rr))
      OGR_F_SetFieldDouble(f.get(), k + 4, a.rr);
    else
      OGR_F_SetFieldNull(f.get(), k + 4);
    GeometryPtr g = multipolygon(d.areas[i].shape.get());
    // OGR_F_SetGeometry stores a copy, so `g` still owns its geometry and frees it at the end of
    // the turn.
    OGR_F_SetGeometry(f.get(), g.get());
    addfeature(al, f.get(), path);
  }

  OGRLayerH cl = GDALDatasetCreateLayer(ds.get(), "clusters", srs, wkbMultiPolygon, nullptr);
  if (!cl) toolfail(SCAN_EXIT_WRITE, "cannot create the layer clusters in %s", path.c_str());
  addfield(cl, "cluster", OFTInteger);
  addfield(cl, "p_value", OFTReal);
  addfield(cl, "mc_rank", OFTInteger64);
  addfield(cl, "statistic", OFTReal);
  addfield(cl, "n_areas", OFTInteger);
  addfield(cl, "cases", OFTInteger64);
  addfield(cl, v.c_str(), OFTReal);
  addfield(cl, "obs_exp", OFTReal);
  addfield(cl, "relative_risk", OFTReal);
  addfield(cl, distname, OFTReal);
  addfield(cl, "area_ids", OFTString);
  addfield(cl, "labels", OFTString);
  // Comes last here, as field 12, although it is the third column of clusters.csv.
  addfield(cl, "p_gumbel", OFTReal);
  GEOSContextHandle_t geos = GEOS_init_r();
  // Ends the GEOS context however the function is left; the GEOS objects made in the loop must be
  // freed before that.
  struct GeosEnd {
    GEOSContextHandle_t h;
    ~GeosEnd() { GEOS_finish_r(h); }
  } geosend{geos};
  for (const ClusterRow& c : r.clusters) {
    FeaturePtr f(OGR_F_Create(OGR_L_GetLayerDefn(cl)));
    OGR_F_SetFieldInteger(f.get(), 0, c.number);
    OGR_F_SetFieldDouble(f.get(), 1, c.p);
    OGR_F_SetFieldInteger64(f.get(), 2, c.rank);
    // An infinite statistic is stored as NULL here, while clusters.csv shows it as "inf".
    if (std::isfinite(c.statistic))
      OGR_F_SetFieldDouble(f.get(), 3, c.statistic);
    else
      OGR_F_SetFieldNull(f.get(), 3);
    OGR_F_SetFieldInteger(f.get(), 4, static_cast<int>(c.members.size()));
    OGR_F_SetFieldInteger64(f.get(), 5, c.cases);
    OGR_F_SetFieldDouble(f.get(), 6, c.value);
    OGR_F_SetFieldDouble(f.get(), 7, c.oe);
    if (std::isfinite(c.rr))
      OGR_F_SetFieldDouble(f.get(), 8, c.rr);
    else
      OGR_F_SetFieldNull(f.get(), 8);
    OGR_F_SetFieldDouble(f.get(), 9, c.maxdist);
    OGR_F_SetFieldString(f.get(), 10, joined(d, c, false).c_str());
    OGR_F_SetFieldString(f.get(), 11, joined(d, c, true).c_str());
    if (std::isfinite(c.pgumbel))
      OGR_F_SetFieldDouble(f.get(), 12, c.pgumbel);
    else
      OGR_F_SetFieldNull(f.get(), 12);
    // The members' polygons dissolved into one.
    std::vector<GEOSGeometry*> parts;
    for (int m : c.members) {
      OGRGeometryH s = d.areas[m].shape.get();
      // OGR and GEOS do not share geometry objects, so the shapes pass between them as WKB, here
      // on the way in and after the union on the way back.
      std::vector<unsigned char> wkb(OGR_G_WkbSize(s));
      OGR_G_ExportToWkb(s, wkbNDR, wkb.data());
      if (GEOSGeometry* g = GEOSGeomFromWKB_buf_r(geos, wkb.data(), wkb.size())) parts.push_back(g);
    }
    // The collection takes over the geometries in `parts`; destroying it frees them too, so they
    // are not freed one by one.
    GEOSGeometry* coll = GEOSGeom_createCollection_r(geos, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                     static_cast<unsigned>(parts.size()));
    // The union removes the borders between adjoining members; members that do not touch stay
    // separate parts of the result.
    GEOSGeometry* u = coll ? GEOSUnaryUnion_r(geos, coll) : nullptr;
    if (coll) GEOSGeom_destroy_r(geos, coll);
    if (!u) toolfail(SCAN_EXIT_GEOMETRY, "GEOS cannot dissolve the areas of cluster %d", c.number);
    std::size_t size = 0;
    GEOSWKBWriter* wr = GEOSWKBWriter_create_r(geos);
    unsigned char* buf = GEOSWKBWriter_write_r(geos, wr, u, &size);
    GEOSWKBWriter_destroy_r(geos, wr);
    GEOSGeom_destroy_r(geos, u);
    OGRGeometryH og = nullptr;
    // OGR builds its own geometry from the bytes, so the buffer can go right after, through
    // GEOSFree_r because GEOS allocated it. On failure `og` stays null.
    OGR_G_CreateFromWkb(buf, nullptr, &og, static_cast<int>(size));
    GEOSFree_r(geos, buf);
    if (!og) toolfail(SCAN_EXIT_GEOMETRY, "cannot read the dissolved polygon of cluster %d", c.number);
    // Consumes `og`, so from here on only `mp` owns the geometry.
    GeometryPtr mp(OGR_G_ForceToMultiPolygon(og));
    OGR_F_SetGeometry(f.get(), mp.get());
    addfeature(cl, f.get(), path);
  }
  if (GDALDatasetCommitTransaction(ds.get()) != OGRERR_NONE)
    toolfail(SCAN_EXIT_WRITE, "cannot write %s: %s", path.c_str(), CPLGetLastErrorMsg());
  // The dataset is closed by hand so that the file is finished before the check below; release()
  // keeps DatasetPtr from closing it again.
  GDALClose(ds.release());
  if (CPLGetLastErrorType() == CE_Failure && !fs::exists(path))
    toolfail(SCAN_EXIT_WRITE, "cannot write %s", path.c_str());
}

}  // namespace qvtools
