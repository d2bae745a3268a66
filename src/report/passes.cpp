/*
 * Hands the start time back as the end time, touching nothing else.
 */
#include "report/passes.h"
namespace qv {
std::time_t runpasses(const RunSettings&, Study&, EvalTables&, RunFiles&, std::time_t starttime) {
  return starttime;  // placeholder
}
}
