// The neighbour file reader, streamed: tokens come with their lines from a
// TokenStream, and a list line is counted and looked up id by id.
#include "study/galfile.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/textio.h"
#include "study/input.h"
#include "study/tokenstream.h"

namespace qv {

namespace {

// A count: decimal digits within the 32-bit range, no sign.
bool count(std::string_view tok, int32_t& value) {
  return !tok.empty() && tok[0] != '+' && tok[0] != '-' && tokenint(tok, value);
}

}  // namespace

void readgal(ByteSource& in, Study& study, const std::string& name) {
  const int32_t N = study.N;
  const size_t n = static_cast<size_t>(N);
  TokenStream tokens(in);
  bool nul = false;  // a token taken so far held a NUL byte
  // The next token, noting a NUL byte in it.
  std::string_view tok;
  auto take = [&]() {
    if (!tokens.next(tok)) return false;
    if (tok.find('\0') != std::string_view::npos) nul = true;
    return true;
  };
  // A NUL byte anywhere refuses the file before anything else that is wrong with it.
  auto nulcheck = [&] {
    if (nul || tokens.nulahead()) fail(exitcode::MatrixFile, "ErrFile4 -- NUL byte in the neighbour file");
    if (tokens.readfailed()) failf(exitcode::MatrixFile, "ErrFile %s.", name.c_str());
  };
  auto refuse = [&](int code, const std::string& message) {
    nulcheck();
    fail(code, message);
  };
  // The last token kept: as an id (its start, and whether it is too long to
  // be one) and as a count.
  struct Kept {
    std::string text;
    bool overlong = false;
    bool iscount = false;
    int32_t value = 0;
  };
  auto keep = [&] {
    Kept k;
    k.overlong = tokens.longtoken() || tok.size() > kMaxNameLength;
    k.text.assign(tok.substr(0, std::min(tok.size(), kMaxNameLength + 1)));
    k.iscount = count(tok, k.value);
    return k;
  };

  // Area positions by name; -1 marks a name that several areas share.
  std::unordered_map<std::string_view, int32_t> position;
  position.reserve(n);
  for (int32_t i = 0; i < N; ++i) {
    auto [it, fresh] = position.emplace(study.area[i].name, i);
    if (!fresh) it->second = -1;
  }
  // The failure of an id that is no single area's name; nullopt for an area's id.
  auto idfailure = [&](const Kept& id, int64_t line, int32_t& at) -> std::optional<std::string> {
    char text[512];
    if (id.overlong) {
      std::snprintf(text, sizeof text, "ErrFile4ID -- line %lld of %s: an id longer than %zu characters",
                    static_cast<long long>(line), name.c_str(), kMaxNameLength);
      return std::string(text);
    }
    auto it = position.find(id.text);
    if (it == position.end()) return "ErrFile4ID -- unknown id " + id.text;
    if (it->second < 0) return "ErrFile4ID -- id " + id.text + " names more than one area";
    at = it->second;
    return std::nullopt;
  };

  // Header: the first line that holds a token.
  if (!take()) refuse(exitcode::MatrixFile, "ErrFile4 -- bad header");
  const int64_t headerline = tokens.line();
  const Kept first = keep();
  std::optional<Kept> second;
  if (tokens.ahead(headerline) && take()) second = keep();
  // What follows the count on the header line is not read, only checked for NUL bytes.
  while (tokens.ahead(headerline) && take()) {
  }
  const Kept& counted = second ? *second : first;
  if (!counted.iscount || (second && (first.overlong || first.text != "0")))
    refuse(exitcode::MatrixFile, "ErrFile4 -- bad header");
  const int32_t declared = counted.value;
  if (declared != N) {
    char text[128];
    std::snprintf(text, sizeof text, "ErrFile4 -- header counts %d areas, not %d", declared, N);
    refuse(exitcode::MatrixFile, text);
  }

  std::vector<std::vector<AreaIndex>> lists(n);
  std::vector<char> seen(n, 0);
  // The area whose list holds each neighbour already (a neighbour named twice counts once).
  std::vector<int32_t> listed(n, -1);
  std::string last = "header";
  while (take()) {
    // An area line: "id k", alone on its line.
    const int64_t line = tokens.line();
    const Kept id = keep();
    std::optional<Kept> k;
    if (tokens.ahead(line) && take()) k = keep();
    if (!k || tokens.ahead(line) || !k->iscount)
      refuse(exitcode::MatrixFile, "ErrFile4 -- bad line after " + last);
    const int32_t declaredk = k->value;
    int32_t i = 0;
    if (std::optional<std::string> bad = idfailure(id, line, i)) refuse(exitcode::MatrixNames, *bad);
    if (seen[static_cast<size_t>(i)])
      refuse(exitcode::MatrixFile, "ErrFile4 -- " + id.text + " listed twice");
    seen[static_cast<size_t>(i)] = 1;
    last = id.text;
    if (declaredk == 0) continue;
    // Its list: the ids on the next line, counted first, then looked up in order.
    int64_t ids = 0;
    std::optional<std::string> badid;
    std::vector<AreaIndex>& list = lists[static_cast<size_t>(i)];
    while (tokens.ahead(line + 1) && take()) {
      ++ids;
      if (badid) continue;
      int32_t j = 0;
      badid = idfailure(keep(), line + 1, j);
      if (badid || j == i || listed[static_cast<size_t>(j)] == i) continue;
      listed[static_cast<size_t>(j)] = i;
      list.push_back(static_cast<AreaIndex>(j));
    }
    if (ids != declaredk) {
      char text[400];
      std::snprintf(text, sizeof text, "ErrFile4 -- %s has %lld neighbour ids, not %d", id.text.c_str(),
                    static_cast<long long>(ids), declaredk);
      refuse(exitcode::MatrixFile, text);
    }
    if (badid) refuse(exitcode::MatrixNames, *badid);
    std::sort(list.begin(), list.end());
  }
  nulcheck();
  for (size_t i = 0; i < n; ++i)
    if (!seen[i]) failf(exitcode::MatrixFile, "ErrFile4 -- %s missing", study.area[i].name.c_str());

  setadjacency(lists, study);
}

void readgal(std::string_view text, Study& study, const std::string& name) {
  const std::unique_ptr<ByteSource> in = textbytes(std::string(text));
  readgal(*in, study, name);
}

}  // namespace qv
