#include "data/study.h"
namespace qv {
void makereplicates(const RunSettings&, Study&) {}  // placeholder until the generator lands
}
