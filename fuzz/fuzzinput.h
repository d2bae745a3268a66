// The input format shared by the load and whole-run fuzz targets: the fuzzer's
// bytes are the parameter file, the case file, the coordinates file and the
// matrix file, in this order, separated by lines of "##".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/textio.h"

namespace qvfuzz {

inline constexpr std::string_view kSeparator = "\n##\n";

// Splits the bytes into the four texts; missing parts are empty.
inline std::array<std::string, 4> splitinput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 4> parts;
  for (size_t k = 0; k < 4; ++k) {
    const size_t at = k < 3 ? rest.find(kSeparator) : std::string_view::npos;
    if (at == std::string_view::npos) {
      parts[k] = std::string(rest);
      break;
    }
    parts[k] = std::string(rest.substr(0, at));
    rest.remove_prefix(at + kSeparator.size());
  }
  return parts;
}

// The observed total of a case text as the loader would sum it (counts that do
// not parse are left out): the minimum-expected tables of the Poisson model
// have one row per possible total, so fuzzing skips studies with large totals.
inline int64_t casetotal(const std::string& cleaned) {
  qv::LineReader reader(cleaned);
  std::string line;
  int64_t total = 0;
  while (reader.readline(line)) {
    size_t pos = 0;
    std::string_view tok;
    int32_t count = 0;
    if (qv::nexttoken(line, pos, tok) && qv::nexttoken(line, pos, tok) && qv::tokenint(tok, count) &&
        count > 0)
      total += count;
  }
  return total;
}

}  // namespace qvfuzz
