// qorvex-prep: the input files of qorvex from a polygon layer. The command
// line is read in prep_main.cpp; this is the work behind it.
#pragma once

#include <string>

namespace qvtools {

// Exit codes of qorvex-prep.
enum : int {
    PREP_EXIT_USAGE = 1,    // bad command line
    PREP_EXIT_LAYER = 2,    // the layer cannot be opened or read
    PREP_EXIT_FIELD = 3,    // a named field is missing
    PREP_EXIT_VALUE = 4,    // a case count or population that cannot be used
    PREP_EXIT_ID = 5,       // an empty, too long, blank-containing or duplicate id
    PREP_EXIT_GEOMETRY = 6, // an empty, non-polygonal or unrepairable geometry
    PREP_EXIT_CRS = 7,      // no coordinate reference system (latitude/longitude asked)
    PREP_EXIT_WRITE = 8,    // an output file cannot be written
};

struct PrepOptions {
    std::string layerpath, layername, idfield, casesfield, popfield, outdir = ".";
    bool expected = false, planar = false;
    double snap = 0.0;
};

// Reads the layer and writes the files; returns 0, or throws ToolError with
// one of the exit codes above.
int runprep(const PrepOptions& o);

}  // namespace qvtools
