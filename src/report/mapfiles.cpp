// The LAMBDAFILE, EDGEFILE, cluster list and NODEFILE lines.
#include "report/mapfiles.h"

namespace qv {

void writemapfiles(const Study& study, const std::vector<double>& maxima, TextWriter& lambda,
                   TextWriter& edge) {
  lambda.print("%d\n", static_cast<int>(maxima.size()));
  for (double m : maxima) lambda.print("%.22lg\n", m);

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
      const int flag =
          (study.detectedarea[i] == AreaState::Reported && study.detectedarea[j] == AreaState::Reported) ? 1
                                                                                                         : 0;
      lambda.print("%d %.22lg %.22lg %.22lg %.22lg\n", flag, study.area[i].latitude, study.area[i].longitude,
                   study.area[j].latitude, study.area[j].longitude);
      edge.print("%d %d\n", study.area[i].index, study.area[j].index);
    }
  }
  lambda.print("-\n");
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& ar = study.area[i];
    lambda.print("%d %s %d %.22lg %.22lg\n", i, ar.name.c_str(), static_cast<int>(study.detectedarea[i]),
                 ar.latitude, ar.longitude);
  }
  lambda.finish();
}

void writeclusterareas(const Study& study, const ClusterResult& cluster, TextWriter& clt, TextWriter& node) {
  const int clusternumber = cluster.number;
  for (int16_t area : cluster.areas) {
    const AreaRecord& ar = study.area[area];
    clt.print("%s\t%d\t%f\t%f\n", ar.name.c_str(), clusternumber, ar.latitude, ar.longitude);
    // Without a LAMBDAFILE there is no NODEFILE stream and its lines are skipped.
    if (node.isopen()) node.print("%d\t%d\t%f\t%f\n", ar.index, clusternumber, ar.latitude, ar.longitude);
  }
}

void writenodepvalue(TextWriter& node, double pvalue) {
  if (node.isopen()) node.print("***%lg\n", pvalue);
}

}  // namespace qv
