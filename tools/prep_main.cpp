// qorvex-prep: turns a polygon layer into the input files of qorvex. This
// file reads the command line; prep.cpp does the work.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "geo.h"
#include "prep.h"
#include "text.h"

using namespace qvtools;

namespace {

// Reads the command line into a PrepOptions, hands it to runprep and returns that call's result as
// the exit status. parseargs walks the arguments once from left to right, so options and the layer
// may come in any order, and checks what is required only after the last one. A ToolError from
// either step ends in main, which prints its message to stderr and returns its code.
const char* usage =
    "usage: qorvex-prep LAYER --id FIELD --cases FIELD --population FIELD\n"
    "                   [--expected] [--planar] [--snap DIST] [--layer-name NAME] [--encoding ENC]\n"
    "                   [--out DIR]\n"
    "  --expected     write expected counts (population x total cases / total population)\n"
    "                 for the Poisson model instead of populations for the binomial model\n"
    "  --planar       write centroids as planar coordinates instead of latitude/longitude:\n"
    "                 kilometres, or the layer's own units without a geographic reference\n"
    "  --snap DIST    areas closer than DIST count as neighbours (metres; layer units\n"
    "                 when the layer has no coordinate reference system); default 0\n"
    "  --layer-name   the layer to read from a multi-layer source (default: the first\n"
    "                 that holds polygons)\n"
    "  --encoding ENC the encoding of the layer's text when it is not UTF-8 (e.g. latin1,\n"
    "                 cp1252): a shapefile's ENCODING, a CSV file converted with iconv\n"
    "  --out DIR      output folder (default: the current folder)\n";

PrepOptions parseargs(int argc, char** argv) {
  PrepOptions o;
  // Takes i by reference so that the loop skips the value it returns. The next argument is
  // accepted as it stands: after "--id --cases" the id field is "--cases".
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) toolfail(PREP_EXIT_USAGE, "%s needs a value\n%s", argv[i], usage);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--id")
      o.idfield = value(i);
    else if (a == "--cases")
      o.casesfield = value(i);
    else if (a == "--population")
      o.popfield = value(i);
    else if (a == "--out")
      o.outdir = value(i);
    else if (a == "--layer-name")
      o.layername = value(i);
    else if (a == "--encoding")
      o.encoding = value(i);
    else if (a == "--expected")
      o.expected = true;
    else if (a == "--planar")
      o.planar = true;
    else if (a == "--snap") {
      std::string v = value(i);
      char* end = nullptr;
      // strtod sets errno on overflow but never clears it, so an older error would make a good
      // number fail the test below.
      errno = 0;
      o.snap = std::strtod(v.c_str(), &end);
      // "5m" stops at the m, "1e999" sets errno, and "inf" and "nan" parse without error, so
      // isfinite has to refuse them. An empty value needs its own test, as *end is already the
      // terminator.
      if (v.empty() || *end || errno || !std::isfinite(o.snap) || o.snap < 0)
        toolfail(PREP_EXIT_USAGE, "--snap needs a non-negative number, not \"%s\"", v.c_str());
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("qorvex-prep %s\n", QORVEX_VERSION);
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      toolfail(PREP_EXIT_USAGE, "unknown option %s\n%s", a.c_str(), usage);
    } else if (o.layerpath.empty()) {
      o.layerpath = a;
    } else {
      toolfail(PREP_EXIT_USAGE, "more than one layer given (%s)\n%s", a.c_str(), usage);
    }
  }
  // An option given with an empty value counts as missing, since only the strings are tested.
  if (o.layerpath.empty() || o.idfield.empty() || o.casesfield.empty() || o.popfield.empty())
    toolfail(PREP_EXIT_USAGE, "LAYER, --id, --cases and --population are required\n%s", usage);
  if (!o.encoding.empty()) checkencoding(o.encoding, PREP_EXIT_USAGE, "--encoding");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runprep(parseargs(argc, argv));
  } catch (const ToolError& e) {
    std::fprintf(stderr, "qorvex-prep: %s\n", e.message.c_str());
    return e.code;
  }
}
