// The report writers driven by the passes.
#include "report/report.h"

#include "report/mapfiles.h"
#include "report/results.h"

namespace qv {

// Turns the engine's events into calls to the report and map file writers, so the order of the
// events is the order of the text. With holdclosing set, the finish event writes just the critical
// values, and close() must then supply the ending and endtime. The callbacks capture this, so the
// ReportWriter must stay in place while the observer is in use.
RunObserver ReportWriter::observer() {
  RunObserver o;
  o.onpassstart = [this](int32_t pass, int32_t) {
    if (pass == 1) writesecondaryheading(files.results);
  };
  o.onmaxima = [this](const std::vector<double>& maxima) {
    if (settings.LAMBDAFILE) writemapfiles(study, maxima, files.lambda, files.edge);
    writeopening(files.results, settings, config, study, starttime);
  };
  o.oncluster = [this](const ClusterResult& cluster) {
    writeclusterblock(files.results, config, study, cluster);
    writeclusterareas(study, cluster, files.clt, files.node);
    writenodepvalue(files.node, cluster.pvalue);
  };
  o.onnocluster = [this](int32_t pass) { writenocluster(files.results, pass); };
  o.onfinish = [this](double critical01, double critical05) {
    if (holdclosing) {
      writecritical(files.results, critical01, critical05);
    } else {
      endtime = writeclosing(files.results, settings, config, critical01, critical05, starttime);
    }
  };
  return o;
}

void ReportWriter::close(const PowerResult* power) {
  // Without a power result the settings follow the critical values directly.
  if (power) writepower(files.results, settings, *power);
  endtime = writesettings(files.results, settings, config, starttime);
}

}  // namespace qv
