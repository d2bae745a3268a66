// qorvex-prep: turns a polygon layer (anything GDAL/OGR reads) into the input
// files of qorvex: case file, coordinates file, adjacency matrix, GAL
// neighbour list and a parameter file with sensible defaults.
//
// Centroids are taken on a Lambert azimuthal equal-area plane centred on the
// layer and written as WGS 84 latitude/longitude degrees, or as planar
// kilometres on that plane with --planar. Queen contiguity (a shared boundary
// point suffices) is computed with GEOS on the same plane, optionally with a
// snapping tolerance.

#include "prep.h"

#include <geos_c.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/limits.h"
#include "geo.h"
#include "outfiles.h"
#include "text.h"

namespace qvtools {

namespace {

constexpr int maxareas = qv::kMaxFileAreas;  // qorvex's limit on the number of areas: the files are its input
constexpr std::size_t maxname = 127;
constexpr long long maxtotalcases = 1073741824;  // 2^30, the scan's limit on the case total

struct Area {
  std::string id;
  long long cases = 0;
  double population = 0;
  std::string poptext;  // population as written in the case file
  PlacedArea geo;
};

// A whole decimal integer token (optional sign), nothing else.
bool parseinteger(const char* s, long long& v) {
  // strtoll skips leading blanks and stops quietly at the first foreign character, so the checks
  // around it do the rest: "12a" leaves end on the 'a', " 12" fails the isspace test, and a number
  // too large for long long sets errno.
  if (!*s) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoll(s, &end, 10);
  return !*end && !errno && !std::isspace(static_cast<unsigned char>(*s));
}

// The field's type decides how strict the reading is: a real field holding 12.0 gives 12, while
// the text "12.0" is refused because parseinteger() stops at the point. The sign is checked once,
// after all branches.
long long readcases(OGRFeatureH f, int idx, const std::string& id) {
  if (!OGR_F_IsFieldSetAndNotNull(f, idx))
    toolfail(PREP_EXIT_VALUE, "area %s: the case count is missing", id.c_str());
  OGRFieldType t = OGR_Fld_GetType(OGR_F_GetFieldDefnRef(f, idx));
  long long v = 0;
  if (t == OFTInteger || t == OFTInteger64) {
    v = OGR_F_GetFieldAsInteger64(f, idx);
  } else if (t == OFTReal) {
    double d = OGR_F_GetFieldAsDouble(f, idx);
    // The bound lies just under 2^53, up to which a double holds whole numbers exactly, so the
    // cast below neither overflows nor rounds.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15)
      toolfail(PREP_EXIT_VALUE, "area %s: the case count %.17g is not an integer", id.c_str(), d);
    v = static_cast<long long>(d);
  } else {
    const char* s = OGR_F_GetFieldAsString(f, idx);
    if (!parseinteger(s, v))
      toolfail(PREP_EXIT_VALUE, "area %s: the case count \"%s\" is not an integer", id.c_str(), s);
  }
  if (v < 0) toolfail(PREP_EXIT_VALUE, "area %s: the case count %lld is negative", id.c_str(), v);
  return v;
}

// The population as a number and as the text written to the case file.
void readpopulation(OGRFeatureH f, int idx, Area& a) {
  // A null field is an error and not a zero; a population written as 0 is accepted.
  if (!OGR_F_IsFieldSetAndNotNull(f, idx))
    toolfail(PREP_EXIT_VALUE, "area %s: the population is missing", a.id.c_str());
  OGRFieldType t = OGR_Fld_GetType(OGR_F_GetFieldDefnRef(f, idx));
  char buf[64];
  if (t == OFTInteger || t == OFTInteger64) {
    long long v = OGR_F_GetFieldAsInteger64(f, idx);
    a.population = static_cast<double>(v);
    std::snprintf(buf, sizeof buf, "%lld", v);
  } else {
    const char* s = OGR_F_GetFieldAsString(f, idx);
    char* end = nullptr;
    // A real field is taken as a double directly. Other types go through their text, and only then
    // is `end` set, which is why the next test looks at the type before it looks at `end`.
    double d = (t == OFTReal) ? OGR_F_GetFieldAsDouble(f, idx) : std::strtod(s, &end);
    if (t != OFTReal && (!*s || *end || std::isspace(static_cast<unsigned char>(*s))))
      toolfail(PREP_EXIT_VALUE, "area %s: the population \"%s\" is not a number", a.id.c_str(), s);
    // strtod accepts "nan" and "inf" and turns an overflowing number into infinity; such values
    // are stopped here. The range tests below need this too, since a NaN would pass both of them.
    if (!std::isfinite(d))
      toolfail(PREP_EXIT_VALUE, "area %s: the population is not a finite number", a.id.c_str());
    a.population = d;
    // Written through numbertext() so that the case file reads back as exactly the number that
    // entered the population total.
    std::snprintf(buf, sizeof buf, "%s", numbertext(d).c_str());
  }
  if (a.population < 0)
    toolfail(PREP_EXIT_VALUE, "area %s: the population %s is negative", a.id.c_str(), buf);
  if (a.population >= 2147483647.0)
    toolfail(PREP_EXIT_VALUE, "area %s: the population %s is too large", a.id.c_str(), buf);
  a.poptext = buf;
}

// Refuses ids that the output files could not carry. `seen` maps each accepted id to its feature
// number and lasts for the whole layer.
void checkid(const std::string& id, std::map<std::string, long long>& seen, long long fid) {
  if (id.empty()) toolfail(PREP_EXIT_ID, "feature %lld: the id is empty", fid);
  if (!isutf8(id))
    toolfail(PREP_EXIT_ID,
             "feature %lld: the id \"%s\" is not UTF-8 text (--encoding names the encoding of the layer's "
             "text, e.g. latin1)",
             fid, shownbytes(id).c_str());
  // The output files separate their columns with spaces, so a blank inside an id would be read as
  // a column break.
  for (unsigned char c : id)
    if (std::isspace(c) || c < 32)
      toolfail(PREP_EXIT_ID, "area \"%s\": the id contains white space", id.c_str());
  if (id.size() > maxname)
    toolfail(PREP_EXIT_ID, "area %s: the id is longer than %zu characters", id.c_str(), maxname);
  // emplace leaves an existing entry alone, so on a duplicate it->second is still the first
  // feature: id A on features 3 and 7 is reported with both numbers.
  auto [it, fresh] = seen.emplace(id, fid);
  if (!fresh) toolfail(PREP_EXIT_ID, "duplicate id %s (features %lld and %lld)", id.c_str(), it->second, fid);
}

// Fills `areas` in reading order. A position in this vector is the index that contiguity(), the
// matrix columns and the neighbour lists use afterwards, so the order must not change once the
// layer is read. A null `ea` leaves the coordinates in the layer's own units.
void readlayer(const PrepOptions& o, OGRLayerH layer, const std::string& lname, EqualArea* ea,
               GEOSContextHandle_t geos, std::vector<Area>& areas) {
  int idf = fieldindex(layer, o.idfield, "id", "layer " + lname, PREP_EXIT_FIELD);
  int cf = fieldindex(layer, o.casesfield, "cases", "layer " + lname, PREP_EXIT_FIELD);
  int pf = fieldindex(layer, o.popfield, "population", "layer " + lname, PREP_EXIT_FIELD);
  std::map<std::string, long long> seen;
  RecodeWatch recode;
  OGR_L_ResetReading(layer);
  for (;;) {
    FeaturePtr f(OGR_L_GetNextFeature(layer));
    if (!f) break;
    // Tested right after each read, so the feature named in the message is the one whose text lost
    // bytes.
    if (recode.dropped())
      toolfail(PREP_EXIT_ID, "feature %lld: text that is not %s text (GDAL drops such bytes)",
               static_cast<long long>(OGR_F_GetFID(f.get())), o.encoding.c_str());
    // Tested before the area is added: a layer with exactly maxareas features passes, and the next
    // feature fails.
    if (areas.size() >= static_cast<std::size_t>(maxareas))
      toolfail(PREP_EXIT_LAYER, "layer %s has more than %d areas", lname.c_str(), maxareas);
    Area a;
    long long fid = OGR_F_GetFID(f.get());
    if (!OGR_F_IsFieldSetAndNotNull(f.get(), idf))
      toolfail(PREP_EXIT_ID, "feature %lld: the id is missing", fid);
    a.id = OGR_F_GetFieldAsString(f.get(), idf);
    // The id comes first because the messages of the later steps name the area by it.
    checkid(a.id, seen, fid);
    a.cases = readcases(f.get(), cf, a.id);
    readpopulation(f.get(), pf, a);

    // The cleaned copy lives for one turn of the loop. placearea() projects it in place and saves
    // it as WKB in a.geo, which is what contiguity() reads later.
    GeometryPtr g = cleangeometry(OGR_F_GetGeometryRef(f.get()), a.id, geos, "qorvex-prep");
    placearea(g.get(), a.id, ea, a.geo);
    areas.push_back(std::move(a));
  }
  if (areas.empty()) toolfail(PREP_EXIT_LAYER, "layer %s has no features", lname.c_str());
}

// An output file, written under the temporary name that `out` gives it.
struct OutFile {
  std::FILE* f = nullptr;
  std::string path;
  OutFile(OutputFiles& out, const std::filesystem::path& dir, const char* name)
      : path((dir / name).string()) {
    // add() has already created the file with its permissions; mode "w" only truncates it, so they
    // stay.
    f = std::fopen(out.add(path).c_str(), "w");
    if (!f) toolfail(PREP_EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
  void close() {
    // Both results count: buffered text may reach the disk only in fclose, so a full disk can show
    // up there first. `f` is cleared before toolfail throws, or the destructor would close the
    // stream a second time.
    bool bad = std::ferror(f) != 0;
    bad |= std::fclose(f) != 0;
    f = nullptr;
    if (bad) toolfail(PREP_EXIT_WRITE, "cannot write %s", path.c_str());
  }
  ~OutFile() {
    // Reached with an open stream only when an exception passes through. The result of fclose does
    // not matter then, as OutputFiles deletes the temporary file.
    if (f) std::fclose(f);
  }
};

}  // namespace

static bool ispolygonal(OGRwkbGeometryType t) {
  // Flattening drops the Z and M variants, so a polygon with heights counts as a polygon.
  t = wkbFlatten(t);
  return t == wkbPolygon || t == wkbMultiPolygon;
}

// The polygonal parts of a geometry as one multipolygon (the repair of an
// invalid polygon may leave lines or points behind); null when none is left.
static GeometryPtr polygonalpart(OGRGeometryH g) {
  OGRwkbGeometryType t = wkbFlatten(OGR_G_GetGeometryType(g));
  if (t == wkbPolygon || t == wkbMultiPolygon) return GeometryPtr(OGR_G_Clone(g));
  // A lone line or point has no polygonal part. In a collection, the loop below looks one level
  // deep and passes over lines and points.
  if (t != wkbGeometryCollection) return nullptr;
  GeometryPtr out(OGR_G_CreateGeometry(wkbMultiPolygon));
  for (int k = 0; k < OGR_G_GetGeometryCount(g); ++k) {
    OGRGeometryH part = OGR_G_GetGeometryRef(g, k);
    OGRwkbGeometryType pt = wkbFlatten(OGR_G_GetGeometryType(part));
    if (pt == wkbPolygon) {
      OGR_G_AddGeometry(out.get(), part);
    } else if (pt == wkbMultiPolygon) {
      // A multipolygon can hold only single polygons, so the members of a nested one are added one
      // by one.
      for (int m = 0; m < OGR_G_GetGeometryCount(part); ++m)
        OGR_G_AddGeometry(out.get(), OGR_G_GetGeometryRef(part, m));
    }
  }
  if (OGR_G_GetGeometryCount(out.get()) == 0) return nullptr;
  return out;
}

static const char* geomtypename(OGRGeometryH g) { return OGRGeometryTypeToName(OGR_G_GetGeometryType(g)); }

// Checks an area's geometry, repairs it when it is invalid, and returns a
// polygonal copy in the layer's coordinates.
GeometryPtr cleangeometry(OGRGeometryH g, const std::string& id, GEOSContextHandle_t geos,
                          const char* command) {
  if (!g || OGR_G_IsEmpty(g)) toolfail(PREP_EXIT_GEOMETRY, "area %s: the geometry is empty", id.c_str());
  GeometryPtr geom;
  // Arcs are replaced by line segments first. A curve polygon thereby becomes a plain polygon,
  // which the type test below accepts.
  if (OGR_GT_IsNonLinear(OGR_G_GetGeometryType(g)))
    geom.reset(OGR_G_GetLinearGeometry(g, 0.0, nullptr));
  else
    geom.reset(OGR_G_Clone(g));
  if (!ispolygonal(OGR_G_GetGeometryType(geom.get())))
    toolfail(PREP_EXIT_GEOMETRY, "area %s: the geometry is a %s, not a polygon", id.c_str(),
             geomtypename(geom.get()));

  // Validity through GEOS, which also gives the reason.
  std::vector<unsigned char> wkb(OGR_G_WkbSize(geom.get()));
  OGR_G_ExportToWkb(geom.get(), wkbNDR, wkb.data());
  GEOSGeometry* gg = GEOSGeomFromWKB_buf_r(geos, wkb.data(), wkb.size());
  if (!gg) toolfail(PREP_EXIT_GEOMETRY, "area %s: the geometry is invalid (GEOS cannot read it)", id.c_str());
  // GEOS answers 1 for valid, 0 for invalid and 2 when the test itself failed. Both 0 and 2 lead
  // to the repair.
  char valid = GEOSisValid_r(geos, gg);
  std::string reason;
  if (valid != 1) {
    char* r = GEOSisValidReason_r(geos, gg);
    if (r) {
      reason = r;
      GEOSFree_r(geos, r);
    }
  }
  GEOSGeom_destroy_r(geos, gg);
  if (valid == 1) return geom;

  // GDAL's own messages are silenced during the repair, since the outcome is reported below. The
  // push and the pop must stay paired.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GeometryPtr fixed(OGR_G_MakeValid(geom.get()));
  CPLPopErrorHandler();
  GeometryPtr poly = fixed ? polygonalpart(fixed.get()) : nullptr;
  // A shape that collapses to a line when repaired has no polygonal part or no area, and is
  // refused like a failed repair.
  if (!poly || OGR_G_IsEmpty(poly.get()) || OGR_G_Area(poly.get()) <= 0)
    toolfail(PREP_EXIT_GEOMETRY, "area %s: the geometry is invalid (%s) and cannot be repaired", id.c_str(),
             reason.c_str());
  std::fprintf(stderr, "%s: warning: area %s: invalid geometry (%s) repaired\n", command, id.c_str(),
               reason.c_str());
  return poly;
}

void placearea(OGRGeometryH g, const std::string& id, EqualArea* ea, PlacedArea& out) {
  // Without `ea` the geometry keeps the layer's coordinates, and lat and lon stay 0. runprep()
  // lets that through only with --planar, where they are not written.
  if (ea) {
    OGR_G_AssignSpatialReference(g, ea->layersrs);
    QuietProjection quiet;
    if (OGR_G_Transform(g, ea->tolaea) != OGRERR_NONE)
      toolfail(PREP_EXIT_CRS, "area %s: cannot project the geometry", id.c_str());
  }
  GeometryPtr c(OGR_G_CreateGeometry(wkbPoint));
  // Taken after the projection, so the centroid is that of the shape on the equal-area plane. For
  // a concave area it may fall outside the polygon.
  if (OGR_G_Centroid(g, c.get()) != OGRERR_NONE || OGR_G_IsEmpty(c.get()))
    toolfail(PREP_EXIT_GEOMETRY, "area %s: cannot compute the centroid", id.c_str());
  out.cx = OGR_G_GetX(c.get(), 0);
  out.cy = OGR_G_GetY(c.get(), 0);
  if (ea) {
    double x = out.cx, y = out.cy;
    QuietProjection quiet;
    // The conversion overwrites x and y in place: x becomes the longitude and y the latitude. cx
    // and cy keep the plane coordinates.
    if (!OCTTransform(ea->towgs84, 1, &x, &y, nullptr))
      toolfail(PREP_EXIT_CRS, "area %s: cannot convert the centroid to degrees", id.c_str());
    out.lon = x;
    out.lat = y;
  }
  // Exported after the transform, so the contiguity test and its snapping distance work in plane
  // units.
  out.wkb.resize(OGR_G_WkbSize(g));
  OGR_G_ExportToWkb(g, wkbNDR, out.wkb.data());
}

// Queen contiguity: polygons that share at least one boundary point, or that
// lie within `snap` of each other; rook contiguity: polygons whose boundaries
// meet in a line (DE-9IM boundary/boundary of dimension 1) or whose interiors
// overlap. Returns the neighbour lists in ascending position.
std::vector<std::vector<int>> contiguity(const std::vector<const PlacedArea*>& areas,
                                         const std::vector<std::string>& ids, double snap,
                                         GEOSContextHandle_t geos, bool rook) {
  const int n = static_cast<int>(areas.size());
  std::vector<GEOSGeometry*> g(n, nullptr);
  std::vector<const GEOSPreparedGeometry*> prep(n, nullptr);
  GEOSSTRtree* tree = GEOSSTRtree_create_r(geos, 10);
  // The tree stores pointers into this vector, so it gets its full size here and must not grow
  // while the tree is in use.
  std::vector<int> slots(n);
  for (int i = 0; i < n; ++i) {
    g[i] = GEOSGeomFromWKB_buf_r(geos, areas[i]->wkb.data(), areas[i]->wkb.size());
    if (!g[i]) toolfail(PREP_EXIT_GEOMETRY, "area %s: GEOS cannot read the geometry", ids[i].c_str());
    prep[i] = GEOSPrepare_r(geos, g[i]);
    slots[i] = i;
    GEOSSTRtree_insert_r(geos, tree, g[i], &slots[i]);
  }
  std::vector<std::vector<int>> nb(n);
  struct Query {
    std::vector<int> hits;
  } q;
  // GEOS takes a plain C function pointer. The lambda captures nothing, so it converts to one, and
  // the result list travels through the `data` argument.
  auto collect = [](void* item, void* data) {
    static_cast<Query*>(data)->hits.push_back(*static_cast<int*>(item));
  };
  for (int i = 0; i < n; ++i) {
    double x0, y0, x1, y1;
    GEOSGeom_getXMin_r(geos, g[i], &x0);
    GEOSGeom_getYMin_r(geos, g[i], &y0);
    GEOSGeom_getXMax_r(geos, g[i], &x1);
    GEOSGeom_getYMax_r(geos, g[i], &y1);
    // The box is widened by `snap` on every side; otherwise the tree would miss areas that are
    // near but do not touch. It only preselects candidates, and the exact test follows.
    GEOSGeometry* box = GEOSGeom_createRectangle_r(geos, x0 - snap, y0 - snap, x1 + snap, y1 + snap);
    q.hits.clear();
    GEOSSTRtree_query_r(geos, tree, box, collect, &q);
    GEOSGeom_destroy_r(geos, box);
    for (int j : q.hits) {
      // The tree returns area i itself and finds a pair from both ends. Keeping only j > i
      // compares each pair once, and both lists are filled below.
      if (j <= i) continue;
      // With a snap of 5, two areas 3 apart are neighbours; with 0 they must touch or overlap. The
      // answer 2 means that GEOS failed, not a hit.
      char hit = snap > 0 ? GEOSPreparedDistanceWithin_r(geos, prep[i], g[j], snap)
                          : GEOSPreparedIntersects_r(geos, prep[i], g[j]);
      if (hit == 2)
        toolfail(PREP_EXIT_GEOMETRY, "GEOS failed to compare areas %s and %s", ids[i].c_str(),
                 ids[j].c_str());
      if (hit == 1 && rook) {
        char* m = GEOSRelate_r(geos, g[i], g[j]);
        if (!m)
          toolfail(PREP_EXIT_GEOMETRY, "GEOS failed to compare areas %s and %s", ids[i].c_str(),
                   ids[j].c_str());
        // Position 0 of the DE-9IM string is interior against interior, position 4 boundary
        // against boundary. Two squares with a common edge give FF2F11212, where position 4 is
        // '1', and stay neighbours; squares meeting at a corner give FF2F01212 and do not. Areas
        // that are only within `snap` have 'F' in both places and drop out too.
        hit = m[0] != 'F' || m[4] == '1';
        GEOSFree_r(geos, m);
      }
      if (hit == 1) {
        nb[i].push_back(j);
        nb[j].push_back(i);
      }
    }
  }
  // The tree gives its hits in no promised order; sorting makes the output depend only on the
  // layer.
  for (auto& list : nb) std::sort(list.begin(), list.end());
  // The tree and the prepared geometries refer to the geometries, so those are destroyed last.
  GEOSSTRtree_destroy_r(geos, tree);
  for (int i = 0; i < n; ++i) {
    GEOSPreparedGeom_destroy_r(geos, prep[i]);
    GEOSGeom_destroy_r(geos, g[i]);
  }
  return nb;
}

std::string numbertext(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 reads back from 15 digits and stays "0.1". One third does not, and is written as
  // 0.33333333333333331; 17 digits are enough for any double.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string expectedtext(double population, long long totalcases, double totalpop) {
  char buf[64];
  // With 50 cases in a total population of 10000, an area of 200 expects 1.000000. The total must
  // be above 0, which runprep() checks before it writes.
  std::snprintf(buf, sizeof buf, "%.6f", population * static_cast<double>(totalcases) / totalpop);
  return buf;
}

std::string coordinateline(const std::string& id, const PlacedArea& a, bool planar, bool hascrs) {
  // First the northing (latitude), then the easting (longitude).
  char buf[128];
  if (planar) {
    // With a coordinate system, a centroid at x = 12345.6 m, y = -2000 m is written as "-2.000000
    // 12.345600".
    double s = hascrs ? 0.001 : 1.0;  // plane metres to km; layer units as they are
    std::snprintf(buf, sizeof buf, " %.6f %.6f\n", a.cy * s, a.cx * s);
  } else {
    std::snprintf(buf, sizeof buf, " %.6f %.6f\n", a.lat, a.lon);
  }
  return id + buf;
}

std::string matrixline(const std::string& id, const std::vector<int>& neighbours, int n) {
  // For id A, n = 3 and neighbour 1 the line is "A 0 1 0". contiguity() never lists an area as its
  // own neighbour, so the diagonal stays 0.
  std::vector<char> r(n, '0');
  for (int j : neighbours) r[j] = '1';
  std::string row = id;
  // Each column takes a space and a digit, and the newline one more character.
  row.reserve(id.size() + 2 * static_cast<std::size_t>(n) + 1);
  for (int j = 0; j < n; ++j) {
    row += ' ';
    row += r[j];
  }
  row += '\n';
  return row;
}

int runprep(const PrepOptions& o) {
  GDALAllRegister();
  LayerSource src = openpolygonlayer(o.layerpath, o.layername, PREP_EXIT_LAYER, o.encoding, "qorvex-prep");

  EqualArea ea;
  bool hascrs = makeequalarea(src.layer, ea, PREP_EXIT_CRS);
  // A layer that cannot be put on the equal-area plane is still usable with --planar, in its own
  // units; only degrees are out of reach.
  if (!hascrs && !o.planar) {
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(src.layer);
    std::string what = srs ? std::string("only a planar coordinate reference system (") +
                                 (OSRGetName(srs) ? OSRGetName(srs) : "unnamed") + ")"
                           : std::string("no coordinate reference system");
    toolfail(PREP_EXIT_CRS,
             "layer %s has %s: latitude/longitude cannot be computed (use --planar for "
             "coordinates in the layer's own units)",
             src.layername.c_str(), what.c_str());
  }

  GEOSContextHandle_t geos = GEOS_init_r();
  std::vector<Area> areas;
  std::vector<std::vector<int>> nb;
  // toolfail() throws, so the GEOS context is released here before the error travels on to the
  // caller.
  try {
    readlayer(o, src.layer, src.layername, hascrs ? &ea : nullptr, geos, areas);
    std::vector<const PlacedArea*> placed;
    std::vector<std::string> ids;
    for (const Area& a : areas) {
      // These pointers stay valid because `areas` no longer grows.
      placed.push_back(&a.geo);
      ids.push_back(a.id);
    }
    nb = contiguity(placed, ids, o.snap, geos);
  } catch (...) {
    GEOS_finish_r(geos);
    throw;
  }
  GEOS_finish_r(geos);

  long long totalcases = 0;
  double totalpop = 0;
  for (const Area& a : areas) {
    totalcases += a.cases;
    totalpop += a.population;
    if (totalcases > maxtotalcases)
      toolfail(PREP_EXIT_VALUE, "the total of the case counts exceeds %lld", maxtotalcases);
  }
  // Only the expected counts divide by this total; the other case file is written with a total of
  // 0 as well.
  if (o.expected && !(totalpop > 0))
    toolfail(PREP_EXIT_VALUE, "the total population is 0: no expected counts can be computed");

  std::filesystem::path dir(o.outdir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories returns false for a folder that already exists, without an error, so the
  // error code is what is tested.
  if (ec)
    toolfail(PREP_EXIT_WRITE, "cannot create the folder %s: %s", o.outdir.c_str(), ec.message().c_str());

  const char* casename = o.expected ? "expected.txt" : "cases.txt";
  OutputFiles out(PREP_EXIT_WRITE);  // every file under a temporary name until all are written
  {
    // The files are each written in a block of their own and closed explicitly, because close()
    // reports a failed write and the destructor does not. All of them must be closed before
    // commit(), which flushes and renames them by name.
    OutFile cf(out, dir, casename);
    for (const Area& a : areas) {
      if (o.expected) {
        std::fprintf(cf.f, "%s %lld %s\n", a.id.c_str(), a.cases,
                     expectedtext(a.population, totalcases, totalpop).c_str());
      } else {
        std::fprintf(cf.f, "%s %lld %s\n", a.id.c_str(), a.cases, a.poptext.c_str());
      }
    }
    cf.close();
  }
  {
    OutFile xf(out, dir, "coords.txt");
    for (const Area& a : areas) std::fputs(coordinateline(a.id, a.geo, o.planar, hascrs).c_str(), xf.f);
    xf.close();
  }
  const int n = static_cast<int>(areas.size());
  std::size_t pairs = 0;
  {
    OutFile mf(out, dir, "matrix.txt");
    for (int i = 0; i < n; ++i) {
      std::fputs(matrixline(areas[i].id, nb[i], n).c_str(), mf.f);
      pairs += nb[i].size();
    }
    mf.close();
  }
  // Each pair stands in two lists. Three areas in a row have 1, 2 and 1 neighbours, a sum of 4 and
  // so 2 pairs.
  pairs /= 2;
  {
    OutFile gf(out, dir, "neighbours.gal");
    // The GAL header gives the number of areas, the layer and the id field. Two lines per area
    // follow: the id with its count, then the neighbours' ids.
    std::fprintf(gf.f, "0 %d %s %s\n", n, src.layername.c_str(), o.idfield.c_str());
    for (int i = 0; i < n; ++i) {
      std::fprintf(gf.f, "%s %zu\n", areas[i].id.c_str(), nb[i].size());
      for (std::size_t k = 0; k < nb[i].size(); ++k)
        std::fprintf(gf.f, "%s%s", k ? " " : "", areas[nb[i][k]].id.c_str());
      // Written for an area without neighbours too, whose second line is then empty, so the
      // two-line pattern holds.
      std::fputc('\n', gf.f);
    }
    gf.close();
  }
  {
    OutFile pf(out, dir, "params.txt");
    // The settings must agree with the files above: CASE names the file just written, MODEL
    // follows its third column (expected counts or populations), and CARTESIAN is 1 exactly when
    // coords.txt holds planar coordinates.
    std::fprintf(
        pf.f,
        "COMMENT=%s, %s model, flexible windows\n"
        "CASE=%s\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nNEIGHBOURS=neighbours.gal\nRESULTS=results.txt\n"
        "LAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\n"
        "MODEL=%s\nSCANMETHOD=FLEXIBLE\nSTATTYPE=0\nRANTYPE=MULTINOMIAL\n"
        "SIMCOUNT=999\nRANSEED=5489\nCLUSTERSIZE=15\nCARTESIAN=%d\n",
        src.layername.c_str(), o.expected ? "Poisson" : "binomial", casename,
        o.expected ? "POISSON" : "BINOMIAL", o.planar ? 1 : 0);
    pf.close();
  }
  out.commit();  // params.txt, which names the others, last
  // Having no neighbour is no error: the files are already in place, and the note only points the
  // user to such areas.
  for (int i = 0; i < n; ++i)
    if (nb[i].empty())
      std::fprintf(stderr, "qorvex-prep: note: area %s has no neighbour\n", areas[i].id.c_str());
  std::printf("qorvex-prep: %d areas, %lld cases, total population %.15g, %zu neighbour pairs\n", n,
              totalcases, totalpop, pairs);
  std::printf("qorvex-prep: wrote %s, coords.txt, matrix.txt, neighbours.gal, params.txt in %s\n", casename,
              o.outdir.c_str());
  return 0;
}

}  // namespace qvtools
