// Fuzz target: the parameter-file parser on in-memory text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/params.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"

// Cleans the input bytes, parses them into settings and traps when a refusal or an accepted result
// breaks the parser's rules.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = qv::cleantext(std::string_view(reinterpret_cast<const char*>(data), size));
  qv::RunSettings settings;
  try {
    qv::readparams(text, settings);
  } catch (const qv::RunError& e) {
    // Only SIMCOUNT and CLUSTERSIZE are refused, both with code 1.
    if (e.code != qv::exitcode::Setting || e.stream != qv::Stream::Out) __builtin_trap();
    // An expected refusal ends here, so the checks below see only accepted settings.
    return 0;
  }
  if (settings.SIMCOUNT < 0 || settings.SIMCOUNT >= 1000000) __builtin_trap();
  if (settings.CLUSTERSIZE < 0) __builtin_trap();
  // RESULTS "a" requires cltfile "a.clt"; testing cltfile first keeps an empty optional from being
  // dereferenced.
  if (settings.RESULTS && (!settings.cltfile || *settings.cltfile != *settings.RESULTS + ".clt"))
    __builtin_trap();
  // Nothing is compared here; only a crash would fail the input.
  qv::echosettings(settings);
  return 0;
}
