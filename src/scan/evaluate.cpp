/*
 * Both functions return at once, leaving tables and cluster record unchanged.
 */
#include "scan/evaluate.h"
namespace qv {
void prepareeval(const RunSettings&, const Study&, EvalTables&) {}  // placeholder
void tablemaxima(const Study&, EvalTables&, int32_t, ClusterRecord&) {}  // placeholder
}
