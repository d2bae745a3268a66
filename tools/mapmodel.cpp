#include "mapmodel.h"

#include <geos_c.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "text.h"

namespace qvtools {

// --- colours ----------------------------------------------------------------

namespace {

// A qualitative palette: the most likely cluster's red, then hues that stay
// apart from it and from each other, in full and in pale form.
const unsigned palette[] = {0xd7191c, 0x1f78b4, 0xff7f00, 0x33a02c, 0x6a3d9a, 0xe7298a, 0x8c510a,
                            0x17becf, 0xc7b000, 0x253494, 0x01665e, 0x7fbc41, 0xa31aff};
constexpr int npalette = sizeof palette / sizeof palette[0];

// Clusters of low rates: blues, the darkest for the first of them.
const unsigned lowpalette[] = {0x08306b, 0x2171b5, 0x4eb3d3, 0x084594, 0x6baed6, 0x3f007d, 0x0570b0};
constexpr int nlowpalette = sizeof lowpalette / sizeof lowpalette[0];

// Whether a hue of the palette reads as blue (or violet) beside the blues of
// low-rate clusters: its blue channel leads.
bool bluish(unsigned v) { return (v & 255) > ((v >> 16) & 255) && (v & 255) >= ((v >> 8) & 255); }

// Non-significant clusters: the hue mixed with white. At this weight every pale
// form stays at least 40 levels away from the background grey in some channel.
constexpr double paleweight = 0.55;

}  // namespace

const unsigned backgroundfill = 0xe8e8e8;

Rgb hexrgb(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

int palettesize() { return npalette; }

int lowpalettesize() { return nlowpalette; }

Rgb clusterfill(const MapCluster& c) {
  return c.low ? lowhuefill(c.hue, c.significant) : huefill(c.hue, c.significant);
}

namespace {

Rgb paled(Rgb base, bool significant) {
  if (significant) return base;
  const double w = paleweight;
  return {base.r + (1 - base.r) * w, base.g + (1 - base.g) * w, base.b + (1 - base.b) * w};
}

}  // namespace

Rgb huefill(int hue, bool significant) { return paled(hexrgb(palette[hue % npalette]), significant); }

Rgb lowhuefill(int hue, bool significant) {
  return paled(hexrgb(lowpalette[hue % nlowpalette]), significant);
}

std::string csscolour(Rgb c) {
  char buf[16];
  auto v = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", v(c.r), v(c.g), v(c.b));
  return buf;
}

// --- reading ----------------------------------------------------------------

namespace {

void addpolygons(OGRGeometryH g, std::vector<Polygon>& out) {
  OGRwkbGeometryType t = wkbFlatten(OGR_G_GetGeometryType(g));
  if (t == wkbPolygon) {
    Polygon poly;
    for (int r = 0; r < OGR_G_GetGeometryCount(g); ++r) {
      OGRGeometryH ring = OGR_G_GetGeometryRef(g, r);
      Ring pts(OGR_G_GetPointCount(ring));
      for (int i = 0; i < static_cast<int>(pts.size()); ++i)
        pts[i] = {OGR_G_GetX(ring, i), OGR_G_GetY(ring, i)};
      if (pts.size() >= 4) poly.push_back(std::move(pts));
    }
    if (!poly.empty()) out.push_back(std::move(poly));
  } else if (t == wkbMultiPolygon || t == wkbGeometryCollection) {
    for (int k = 0; k < OGR_G_GetGeometryCount(g); ++k) addpolygons(OGR_G_GetGeometryRef(g, k), out);
  }
}

void loadlayer(const MapOptions& o, Study& st) {
  LayerSource src = openpolygonlayer(o.layer, o.layername, MAP_EXIT_LAYER, o.encoding, "qorvex-map");
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(src.layer);
  auto field = [&](const std::string& name) {
    int k = OGR_FD_GetFieldIndex(defn, name.c_str());
    if (k < 0) {
      std::string have;
      for (int j = 0; j < OGR_FD_GetFieldCount(defn); ++j)
        have += (j ? ", " : "") + std::string(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, j)));
      toolfail(MAP_EXIT_LAYER, "layer %s has no field \"%s\" (fields: %s)", src.layername.c_str(),
               name.c_str(), have.c_str());
    }
    return k;
  };
  int idf = field(o.idfield);
  int labelf = o.labelfield.empty() ? -1 : field(o.labelfield);
  EqualArea ea;
  bool geographic = makeequalarea(src.layer, ea, MAP_EXIT_LAYER);
  st.metres = geographic;
  std::map<std::string, int> byname;
  for (int i = 0; i < static_cast<int>(st.areas.size()); ++i) byname[st.areas[i].name] = i;
  std::vector<bool> found(st.areas.size(), false);
  RecodeWatch recode;
  OGR_L_ResetReading(src.layer);
  for (;;) {
    FeaturePtr f(OGR_L_GetNextFeature(src.layer));
    if (!f) break;
    if (recode.dropped())
      toolfail(MAP_EXIT_LAYER, "layer %s, feature %lld: text that is not %s text (GDAL drops such bytes)",
               src.layername.c_str(), static_cast<long long>(OGR_F_GetFID(f.get())), o.encoding.c_str());
    OGRGeometryH g0 = OGR_F_GetGeometryRef(f.get());
    if (!g0 || OGR_G_IsEmpty(g0)) continue;
    GeometryPtr g(OGR_G_GetLinearGeometry(g0, 0.0, nullptr));
    if (geographic) {
      OGR_G_AssignSpatialReference(g.get(), ea.layersrs);
      QuietProjection quiet;
      if (OGR_G_Transform(g.get(), ea.tolaea) != OGRERR_NONE)
        toolfail(MAP_EXIT_LAYER, "cannot project feature %lld of layer %s",
                 static_cast<long long>(OGR_F_GetFID(f.get())), src.layername.c_str());
    }
    std::string id = OGR_F_IsFieldSetAndNotNull(f.get(), idf) ? OGR_F_GetFieldAsString(f.get(), idf) : "";
    if (!isutf8(id))
      toolfail(
          MAP_EXIT_LAYER,
          "layer %s, feature %lld: the id \"%s\" is not UTF-8 text (--encoding names the encoding of the "
          "layer's text, e.g. latin1)",
          src.layername.c_str(), static_cast<long long>(OGR_F_GetFID(f.get())), shownbytes(id).c_str());
    auto it = byname.find(id);
    if (it == byname.end()) {
      st.context.emplace_back();
      addpolygons(g.get(), st.context.back());
      continue;
    }
    MapArea& a = st.areas[it->second];
    if (found[it->second])
      toolfail(MAP_EXIT_LAYER, "layer %s has more than one feature with %s %s", src.layername.c_str(),
               o.idfield.c_str(), id.c_str());
    found[it->second] = true;
    if (labelf >= 0 && OGR_F_IsFieldSetAndNotNull(f.get(), labelf)) {
      a.label = OGR_F_GetFieldAsString(f.get(), labelf);
      if (!isutf8(a.label))
        toolfail(
            MAP_EXIT_LAYER,
            "layer %s, feature %lld: the label \"%s\" is not UTF-8 text (--encoding names the encoding of "
            "the layer's text, e.g. latin1)",
            src.layername.c_str(), static_cast<long long>(OGR_F_GetFID(f.get())),
            shownbytes(a.label).c_str());
    }
    addpolygons(g.get(), a.polys);
    GeometryPtr inside(OGR_G_PointOnSurface(g.get()));
    if (inside && !OGR_G_IsEmpty(inside.get()))
      a.p = {OGR_G_GetX(inside.get(), 0), OGR_G_GetY(inside.get(), 0)};
    if (a.polys.empty())
      toolfail(MAP_EXIT_LAYER, "area %s: the feature of layer %s is not a polygon", id.c_str(),
               src.layername.c_str());
  }
  for (std::size_t i = 0; i < st.areas.size(); ++i)
    if (!found[i])
      toolfail(MAP_EXIT_LAYER, "area %s is not in layer %s (field %s)", st.areas[i].name.c_str(),
               src.layername.c_str(), o.idfield.c_str());
}

Pt plane(const OGRCoordinateTransformationH t, double lat, double lon) {
  double x = lon, y = lat;
  QuietProjection quiet;
  OCTTransform(t, 1, &x, &y, nullptr);
  return {x, y};
}

// Places the LAMBDAFILE coordinates (the areas without a layer, and the pairs)
// on the plane: degrees through the equal-area projection, planar coordinates
// as they are, in map units.
void projectpoints(const MapFiles& run, bool planar, Study& st) {
  auto setpoints = [&](auto&& f) {
    for (std::size_t i = 0; i < st.areas.size(); ++i)
      if (!st.withlayer) st.areas[i].p = f(st.areas[i].first, st.areas[i].second);
    for (std::size_t k = 0; k < run.pairs.size(); ++k) {
      st.pairs[k].pa = f(run.pairs[k].a1, run.pairs[k].a2);
      st.pairs[k].pb = f(run.pairs[k].b1, run.pairs[k].b2);
    }
  };
  if (planar) {
    if (!st.withlayer) st.metres = false;
    setpoints([](double first, double second) { return Pt{second, first}; });
    return;
  }
  double lo1 = st.areas[0].first, hi1 = lo1, lo2 = st.areas[0].second, hi2 = lo2;
  for (const MapArea& a : st.areas) {
    lo1 = std::min(lo1, a.first);
    hi1 = std::max(hi1, a.first);
    lo2 = std::min(lo2, a.second);
    hi2 = std::max(hi2, a.second);
  }
  EqualArea ea;
  makeequalarea_wgs84((lo1 + hi1) / 2, (lo2 + hi2) / 2, ea, MAP_EXIT_INPUT);
  setpoints([&](double lat, double lon) { return plane(ea.tolaea, lat, lon); });
}

}  // namespace

Study loadstudy(const MapOptions& o) {
  Study st;
  st.alpha = o.alpha;
  MapOptions opt = o;
  ParamFile pf;
  bool planar = o.planar;
  bool cartesianknown = o.planar;
  if (!o.params.empty()) {
    pf = readparamfile(o.params, MAP_EXIT_INPUT);
    auto fill = [&](std::string& v, const char* key) {
      if (v.empty()) v = pf.get(key);
    };
    fill(opt.lambda, "LAMBDAFILE");
    fill(opt.node, "NODEFILE");
    fill(opt.casefile, "CASE");
    fill(opt.results, "RESULTS");
    if (opt.lambda.empty() || opt.node.empty())
      toolfail(MAP_EXIT_INPUT, "%s sets no LAMBDAFILE or NODEFILE (and --lambda/--node are not given)",
               o.params.c_str());
    if (!o.planar) planar = pf.number("CARTESIAN", 0) != 0;
    cartesianknown = true;
    for (const char* key : {"COMMENT", "MODEL", "SCANMETHOD", "CLUSTERSIZE", "SIMCOUNT", "RANSEED",
                            "STATTYPE", "RANTYPE", "CARTESIAN", "CASE", "COORDINATES", "MATRIX"})
      if (pf.values.count(key)) st.settings.emplace_back(key, pf.get(key));
  }
  if (opt.lambda.empty() || opt.node.empty())
    toolfail(MAP_EXIT_USAGE, "--lambda and --node (or --params) are required");

  MapFiles run;
  readlambdafile(opt.lambda, run, MAP_EXIT_INPUT);
  readnodefile(opt.node, run, MAP_EXIT_INPUT);
  st.settings.insert(st.settings.begin(), {"LAMBDAFILE", opt.lambda});
  st.settings.insert(st.settings.begin() + 1, {"NODEFILE", opt.node});
  st.settings.emplace_back("significance level", [&] {
    char b[32];
    std::snprintf(b, sizeof b, "%g", o.alpha);
    return std::string(b);
  }());
  if (!run.maxima.empty()) st.settings.emplace_back("replicates", std::to_string(run.maxima.size() - 1));

  for (std::size_t i = 0; i < run.areas.size(); ++i) {
    const RunArea& ra = run.areas[i];
    // The names are drawn and written into the report: UTF-8 text only.
    if (!isutf8(ra.name))
      toolfail(MAP_EXIT_INPUT,
               "%s: area %zu: the name \"%s\" is not UTF-8 text (convert the run's case and coordinates "
               "files, e.g. iconv -f latin1 -t utf-8, and run qorvex again)",
               opt.lambda.c_str(), i + 1, shownbytes(ra.name).c_str());
    MapArea a;
    a.name = ra.name;
    a.first = ra.first;
    a.second = ra.second;
    a.state = ra.state;
    st.areas.push_back(std::move(a));
  }
  // Without a parameter file or --planar, coordinates beyond the range of
  // degrees can only be planar.
  if (!cartesianknown) {
    for (const MapArea& a : st.areas)
      if (std::fabs(a.first) > 90 || std::fabs(a.second) > 360) planar = true;
  }
  st.pairs.resize(run.pairs.size());
  for (std::size_t k = 0; k < run.pairs.size(); ++k) st.pairs[k].flag = run.pairs[k].flag;

  if (!opt.casefile.empty()) {
    CaseValues cv = readcasefile(opt.casefile, run.areas, MAP_EXIT_INPUT);
    for (std::size_t i = 0; i < st.areas.size(); ++i) {
      st.areas[i].cases = cv.cases[i];
      st.areas[i].expected = cv.expected[i];
    }
    st.hasvalues = true;
  }
  std::vector<double> stats, gumbel;
  if (!opt.results.empty()) stats = readreportstatistics(opt.results);
  if (stats.size() != run.clusters.size()) stats.clear();
  if (!opt.results.empty()) gumbel = readreportgumbel(opt.results);
  st.hasgumbel = !gumbel.empty() && gumbel.size() == run.clusters.size();

  st.withlayer = !o.layer.empty();
  if (st.withlayer) loadlayer(opt, st);
  projectpoints(run, planar, st);
  for (MapArea& a : st.areas)
    if (a.label.empty()) a.label = a.name;

  // The totals behind the relative risk: every case, and the cases of the
  // areas with an expected count (whose expected counts share them out).
  double allcases = 0, sharedcases = 0;
  for (const MapArea& a : st.areas) {
    allcases += static_cast<double>(std::max(0LL, a.cases));
    if (!std::isnan(a.expected)) sharedcases += static_cast<double>(a.cases);
  }
  for (std::size_t k = 0; k < run.clusters.size(); ++k) {
    const RunCluster& rc = run.clusters[k];
    MapCluster c;
    c.number = rc.number;
    c.members = rc.members;
    c.p = rc.p;
    c.significant = rc.p <= o.alpha;
    c.shown = c.significant || !o.significantonly;
    if (st.hasgumbel) c.pgumbel = gumbel[k];
    if (!stats.empty())
      c.statistic = stats[k];
    else if (k == 0 && !run.maxima.empty())
      c.statistic = run.maxima[0];
    if (st.hasvalues) {
      c.cases = 0;
      c.expected = 0;
      for (int m : c.members) {
        c.cases += st.areas[m].cases;
        if (!std::isnan(st.areas[m].expected)) c.expected += st.areas[m].expected;
      }
      // As the scan figures it: the expected count on the scale of all the
      // cases, inside against outside.
      const double cc = static_cast<double>(c.cases);
      const double v = sharedcases > 0 ? c.expected * allcases / sharedcases : NAN;
      c.rr = (cc / v) / ((allcases - cc) / (allcases - v));
      // Fewer cases than expected: a cluster of a scan for low rates.
      c.low = cc / v < 1;
    }
    // A window without a departure (the statistic 0; no cases in a cluster
    // of high rates) is no cluster, although the report lists it.
    if ((!std::isnan(c.statistic) && !(c.statistic > 0)) || (c.cases == 0 && !c.low)) continue;
    // Named after its area with the most cases (the first of them on a tie;
    // the first area without the case file).
    int named = c.members[0];
    if (st.hasvalues)
      for (int m : c.members)
        if (st.areas[m].cases > st.areas[named].cases) named = m;
    c.name = st.areas[named].label;
    if (c.members.size() > 1) c.name += " +" + std::to_string(c.members.size() - 1);
    if (!c.shown) ++st.hidden;
    st.clusters.push_back(std::move(c));
    if (st.clusters.back().shown)
      for (int m : rc.members) st.areas[m].cluster = static_cast<int>(st.clusters.size());
  }

  // Pairs whose two ends lie in one shown cluster. The pair lines carry
  // coordinates only; they are the same numbers as in the area lines.
  std::map<std::pair<double, double>, int> at;
  for (std::size_t i = 0; i < st.areas.size(); ++i)
    at.emplace(std::make_pair(st.areas[i].first, st.areas[i].second), static_cast<int>(i));
  for (std::size_t k = 0; k < run.pairs.size(); ++k) {
    auto a = at.find({run.pairs[k].a1, run.pairs[k].a2}), b = at.find({run.pairs[k].b1, run.pairs[k].b2});
    if (a == at.end() || b == at.end()) continue;
    int ca = st.areas[a->second].cluster, cb = st.areas[b->second].cluster;
    if (ca && ca == cb) st.pairs[k].cluster = ca;
  }
  return st;
}

// --- pixel geometry: colours and labels ---------------------------------------

namespace {

struct Geos {
  GEOSContextHandle_t h = GEOS_init_r();
  ~Geos() { GEOS_finish_r(h); }
};

struct GeomDel {
  GEOSContextHandle_t h;
  void operator()(GEOSGeometry* g) const {
    if (g) GEOSGeom_destroy_r(h, g);
  }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDel>;

GEOSGeometry* ring(GEOSContextHandle_t h, const Layout& L, const Ring& r) {
  GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(r.size()), 2);
  for (std::size_t i = 0; i < r.size(); ++i) {
    Pt q = L.px(r[i]);
    GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), q.x, q.y);
  }
  return GEOSGeom_createLinearRing_r(h, seq);
}

// An area's polygons in pixels, made valid (a union of its parts).
GeomPtr pixelshape(GEOSContextHandle_t h, const Layout& L, const std::vector<Polygon>& polys) {
  std::vector<GEOSGeometry*> parts;
  for (const Polygon& poly : polys) {
    GEOSGeometry* shell = ring(h, L, poly[0]);
    std::vector<GEOSGeometry*> holes;
    for (std::size_t k = 1; k < poly.size(); ++k) holes.push_back(ring(h, L, poly[k]));
    if (!shell) continue;
    parts.push_back(GEOSGeom_createPolygon_r(h, shell, holes.data(), static_cast<unsigned>(holes.size())));
  }
  GeomPtr multi(
      GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, parts.data(), static_cast<unsigned>(parts.size())),
      GeomDel{h});
  GeomPtr valid(GEOSMakeValid_r(h, multi.get()), GeomDel{h});
  if (!valid) return GeomPtr(nullptr, GeomDel{h});
  return GeomPtr(GEOSUnaryUnion_r(h, valid.get()), GeomDel{h});
}

GeomPtr pointshape(GEOSContextHandle_t h, Pt q, double r) {
  GeomPtr p(GEOSGeom_createPointFromXY_r(h, q.x, q.y), GeomDel{h});
  return GeomPtr(GEOSBuffer_r(h, p.get(), r, 8), GeomDel{h});
}

// The pole of inaccessibility of a shape and the radius of the largest circle
// around it inside the shape, both in pixels.
bool inscribed(GEOSContextHandle_t h, const GEOSGeometry* g, Pt& centre, double& radius) {
  if (!g || GEOSisEmpty_r(h, g)) return false;
  GeomPtr line(GEOSMaximumInscribedCircle_r(h, g, 0.25), GeomDel{h});
  if (!line) return false;
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, line.get());
  double x0, y0, x1, y1;
  GEOSCoordSeq_getXY_r(h, seq, 0, &x0, &y0);
  GEOSCoordSeq_getXY_r(h, seq, 1, &x1, &y1);
  centre = {x0, y0};
  radius = std::hypot(x1 - x0, y1 - y0);
  return true;
}

// The polygons of a GEOS geometry (pixels), holes after their shell.
void topolygons(GEOSContextHandle_t h, const GEOSGeometry* g, std::vector<Polygon>& out) {
  int t = GEOSGeomTypeId_r(h, g);
  auto readring = [&](const GEOSGeometry* r) {
    Ring pts;
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, r);
    unsigned size = 0;
    GEOSCoordSeq_getSize_r(h, seq, &size);
    for (unsigned i = 0; i < size; ++i) {
      double x, y;
      GEOSCoordSeq_getXY_r(h, seq, i, &x, &y);
      pts.push_back({x, y});
    }
    return pts;
  };
  if (t == GEOS_POLYGON) {
    Polygon poly;
    poly.push_back(readring(GEOSGetExteriorRing_r(h, g)));
    for (int k = 0; k < GEOSGetNumInteriorRings_r(h, g); ++k)
      poly.push_back(readring(GEOSGetInteriorRingN_r(h, g, k)));
    out.push_back(std::move(poly));
  } else if (t == GEOS_MULTIPOLYGON || t == GEOS_GEOMETRYCOLLECTION) {
    for (int k = 0; k < GEOSGetNumGeometries_r(h, g); ++k) topolygons(h, GEOSGetGeometryN_r(h, g, k), out);
  }
}

constexpr double touchgap = 6;  // clusters this close (pixels) count as touching
constexpr double markerradius = 4.5;
constexpr double pointradius = 7;  // a clustered point

}  // namespace

void placestudy(Study& st, const MapOptions& o) {
  Geos geos;
  GEOSContextHandle_t h = geos.h;
  const Layout& L = st.L;

  // Each area's pixel: the pole of inaccessibility of its polygons; areas of
  // a cluster too small to show a patch of colour get a marker there.
  std::vector<GeomPtr> areashape;
  for (MapArea& a : st.areas) {
    if (!st.withlayer) {
      a.pixel = L.px(a.p);
      areashape.emplace_back(pointshape(h, a.pixel, pointradius));
      continue;
    }
    areashape.emplace_back(pixelshape(h, L, a.polys));
    Pt c;
    double r = 0;
    if (inscribed(h, areashape.back().get(), c, r))
      a.pixel = c;
    else
      a.pixel = L.px(a.p);
    a.marker = a.cluster && r < 2.5;
  }

  // Each shown cluster's shape: the dissolved members.
  std::vector<GeomPtr> shape;
  for (MapCluster& c : st.clusters) {
    shape.emplace_back(nullptr, GeomDel{h});
    if (!c.shown) continue;
    std::vector<GEOSGeometry*> parts;
    for (int m : c.members)
      if (areashape[m]) parts.push_back(GEOSGeom_clone_r(h, areashape[m].get()));
    GeomPtr coll(GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                             static_cast<unsigned>(parts.size())),
                 GeomDel{h});
    shape.back().reset(GEOSUnaryUnion_r(h, coll.get()));
    if (st.withlayer && shape.back()) topolygons(h, shape.back().get(), c.outline);
    double r = 0;
    Pt centre = st.areas[c.members[0]].pixel;
    if (!inscribed(h, shape.back().get(), centre, r)) r = 0;
    c.anchor = centre;
    c.radius = r;
    // An area drawn with a marker: point at the marker.
    if (c.members.size() == 1 && st.areas[c.members[0]].marker) c.anchor = st.areas[c.members[0]].pixel;
  }

  // Colours: greedy colouring of the graph of clusters that touch or lie
  // within a few pixels, in the order of the clusters. Among the hues that no
  // neighbour has, the least used so far, so that distant clusters share a
  // hue only when all are taken; red only for the most likely cluster.
  const int n = static_cast<int>(st.clusters.size());
  std::vector<std::vector<int>> nb(n);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      if (!shape[i] || !shape[j]) continue;
      double d = INFINITY;
      if (GEOSDistance_r(h, shape[i].get(), shape[j].get(), &d) == 1 && d <= touchgap) {
        nb[i].push_back(j);
        nb[j].push_back(i);
      }
    }
  // Clusters of low rates take the blues, the first of them the darkest;
  // beside them the clusters of high rates leave out the hues that read as blue.
  bool anylow = false;
  for (const MapCluster& c : st.clusters) anylow = anylow || c.low;
  std::vector<int> hue(n, -1), uses(palettesize(), 0), lowuses(lowpalettesize(), 0);
  auto fill = [&](int m, int k) {
    return st.clusters[m].low ? lowhuefill(k, st.clusters[m].significant)
                              : huefill(k, st.clusters[m].significant);
  };
  int firstlow = -1;
  for (int c = 0; c < n; ++c) {
    const bool low = st.clusters[c].low;
    if (c == 0 && !low) {
      hue[c] = 0;
      continue;
    }
    if (low && firstlow < 0) {
      firstlow = c;
      hue[c] = 0;
      lowuses[0]++;
      continue;
    }
    // A hue is taken nearby when a neighbour's fill looks like it: the
    // same hue, or a pale form close to this cluster's form of the hue.
    const int size = low ? lowpalettesize() : palettesize();
    std::vector<int> near(size, 0);
    for (int k = 1; k < size; ++k) {
      Rgb mine = low ? lowhuefill(k, st.clusters[c].significant) : huefill(k, st.clusters[c].significant);
      for (int m : nb[c]) {
        if (hue[m] < 0) continue;
        Rgb theirs = fill(m, hue[m]);
        double d = std::hypot(mine.r - theirs.r, mine.g - theirs.g, mine.b - theirs.b) * 255;
        if ((hue[m] == k && st.clusters[m].low == low) || d < 48) near[k]++;
      }
    }
    // Free hues first, then (all taken nearby) the one with fewest neighbours.
    std::vector<int>& used = low ? lowuses : uses;
    auto allowed = [&](int k) { return low || !anylow || !bluish(palette[k]); };
    int best = 1;
    while (best + 1 < size && !allowed(best)) ++best;
    for (int k = best + 1; k < size; ++k)
      if (allowed(k) && std::make_pair(near[k], used[k]) < std::make_pair(near[best], used[best])) best = k;
    hue[c] = best;
    used[best]++;
  }
  for (int i = 0; i < n; ++i) st.clusters[i].hue = hue[i];

  // Labels: a numbered disc at the pole of inaccessibility where the cluster
  // is wide enough, otherwise beside it with a leader line; never over
  // another disc, over a marker or off the map.
  std::vector<std::pair<Pt, double>> placed;
  GeomPtr allclusters(nullptr, GeomDel{h});
  {
    std::vector<GEOSGeometry*> parts;
    for (int i = 0; i < n; ++i)
      if (shape[i]) parts.push_back(GEOSGeom_clone_r(h, shape[i].get()));
    GeomPtr coll(GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                             static_cast<unsigned>(parts.size())),
                 GeomDel{h});
    allclusters.reset(GEOSUnaryUnion_r(h, coll.get()));
  }
  const GEOSPreparedGeometry* prepared = allclusters ? GEOSPrepare_r(h, allclusters.get()) : nullptr;
  std::vector<Pt> clustered;  // the pixels of the areas in a shown cluster
  for (const MapArea& a : st.areas)
    if (a.cluster) clustered.push_back(a.pixel);
  auto free = [&](Pt q, double r) {
    for (const auto& [p, pr] : placed)
      if (std::hypot(p.x - q.x, p.y - q.y) < pr + r + 3) return false;
    // The north arrow's corner.
    double ax = std::clamp(q.x, L.mapx + L.mapw - 42, L.mapx + L.mapw);
    double ay = std::clamp(q.y, L.mapy, L.mapy + 66);
    if (std::hypot(q.x - ax, q.y - ay) < r + 2) return false;
    return q.x - r >= L.mapx + 2 && q.x + r <= L.mapx + L.mapw - 2 && q.y - r >= L.mapy + 2 &&
           q.y + r <= L.mapy + L.maph - 2;
  };
  for (int i = 0; i < n; ++i) {
    MapCluster& c = st.clusters[i];
    if (!c.shown) continue;
    std::string digits = std::to_string(c.number);
    double size = o.labelsize * (i == 0 ? 1.17 : 1.0);
    c.badger = size * (0.42 + 0.3 * static_cast<double>(digits.size())) + 3;
    if (c.radius >= c.badger + 2 && free(c.anchor, c.badger)) {
      c.badge = c.anchor;
      c.inside = true;
      placed.push_back({c.badge, c.badger});
      continue;
    }
    c.inside = false;
    double best = INFINITY;
    Pt bestq = c.anchor;
    for (double dist : {12.0, 24.0, 40.0, 64.0, 96.0, 140.0, 200.0}) {
      double d = c.badger + dist;
      for (int k = 0; k < 16; ++k) {
        double ang = -M_PI / 4 + k * M_PI / 8;
        Pt q{c.anchor.x + d * std::cos(ang), c.anchor.y + d * std::sin(ang)};
        if (!free(q, c.badger)) continue;
        double score = d + k * 0.01;
        // Keep the colour of the clustered areas in view.
        GeomPtr disc = pointshape(h, q, c.badger + 1);
        if (prepared && GEOSPreparedIntersects_r(h, prepared, disc.get()) == 1) score += 400;
        for (const Pt& p : clustered)
          if (std::hypot(p.x - q.x, p.y - q.y) < c.badger + 3) score += 300;
        if (score < best) {
          best = score;
          bestq = q;
        }
      }
      if (best < 400) break;
    }
    c.badge = bestq;
    placed.push_back({c.badge, c.badger});
    c.leaderstop = c.members.size() == 1 && st.areas[c.members[0]].marker
                       ? markerradius + 1
                       : std::clamp(c.radius * 0.6, 3.0, st.withlayer ? 8.0 : pointradius + 1);
  }
  if (prepared) GEOSPreparedGeom_destroy_r(h, prepared);

  // An area whose pixel a disc or a leader line covers gets the pixel of
  // the largest circle in what stays in view.
  std::vector<GEOSGeometry*> parts;
  for (const MapCluster& c : st.clusters) {
    if (!c.shown) continue;
    parts.push_back(pointshape(h, c.badge, c.badger + 2).release());
    if (c.inside) continue;
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, 2, 2);
    GEOSCoordSeq_setXY_r(h, seq, 0, c.badge.x, c.badge.y);
    GEOSCoordSeq_setXY_r(h, seq, 1, c.anchor.x, c.anchor.y);
    GeomPtr line(GEOSGeom_createLineString_r(h, seq), GeomDel{h});
    parts.push_back(GEOSBuffer_r(h, line.get(), 2, 4));
  }
  GeomPtr coll(GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                           static_cast<unsigned>(parts.size())),
               GeomDel{h});
  GeomPtr covered(GEOSUnaryUnion_r(h, coll.get()), GeomDel{h});
  const GEOSPreparedGeometry* cover = covered ? GEOSPrepare_r(h, covered.get()) : nullptr;
  double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;  // the box of what the discs and lines cover
  if (covered && !GEOSisEmpty_r(h, covered.get())) {
    GEOSGeom_getXMin_r(h, covered.get(), &cx0);
    GEOSGeom_getYMin_r(h, covered.get(), &cy0);
    GEOSGeom_getXMax_r(h, covered.get(), &cx1);
    GEOSGeom_getYMax_r(h, covered.get(), &cy1);
  }
  std::vector<GeomPtr> centres;  // each shown cluster's disc centre
  for (const MapCluster& c : st.clusters)
    centres.emplace_back(c.shown ? GEOSGeom_createPointFromXY_r(h, c.badge.x, c.badge.y) : nullptr,
                         GeomDel{h});
  for (std::size_t i = 0; i < st.areas.size(); ++i) {
    MapArea& a = st.areas[i];
    if (!areashape[i] || !covered) continue;
    // Only an area whose box holds a disc's centre can hold it.
    double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    if (st.withlayer && !GEOSisEmpty_r(h, areashape[i].get())) {
      GEOSGeom_getXMin_r(h, areashape[i].get(), &x0);
      GEOSGeom_getYMin_r(h, areashape[i].get(), &y0);
      GEOSGeom_getXMax_r(h, areashape[i].get(), &x1);
      GEOSGeom_getYMax_r(h, areashape[i].get(), &y1);
    }
    for (std::size_t k = 0; k < st.clusters.size(); ++k) {
      const MapCluster& c = st.clusters[k];
      if (!c.shown) continue;
      if (st.withlayer ? c.badge.x >= x0 && c.badge.x <= x1 && c.badge.y >= y0 && c.badge.y <= y1 &&
                             GEOSContains_r(h, areashape[i].get(), centres[k].get()) == 1
                       : std::hypot(c.badge.x - a.pixel.x, c.badge.y - a.pixel.y) <= c.badger)
        a.labelled = true;
    }
    if (!st.withlayer || a.marker) continue;
    if (a.pixel.x < cx0 || a.pixel.x > cx1 || a.pixel.y < cy0 || a.pixel.y > cy1) continue;
    GeomPtr q(GEOSGeom_createPointFromXY_r(h, a.pixel.x, a.pixel.y), GeomDel{h});
    if (GEOSPreparedIntersects_r(h, cover, q.get()) != 1) continue;
    GeomPtr rest(GEOSDifference_r(h, areashape[i].get(), covered.get()), GeomDel{h});
    Pt centre;
    double r = 0;
    if (rest && inscribed(h, rest.get(), centre, r) && r >= 1) a.pixel = centre;
  }
  if (cover) GEOSPreparedGeom_destroy_r(h, cover);
}

}  // namespace qvtools
