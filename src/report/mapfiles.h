// The machine-readable files from which maps and cluster lists are drawn:
// the cluster list file, the NODEFILE, the LAMBDAFILE and the EDGEFILE.
#pragma once

#include <vector>

#include "core/textio.h"
#include "engine/engine.h"
#include "study/study.h"

namespace qv {

// Writes the LAMBDAFILE and the EDGEFILE lines and finishes the LAMBDAFILE
// (both are open since the start of the run). Called after pass 0, with its
// maxima (observed first, then the replicates in replicate order) and the most
// likely cluster marked in the study.
void writemapfiles(const Study& study, const std::vector<double>& maxima, TextWriter& lambda,
                   TextWriter& edge);

// The cluster list lines and NODEFILE lines of one cluster's areas.
void writeclusterareas(const Study& study, const ClusterResult& cluster, TextWriter& clt, TextWriter& node);

// The NODEFILE line with a cluster's p-value.
void writenodepvalue(TextWriter& node, double pvalue);

}  // namespace qv
