#include "report/mapfiles.h"

namespace qv {

void writemapfiles(const RunSettings& s, const Study& study, const EvalTables& tables, TextWriter& lambda,
                   TextWriter& edge) {

  lambda.print("%d\n", s.SIMCOUNT + 1);
  for (int32_t r = 0; r <= s.SIMCOUNT; ++r) lambda.print("%.22lg\n", tables.maxstat[r]);

  const int32_t N = study.N;
  double minlat = study.area[0].latitude, minlon = study.area[0].longitude;
  double maxlat = minlat, maxlon = minlon;
  for (int32_t i = 1; i < N; ++i) {
    const AreaRecord& ar = study.area[i];
    if (ar.latitude < minlat) minlat = ar.latitude;
    if (ar.longitude < minlon) minlon = ar.longitude;
    if (ar.latitude > maxlat) maxlat = ar.latitude;
    if (ar.longitude > maxlon) maxlon = ar.longitude;
  }
  lambda.print("%.22lg %.22lg %.22lg %.22lg\n", minlat, minlon, maxlat, maxlon);

  // Each adjacent pair once, from the neighbour lists (increasing positions).
  for (int32_t i = 0; i < N; ++i) {
    for (int32_t t = 0; t < study.calen[i]; ++t) {
      const int32_t j = study.ca[i][t];
      if (j <= i) continue;
      int flag = (study.detectedarea[i] == 1 && study.detectedarea[j] == 1) ? 1 : 0;
      lambda.print("%d %.22lg %.22lg %.22lg %.22lg\n", flag, study.area[i].latitude, study.area[i].longitude,
                   study.area[j].latitude, study.area[j].longitude);
      edge.print("%d %d\n", study.area[i].index, study.area[j].index);
    }
  }
  lambda.print("-\n");
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& ar = study.area[i];
    lambda.print("%d %s %d %.22lg %.22lg\n", i, ar.name.c_str(), study.detectedarea[i], ar.latitude, ar.longitude);
  }
  lambda.finish();
}

void writeclusterareas(const Study& study, const ClusterRecord& cluster, int clusternumber, TextWriter& clt,
                       TextWriter& node) {
  for (int32_t t = 0; t < cluster.nareas; ++t) {
    const AreaRecord& ar = study.area[cluster.areas[t]];
    clt.print("%s\t%d\t%f\t%f\n", ar.name.c_str(), clusternumber, ar.latitude, ar.longitude);
    // Without a LAMBDAFILE there is no NODEFILE stream and its lines are skipped.
    if (node.isopen()) node.print("%d\t%d\t%f\t%f\n", ar.index, clusternumber, ar.latitude, ar.longitude);
  }
}

void writenodepvalue(TextWriter& node, double pvalue) {
  if (node.isopen()) node.print("***%lg\n", pvalue);
}

}  // namespace qv
