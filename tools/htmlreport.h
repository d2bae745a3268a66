// The shareable report of a map: one self-contained HTML file with the map as
// inline SVG (one element per area, with its values as data attributes and a
// tooltip), the cluster table and the run's settings. It needs nothing beyond
// the file: no script, style sheet, font or picture from elsewhere.
#pragma once

#include <string>

#include "mapmodel.h"
#include "outfiles.h"

namespace qvtools {

void writehtmlreport(const Study& st, const MapOptions& o, const std::string& path, OutputFiles& out);

}  // namespace qvtools
