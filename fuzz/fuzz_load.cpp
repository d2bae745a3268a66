// Fuzz target: the load step (the three input files, the replicates and the
// evaluation tables) on in-memory file contents, with the loaded study checked
// for consistency.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/params.h"
#include "core/config.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/textio.h"
#include "engine/evaluate.h"
#include "fuzzinput.h"
#include "random/replicates.h"
#include "study/study.h"

namespace {

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

void checkstudy(const qv::RunSettings& s, const qv::Config& config, const qv::Study& st,
                const qv::EvalTables& t) {
  const int32_t N = st.N;
  CHECK(N >= 1 && N <= 32767);
  // The window size as validated for the study: at least 1, at most N.
  CHECK(config.clustersize >= 1 && config.clustersize <= N && config.clustersize <= s.CLUSTERSIZE);
  CHECK(st.nrep == s.SIMCOUNT + 1);
  int64_t observed = 0;
  double T = 0;
  int32_t excluded = 0;
  for (int32_t i = 0; i < N; ++i) {
    const qv::AreaRecord& r = st.area[i];
    CHECK(r.index == i);
    CHECK(!r.name.empty() && r.name.size() <= 127);
    CHECK(r.observed >= 0);
    CHECK(std::isfinite(r.population) && std::isfinite(r.latitude) && std::isfinite(r.longitude));
    CHECK(st.casesrow(i)[0] == r.observed);
    observed += r.observed;
    if (r.population > 0) {
      T += r.population;
      CHECK(st.areastate[i] == qv::AreaState::Free);
    } else {
      CHECK(st.areastate[i] == qv::AreaState::Excluded);
      ++excluded;
    }
    CHECK(std::isfinite(st.baseline[i]));
  }
  CHECK(observed <= (int64_t{1} << 30));
  CHECK(st.casetotals[0] == observed);
  CHECK(st.nexcluded == excluded && excluded < N);
  CHECK(T > 0 && std::isfinite(st.baselinetotal) && st.baselinetotal >= 0);
  // Neighbour lists: increasing, off the diagonal, and symmetric.
  for (int32_t i = 0; i < N; ++i) {
    CHECK(st.neighbourcount[i] == static_cast<int32_t>(st.neighbours[i].size()));
    for (size_t k = 0; k < st.neighbours[i].size(); ++k) {
      const int32_t j = st.neighbours[i][k];
      CHECK(j >= 0 && j < N && j != i);
      CHECK(k == 0 || st.neighbours[i][k - 1] < j);
      CHECK(std::binary_search(st.neighbours[j].begin(), st.neighbours[j].end(),
                               static_cast<qv::AreaIndex>(i)));
    }
  }
  // Replicates: non-negative counts whose column sums are the totals.
  int32_t casetotalmax = 0;
  for (int32_t j = 0; j < st.nrep; ++j) {
    int64_t total = 0;
    for (int32_t i = 0; i < N; ++i) {
      const int32_t c = st.casesrow(i)[j];
      CHECK(c >= 0);
      if (st.areastate[i] == qv::AreaState::Excluded && j > 0 && s.RANTYPE == 1) CHECK(c == 0);
      total += c;
    }
    CHECK(total == st.casetotals[j]);
    if (s.RANTYPE == 0 && s.MODEL == 0) CHECK(st.casetotals[j] == st.casetotals[0]);
    casetotalmax = std::max(casetotalmax, st.casetotals[j]);
  }
  CHECK(st.casetotalmax == casetotalmax);
  CHECK(t.nrep == st.nrep);
  // Tables that the memory cannot hold give way to the direct evaluation.
  CHECK(t.evaluation == qv::choosestrategy(config, st.casetotalmax) ||
        t.evaluation == qv::Evaluation::Direct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = qvfuzz::splitinput(data, size);
  qv::RunSettings settings;
  try {
    qv::readparams(qv::cleantext(parts[0]), settings);
  } catch (const qv::RunError&) {
    return 0;
  }
  // Tiny replicate counts keep every input fast; the file names are fixed.
  settings.SIMCOUNT %= 10;
  settings.CASE = "case";
  settings.COORDINATES = "coordinates";
  settings.MATRIX = "matrix";
  const std::string texts[3] = {qv::cleantext(parts[1]), qv::cleantext(parts[2]), qv::cleantext(parts[3])};
  auto source = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (name == settings.CASE) return texts[0];
    if (name == settings.COORDINATES) return texts[1];
    if (name == settings.MATRIX) return texts[2];
    return std::nullopt;
  };

  qv::Study study;
  qv::EvalTables tables;
  qv::Config config;
  try {
    qv::readstudy(settings, study, source);
    config = qv::makeconfig(settings);
    qv::validate(config, study.N);
    qv::makereplicates(config, study);
    // The minimum-expected tables grow with the largest case total (casetotalmax + 1
    // rows); keep the fuzzer within its memory limit by leaving out studies
    // whose tables would pass 256 MB.
    const uint64_t rowbytes =
        2 * static_cast<uint64_t>(config.clustersize) + 4 + 8 * static_cast<uint64_t>(study.nrep);
    if (qv::choosestrategy(config, study.casetotalmax) == qv::Evaluation::Tables &&
        (static_cast<uint64_t>(study.casetotalmax) + 1) * rowbytes > (uint64_t{256} << 20))
      return 0;
    qv::prepareeval(config, study, tables);
  } catch (const qv::RunError& e) {
    // The documented codes of the load step, each with a message on standard output.
    namespace code = qv::exitcode;
    CHECK(e.code == code::Memory || e.code == code::CaseFile || e.code == code::CoordinatesFile ||
          e.code == code::MatrixFile || e.code == code::CaseNames || e.code == code::MatrixNames);
    CHECK(e.stream == qv::Stream::Out);
    return 0;
  }
  checkstudy(settings, config, study, tables);
  return 0;
}
