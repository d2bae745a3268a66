// Distances between areas and the distance order of a centre.
#pragma once

#include <cstdint>

#include "core/areaindex.h"
#include "core/config.h"
#include "engine/searchstate.h"
#include "study/study.h"

namespace qv {

double areadist(const Config& config, double lon1, double lat1, double lon2, double lat2);

// The unit vector (A, B, C) of a point given in degrees, as areadist forms it.
void unitvector(double lon, double lat, double* out);

// Fills the scratch's distorder[0 .. K-1] and K for the centre (or hands out
// the prefix kept in the run cache). Only the prefix that K may reach, the
// first clustersize + nexcluded + 1 entries, is put in order; the entries
// beyond it, and the distances of the areas that are not in it, are left
// unspecified (the grid of the run cache spares computing them).
void sortbydist(const Config& config, const Study& study, SearchState& state, int32_t centre);

// Largest distance between two areas of the list, with the pair that has it.
double maxdist(const Config& config, const Study& study, const AreaIndex* list, int32_t count, int32_t& first,
               int32_t& second);

}  // namespace qv
