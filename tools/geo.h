// Shared GIS helpers of the companion commands: opening a polygon layer
// with GDAL/OGR and the equal-area projection centred on the study region.
#pragma once

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvtools {

// A failure of a companion command, thrown by toolfail and caught in main:
// the message goes to standard error, prefixed with the command's name, and
// the command exits with `code`.
struct ToolError {
  int code;
  std::string message;
  // The rows behind a failure that lists them on standard error first (the
  // same lines), for a caller that shows no standard error.
  std::string detail = {};
};

[[noreturn]] void toolfail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

struct DatasetCloser {
  void operator()(void* ds) const {
    if (ds) GDALClose(ds);
  }
};
struct FeatureDeleter {
  void operator()(OGRFeatureH f) const {
    if (f) OGR_F_Destroy(f);
  }
};
struct GeometryDeleter {
  void operator()(OGRGeometryH g) const {
    if (g) OGR_G_DestroyGeometry(g);
  }
};

using DatasetPtr = std::unique_ptr<void, DatasetCloser>;
using FeaturePtr = std::unique_ptr<std::remove_pointer_t<OGRFeatureH>, FeatureDeleter>;
using GeometryPtr = std::unique_ptr<std::remove_pointer_t<OGRGeometryH>, GeometryDeleter>;

// A file in GDAL's memory file system, removed with its owner.
struct MemFile {
  std::string path;
  MemFile() = default;
  MemFile(MemFile&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  MemFile& operator=(MemFile&& other) noexcept {
    std::swap(path, other.path);
    return *this;
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile();
};

// An opened vector source (when its text was converted to UTF-8, the
// converted copy lives in `converted`, which outlives the dataset).
struct VectorSource {
  MemFile converted;
  std::vector<MemFile> sidecars;  // its .csvt and .prj files
  DatasetPtr dataset;
};

// Opens `path` read-only as a vector source whose text is in `encoding`
// (empty: as GDAL reads it). A format with an encoding open option (the
// shapefile's ENCODING) gets it; a CSV file is converted to UTF-8 with iconv
// first (a byte that is not text in that encoding fails with `code`, naming
// the line); other formats define their encoding themselves (a note on
// standard error, prefixed with `command`, says the option does not apply).
// The dataset is null when GDAL cannot open the source.
VectorSource openvector(const std::string& path, const std::string& encoding, int code, const char* command);

// Watches GDAL's conversion of a source's text while its features are read
// (the shapefile's ENCODING): GDAL drops a byte that is not text in the named
// encoding with a warning, given once per process. `dropped()` says whether
// that happened since it was last asked; other messages go on to GDAL's
// default handler.
struct RecodeWatch {
  bool seen = false;
  RecodeWatch();
  RecodeWatch(const RecodeWatch&) = delete;
  RecodeWatch& operator=(const RecodeWatch&) = delete;
  ~RecodeWatch();
  bool dropped() {
    const bool d = seen;
    seen = false;
    return d;
  }
};

// An opened vector source and the layer read from it.
struct LayerSource {
  MemFile converted;
  std::vector<MemFile> sidecars;
  DatasetPtr dataset;
  OGRLayerH layer = nullptr;
  std::string layername;
};

// Opens `path` read-only (its text in `encoding`, as openvector) and picks the
// layer named `layername`, or, when the name is empty, the first layer that
// holds polygons. Fails with `code` when the source cannot be opened, has no
// such layer, or the layer holds no polygons (points, lines, or a table
// without geometry); the message names --layer-name and the source's layers
// with their geometry types.
LayerSource openpolygonlayer(const std::string& path, const std::string& layername, int code,
                             const std::string& encoding = "", const char* command = "");

// The index of the field `name` of `layer`; fails with `code` when there is
// none: "<where> has no <role> field "<name>" (fields: ...)".
int fieldindex(OGRLayerH layer, const std::string& name, const char* role, const std::string& where,
               int code);

// The projection of a layer onto a Lambert azimuthal equal-area plane centred
// on the layer's extent (metres), and from that plane to WGS 84 degrees.
struct EqualArea {
  OGRSpatialReferenceH layersrs = nullptr;  // owned clone, traditional x/y order
  OGRSpatialReferenceH laea = nullptr;
  OGRSpatialReferenceH wgs84 = nullptr;
  OGRCoordinateTransformationH tolaea = nullptr;   // layer -> plane
  OGRCoordinateTransformationH towgs84 = nullptr;  // plane -> WGS 84 lon/lat
  double lat0 = 0, lon0 = 0;
  EqualArea() = default;
  EqualArea(const EqualArea&) = delete;
  EqualArea& operator=(const EqualArea&) = delete;
  ~EqualArea();
};

// Sets up the projection for a layer with a geographic or projected
// coordinate reference system. Returns false when the layer's coordinates are
// planar without a geographic base: no reference system at all, a local or
// engineering one, or a GeoPackage's "Undefined Cartesian SRS". Fails with
// `code` when PROJ cannot build the transformations.
bool makeequalarea(OGRLayerH layer, EqualArea& ea, int code);

// While alive, GDAL's and PROJ's own messages are held back: around the
// projections, whose failures the commands report in their own words.
struct QuietProjection {
  QuietProjection() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietProjection() { CPLPopErrorHandler(); }
  QuietProjection(const QuietProjection&) = delete;
  QuietProjection& operator=(const QuietProjection&) = delete;
};

// The same plane centred on a given point, for WGS 84 input (lon/lat degrees).
void makeequalarea_wgs84(double lat0, double lon0, EqualArea& ea, int code);

}  // namespace qvtools
