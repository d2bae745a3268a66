// The parameter file: KEY=value lines read into the run settings, and the
// settings echo printed before the load step.
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/textio.h"

namespace qv {

// Reads the next line of the parameter file (at most 255 characters) and removes
// its trailing newline. Returns false at the end of the file.
bool readparamline(LineReader& reader, std::string& line);

// Applies one parameter line to the settings. Lines that match no key are
// ignored. Ends the run (RunError, exitcode::Setting) on a SIMCOUNT of 1000000
// or more, on a negative SIMCOUNT or CLUSTERSIZE and on a MAXPOPSHARE that is
// not a decimal number above 0 and at most 0.5, and on a POWERSETS that is not
// a whole number from 1 to 1000000; echoes NODEFILE and EDGEFILE on standard
// error.
void parseparamline(const std::string& line, RunSettings& settings);

// Reads every line of a cleaned parameter file into the settings. Then a
// POWERSETS without POWERFILE, or the reverse, ends the run (exitcode::Setting).
void readparams(std::string_view text, RunSettings& settings);

// Prints the settings echo on standard output.
void echosettings(const RunSettings& settings);

}  // namespace qv
