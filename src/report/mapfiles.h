// The machine-readable files from which maps and cluster lists are drawn:
// the cluster list file, the NODEFILE, the LAMBDAFILE and the EDGEFILE.
#pragma once

#include "study/study.h"
#include "core/textio.h"
#include "core/settings.h"
#include "engine/evaluate.h"

namespace qv {

// Writes the LAMBDAFILE and the EDGEFILE lines and finishes the LAMBDAFILE
// (both are open since the start of the run). Called in the first pass, after
// the most likely cluster is marked, before the maxima are sorted.
void writemapfiles(const RunSettings& settings, const Study& study, const EvalTables& tables,
                   TextWriter& lambda, TextWriter& edge);

// The cluster list lines and NODEFILE lines of one cluster's areas.
void writeclusterareas(const Study& study, const ClusterRecord& cluster, int clusternumber, TextWriter& clt,
                       TextWriter& node);

// The NODEFILE line with a cluster's p-value.
void writenodepvalue(TextWriter& node, double pvalue);

}  // namespace qv
