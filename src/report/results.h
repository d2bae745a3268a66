// The results report: a fixed-layout plain-text file for people.
#pragma once

#include <ctime>

#include "core/config.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "study/study.h"

namespace qv {

// Opening sections, written once at the start of the most likely cluster's pass.
void writeopening(TextWriter& out, const RunSettings& settings, const Config& config, const Study& study,
                  std::time_t starttime);

// Heading of the secondary clusters, written once before the first secondary pass's lines.
void writesecondaryheading(TextWriter& out);

// The line of a pass that found no cluster.
void writenocluster(TextWriter& out, int pass);

// The block of a reported cluster, ending with the stop line when it ranks last.
void writeclusterblock(TextWriter& out, const Config& config, const Study& study,
                       const ClusterResult& cluster);

// Critical values, parameter settings and completion lines; takes and returns endtime.
std::time_t writeclosing(TextWriter& out, const RunSettings& settings, const Config& config,
                         double critical01, double critical05, std::time_t starttime);

// A calendar time as local text in the standard 24-character form, followed by "\n".
const char* calendartext(std::time_t t);

}  // namespace qv
