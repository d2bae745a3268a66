// Drawing the study with cairo: the layout of map, title, legend and scale
// bar, and the SVG, PNG and PDF pictures.
#pragma once

#include <string>

#include "mapmodel.h"

namespace qvtools {

// Sizes the picture: the map box on the plane's extent, the wrapped title and the legend.
void layoutstudy(Study& st, const MapOptions& o);

// Writes BASE.svg, BASE.pdf and BASE.png (fails with MAP_EXIT_WRITE).
void renderstudy(const Study& st, const MapOptions& o, const std::string& base);

// Per area: `name x y cluster labelled`, the PNG pixel where its colour shows.
void writepositions(const Study& st, const MapOptions& o, const std::string& path);

// The legend's text for a p-value, an observed/expected ratio and an expected count.
std::string pvaluetext(double p);
std::string ratiotext(double v);
std::string expectedtext(double v);

}  // namespace qvtools
