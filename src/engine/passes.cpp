#include "engine/passes.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "report/mapfiles.h"
#include "report/results.h"
#include "engine/scanpass.h"

namespace qv {

namespace {

// Resets what a pass over replicates 0..R accumulates.
void resetpass(const Study& study, EvalTables& tables, int32_t R) {
  if (tables.directeval == 0) {
    std::fill(tables.minmZ.begin(), tables.minmZ.begin() + static_cast<size_t>(R + 1) * tables.ncol,
              study.populsum);
  } else {
    tables.MLC_zlength = 0;
  }
  std::fill(tables.maxstat.begin(), tables.maxstat.begin() + (R + 1), -1.0);
}

// Under the direct strategies the best observed window is the cluster; its cases
// and expected count are summed in window order before the list is sorted.
void directcluster(const Study& study, const EvalTables& tables, ClusterRecord& cluster) {
  if (tables.directfortables && !(tables.maxstat[0] > 0.0)) {
    // Standing in for the tables, which record only high-rate windows.
    cluster.nareas = 0;
    cluster.areas.clear();
    cluster.cases = 0;
    cluster.expected = 0.0;
    cluster.statistic = tables.maxstat[0];
    return;
  }
  cluster.nareas = tables.MLC_zlength;
  cluster.areas.assign(tables.MLC_z.begin(), tables.MLC_z.begin() + tables.MLC_zlength);
  cluster.cases = 0;
  cluster.expected = 0;
  for (int32_t t = 0; t < cluster.nareas; ++t) {
    cluster.cases += study.casesrow(cluster.areas[t])[0];
    cluster.expected += study.popul[cluster.areas[t]];
  }
  cluster.statistic = tables.maxstat[0];
  std::sort(cluster.areas.begin(), cluster.areas.end());
}

// Monte Carlo rank: 1 plus the number of replicate maxima (sorted descending)
// that are not strictly below the statistic.
int32_t montecarlorank(const EvalTables& tables, int32_t simcount, double statistic) {
  for (int32_t i = 1; i <= simcount; ++i) {
    if (tables.maxstat[i] < statistic) return i;
  }
  return simcount + 1;
}

}  // namespace

std::time_t runpasses(const RunSettings& s, Study& study, EvalTables& tables, RunFiles& files,
                      std::time_t starttime) {
  const int32_t S = s.SIMCOUNT;
  ScanWorkers workers;
  initworkers(s, study, tables, workers, scanthreads(s));
  ClusterRecord cluster;
  cluster.areas.reserve(s.CLUSTERSIZE);

  if (tables.directeval == 0) std::fill(tables.minmZ_zlength.begin(), tables.minmZ_zlength.end(), 0);

  bool stop = false;
  for (int pass = 0; pass <= 64 && !stop; ++pass) {
    int32_t R;
    if (pass == 0) {
      R = S;
      std::printf("*** SCANNING MOST LIKELY CLUSTER with %d MONTE CARLO REPLICATIONS ***\n", S);
    } else {
      R = 0;
      std::printf("*** SCANNING SECONDARY CLUSTERS (%d) ***\n", pass);
    }
    std::fflush(stdout);
    resetpass(study, tables, R);

    // Pass 0 names every centre as its scan begins (for replicate 0).
    bool firstcentre = true;
    std::function<void(int32_t)> progress;
    if (pass == 0) {
      progress = [&](int32_t centre) {
        std::printf(firstcentre ? "Scanning areas around %s" : ", %s", study.area[centre].name.c_str());
        std::fflush(stdout);
        firstcentre = false;
      };
    }
    scanpass(s, study, tables, workers, R, progress);
    if (pass == 0) std::printf("\n");

    if (tables.directeval == 0) {
      tablemaxima(study, tables, R, cluster);
    } else {
      directcluster(study, tables, cluster);
    }
    for (int32_t t = 0; t < cluster.nareas; ++t) study.detectedarea[cluster.areas[t]] = 1;

    if (pass == 0 && s.LAMBDAFILE) writemapfiles(s, study, tables, files.lambda, files.edge);

    if (pass == 0) {
      writeopening(files.results, s, study, starttime);
      std::sort(tables.maxstat.begin() + 1, tables.maxstat.begin() + 1 + S, std::greater<double>());
    } else if (pass == 1) {
      writesecondaryheading(files.results);
    }

    if (cluster.nareas == 0) {
      std::printf(pass == 0 ? "*** There is no cluster ***\n" : "*** There are no more secondary clusters ***\n");
      writenocluster(files.results, pass);
      stop = true;
    } else {
      int32_t rank = montecarlorank(tables, S, cluster.statistic);
      double pvalue = static_cast<double>(rank) / static_cast<double>(S + 1);
      writeclusterblock(files.results, s, study, pass, cluster, rank, pvalue);
      writeclusterareas(study, cluster, pass + 1, files.clt, files.node);
      writenodepvalue(files.node, pvalue);
      if (rank == S + 1) {
        std::printf("*** There are no more secondary clusters ***\n");
        stop = true;
      }
    }
    std::fflush(stdout);
  }

  // Critical values: element k of the maxima after the sort, k = (SIMCOUNT + 1) x level,
  // at least 1 when there are replicates, so that each is a replicate maximum
  // (element 0 holds the observed maximum of the last pass).
  int32_t k01 = static_cast<int32_t>(static_cast<double>(S + 1) * 0.01);
  int32_t k05 = static_cast<int32_t>(static_cast<double>(S + 1) * 0.05);
  if (S >= 1) {
    k01 = std::max(k01, 1);
    k05 = std::max(k05, 1);
  }
  return writeclosing(files.results, s, tables.maxstat[k01], tables.maxstat[k05], starttime);
}

}  // namespace qv
