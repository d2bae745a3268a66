// The study that qorvex-map draws: the run's areas and clusters, joined to a
// polygon layer or placed as points, on a plane in metres (or in the layer's
// own units), with the colour, the label place and the pixel geometry of each
// cluster.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geo.h"
#include "mapfiles.h"

namespace qvtools {

enum : int {
  MAP_EXIT_USAGE = 1,  // bad command line
  MAP_EXIT_INPUT = 2,  // a run file cannot be read or is malformed
  MAP_EXIT_LAYER = 3,  // the layer cannot be opened, lacks a field or an area, or cannot be projected
  MAP_EXIT_WRITE = 4,  // an output file cannot be written
};

struct MapOptions {
  std::string params, lambda, node, casefile, results;
  std::string layer, idfield, layername, labelfield;
  std::string encoding;  // of the layer's text; empty: UTF-8
  std::string title, out, positions;
  bool planar = false, significantonly = false;
  double alpha = 0.05, labelsize = 12, width = 0, dpi = 96;
  // The HTML report's "Run" table when the caller knows the run (qorvex-scan);
  // otherwise it shows the parameter file's settings.
  std::vector<std::pair<std::string, std::string>> runtable;
};

struct Pt {
  double x = 0, y = 0;
};

using Ring = std::vector<Pt>;
using Polygon = std::vector<Ring>;  // outer ring, then holes

struct MapArea {
  std::string name, label;       // label: the --label field, else the name
  double first = 0, second = 0;  // as in the LAMBDAFILE
  int state = 0;                 // -1 excluded from the scan
  Pt p;                          // on the plane: a point inside the area
  std::vector<Polygon> polys;    // on the plane; empty without a layer
  int cluster = 0;               // 1-based index into Study::clusters; 0 none (or not shown)
  long long cases = -1;          // -1: not known
  double expected = NAN;
  Pt pixel;               // where the area's colour shows in the picture
  bool marker = false;    // too small to show its colour: drawn with a marker
  bool labelled = false;  // a cluster's number is printed on it
};

struct MapPair {
  int flag = 0;
  int cluster = 0;  // both ends in this cluster (1-based index), else 0
  Pt pa, pb;        // on the plane
};

struct MapCluster {
  int number = 0;
  std::vector<int> members;
  double p = NAN, statistic = NAN;
  long long cases = -1;
  double expected = NAN;
  double rr = NAN;       // relative risk: the rate inside the cluster over the rate outside it
  double pgumbel = NAN;  // the Gumbel p-value, when the report gives it
  bool low = false;      // a cluster of low rates (observed / expected below 1): blue hues
  bool significant = false, shown = true;
  std::string name;              // label of its area with the most cases, "+k" for the others
  std::vector<Polygon> outline;  // the union of the members, in pixels (with a layer)
  int hue = 0;                   // palette index (of the blues when low); 0 is the most likely cluster's
  Pt anchor;                     // pixel: pole of inaccessibility of the cluster
  double radius = 0;             // pixel radius of its largest inscribed circle
  Pt badge;                      // pixel centre of the number's disc
  double badger = 10;            // its radius
  bool inside = true;            // the disc lies inside the cluster (no leader line)
  double leaderstop = 0;         // the leader line ends this far from the anchor
};

struct SimplifiedCoverage;

// Plane -> picture, in layout pixels (1/96 inch; the PNG multiplies them by dpi/96).
struct Layout {
  double width = 0, height = 0;
  double mapx = 0, mapy = 0, mapw = 0, maph = 0;
  double legendx = 0, legendy = 0, legendw = 0;
  double xmin = 0, ymax = 0, scale = 1;
  std::vector<std::string> title;  // wrapped lines
  Pt px(Pt p) const { return {mapx + (p.x - xmin) * scale, mapy + (ymax - p.y) * scale}; }
};

struct Study {
  std::vector<MapArea> areas;
  std::vector<MapPair> pairs;
  std::vector<MapCluster> clusters;
  std::vector<std::vector<Polygon>> context;  // layer features not in the study
  bool withlayer = false;
  bool metres = true;      // plane in metres; false: planar map units
  bool hasvalues = false;  // cases and expected counts known
  bool hasgumbel = false;  // the report gives the clusters' Gumbel p-values
  int hidden = 0;          // clusters left out by --significant-only
  double alpha = 0.05;
  std::vector<std::pair<std::string, std::string>> settings;  // the run's, for the report
  Layout L;
  // The areas simplified for the vector pictures and the HTML report of a
  // large map, made on first use (coverage.h: studycoverage).
  mutable std::shared_ptr<const SimplifiedCoverage> simplified;
  std::string units() const { return metres ? "km" : "map units"; }
};

// Reads the run files and the layer, and places every area on the plane.
Study loadstudy(const MapOptions& o);

// With the layout fixed: pixel positions, cluster colours and label places.
void placestudy(Study& st, const MapOptions& o);

// Colours: the palette (index 0 the most likely cluster's red) and the fills.
struct Rgb {
  double r, g, b;
};
Rgb hexrgb(unsigned v);
int palettesize();
Rgb clusterfill(const MapCluster& c);
Rgb huefill(int hue, bool significant);  // a palette hue, pale when not significant
int lowpalettesize();
Rgb lowhuefill(int hue, bool significant);  // a hue of the blues of low-rate clusters
extern const unsigned backgroundfill;       // areas in no cluster
std::string csscolour(Rgb c);

}  // namespace qvtools
