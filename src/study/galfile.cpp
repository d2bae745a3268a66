// The neighbour file reader.
#include "study/galfile.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/memory.h"
#include "core/textio.h"

namespace qv {

namespace {

// Whole lines of the cleaned text (no length limit: a list line may be long).
struct Lines {
  std::string_view text;
  size_t pos = 0;
  bool next(std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  }
};

// The tokens of one line.
size_t split(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t pos = 0;
  std::string_view tok;
  while (nexttoken(line, pos, tok)) out.push_back(tok);
  return out.size();
}

// A count: decimal digits within the 32-bit range, no sign.
bool count(std::string_view tok, int32_t& value) {
  return !tok.empty() && tok[0] != '+' && tok[0] != '-' && tokenint(tok, value);
}

std::string shownid(std::string_view id) { return std::string(id); }

}  // namespace

void readgal(std::string_view text, Study& study) {
  const int32_t N = study.N;
  const size_t n = static_cast<size_t>(N);
  if (hasnul(text)) fail(exitcode::MatrixFile, "ErrFile4 -- NUL byte in the neighbour file");

  // Area positions by name; -1 marks a name that several areas share.
  std::unordered_map<std::string_view, int32_t> position;
  position.reserve(n);
  for (int32_t i = 0; i < N; ++i) {
    auto [it, fresh] = position.emplace(study.area[i].name, i);
    if (!fresh) it->second = -1;
  }
  auto lookup = [&](std::string_view id) {
    auto it = position.find(id);
    if (it == position.end())
      failf(exitcode::MatrixNames, "ErrFile4ID -- unknown id %s", shownid(id).c_str());
    if (it->second < 0)
      failf(exitcode::MatrixNames, "ErrFile4ID -- id %s names more than one area", shownid(id).c_str());
    return it->second;
  };

  Lines lines{text};
  std::string_view line;
  std::vector<std::string_view> tok;
  // Header: the first line that holds a token.
  bool header = false;
  while (lines.next(line)) {
    if (split(line, tok) == 0) continue;
    header = true;
    break;
  }
  int32_t declared = 0;
  if (!header) fail(exitcode::MatrixFile, "ErrFile4 -- bad header");
  if (tok.size() == 1) {
    if (!count(tok[0], declared)) fail(exitcode::MatrixFile, "ErrFile4 -- bad header");
  } else {
    if (tok[0] != "0" || !count(tok[1], declared)) fail(exitcode::MatrixFile, "ErrFile4 -- bad header");
  }
  if (declared != N) failf(exitcode::MatrixFile, "ErrFile4 -- header counts %d areas, not %d", declared, N);

  std::vector<std::vector<int16_t>> lists(n);
  std::vector<char> seen(n, 0);
  std::string last = "header";
  while (lines.next(line)) {
    if (split(line, tok) == 0) continue;
    int32_t k = 0;
    if (tok.size() != 2 || !count(tok[1], k))
      failf(exitcode::MatrixFile, "ErrFile4 -- bad line after %s", last.c_str());
    const int32_t i = lookup(tok[0]);
    const std::string id(tok[0]);
    if (seen[i]) failf(exitcode::MatrixFile, "ErrFile4 -- %s listed twice", id.c_str());
    seen[i] = 1;
    last = id;
    std::vector<std::string_view> ids;
    if (k > 0) {
      std::string_view listline;
      if (lines.next(listline)) split(listline, ids);
      if (static_cast<int64_t>(ids.size()) != k)
        failf(exitcode::MatrixFile, "ErrFile4 -- %s has %d neighbour ids, not %d", id.c_str(),
              static_cast<int>(ids.size()), k);
    }
    std::vector<int16_t>& list = lists[i];
    for (std::string_view nid : ids) {
      const int32_t j = lookup(nid);
      if (j != i) list.push_back(static_cast<int16_t>(j));
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (size_t i = 0; i < n; ++i)
    if (!seen[i]) failf(exitcode::MatrixFile, "ErrFile4 -- %s missing", study.area[i].name.c_str());

  for (size_t i = 0; i < n; ++i) {
    for (int16_t j : lists[i]) {
      const std::vector<int16_t>& back = lists[static_cast<size_t>(j)];
      if (!std::binary_search(back.begin(), back.end(), static_cast<int16_t>(i)))
        failf(exitcode::MatrixFile, "ErrFile4 -- %s lists %s but not the reverse", study.area[i].name.c_str(),
              study.area[static_cast<size_t>(j)].name.c_str());
    }
  }

  allocate(study.calen, n, "ErrMemory -- calen");
  allocate(study.ca, n, "ErrMemory -- ca");
  for (size_t i = 0; i < n; ++i) {
    study.calen[i] = static_cast<int32_t>(lists[i].size());
    study.ca[i] = std::move(lists[i]);
  }
}

}  // namespace qv
