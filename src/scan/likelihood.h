// Likelihood ratios of the scan statistic and the mid-p values of single areas.
#pragma once

#include <cstdint>

#include "data/study.h"
#include "driver/settings.h"

namespace qv {

double poisloglik(int32_t cz, double ez, int32_t n, double etot);
double binloglik(int32_t cz, double ez, int32_t n, double etot);
double normcdf(double x);
double poiscdf(int32_t k, double lambda);
double poismidp(int32_t x, double lambda);
double bincdf(int32_t k, int32_t n, double p);
double binmidp(int32_t x, int32_t n, double p);

// Fills pv0 with the mid-p value of every area that is not excluded, in every replicate.
void fillpv0(const RunSettings& settings, Study& study);

}  // namespace qv
