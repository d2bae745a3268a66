// qorvex-map: draws the clusters of a qorvex run with cairo, to NAME.svg,
// NAME.png and NAME.pdf.
//
// The areas come from the LAMBDAFILE (positions, names, coordinates and the
// adjacency pairs); the clusters and their p-values from the NODEFILE. With
// a polygon layer the areas are drawn as polygons (joined to the LAMBDAFILE
// names through an id field), otherwise as points joined by the adjacency
// edges. The map is north-up on a Lambert azimuthal equal-area plane centred
// on the study region, with a scale bar in kilometres.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include "geo.h"

using namespace qvtools;

namespace {

enum : int {
    EXIT_USAGE = 1,   // bad command line
    EXIT_INPUT = 2,   // the LAMBDAFILE or NODEFILE cannot be read or is malformed
    EXIT_LAYER = 3,   // the layer cannot be opened, lacks the id field or cannot be projected
    EXIT_WRITE = 4,   // an output file cannot be written
};

// Also appended to the messages for a bad command line, so it ends with a line break.
const char* usage =
    "usage: qorvex-map --lambda FILE --node FILE [--layer LAYER --id FIELD] [--layer-name NAME]\n"
    "                  [--title TEXT] [--planar] [--positions FILE] --out NAME\n"
    "  --lambda FILE     the run's LAMBDAFILE (areas, coordinates, adjacency pairs)\n"
    "  --node FILE       the run's NODEFILE (cluster members and p-values)\n"
    "  --layer LAYER     polygon layer to draw the areas with; --id names its field that\n"
    "                    holds the area names\n"
    "  --title TEXT      title printed above the map\n"
    "  --planar          the coordinates are planar kilometres (CARTESIAN=1), not degrees\n"
    "  --positions FILE  also write each area's pixel position in NAME.png\n"
    "  --out NAME        writes NAME.svg, NAME.png and NAME.pdf\n";

// The legend's headings spell out 0.05 as text, so they have to change together with this value.
constexpr double significance = 0.05;

// An empty string means that the option was not given. parseargs makes sure that layer and idfield
// are both set or both empty.
struct Options {
    std::string lambda, node, layer, idfield, layername, title, out, positions;
    bool planar = false;
};

struct Pt {
    double x = 0, y = 0;
};

using Ring = std::vector<Pt>;
using Polygon = std::vector<Ring>;   // outer ring, then holes

// An area is known by its index in Study::areas, which equals its position in the LAMBDAFILE;
// cluster members and the cluster field rely on that.
struct Area {
    std::string name;
    double first = 0, second = 0;   // latitude/longitude, or planar northing/easting
    // Set by loadlayer when there is a layer and by projectpoints when there is none.
    Pt p;                            // on the plane (metres, or layer units)
    std::vector<Polygon> polys;      // on the plane; empty without a layer
    // Also tells loadlayer that the area has been found, so it is filled last.
    GeometryPtr geom;                // the same polygons for GEOS operations
    int cluster = 0;                 // 0: in no reported cluster
};

// Starts out with coordinates only; projectpoints adds the plane positions and markpairs the
// cluster.
struct Pair {
    int flag = 0;
    int cluster = 0;         // both ends in this cluster (1-based index), else 0
    double a1, a2, b1, b2;   // first/second coordinate of both ends
    Pt pa, pb;
};

// Made by readnode together with its first member, so the member list is not empty, which
// labelarea depends on.
struct Cluster {
    // The number printed on the map, taken from the file. It is separate from the 1-based index
    // that areas and pairs store.
    int number = 0;
    std::vector<int> members;
    // Stays NaN when the file gives no p-value for the cluster.
    double p = NAN;
    std::vector<Polygon> outline;   // boundary of the union of the members' polygons
    // A comparison with NaN is false, so a cluster without a p-value counts as not significant.
    bool significant() const { return p <= significance; }
};

// Filled step by step in the order used by run() and passed as const to the drawing code.
struct Study {
    std::vector<Area> areas;
    std::vector<Pair> pairs;
    std::vector<Cluster> clusters;
    std::vector<std::vector<Polygon>> context;   // layer features not in the study
    bool unitsknown = true;                      // plane in metres (false: raw layer units)
};

// --- reading the run's map files --------------------------------------------

std::vector<std::string> readlines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) toolfail(EXIT_INPUT, "cannot open %s", path.c_str());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Removes carriage returns, so that files with Windows line ends match the "-" line and
        // the empty-line tests.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        lines.push_back(line);
    }
    return lines;
}

// Accepts a number only if it uses up the whole string, so 1.5x fails. The finite test turns down
// nan, inf and values that overflow. Leading blanks are skipped by strtod, which lets the p-value
// follow the stars after a space.
bool parsedouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return !*end && std::isfinite(v);
}

bool parseint(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    // strtol reports a value out of range through errno alone, hence the reset before the call.
    return !*end && !errno;
}

std::vector<std::string> tokens(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> t;
    std::string w;
    while (ss >> w) t.push_back(w);
    return t;
}

// Reads the file by line position: the count, that many maxima, the bounding box, the pairs up to
// a "-" line, then the areas. The code after a failed check would use unset values, so it relies
// on toolfail leaving the function.
void readlambda(const std::string& path, Study& st) {
    std::vector<std::string> lines = readlines(path);
    std::size_t k = 0;
    // Captures k by reference and adds 1, so a message names the current line counted from 1.
    auto bad = [&](const char* what) {
        toolfail(EXIT_INPUT, "%s: line %zu: %s", path.c_str(), k + 1, what);
    };
    long count = 0;
    if (k >= lines.size() || !parseint(lines[k], count) || count < 1) bad("expected the count of maxima");
    k += 1 + static_cast<std::size_t>(count);   // the maxima are not drawn
    if (k >= lines.size()) toolfail(EXIT_INPUT, "%s: the file ends before the bounding box", path.c_str());
    ++k;   // bounding box: recomputed from the areas
    // The loop also ends at the end of the file, so the test after it tells a missing "-" line
    // from a found one.
    for (; k < lines.size() && lines[k] != "-"; ++k) {
        std::vector<std::string> t = tokens(lines[k]);
        Pair pr;
        long flag;
        if (t.size() != 5 || !parseint(t[0], flag) || !parsedouble(t[1], pr.a1) ||
            !parsedouble(t[2], pr.a2) || !parsedouble(t[3], pr.b1) || !parsedouble(t[4], pr.b2))
            bad("expected an adjacency pair \"flag first second first second\"");
        pr.flag = static_cast<int>(flag);
        st.pairs.push_back(pr);
    }
    if (k >= lines.size()) toolfail(EXIT_INPUT, "%s: the file ends before the \"-\" line", path.c_str());
    // Steps over the "-" line first. Empty lines are allowed in this part, though not among the
    // pairs.
    for (++k; k < lines.size(); ++k) {
        if (lines[k].empty()) continue;
        std::vector<std::string> t = tokens(lines[k]);
        Area a;
        long pos, det;
        // The third column has to be an integer but is not kept. Splitting at blanks means that an
        // area name cannot contain any.
        if (t.size() != 5 || !parseint(t[0], pos) || !parseint(t[2], det) ||
            !parsedouble(t[3], a.first) || !parsedouble(t[4], a.second))
            bad("expected an area \"position name flag first second\"");
        // Positions must count up from 0 without gaps, so that the position in the NODEFILE can be
        // used directly as an index.
        if (pos != static_cast<long>(st.areas.size())) bad("area positions are not in order");
        a.name = t[1];
        st.areas.push_back(std::move(a));
    }
    if (st.areas.empty()) toolfail(EXIT_INPUT, "%s: no area lines", path.c_str());
}

// Needs the areas from readlambda, both to check positions and to store each member's cluster.
// Lines of one cluster stand together: "3 1 ..", "5 1 .." and "*** 0.01" give cluster 1 the
// members 3 and 5 and p = 0.01.
void readnode(const std::string& path, Study& st) {
    std::vector<std::string> lines = readlines(path);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& l = lines[k];
        if (l.empty()) continue;
        // A line of stars belongs to the cluster read last, so one before the first member line is
        // an error.
        if (l.rfind("***", 0) == 0) {
            double p;
            if (st.clusters.empty() || !parsedouble(l.substr(3), p))
                toolfail(EXIT_INPUT, "%s: line %zu: misplaced or malformed p-value line", path.c_str(), k + 1);
            st.clusters.back().p = p;
            continue;
        }
        std::vector<std::string> t = tokens(l);
        long pos, num;
        if (t.size() != 4 || !parseint(t[0], pos) || !parseint(t[1], num) || num < 1)
            toolfail(EXIT_INPUT, "%s: line %zu: expected \"position cluster first second\"", path.c_str(), k + 1);
        if (pos < 0 || pos >= static_cast<long>(st.areas.size()))
            toolfail(EXIT_INPUT, "%s: line %zu: area position %ld is not in the LAMBDAFILE", path.c_str(), k + 1, pos);
        // A change of number starts a new cluster. The order in the file thus becomes the order of
        // the vector, on which colours and the emphasis on the first cluster depend.
        if (st.clusters.empty() || st.clusters.back().number != num) {
            Cluster c;
            c.number = static_cast<int>(num);
            st.clusters.push_back(std::move(c));
        }
        st.clusters.back().members.push_back(static_cast<int>(pos));
        // The size after the push is the 1-based index, so the first cluster gives 1 and 0 stays
        // free for none. A position listed under a later cluster takes that one.
        st.areas[pos].cluster = static_cast<int>(st.clusters.size());   // 1-based index
    }
}

// --- geometry ---------------------------------------------------------------

void addpolygons(OGRGeometryH g, std::vector<Polygon>& out) {
    // Flattening drops the Z and M variants, so a polygon with heights is treated like a flat one.
    OGRwkbGeometryType t = wkbFlatten(OGR_G_GetGeometryType(g));
    if (t == wkbPolygon) {
        Polygon poly;
        // OGR gives the outer ring as geometry 0 and the holes after it, the order that Polygon
        // promises and makelayout uses.
        for (int r = 0; r < OGR_G_GetGeometryCount(g); ++r) {
            OGRGeometryH ring = OGR_G_GetGeometryRef(g, r);
            Ring pts(OGR_G_GetPointCount(ring));
            for (int i = 0; i < static_cast<int>(pts.size()); ++i)
                pts[i] = {OGR_G_GetX(ring, i), OGR_G_GetY(ring, i)};
            poly.push_back(std::move(pts));
        }
        out.push_back(std::move(poly));
    } else if (t == wkbMultiPolygon || t == wkbGeometryCollection) {
        // Recurses into the parts, so nested collections end up in one flat list. Points and lines
        // in them match neither branch and are dropped.
        for (int k = 0; k < OGR_G_GetGeometryCount(g); ++k) addpolygons(OGR_G_GetGeometryRef(g, k), out);
    }
}

// Reads the layer once, giving each feature either to the area with its name or to the context,
// and then joins the members of each cluster. It must run after readnode, because the outlines
// need the member lists, and before makelayout, which needs the shapes.
void loadlayer(const Options& o, Study& st) {
    LayerSource src = openlayer(o.layer, o.layername, EXIT_LAYER);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(src.layer);
    int idf = OGR_FD_GetFieldIndex(defn, o.idfield.c_str());
    if (idf < 0) toolfail(EXIT_LAYER, "layer %s has no field \"%s\"", src.layername.c_str(), o.idfield.c_str());
    EqualArea ea;
    // Without a coordinate system the shapes stay in the layer's own units, and the scale bar then
    // says map units instead of km.
    bool hascrs = makeequalarea(src.layer, ea, EXIT_LAYER);
    st.unitsknown = hascrs;
    std::map<std::string, int> byname;
    for (int i = 0; i < static_cast<int>(st.areas.size()); ++i) byname[st.areas[i].name] = i;
    OGR_L_ResetReading(src.layer);
    for (;;) {
        FeaturePtr f(OGR_L_GetNextFeature(src.layer));
        if (!f) break;
        OGRGeometryH g0 = OGR_F_GetGeometryRef(f.get());
        // A feature without a shape is passed over before its name is looked up, so an area with
        // no other feature is reported as missing after the loop.
        if (!g0 || OGR_G_IsEmpty(g0)) continue;
        // Replaces curves with line segments, since addpolygons copies plain points. The result is
        // a new geometry owned here, while g0 belongs to the feature.
        GeometryPtr g(OGR_G_GetLinearGeometry(g0, 0.0, nullptr));
        if (hascrs) {
            // The geometry is projected in place, ahead of the copying of rings and the search for
            // an inner point, so both are on the map plane.
            OGR_G_AssignSpatialReference(g.get(), ea.layersrs);
            if (OGR_G_Transform(g.get(), ea.tolaea) != OGRERR_NONE)
                toolfail(EXIT_LAYER, "cannot project feature %lld of layer %s",
                         static_cast<long long>(OGR_F_GetFID(f.get())), src.layername.c_str());
        }
        std::string id = OGR_F_IsFieldSetAndNotNull(f.get(), idf) ? OGR_F_GetFieldAsString(f.get(), idf) : "";
        auto it = byname.find(id);
        if (it == byname.end()) {
            // A feature that matches no area is kept as background and still counts towards the
            // extent of the map.
            st.context.emplace_back();
            addpolygons(g.get(), st.context.back());
            continue;
        }
        Area& a = st.areas[it->second];
        // A second feature for the same area is an error rather than an added part; an area in
        // several pieces has to be one multipart feature.
        if (a.geom)
            toolfail(EXIT_LAYER, "layer %s has more than one feature with %s %s", src.layername.c_str(),
                     o.idfield.c_str(), id.c_str());
        addpolygons(g.get(), a.polys);
        // A point inside the polygon: where the area's colour is sure to show.
        GeometryPtr inside(OGR_G_PointOnSurface(g.get()));
        // The centroid is the fallback when no inner point can be found; it may lie outside a bent
        // shape.
        if (inside && !OGR_G_IsEmpty(inside.get())) {
            a.p = {OGR_G_GetX(inside.get(), 0), OGR_G_GetY(inside.get(), 0)};
        } else {
            GeometryPtr c(OGR_G_CreateGeometry(wkbPoint));
            OGR_G_Centroid(g.get(), c.get());
            a.p = {OGR_G_GetX(c.get(), 0), OGR_G_GetY(c.get(), 0)};
        }
        // Moved last, because g is empty afterwards and the steps above still read it.
        a.geom = std::move(g);
    }
    for (const Area& a : st.areas)
        if (a.polys.empty())
            toolfail(EXIT_LAYER, "area %s is not in layer %s (field %s)", a.name.c_str(),
                     src.layername.c_str(), o.idfield.c_str());

    // Each cluster's outline: the union of its members, so that shared inner
    // borders are not drawn as cluster edges.
    for (Cluster& c : st.clusters) {
        // A flat collection of all the members' polygons, since a multipolygon takes polygons and
        // not other multipolygons. OGR_G_AddGeometry stores copies, so the areas keep their own
        // shapes.
        GeometryPtr all(OGR_G_CreateGeometry(wkbMultiPolygon));
        for (int m : c.members) {
            OGRGeometryH g = st.areas[m].geom.get();
            if (wkbFlatten(OGR_G_GetGeometryType(g)) == wkbPolygon) {
                OGR_G_AddGeometry(all.get(), g);
            } else {
                for (int k = 0; k < OGR_G_GetGeometryCount(g); ++k)
                    OGR_G_AddGeometry(all.get(), OGR_G_GetGeometryRef(g, k));
            }
        }
        // A union can fail on faulty shapes. The messages are silenced for this one call, because
        // the fallback below handles a null result; the handler has to be popped again for later
        // errors to show.
        CPLPushErrorHandler(CPLQuietErrorHandler);
        GeometryPtr u(OGR_G_UnionCascaded(all.get()));
        CPLPopErrorHandler();
        // If the union failed, the outline is made of the members' own polygons, so their shared
        // borders are drawn too.
        if (u) addpolygons(u.get(), c.outline);
        else for (int m : c.members) c.outline.insert(c.outline.end(), st.areas[m].polys.begin(), st.areas[m].polys.end());
    }
}

// Places the LAMBDAFILE coordinates (areas without a layer, and the pairs) on the plane.
void projectpoints(const Options& o, Study& st, bool withlayer) {
    // Planar input is in kilometres with the northing first, so first = 12.5 and second = 3 become
    // x = 3000 and y = 12500 metres.
    if (o.planar) {
        // With a layer, loadlayer has already chosen a point inside the polygon, which must not be
        // overwritten.
        for (Area& a : st.areas)
            if (!withlayer) a.p = {a.second * 1000, a.first * 1000};
        for (Pair& pr : st.pairs) {
            pr.pa = {pr.a2 * 1000, pr.a1 * 1000};
            pr.pb = {pr.b2 * 1000, pr.b1 * 1000};
        }
        return;
    }
    // Starts from the first area, which exists because readlambda refuses a file without areas.
    double lo1 = st.areas[0].first, hi1 = lo1, lo2 = st.areas[0].second, hi2 = lo2;
    for (const Area& a : st.areas) {
        lo1 = std::min(lo1, a.first);
        hi1 = std::max(hi1, a.first);
        lo2 = std::min(lo2, a.second);
        hi2 = std::max(hi2, a.second);
    }
    // A cheap test for planar numbers passed as degrees. Longitudes up to 360 are let through, for
    // data counted from 0 to 360.
    if (lo1 < -90 || hi1 > 90 || lo2 < -360 || hi2 > 360)
        toolfail(EXIT_INPUT, "the coordinates are not latitude/longitude degrees (use --planar)");
    EqualArea ea;
    // The projection is centred on the middle of the ranges, so latitudes from 40 to 50 give a
    // centre at 45, however the areas are spread between them.
    makeequalarea_wgs84((lo1 + hi1) / 2, (lo2 + hi2) / 2, ea, EXIT_INPUT);
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(ea.wgs84, ea.laea);
    if (!t) toolfail(EXIT_INPUT, "cannot set up the map projection");
    // The files have the latitude first, while the transform is given x as longitude and y as
    // latitude, so the two are swapped here.
    auto proj = [&](double lat, double lon) {
        double x = lon, y = lat;
        OCTTransform(t, 1, &x, &y, nullptr);
        return Pt{x, y};
    };
    for (Area& a : st.areas)
        if (!withlayer) a.p = proj(a.first, a.second);
    for (Pair& pr : st.pairs) {
        pr.pa = proj(pr.a1, pr.a2);
        pr.pb = proj(pr.b1, pr.b2);
    }
    // A plain handle without an owning pointer, so it has to be freed after its last use.
    OCTDestroyCoordinateTransformation(t);
}

// Marks the pairs whose two ends lie in one cluster. The pair lines carry
// coordinates only; they are the same numbers as in the area lines.
void markpairs(Study& st) {
    std::map<std::pair<double, double>, int> at;
    // emplace keeps an existing entry, so of several areas at one place the first stands for them.
    for (std::size_t i = 0; i < st.areas.size(); ++i) at.emplace(std::make_pair(st.areas[i].first, st.areas[i].second), i);
    for (Pair& pr : st.pairs) {
        // The lookup compares doubles exactly. That works because the same text parses to the same
        // value; coordinates printed with different digits would not be found, and the pair would
        // stay unmarked.
        auto a = at.find({pr.a1, pr.a2}), b = at.find({pr.b1, pr.b2});
        if (a == at.end() || b == at.end()) continue;
        int ca = st.areas[a->second].cluster, cb = st.areas[b->second].cluster;
        if (ca && ca == cb) pr.cluster = ca;
    }
}

// --- drawing ----------------------------------------------------------------

struct Rgb {
    double r, g, b;
};

// Splits 0xRRGGBB into parts from 0 to 1, as cairo expects: 0xd7191c has a red of 215 / 255, about
// 0.84.
Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

// Cluster colours, in the order of the clusters (the most likely one first).
const unsigned palette[] = {0xd7191c, 0x2c7bb6, 0xf28e2b, 0x1a9641, 0x7b3294,
                            0xe7298a, 0x8c564b, 0x17becf, 0xbcbd22, 0x525252};
const Rgb areafill = hex(0xe8e8e8);
const Rgb arealine = hex(0x9a9a9a);
const Rgb contextfill = hex(0xf7f7f7);
const Rgb ink = hex(0x1a1a1a);

Rgb clustercolour(const Cluster& c, int index) {
    // The colours repeat after the tenth, so the index 10 gets the first one again. The index is
    // the place in st.clusters, and the map and the legend must pass the same one.
    Rgb base = hex(palette[index % (sizeof palette / sizeof palette[0])]);
    if (c.significant()) return base;
    // Not significant: the same hue, much paler.
    const double w = 0.68;
    // Moves each part 68 percent of the way to white: 0 becomes 0.68 and 0.84 becomes about 0.95.
    return {base.r + (1 - base.r) * w, base.g + (1 - base.g) * w, base.b + (1 - base.b) * w};
}

// A factor below 1 darkens; it is used for borders and lines that have to stand out from a fill of
// the same hue.
Rgb darker(Rgb c, double f) { return {c.r * f, c.g * f, c.b * f}; }

void setrgb(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

std::string pvalue(double p) {
    if (std::isnan(p)) return "p = ?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "p = %g", p);
    return buf;
}

// All sizes are in pixels but xmin, ymax and scale, which tie the plane to them. The same layout
// serves the three pictures and the positions file.
struct Layout {
    double width = 0, height = 0;
    double mapx = 0, mapy = 0, mapw = 0, maph = 0;   // map box in pixels
    double legendx = 0, legendy = 0;
    double xmin = 0, ymax = 0, scale = 1;            // plane -> pixels
    double titleh = 0;
    // The plane's y grows to the north and the picture's downwards, hence the subtraction from
    // ymax: with mapy 24, ymax 500 and scale 0.5, y = 300 lands at 124.
    Pt px(Pt p) const { return {mapx + (p.x - xmin) * scale, mapy + (ymax - p.y) * scale}; }
};

constexpr double margin = 24, legendw = 300, rowh = 24;

// Works out the height from the counts before anything is drawn, so a row or a step added to
// legend() needs its share here. Two significant clusters and no others give 34 + 22 + 48 + 6 + 32
// = 142.
double legendheight(const Study& st) {
    int sig = 0, nonsig = 0;
    for (const Cluster& c : st.clusters) (c.significant() ? sig : nonsig)++;
    double h = 34;                         // heading
    if (st.clusters.empty()) h += rowh;    // "No cluster found"
    if (sig) h += 22 + sig * rowh + 6;
    if (nonsig) h += 22 + nonsig * rowh + 6;
    h += rowh + 8;                         // the areas outside clusters
    return h;
}

// Finds the extent of what will be drawn, adds a border, and fits it into 920 by 720 pixels
// without distortion. An extent of 200 by 100 km gets 6 km on each side, and the width decides:
// 920 / 212000 pixels per metre, for a map about 486 high.
Layout makelayout(const Study& st, bool hastitle) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    auto grow = [&](Pt p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    };
    for (const Area& a : st.areas) {
        grow(a.p);
        // The outer ring is enough, because holes lie within it.
        for (const Polygon& poly : a.polys)
            for (const Pt& q : poly[0]) grow(q);
    }
    for (const auto& polys : st.context)
        for (const Polygon& poly : polys)
            for (const Pt& q : poly[0]) grow(q);
    double dx = x1 - x0, dy = y1 - y0;
    double pad = std::max(dx, dy) * 0.03;
    // A single point has no extent. The fixed border keeps the divisions below from dividing by
    // zero; in metres it gives a map 2 km across.
    if (pad <= 0) pad = st.unitsknown ? 1000 : 1;
    x0 -= pad; x1 += pad; y0 -= pad; y1 += pad;
    dx = x1 - x0;
    dy = y1 - y0;

    Layout L;
    const double maxw = 920, maxh = 720;
    // The smaller of the two ratios, so that both directions fit.
    L.scale = std::min(maxw / dx, maxh / dy);
    L.mapw = dx * L.scale;
    L.maph = dy * L.scale;
    L.xmin = x0;
    L.ymax = y1;
    L.titleh = hastitle ? 44 : 0;
    L.mapx = margin;
    L.mapy = margin + L.titleh;
    const double belowmap = 56;   // scale bar
    L.legendx = L.mapx + L.mapw + 28;
    L.legendy = L.mapy;
    L.width = L.legendx + legendw + margin;
    // The picture is as tall as the taller of its two columns, so a long legend is not cut off
    // below a flat map.
    L.height = L.mapy + std::max(L.maph + belowmap, legendheight(st)) + margin;
    return L;
}

void tracepolygon(cairo_t* cr, const Layout& L, const Polygon& poly) {
    // The rings are added to the current path without filling it, so an even-odd fill afterwards
    // sees the holes together with their outer ring.
    for (const Ring& ring : poly) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            Pt q = L.px(ring[i]);
            if (i == 0) cairo_move_to(cr, q.x, q.y);
            else cairo_line_to(cr, q.x, q.y);
        }
        cairo_close_path(cr);
    }
}

void traceareas(cairo_t* cr, const Layout& L, const std::vector<Polygon>& polys) {
    for (const Polygon& poly : polys) tracepolygon(cr, L, poly);
}

// The area where a cluster's number is printed: the member nearest to the
// members' mean position.
int labelarea(const Study& st, const Cluster& c) {
    double mx = 0, my = 0;
    for (int m : c.members) {
        mx += st.areas[m].p.x;
        my += st.areas[m].p.y;
    }
    // Divides by the number of members, which is at least one.
    mx /= c.members.size();
    my /= c.members.size();
    // Picks a member rather than the mean itself, which may fall outside a curved cluster. For
    // members at x = 0, 1 and 5 on a line the mean is 2, and the one at 1 is chosen.
    int best = c.members[0];
    double bd = INFINITY;
    for (int m : c.members) {
        double d = std::hypot(st.areas[m].p.x - mx, st.areas[m].p.y - my);
        // Strictly smaller, so of two equally near members the one listed first is kept and the
        // label does not jump between runs.
        if (d < bd) {
            bd = d;
            best = m;
        }
    }
    return best;
}

void font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

void text(cairo_t* cr, double x, double y, const std::string& s) {
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

// The advance width, which depends on the font selected at that moment, so font() has to be called
// first.
double textwidth(cairo_t* cr, const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

// A cluster number in a white disc with a dark rim; the most likely cluster's is larger.
void badge(cairo_t* cr, Pt at, int number, bool mostlikely) {
    std::string s = std::to_string(number);
    double r = mostlikely ? 12 : 10;
    // Without a fresh path, cairo would join the arc to the last current point with a line.
    cairo_new_path(cr);
    cairo_arc(cr, at.x, at.y, r, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Keeps the circle in the path, so the rim can be stroked without tracing it again.
    cairo_fill_preserve(cr);
    setrgb(cr, ink);
    cairo_set_line_width(cr, mostlikely ? 2.2 : 1.2);
    cairo_stroke(cr);
    font(cr, mostlikely ? 14 : 12, true);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    // Centres the ink of the digits rather than their advance box. With a bearing of 1 and a width
    // of 8 around x = 100 the text starts at 95, so the ink covers 96 to 104.
    text(cr, at.x - e.x_bearing - e.width / 2, at.y - e.y_bearing - e.height / 2, s);
}

// Sets the pen for a cluster's edge but does not stroke. The dash stays in the context afterwards,
// so callers have to clear it before drawing other lines. The first cluster is tested ahead of
// significance and so keeps its solid heavy line even when it is not significant.
void outline(cairo_t* cr, const Cluster& c, bool mostlikely) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (mostlikely) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 3.2);
        cairo_set_dash(cr, nullptr, 0, 0);
    } else if (c.significant()) {
        setrgb(cr, ink);
        cairo_set_line_width(cr, 1.8);
        cairo_set_dash(cr, nullptr, 0, 0);
    } else {
        const double dash[] = {5, 3};
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
        cairo_set_line_width(cr, 1.3);
        cairo_set_dash(cr, dash, 2, 0);
    }
}

// Paints from back to front, and the labels come last so that nothing covers them.
void drawmap(cairo_t* cr, const Study& st, const Layout& L, bool withlayer) {
    cairo_save(cr);
    // Clips to the map box; the save before and the restore after the labels bound the clip.
    cairo_rectangle(cr, L.mapx, L.mapy, L.mapw, L.maph);
    cairo_clip(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (withlayer) {
        // Context features, then every area in its fill, then the cluster outlines.
        for (const auto& polys : st.context) {
            cairo_new_path(cr);
            traceareas(cr, L, polys);
            // Even-odd leaves the holes unpainted whichever way the rings run.
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            setrgb(cr, contextfill);
            cairo_fill_preserve(cr);
            setrgb(cr, hex(0xcfcfcf));
            cairo_set_line_width(cr, 0.5);
            cairo_stroke(cr);
        }
        // Runs after the context, so where the two touch the study's areas and their borders lie
        // on top.
        for (const Area& a : st.areas) {
            cairo_new_path(cr);
            traceareas(cr, L, a.polys);
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            // The index is 1-based, and 0 takes the neutral fill.
            Rgb fill = a.cluster ? clustercolour(st.clusters[a.cluster - 1], a.cluster - 1) : areafill;
            setrgb(cr, fill);
            cairo_fill_preserve(cr);
            setrgb(cr, a.cluster ? darker(fill, 0.75) : arealine);
            cairo_set_line_width(cr, 0.6);
            cairo_stroke(cr);
        }
        // Cluster outlines, the most likely cluster's last (on top).
        for (std::size_t c = st.clusters.size(); c-- > 0;) {
            const Cluster& cl = st.clusters[c];
            cairo_new_path(cr);
            traceareas(cr, L, cl.outline);
            outline(cr, cl, c == 0);
            cairo_stroke(cr);
        }
        // The last outline may have been dashed, and the strokes that follow need solid lines.
        cairo_set_dash(cr, nullptr, 0, 0);
    } else {
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        // The lines go first, so that the discs cover their ends.
        for (const Pair& pr : st.pairs) {
            Pt a = L.px(pr.pa), b = L.px(pr.pb);
            cairo_new_path(cr);
            cairo_move_to(cr, a.x, a.y);
            cairo_line_to(cr, b.x, b.y);
            if (pr.cluster || pr.flag == 1) {
                int c = pr.cluster ? pr.cluster - 1 : 0;
                setrgb(cr, darker(clustercolour(st.clusters[c], c), 0.9));
                cairo_set_line_width(cr, c == 0 ? 2.6 : 2.0);
            } else {
                setrgb(cr, hex(0xb4b4b4));
                cairo_set_line_width(cr, 0.9);
            }
            cairo_stroke(cr);
        }
        for (const Area& a : st.areas) {
            Pt q = L.px(a.p);
            cairo_new_path(cr);
            if (!a.cluster) {
                cairo_arc(cr, q.x, q.y, 4, 0, 2 * M_PI);
                setrgb(cr, hex(0xbdbdbd));
                cairo_fill_preserve(cr);
                setrgb(cr, hex(0x777777));
                cairo_set_line_width(cr, 0.8);
                cairo_stroke(cr);
                continue;
            }
            const Cluster& cl = st.clusters[a.cluster - 1];
            // The first cluster's discs are one pixel larger.
            cairo_arc(cr, q.x, q.y, a.cluster == 1 ? 8 : 7, 0, 2 * M_PI);
            setrgb(cr, clustercolour(cl, a.cluster - 1));
            cairo_fill_preserve(cr);
            outline(cr, cl, a.cluster == 1);
            cairo_stroke(cr);
            // Clears the dash for the next disc, which may be a grey one that sets no pen of its
            // own.
            cairo_set_dash(cr, nullptr, 0, 0);
        }
    }
    // A separate pass after the shapes, so a neighbouring area cannot hide a number.
    for (std::size_t c = 0; c < st.clusters.size(); ++c) {
        int m = labelarea(st, st.clusters[c]);
        Pt at = L.px(st.areas[m].p);
        if (!withlayer) {
            // Beside the point, so that the point keeps its colour.
            at.x += 15;
            at.y -= 15;
        }
        badge(cr, at, st.clusters[c].number, c == 0);
    }
    // Ends the clip, which would otherwise cut away the outer half of the frame's line and hide
    // the legend.
    cairo_restore(cr);

    // Frame.
    cairo_rectangle(cr, L.mapx, L.mapy, L.mapw, L.maph);
    setrgb(cr, hex(0x808080));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Gives the largest 1, 2 or 5 times a power of ten that does not exceed the target: 37 gives 20
// and 0.7 gives 0.5. The target must be above 0 for the logarithm. The last return is reached only
// when rounding has made the power a little too large.
double nicelength(double target) {
    double p = std::pow(10.0, std::floor(std::log10(target)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * p <= target) return m * p;
    return p;
}

std::string numbertext(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void scalebar(cairo_t* cr, const Study& st, const Layout& L) {
    // Length in kilometres (plane metres / 1000) or in layer units.
    double unit = st.unitsknown ? 1000.0 : 1.0;
    // Aims at a quarter of the map's width. At 920 pixels and 0.004 pixels per metre that is 57.5
    // km, rounded down to 50 km, which is 200 pixels long.
    double len = nicelength(L.mapw / 4 / L.scale / unit);
    double px = len * unit * L.scale;
    double x = L.mapx, y = L.mapy + L.maph + 22, h = 7;
    const int parts = 4;
    for (int k = 0; k < parts; ++k) {
        cairo_rectangle(cr, x + px * k / parts, y, px / parts, h);
        if (k % 2 == 0) setrgb(cr, ink);
        else cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill_preserve(cr);
        setrgb(cr, ink);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
    font(cr, 12, false);
    setrgb(cr, ink);
    // Labels at the start, the middle and the end, since k counts the borders between the four
    // parts.
    for (int k : {0, 2, 4}) {
        std::string s = numbertext(len * k / parts);
        if (k == 4) s += st.unitsknown ? " km" : " map units";
        // The last label is centred by its number alone, so the number stands under the end of the
        // bar and the unit runs on to the right.
        double w = textwidth(cr, k == 4 ? numbertext(len) : s);
        text(cr, x + px * k / parts - w / 2, y + h + 16, s);
    }
}

void northarrow(cairo_t* cr, const Layout& L) {
    double cx = L.mapx + L.mapw - 26, top = L.mapy + 14, h = 34;
    // The arrow is two halves that share the axis and the notch, the right one dark and the left
    // one white with a dark edge.
    cairo_new_path(cr);
    cairo_move_to(cr, cx, top + 14);
    cairo_line_to(cr, cx + 9, top + 14 + h);
    cairo_line_to(cr, cx, top + 14 + h - 9);
    cairo_close_path(cr);
    setrgb(cr, ink);
    cairo_fill(cr);
    cairo_move_to(cr, cx, top + 14);
    cairo_line_to(cr, cx - 9, top + 14 + h);
    cairo_line_to(cr, cx, top + 14 + h - 9);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    setrgb(cr, ink);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
    font(cr, 14, true);
    double w = textwidth(cr, "N");
    text(cr, cx - w / 2, top + 10, "N");
}

void swatch(cairo_t* cr, double x, double y, Rgb fill, const Cluster* c, bool mostlikely) {
    // y is the baseline of the row's text; the box reaches from 13 above it to 3 below, which
    // lines it up with the letters.
    cairo_rectangle(cr, x, y - 13, 26, 16);
    setrgb(cr, fill);
    cairo_fill_preserve(cr);
    // With a cluster the box has the same edge as on the map, and without one a plain thin line.
    if (c) {
        outline(cr, *c, mostlikely);
    } else {
        setrgb(cr, arealine);
        cairo_set_line_width(cr, 1);
    }
    cairo_stroke(cr);
    // outline() may have left a dash, and the next box could have no cluster to reset it.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void legend(cairo_t* cr, const Study& st, const Layout& L) {
    // y is the running baseline, and each step below moves it down.
    double x = L.legendx, y = L.legendy + 16;
    setrgb(cr, ink);
    font(cr, 16, true);
    text(cr, x, y, "Clusters");
    y += 18;
    if (st.clusters.empty()) {
        y += rowh - 6;
        font(cr, 13, false);
        text(cr, x, y, "No cluster found");
        y += 6;
    }
    // Two passes over the clusters, significant ones first. A heading is written only if its group
    // has a cluster; those without a p-value fall into the second group.
    for (int group = 0; group < 2; ++group) {
        bool wantsig = group == 0;
        bool any = false;
        for (const Cluster& c : st.clusters) any |= c.significant() == wantsig;
        if (!any) continue;
        y += 20;
        font(cr, 13, true);
        setrgb(cr, wantsig ? ink : hex(0x606060));
        text(cr, x, y, wantsig ? "Significant (p \u2264 0.05)" : "Not significant (p > 0.05)");
        y += 6;
        for (std::size_t k = 0; k < st.clusters.size(); ++k) {
            const Cluster& c = st.clusters[k];
            if (c.significant() != wantsig) continue;
            y += rowh;
            // Passes the place in st.clusters and not the place in the group, so the colour
            // matches the map.
            swatch(cr, x, y, clustercolour(c, static_cast<int>(k)), &c, k == 0);
            font(cr, 13, k == 0);
            setrgb(cr, wantsig ? ink : hex(0x606060));
            text(cr, x + 36, y, std::to_string(c.number));
            std::string size = std::to_string(c.members.size()) + (c.members.size() == 1 ? " area" : " areas");
            text(cr, x + 62, y, size);
            text(cr, x + 140, y, pvalue(c.p));
            if (k == 0) {
                font(cr, 11, false);
                text(cr, x + 220, y, "most likely");
            }
        }
        y += 6;
    }
    y += rowh + 4;
    swatch(cr, x, y, areafill, nullptr, false);
    font(cr, 13, false);
    setrgb(cr, ink);
    text(cr, x + 36, y, "in no cluster");
}

// Called once for each of the three outputs, so it must not keep state between calls. The white
// paint comes first, since a new RGB24 image starts out black.
void draw(cairo_t* cr, const Study& st, const Layout& L, const std::string& title, bool withlayer) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    if (!title.empty()) {
        setrgb(cr, ink);
        font(cr, 20, true);
        text(cr, margin, margin + 22, title);
    }
    drawmap(cr, st, L, withlayer);
    northarrow(cr, L);
    scalebar(cr, st, L);
    legend(cr, st, L);
}

void checksurface(cairo_surface_t* s, const std::string& path) {
    // The status is copied before the surface is destroyed, as the message still needs it, and the
    // surface is freed here because toolfail does not come back.
    cairo_status_t status = cairo_surface_status(s);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        toolfail(EXIT_WRITE, "cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
    }
}

// Draws the same layout three times, and a failure stops the run with the files written so far
// left in place.
void render(const Study& st, const Layout& L, const Options& o, bool withlayer) {
    // Vector formats: one pixel of the layout is one point.
    for (const char* ext : {".svg", ".pdf"}) {
        std::string path = o.out + ext;
        // Probe the path first: cairo's own error for an unwritable file is terse.
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
        else toolfail(EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        // The second character tells the two extensions apart: s for .svg, otherwise .pdf.
        cairo_surface_t* s = ext[1] == 's' ? cairo_svg_surface_create(path.c_str(), L.width, L.height)
                                           : cairo_pdf_surface_create(path.c_str(), L.width, L.height);
        checksurface(s, path);
        cairo_t* cr = cairo_create(s);
        draw(cr, st, L, o.title, withlayer);
        cairo_destroy(cr);
        // The file is completed here, so errors such as a full disk can show up only now. That is
        // why the status is checked a second time, before the surface is destroyed.
        cairo_surface_finish(s);
        checksurface(s, path);
        cairo_surface_destroy(s);
    }
    std::string path = o.out + ".png";
    // Rounded up to whole pixels, so 1280.3 becomes 1281 and no edge is lost.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::ceil(L.width)),
                                                    static_cast<int>(std::ceil(L.height)));
    checksurface(s, path);
    cairo_t* cr = cairo_create(s);
    draw(cr, st, L, o.title, withlayer);
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_write_to_png(s, path.c_str());
    // Freed before the status is tested, so that both outcomes release it.
    cairo_surface_destroy(s);
    if (status != CAIRO_STATUS_SUCCESS)
        toolfail(EXIT_WRITE, "cannot write %s: %s", path.c_str(), cairo_status_to_string(status));
}

void writepositions(const Study& st, const Layout& L, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) toolfail(EXIT_WRITE, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    // Marks the areas that labelarea picks, the same call drawmap uses, so the last column agrees
    // with the badges in the picture.
    std::vector<int> labelled(st.areas.size(), 0);
    for (const Cluster& c : st.clusters) labelled[labelarea(st, c)] = 1;
    for (std::size_t i = 0; i < st.areas.size(); ++i) {
        const Area& a = st.areas[i];
        Pt q = L.px(a.p);
        int number = a.cluster ? st.clusters[a.cluster - 1].number : 0;
        // Tab-separated: name, x, y, the cluster's printed number or 0, and 1 if its badge belongs
        // to this area. The position is that of the area itself; without a layer the badge is
        // drawn 15 pixels to the side.
        std::fprintf(f, "%s\t%.2f\t%.2f\t%d\t%d\n", a.name.c_str(), q.x, q.y, number, labelled[i]);
    }
    if (std::fclose(f) != 0) toolfail(EXIT_WRITE, "cannot write %s", path.c_str());
}

Options parseargs(int argc, char** argv) {
    Options o;
    // Takes i by reference and moves it on, so the loop does not read the value again as an
    // option. The next argument is taken whatever it looks like, even if it starts with dashes.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) toolfail(EXIT_USAGE, "%s needs a value\n%s", argv[i], usage);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lambda") o.lambda = value(i);
        else if (a == "--node") o.node = value(i);
        else if (a == "--layer") o.layer = value(i);
        else if (a == "--id") o.idfield = value(i);
        else if (a == "--layer-name") o.layername = value(i);
        else if (a == "--title") o.title = value(i);
        else if (a == "--out") o.out = value(i);
        else if (a == "--positions") o.positions = value(i);
        else if (a == "--planar") o.planar = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else toolfail(EXIT_USAGE, "unexpected argument %s\n%s", a.c_str(), usage);
    }
    if (o.lambda.empty() || o.node.empty() || o.out.empty())
        toolfail(EXIT_USAGE, "--lambda, --node and --out are required\n%s", usage);
    // True when exactly one of the two is given.
    if (o.layer.empty() != o.idfield.empty())
        toolfail(EXIT_USAGE, "--layer and --id go together\n%s", usage);
    return o;
}

int run(int argc, char** argv) {
    // The steps below depend on their order. Clusters refer to areas, outlines to clusters, and
    // marked pairs to both, and the layout needs the final positions of everything that will be
    // drawn.
    Options o = parseargs(argc, argv);
    Study st;
    readlambda(o.lambda, st);
    readnode(o.node, st);
    bool withlayer = !o.layer.empty();
    GDALAllRegister();
    if (withlayer) loadlayer(o, st);
    // Runs with a layer too, when it places only the pairs.
    projectpoints(o, st, withlayer);
    markpairs(st);
    Layout L = makelayout(st, !o.title.empty());
    render(st, L, o, withlayer);
    if (!o.positions.empty()) writepositions(st, L, o.positions);
    int sig = 0;
    for (const Cluster& c : st.clusters) sig += c.significant();
    std::printf("qorvex-map: %zu areas, %zu clusters (%d significant); wrote %s.svg, %s.png, %s.pdf\n",
                st.areas.size(), st.clusters.size(), sig, o.out.c_str(), o.out.c_str(), o.out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const ToolError& e) {
        // The code carried by the error becomes the exit status, so scripts can tell a bad command
        // line from an input, layer or write failure.
        std::fprintf(stderr, "qorvex-map: %s\n", e.message.c_str());
        return e.code;
    }
}
