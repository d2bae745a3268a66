// qorvex-scan's one contact with the engine: a run of a parameter file in
// process, with its progress.
#pragma once

#include <functional>
#include <string>

namespace qvtools {

struct EngineProgress {
    // A pass begins: 0 is the Monte Carlo pass over `replicates` replicates,
    // 1, 2, ... the secondary passes over the observed data.
    std::function<void(int pass, int replicates)> onpass;
    // Centres done in the Monte Carlo pass.
    std::function<void(int done)> oncentre;
};

struct EngineRun {
    int status = 0;         // the engine's exit status
    std::string console;    // what it printed (its messages on a failure)
};

// Runs the parameter file `params` from the folder `dir` (the file names in
// it are relative to that folder), with the engine's console output captured.
EngineRun runengine(const std::string& dir, const std::string& params, const EngineProgress& progress);

// The engine's distance between two areas (km on the sphere, or plane units).
double enginedistance(bool planar, double lat1, double lon1, double lat2, double lon2);

}  // namespace qvtools
