// The relative risk file of a power evaluation.
#include "study/riskfile.h"

#include <optional>
#include <unordered_map>

#include "core/error.h"
#include "core/limits.h"
#include "core/textio.h"

namespace qv {

namespace {

constexpr const char* kPrefix = "Read Error -- relative risk file: ";

// A line "name number", nothing else.
bool parserisk(std::string_view line, std::string_view& name, double& rr) {
  // A negative number still parses here, so that readrisks can refuse it with a message that names
  // the area.
  if (hasnul(line)) return false;
  size_t pos = 0;
  std::string_view tok;
  if (!nexttoken(line, pos, tok) || tok.size() > kMaxNameLength) return false;
  name = tok;
  if (!nexttoken(line, pos, tok) || !tokendecimal(tok, rr)) return false;
  // A third token spoils the line: "a 1.5" is accepted, "a 1.5 x" is not.
  return !nexttoken(line, pos, tok);
}

}  // namespace

std::vector<double> readrisks(std::string_view text, const Study& study, Tail tail) {
  const int32_t N = study.N;
  const size_t n = static_cast<size_t>(N);
  // Area positions by name; -1 marks a name that several areas share.
  std::unordered_map<std::string_view, int32_t> position;
  position.reserve(n);
  for (int32_t i = 0; i < N; ++i) {
    // The keys are views of the names in study.area, so that table must stay unchanged while the
    // map is in use.
    auto [it, fresh] = position.emplace(study.area[static_cast<size_t>(i)].name, i);
    if (!fresh) it->second = -1;
  }

  std::vector<double> rr(n, 1.0);
  // Kept apart from rr because a file may state a risk of 1 outright, which the value alone could
  // not tell from an area not listed.
  std::vector<char> listed(n, 0);
  LineReader reader(text);
  std::string line;
  long long number = 0;   // the physical line of the piece read
  bool linestart = true;  // a line longer than 255 characters comes in pieces
  while (reader.readline(line)) {
    if (linestart) ++number;
    // Updated before blank pieces are skipped, so they count too. A 300-character line arrives as
    // several pieces, and only the first raises the number.
    linestart = !line.empty() && line.back() == '\n';
    if (!hastoken(line)) continue;
    std::string_view name;
    double value = 0;
    if (!parserisk(line, name, value))
      failf(exitcode::Setting, "%sline %lld is not a name and a number", kPrefix, number);
    const std::string shown(name);
    auto it = position.find(name);
    if (it == position.end()) failf(exitcode::Setting, "%sunknown area %s", kPrefix, shown.c_str());
    // Tested before the position is used as an index, since -1 is no area.
    if (it->second < 0) failf(exitcode::Setting, "%s%s names more than one area", kPrefix, shown.c_str());
    const size_t i = static_cast<size_t>(it->second);
    if (listed[i]) failf(exitcode::Setting, "%s%s listed twice", kPrefix, shown.c_str());
    listed[i] = 1;
    if (value < 0) failf(exitcode::Setting, "%s%s has a negative relative risk", kPrefix, shown.c_str());
    rr[i] = value;
  }

  bool cluster = false;
  for (size_t i = 0; i < n && !cluster; ++i) {
    // A raised or lowered risk in an excluded area does not count as a cluster, as the scan never
    // looks there.
    if (study.areastate[i] == AreaState::Excluded) continue;
    // Risks of 1.0 and 1.3 satisfy the high tail and the two-sided case, but fail for the low
    // tail, where some scanned area must lie below 1.
    cluster = tail == Tail::High ? rr[i] > 1.0 : (tail == Tail::Low ? rr[i] < 1.0 : rr[i] != 1.0);
  }
  if (!cluster) {
    const char* side = tail == Tail::High ? "above 1" : (tail == Tail::Low ? "below 1" : "other than 1");
    failf(exitcode::Setting, "%sno scanned area has a relative risk %s", kPrefix, side);
  }
  return rr;
}

std::vector<double> readriskfile(const std::optional<std::string>& name, const Study& study, Tail tail) {
  const std::optional<std::string> text = readtextfile(name);
  if (!text) failf(exitcode::Setting, "ErrFile %s.", shown(name));
  return readrisks(*text, study, tail);
}

}  // namespace qv
