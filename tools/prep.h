// qorvex-prep: the input files of qorvex from a polygon layer. The command
// line is read in prep_main.cpp; this is the work behind it.
#pragma once

#include <geos_c.h>

#include <string>
#include <vector>

#include "geo.h"

namespace qvtools {

// Exit codes of qorvex-prep.
enum : int {
  PREP_EXIT_USAGE = 1,     // bad command line
  PREP_EXIT_LAYER = 2,     // the layer cannot be opened or read
  PREP_EXIT_FIELD = 3,     // a named field is missing
  PREP_EXIT_VALUE = 4,     // a case count or population that cannot be used
  PREP_EXIT_ID = 5,        // an empty, too long, blank-containing or duplicate id
  PREP_EXIT_GEOMETRY = 6,  // an empty, non-polygonal or unrepairable geometry
  PREP_EXIT_CRS = 7,       // no coordinate reference system (latitude/longitude asked)
  PREP_EXIT_WRITE = 8,     // an output file cannot be written
};

struct PrepOptions {
  std::string layerpath, layername, idfield, casesfield, popfield, outdir = ".";
  std::string encoding;  // of the layer's text; empty: UTF-8
  bool expected = false, planar = false;
  double snap = 0.0;
};

// Reads the layer and writes the files; returns 0, or throws ToolError with
// one of the exit codes above.
int runprep(const PrepOptions& o);

// The pieces of the work that qorvex-scan shares. Failures throw ToolError
// with the exit codes above.

// An area on the plane: its centroid and its geometry for GEOS.
struct PlacedArea {
  double cx = 0, cy = 0;           // centroid on the plane (or in layer units)
  double lat = 0, lon = 0;         // centroid in WGS 84 degrees
  std::vector<unsigned char> wkb;  // geometry on the plane (WKB)
};

// Checks an area's geometry, repairs it when it is invalid (a warning on
// standard error, prefixed with `command`), and returns a polygonal copy in
// the layer's coordinates.
GeometryPtr cleangeometry(OGRGeometryH g, const std::string& id, GEOSContextHandle_t geos,
                          const char* command);

// Projects a cleaned geometry onto the equal-area plane (when `ea` is set;
// the geometry is changed in place) and takes its centroid.
void placearea(OGRGeometryH g, const std::string& id, EqualArea* ea, PlacedArea& out);

// Queen contiguity: polygons that share at least one boundary point, or that
// lie within `snap` of each other; with `rook`, polygons that share a stretch
// of boundary (a common edge of positive length) or overlap. Returns the
// neighbour lists in ascending position.
std::vector<std::vector<int>> contiguity(const std::vector<const PlacedArea*>& areas,
                                         const std::vector<std::string>& ids, double snap,
                                         GEOSContextHandle_t geos, bool rook = false);

// A number as the case file holds it: the shortest of %.15g and %.17g that reads back exactly.
std::string numbertext(double v);
// The expected count of an area, population x total cases / total population, as written.
std::string expectedtext(double population, long long totalcases, double totalpop);
// A line of the coordinates file (with its newline) and of the adjacency matrix.
std::string coordinateline(const std::string& id, const PlacedArea& a, bool planar, bool hascrs);
std::string matrixline(const std::string& id, const std::vector<int>& neighbours, int n);

}  // namespace qvtools
