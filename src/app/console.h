// The console lines of a run: the observer that prints the excluded areas,
// the replicate generation, each pass's heading, the centre names of pass 0
// and the end of each pass on standard output.
#pragma once

#include "engine/engine.h"
#include "study/study.h"

namespace qv {

// The study must outlive the observer.
RunObserver consoleobserver(const Study& study);

}  // namespace qv
