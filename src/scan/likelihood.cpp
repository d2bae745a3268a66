/*
 * Returns at once, leaving the study's mid-p values as they were.
 */
#include "scan/likelihood.h"
namespace qv {
void fillpv0(const RunSettings&, Study&) {}  // placeholder
}
