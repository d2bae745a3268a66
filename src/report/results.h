// The results report: a fixed-layout plain-text file for people.
#pragma once

#include <ctime>

#include "core/config.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/engine.h"
#include "engine/power.h"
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

// The closing sections in two parts, with a power run's section between them:
// the critical values, then the parameter settings and completion lines
// (takes and returns endtime).
void writecritical(TextWriter& out, double critical01, double critical05);
std::time_t writesettings(TextWriter& out, const RunSettings& settings, const Config& config,
                          std::time_t starttime);

// The section of a power evaluation (POWERFILE, POWERSETS): its relative risk
// file, the number of data sets, the powers at 0.01 and 0.05, the mean
// sensitivity and positive predictive value, each with its standard error.
void writepower(TextWriter& out, const RunSettings& settings, const PowerResult& power);

// A calendar time as local text in the standard 24-character form, followed by "\n".
const char* calendartext(std::time_t t);

}  // namespace qv
