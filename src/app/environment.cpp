// The programs' options from the environment.
#include "app/environment.h"

#include <cstdlib>
#include <cstring>

#include "engine/simd.h"

namespace qv {

// Fills the SIMD, thread and search fields of the config from environment variables, writing each
// field on every call.
void environmentoptions(Config& config) {
  config.simd = simdwanted(std::getenv("QORVEX_SIMD"));
  config.hardwarethreads = 0;
  if (const char* forced = std::getenv("QORVEX_HARDWARE_THREADS")) {
    const long v = std::strtol(forced, nullptr, 10);
    if (v >= 1 && v <= 4096) config.hardwarethreads = static_cast<int32_t>(v);
  }
  const char* search = std::getenv("QORVEX_SEARCH");
  // With the variable unset, prune is true and forceprune false; the words match in lower case
  // only.
  config.prune = !(search && std::strcmp(search, "full") == 0);
  config.forceprune = search && std::strcmp(search, "pruned") == 0;
}

}  // namespace qv
