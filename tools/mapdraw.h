// Drawing the study with cairo: the layout of map, title, legend and scale
// bar, and the SVG, PNG and PDF pictures.
#pragma once

#include <string>

#include "mapmodel.h"
#include "outfiles.h"

namespace qvtools {

// Sizes the picture: the map box on the plane's extent, the wrapped title and the legend.
void layoutstudy(Study& st, const MapOptions& o);

// Writes BASE.svg, BASE.pdf and BASE.png under the temporary names of `out`
// (fails with MAP_EXIT_WRITE); they take their names at out.commit().
void renderstudy(const Study& st, const MapOptions& o, const std::string& base, OutputFiles& out);

// Per area: `name x y cluster labelled`, the PNG pixel where its colour shows.
void writepositions(const Study& st, const MapOptions& o, const std::string& path, OutputFiles& out);

// The scale bar's length: the largest 1, 2 or 5 times a power of ten up to `target`.
double nicelength(double target);

// The legend's text for a p-value, an observed/expected ratio and an expected count.
std::string pvaluetext(double p);
std::string ratiotext(double v);
std::string expectedtext(double v);

}  // namespace qvtools
