/*
 * Opens vector sources for the companion commands, picks a polygon layer and sets up its
 * equal-area projection. Text in a named encoding is handled either by a driver option or by a
 * converted copy in GDAL's memory file system, which travels with the dataset that reads it.
 * Failures leave through toolfail as an exception, so partly built results are cleaned up by their
 * owners' destructors. Projection setup fills an EqualArea step by step: the layer's system and
 * centre first, then finish derives the plane and the two transformations from them.
 */
#include "geo.h"

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"

namespace qvtools {

// A message longer than 1023 characters is cut to fit the buffer. The ToolError gets its own copy
// of the text, so nothing refers to the buffer after the throw.
void toolfail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw ToolError{code, buf};
}

namespace {

// Flattening removes the Z and M variants, so a 3D polygon layer counts too. Unknown and
// collection types are accepted because such layers may hold polygons; the features themselves are
// not looked at here.
bool holdspolygons(OGRLayerH layer) {
  OGRwkbGeometryType t = wkbFlatten(OGR_L_GetGeomType(layer));
  return t == wkbPolygon || t == wkbMultiPolygon || t == wkbCurvePolygon || t == wkbMultiSurface ||
         t == wkbSurface || t == wkbPolyhedralSurface || t == wkbTIN || t == wkbTriangle || t == wkbUnknown ||
         t == wkbGeometryCollection;
}

std::string geomkind(OGRLayerH layer) {
  OGRwkbGeometryType t = OGR_L_GetGeomType(layer);
  if (t == wkbNone) return "no geometry";
  return OGRGeometryTypeToName(t);
}

// Gives text for error messages, such as "counties (Polygon), places (Point)".
std::string layerlist(GDALDatasetH ds) {
  std::string s;
  for (int k = 0; k < GDALDatasetGetLayerCount(ds); ++k) {
    OGRLayerH l = GDALDatasetGetLayer(ds, k);
    s += (k ? ", " : "") + std::string(OGR_L_GetName(l)) + " (" + geomkind(l) + ")";
  }
  return s;
}

}  // namespace

// A move leaves an empty path in a new object's source, so the file is removed once, by its last
// owner.
MemFile::~MemFile() {
  if (!path.empty()) VSIUnlink(path.c_str());
}

namespace {

// Appends to bytes, so the caller passes an empty string. An empty file succeeds; a read error
// partway returns false with what was read so far.
bool readbytes(const std::string& path, std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The file is closed even after a short write, and a failed close counts as a failed write.
bool putmem(const std::string& path, const std::string& bytes) {
  VSILFILE* m = VSIFOpenL(path.c_str(), "wb");
  if (!m) return false;
  const bool ok = VSIFWriteL(bytes.data(), 1, bytes.size(), m) == bytes.size();
  return VSIFCloseL(m) == 0 && ok;
}

// A CSV file converted to UTF-8 in GDAL's memory file system, under its own
// name (so that its layer keeps its name) in a folder of its own, with the
// .csvt (field types) and .prj files beside it.
void convertcsv(const std::string& path, const std::string& encoding, int code, VectorSource& v) {
  std::string bytes, text;
  if (!readbytes(path, bytes)) return;  // GDAL says it cannot open it
  std::size_t bad = 0;
  if (!toutf8(bytes, encoding, text, bad)) {
    // The line number is one plus the newlines before the bad byte: if it is at offset 3 in a text
    // whose second byte is a newline, the line is 2.
    std::size_t line = 1;
    for (std::size_t k = 0; k < bad; ++k) line += bytes[k] == '\n';
    toolfail(code, "%s line %zu: byte 0x%02x is not %s text", path.c_str(), line,
             static_cast<unsigned char>(bytes[bad]), encoding.c_str());
  }
  const std::string base = CPLGetFilename(path.c_str());
  VSIStatBufL st;
  // Takes the first folder number whose file does not exist yet, so two open sources with the same
  // file name do not overwrite each other.
  for (int k = 1; v.converted.path.empty(); ++k) {
    const std::string p = "/vsimem/qorvex-text-" + std::to_string(k) + "/" + base;
    if (VSIStatL(p.c_str(), &st) != 0) v.converted.path = p;
  }
  // The path is already stored in v, so if this fails, unwinding removes whatever was written.
  if (!putmem(v.converted.path, text)) toolfail(code, "cannot convert %s to UTF-8 in memory", path.c_str());
  for (const char* ext : {"csvt", "prj"}) {
    std::string side;
    // Both side files are optional: one that cannot be read is skipped. Their bytes are copied
    // without conversion.
    if (!readbytes(CPLResetExtension(path.c_str(), ext), side)) continue;
    v.sidecars.emplace_back();
    v.sidecars.back().path = CPLResetExtension(v.converted.path.c_str(), ext);
    if (!putmem(v.sidecars.back().path, side))
      toolfail(code, "cannot convert %s to UTF-8 in memory", path.c_str());
  }
}

}  // namespace

VectorSource openvector(const std::string& path, const std::string& encoding, int code, const char* command) {
  VectorSource v;
  const unsigned flags = GDAL_OF_VECTOR | GDAL_OF_READONLY;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // The driver is looked up only when an encoding was named. If none recognises the source, the
  // encoding is passed over and the open below decides the outcome.
  GDALDriverH drv = encoding.empty() ? nullptr : GDALIdentifyDriverEx(path.c_str(), flags, nullptr, nullptr);
  CPLPopErrorHandler();
  std::string option;
  if (drv) {
    const std::string name = GDALGetDriverShortName(drv);
    // The driver describes its open options as XML text, so support for ENCODING is found by
    // searching that text.
    const char* opts = GDALGetMetadataItem(drv, GDAL_DMD_OPENOPTIONLIST, nullptr);
    if (opts && std::strstr(opts, "name='ENCODING'"))
      option = "ENCODING=" + encoding;
    else if (name == "CSV")
      convertcsv(path, encoding, code, v);
    else
      std::fprintf(stderr,
                   "%s: note: --encoding does not apply to %s (a %s source defines its own encoding)\n",
                   command, path.c_str(), name.c_str());
  }
  const std::string opened = v.converted.path.empty() ? path : v.converted.path;
  // The array points into option, which must therefore live until GDALOpenEx returns.
  const char* const options[] = {option.c_str(), nullptr};
  CPLPushErrorHandler(CPLQuietErrorHandler);
  v.dataset.reset(GDALOpenEx(opened.c_str(), flags, nullptr, option.empty() ? nullptr : options, nullptr));
  CPLPopErrorHandler();
  return v;
}

namespace {

// Recognises the conversion warning by its wording, since the test is on the message text. The
// user data is the RecodeWatch that installed the handler.
void recodehandler(CPLErr level, CPLErrorNum number, const char* message) {
  if (level == CE_Warning && std::strstr(message, "couldn't be converted")) {
    static_cast<RecodeWatch*>(CPLGetErrorHandlerUserData())->seen = true;
    return;
  }
  CPLDefaultErrorHandler(level, number, message);
}

}  // namespace

// GDAL keeps handlers on a stack and this one holds the object's address, so watches must end in
// the reverse order of their creation.
RecodeWatch::RecodeWatch() { CPLPushErrorHandlerEx(recodehandler, this); }

RecodeWatch::~RecodeWatch() { CPLPopErrorHandler(); }

LayerSource openpolygonlayer(const std::string& path, const std::string& layername, int code,
                             const std::string& encoding, const char* command) {
  LayerSource src;
  VectorSource v = openvector(path, encoding, code, command);
  // The in-memory files move along with the dataset, which may still read from them.
  src.converted = std::move(v.converted);
  src.sidecars = std::move(v.sidecars);
  src.dataset = std::move(v.dataset);
  if (!src.dataset) toolfail(code, "cannot open %s as a vector layer", path.c_str());
  GDALDatasetH ds = src.dataset.get();
  if (GDALDatasetGetLayerCount(ds) < 1) toolfail(code, "%s holds no layer", path.c_str());
  if (layername.empty()) {
    // Stops at the first match, so a source with a point layer followed by two polygon layers
    // gives the first of those two.
    for (int k = 0; k < GDALDatasetGetLayerCount(ds) && !src.layer; ++k)
      if (holdspolygons(GDALDatasetGetLayer(ds, k))) src.layer = GDALDatasetGetLayer(ds, k);
    if (!src.layer)
      toolfail(code, "%s holds no polygon layer (layers: %s); name one with --layer-name", path.c_str(),
               layerlist(ds).c_str());
  } else {
    src.layer = GDALDatasetGetLayerByName(ds, layername.c_str());
    if (!src.layer)
      toolfail(code, "%s has no layer named %s (layers: %s)", path.c_str(), layername.c_str(),
               layerlist(ds).c_str());
    // Tested before holdspolygons, which would refuse a table as well, but with a message about
    // the wrong kind of geometry.
    if (OGR_L_GetGeomType(src.layer) == wkbNone)
      toolfail(code, "layer %s of %s is a table without geometry; polygons are needed (layers: %s)",
               layername.c_str(), path.c_str(), layerlist(ds).c_str());
    if (!holdspolygons(src.layer))
      toolfail(code, "layer %s of %s holds %s geometries, not polygons (layers: %s)", layername.c_str(),
               path.c_str(), geomkind(src.layer).c_str(), layerlist(ds).c_str());
  }
  // Read back from the layer, so the name is filled in when the caller gave none. The layer handle
  // belongs to the dataset and is valid only while that is open.
  src.layername = OGR_L_GetName(src.layer);
  return src;
}

// Setup can stop at any step, so each handle is checked before it is released.
EqualArea::~EqualArea() {
  if (tolaea) OCTDestroyCoordinateTransformation(tolaea);
  if (towgs84) OCTDestroyCoordinateTransformation(towgs84);
  if (layersrs) OSRRelease(layersrs);
  if (laea) OSRRelease(laea);
  if (wgs84) OSRRelease(wgs84);
}

namespace {

// Needs layersrs, lat0 and lon0 already set. The plane is built on a clone of geog, so it keeps
// that system's datum and geog remains the caller's.
void finish(EqualArea& ea, OGRSpatialReferenceH geog, int code) {
  ea.laea = OSRClone(geog);
  OSRSetAxisMappingStrategy(ea.laea, OAMS_TRADITIONAL_GIS_ORDER);
  if (OSRSetLAEA(ea.laea, ea.lat0, ea.lon0, 0.0, 0.0) != OGRERR_NONE)
    toolfail(code, "cannot set up the equal-area projection");
  OSRSetLinearUnits(ea.laea, SRS_UL_METER, 1.0);
  ea.wgs84 = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(ea.wgs84, 4326);
  // EPSG:4326 defines latitude first; without this setting the transformation to degrees would
  // return its coordinates swapped.
  OSRSetAxisMappingStrategy(ea.wgs84, OAMS_TRADITIONAL_GIS_ORDER);
  QuietProjection quiet;
  ea.tolaea = OCTNewCoordinateTransformation(ea.layersrs, ea.laea);
  ea.towgs84 = OCTNewCoordinateTransformation(ea.laea, ea.wgs84);
  if (!ea.tolaea || !ea.towgs84)
    toolfail(code, "cannot transform the layer's coordinates to an equal-area projection");
}

}  // namespace

bool makeequalarea(OGRLayerH layer, EqualArea& ea, int code) {
  OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
  // Local and engineering systems (a GeoPackage's "Undefined Cartesian SRS"
  // among them) are planar coordinates without a place on the Earth.
  if (!srs || OSRIsLocal(srs) || (!OSRIsGeographic(srs) && !OSRIsProjected(srs))) return false;
  // A GeoPackage layer written without a reference system reads as the
  // "Undefined geographic SRS" placeholder: nothing is known about it.
  const char* name = OSRGetName(srs);
  if (name && std::strcmp(name, "Undefined geographic SRS") == 0) return false;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  OGRSpatialReferenceH geog = OSRCloneGeogCS(srs);
  CPLPopErrorHandler();
  if (!geog) return false;
  // The layer owns srs, so the axis order is changed on a clone.
  ea.layersrs = OSRClone(srs);
  OSRSetAxisMappingStrategy(ea.layersrs, OAMS_TRADITIONAL_GIS_ORDER);
  OSRSetAxisMappingStrategy(geog, OAMS_TRADITIONAL_GIS_ORDER);

  // Centre of the layer's extent, in degrees of its own datum.
  OGREnvelope env;
  // TRUE lets GDAL scan the features when the extent is not readily known.
  if (OGR_L_GetExtent(layer, &env, TRUE) != OGRERR_NONE) {
    OSRRelease(geog);
    toolfail(code, "cannot compute the layer's extent");
  }
  double x = (env.MinX + env.MaxX) / 2, y = (env.MinY + env.MaxY) / 2;
  // Geographic coordinates are degrees already. For a projected layer the centre, in its own
  // units, is transformed in place through x and y.
  if (!OSRIsGeographic(ea.layersrs)) {
    QuietProjection quiet;
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(ea.layersrs, geog);
    int ok = t && OCTTransform(t, 1, &x, &y, nullptr);
    if (t) OCTDestroyCoordinateTransformation(t);
    if (!ok) {
      OSRRelease(geog);
      toolfail(code, "cannot transform the layer's extent to degrees");
    }
  }
  // The traditional axis order set above makes x the longitude and y the latitude.
  ea.lon0 = x;
  ea.lat0 = y;
  finish(ea, geog, code);
  OSRRelease(geog);
  return true;
}

// Here the layer's system is itself the geographic base, so it is passed to finish as both. The
// object must be fresh, because handles already in it would be overwritten without being released.
void makeequalarea_wgs84(double lat0, double lon0, EqualArea& ea, int code) {
  ea.layersrs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(ea.layersrs, 4326);
  OSRSetAxisMappingStrategy(ea.layersrs, OAMS_TRADITIONAL_GIS_ORDER);
  ea.lat0 = lat0;
  ea.lon0 = lon0;
  finish(ea, ea.layersrs, code);
}

// OGR compares field names without regard to case. The list of existing fields is put together
// only when the lookup fails.
int fieldindex(OGRLayerH layer, const std::string& name, const char* role, const std::string& where,
               int code) {
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  const int idx = OGR_FD_GetFieldIndex(defn, name.c_str());
  if (idx < 0) {
    std::string have;
    for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k)
      have += (k ? ", " : "") + std::string(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, k)));
    toolfail(code, "%s has no %s field \"%s\" (fields: %s)", where.c_str(), role, name.c_str(), have.c_str());
  }
  return idx;
}

}  // namespace qvtools
