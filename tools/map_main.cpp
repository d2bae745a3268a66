// qorvex-map: draws the clusters of a qorvex run to NAME.svg, NAME.png and
// NAME.pdf, and writes the shareable report NAME.html beside them.

#include <gdal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "htmlreport.h"
#include "mapdraw.h"
#include "mapmodel.h"
#include "text.h"

using namespace qvtools;

namespace {

// NAME without a picture's or report's extension, so that --out map.png writes map.png.
std::string outbase(const std::string& out) {
  std::size_t dot = out.rfind('.');
  // The last dot starts an extension only when no slash follows it, so "runs.d/map" keeps its
  // whole name.
  if (dot == std::string::npos || out.find('/', dot) != std::string::npos) return out;
  std::string ext = out.substr(dot + 1);
  // The comparison ignores case: "Map.PNG" gives "Map", while "map.v2" stays whole because "v2" is
  // no known extension. The cast keeps tolower from getting a negative value, which is undefined
  // for bytes above 127.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png" || ext == "svg" || ext == "pdf" || ext == "html") return out.substr(0, dot);
  return out;
}

// The options are checked before any input is read. After that the study is loaded, laid out and
// placed in this order, and the writers take it as finished.
int run(int argc, char** argv) {
  MapOptions o;
  CLI::App app{"qorvex-map: draws the clusters of a qorvex run (SVG, PNG, PDF) and writes an HTML report"};
  app.set_help_flag("-h,--help", "print this help and exit");
  app.get_formatter()->column_width(26);
  app.add_option("--params", o.params,
                 "the run's parameter file: LAMBDAFILE, NODEFILE, CASE, RESULTS and CARTESIAN come from it");
  app.add_option("--lambda", o.lambda, "the run's LAMBDAFILE (areas, coordinates, adjacency pairs)");
  app.add_option("--node", o.node, "the run's NODEFILE (cluster members and p-values)");
  app.add_option("--case", o.casefile, "the run's case file, for cases and expected counts");
  app.add_option("--results", o.results, "the run's report, for the clusters' statistic values");
  app.add_option("--layer", o.layer, "polygon layer to draw the areas with");
  app.add_option("--id", o.idfield, "the layer's field that holds the area names");
  app.add_option("--label", o.labelfield, "the layer's field with the names shown in the legend and report");
  app.add_option("--encoding", o.encoding,
                 "encoding of the layer's text when it is not UTF-8 (e.g. latin1, cp1252)");
  app.add_option("--layer-name", o.layername,
                 "the layer of a multi-layer source (default: the first with polygons)");
  app.add_option("--title", o.title, "title printed above the map (wrapped)");
  app.add_flag("--planar", o.planar, "the coordinates are planar (CARTESIAN=1), in map units");
  app.add_flag("--significant-only", o.significantonly, "draw only the clusters with p <= --alpha");
  app.add_option("--alpha", o.alpha, "significance level (default 0.05)")->check(CLI::Range(0.0, 1.0));
  app.add_option("--label-size", o.labelsize, "font size of the cluster numbers (default 12)")
      ->check(CLI::Range(4.0, 48.0));
  app.add_option("--width", o.width, "width of the picture in pixels (default: fitted to the map)")
      ->check(CLI::Range(400.0, 10000.0));
  app.add_option("--dpi", o.dpi, "resolution of the PNG (default 96)")->check(CLI::Range(24.0, 1200.0));
  app.add_option("--positions", o.positions, "also write each area's pixel position in NAME.png");
  app.add_option("--out", o.out, "writes NAME.svg, NAME.png, NAME.pdf and NAME.html");
  app.set_version_flag("--version", std::string("qorvex-map ") + QORVEX_VERSION,
                       "print the version and exit");
  // CLI11 reports --help and --version by throwing. Both types derive from ParseError, so their
  // handlers must stand before its own, or asking for help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    toolfail(MAP_EXIT_USAGE, "%s (see --help)", e.what());
  }
  // --out is needed in every case. --params lifts the demand for --lambda and --node, but one of
  // those two without the other is not enough.
  if ((o.params.empty() && (o.lambda.empty() || o.node.empty())) || o.out.empty())
    toolfail(MAP_EXIT_USAGE,
             "--lambda, --node and --out are required (--params FILE can stand for "
             "--lambda and --node; see --help)");
  // The two tests differ exactly when one option of the pair is given alone.
  if (o.layer.empty() != o.idfield.empty())
    toolfail(MAP_EXIT_USAGE, "--layer and --id go together (see --help)");
  if (!o.labelfield.empty() && o.layer.empty())
    toolfail(MAP_EXIT_USAGE, "--label needs --layer (see --help)");
  // Checked before the layer is opened, so that a wrong name ends with the usage exit code.
  if (!o.encoding.empty()) {
    if (o.layer.empty()) toolfail(MAP_EXIT_USAGE, "--encoding needs --layer (see --help)");
    checkencoding(o.encoding, MAP_EXIT_USAGE, "--encoding");
  }
  // The name is tested after its extension is cut: ".png" leaves an empty base and "out/.png"
  // leaves "out/", and both are refused.
  std::string base = outbase(o.out);
  if (base.empty() || base.back() == '/')
    toolfail(MAP_EXIT_USAGE, "--out needs a file name, not \"%s\"", o.out.c_str());

  // GDAL opens no data source before its drivers are registered, so this precedes loadstudy, which
  // receives the layer options.
  GDALAllRegister();
  Study st = loadstudy(o);
  // This sets the scale and the map box in st.L, without which no coordinate can be turned into a
  // pixel.
  layoutstudy(st, o);
  placestudy(st, o);
  // Every file under a temporary name first: a failure leaves no cut file.
  OutputFiles out(MAP_EXIT_WRITE);
  renderstudy(st, o, base, out);
  // The positions path is used as given, without passing through outbase.
  if (!o.positions.empty()) writepositions(st, o, o.positions, out);
  writehtmlreport(st, o, base + ".html", out);
  // Must stay last: the files take their real names here, once the pictures, the positions and the
  // report are all written.
  out.commit();
  int sig = 0;
  // A bool adds 0 or 1. The count covers st.clusters whether or not a cluster is shown.
  for (const MapCluster& c : st.clusters) sig += c.significant;
  std::printf("qorvex-map: %zu areas, %zu clusters (%d significant); wrote %s.svg, %s.png, %s.pdf, %s.html\n",
              st.areas.size(), st.clusters.size(), sig, base.c_str(), base.c_str(), base.c_str(),
              base.c_str());
  return 0;
}

}  // namespace

// A ToolError brings both the text for stderr and the exit status, so the steps under run need not
// print or exit themselves.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "qorvex-map: %s\n", e.message.c_str());
    return e.code;
  }
}
