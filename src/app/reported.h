// A run of a held study with the report files that qorvex writes: the results
// report, the cluster list and the map files, opened where the settings name
// them (relative names in a given folder) and given their names together
// when the run has completed.
#pragma once

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "core/settings.h"
#include "engine/engine.h"
#include "engine/session.h"

namespace qv {

// The settings of a parameter text, read as qorvex reads its parameter file,
// with the echo that the reader writes to standard error kept off the
// console (a library's caller shows the settings as it likes).
RunSettings quietparams(std::string_view text);

// Runs `scan` with its config as it stands and writes the report files in
// `dir` (the settings' output names taken relative to it), byte for byte as
// qorvex writes them from the same settings and inputs; `starttime` is the
// report's start. The observer sees every event of the run after the report
// writer. Throws Error as Scan::run does, and an Error of the output's code
// ("Write Error -- name") when an output cannot be written; a run that fails
// leaves no file in `dir`.
RunResult runreported(Scan& scan, const RunSettings& settings, const std::filesystem::path& dir,
                      std::time_t starttime, const RunObserver& observer = {},
                      const std::atomic<bool>* stop = nullptr);

}  // namespace qv
