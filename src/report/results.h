// The results report: a fixed-layout plain-text file for people.
#pragma once

#include <ctime>

#include "study/study.h"
#include "core/textio.h"
#include "core/settings.h"
#include "engine/evaluate.h"

namespace qv {

// Opening sections, written once at the start of the most likely cluster's pass.
void writeopening(TextWriter& out, const RunSettings& settings, const Study& study, std::time_t starttime);

// Heading of the secondary clusters, written once before the first secondary pass's lines.
void writesecondaryheading(TextWriter& out);

// The line of a pass that found no cluster.
void writenocluster(TextWriter& out, int pass);

// The block of a reported cluster, ending with the stop line when rank is SIMCOUNT + 1.
void writeclusterblock(TextWriter& out, const RunSettings& settings, const Study& study, int pass,
                       const ClusterRecord& cluster, int32_t rank, double pvalue);

// Critical values, parameter settings and completion lines; takes and returns endtime.
std::time_t writeclosing(TextWriter& out, const RunSettings& settings, double critical01, double critical05,
                         std::time_t starttime);

// A calendar time as local text in the standard 24-character form, followed by "\n".
const char* calendartext(std::time_t t);

}  // namespace qv
