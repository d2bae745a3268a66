#include "scan/search.h"
namespace qv {
void initsearch(const RunSettings&, const Study&, SearchState&) {}  // placeholder
void scancentre(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t, int32_t, int32_t) {}  // placeholder
}
