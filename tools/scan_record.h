// The record of a qorvex-scan run: what was read (the layer, the table, the
// fields), how it was scanned (the model and every setting), what the reading
// changed in the data, and what came out. Written as run.json for programs
// and summary.txt for people, and shown as the HTML report's "Run" table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scan_input.h"
#include "scan_output.h"

namespace qvtools {

// The version of the commands (CMake's project version).
const char* toolversion();

// The name of a cluster: the label (else the id) of its member with the most
// cases (the first of them on a tie), "+k" for the others.
std::string clustername(const ScanData& d, const ClusterRow& c);

// One line per data change, in words ("--round: 3 case counts rounded; the
// total changes from 592 to 574"); empty when the data went in unchanged.
std::vector<std::string> datachanges(const ScanOptions& o, const ScanData& d);

// The run's settings and data changes as (key, value) rows, for the HTML
// report's "Run" table.
std::vector<std::pair<std::string, std::string>> runtable(const ScanOptions& o, const ScanData& d,
                                                          const std::string& date);

// run.json and summary.txt. `date` is the run's date and time in UTC (ISO 8601).
std::string runjson(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& date);
std::string runsummary(const ScanOptions& o, const ScanData& d, const Results& r, const std::string& date);

// The current date and time in UTC, as run.json writes it: 2026-12-19T17:30:05Z.
std::string utcnow();

}  // namespace qvtools
