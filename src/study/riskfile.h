// The relative risk file of a power evaluation: "name relativerisk" lines,
// one per area named, keyed by the area names of the coordinates file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "study/study.h"

namespace qv {

// The relative risk of every area of the loaded study (its names read, its
// excluded areas marked) from the text of the relative risk file `name`:
// blank lines are skipped, every other line holds an area name and a decimal
// number of 0 or more, nothing else; areas not listed have the relative risk 1.
// A cluster to look for must be in it: an area that is scanned (not excluded)
// with a relative risk above 1 (high rates), below 1 (low rates) or other
// than 1 (both). Every failure prints its message (standard output, no
// newline) and ends the run with code 1, in the order of the file:
//   "Read Error -- relative risk file: line %lld is not a name and a number"
//   "Read Error -- relative risk file: unknown area %s"
//   "Read Error -- relative risk file: %s names more than one area"
//   "Read Error -- relative risk file: %s listed twice"
//   "Read Error -- relative risk file: %s has a negative relative risk"
// then "Read Error -- relative risk file: no scanned area has a relative risk
// above 1" ("below 1", "other than 1").
std::vector<double> readrisks(std::string_view text, const Study& study, Tail tail);

// readrisks() of the file `name`; one that cannot be opened (or that is a
// folder, or not set) prints "ErrFile %s." with its name (code 1).
std::vector<double> readriskfile(const std::optional<std::string>& name, const Study& study, Tail tail);

}  // namespace qv
