// The HTML report's map of a large study (compactmap): the areas' polygons
// simplified as one coverage (shared edges stay shared) and drawn as one SVG path per fill
// (the areas of no cluster, each cluster, the excluded areas), built by the
// page's script from the geometry and values it carries as JSON; the tooltip
// of the area under the pointer comes from a grid over the areas' boxes.
#pragma once

#include <string>

#include "coverage.h"
#include "mapmodel.h"

namespace qvtools {

// The map's <g id="areas"> group and the data its script reads.
std::string compactareasvg(const Study& st);

// The script that fills the paths and shows the tooltips; it runs before the
// page's own script, which hands it the zoom (window.qvHover).
extern const char* const compactscript;

// The style rules of the compact map.
extern const char* const compactstyle;

}  // namespace qvtools
