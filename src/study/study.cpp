// The study loader: reads and cross-checks the case, coordinates and matrix
// files into the area table and derives the observed totals.
#include "study/study.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/limits.h"
#include "core/memory.h"
#include "core/textio.h"
#include "study/galfile.h"
#include "study/matrixfile.h"

namespace qv {

namespace {

// Reads line pieces until one holds a token. False when the text ends first.
bool nextnonblank(LineReader& reader, std::string& line) {
  while (reader.readline(line)) {
    if (hastoken(line)) return true;
  }
  return false;
}

// A coordinates line: name, first coordinate, second coordinate.
bool parsecoordinates(std::string_view line, std::string& name, double& first, double& second) {
  if (hasnul(line)) return false;
  size_t pos = 0;
  std::string_view tok;
  if (!nexttoken(line, pos, tok) || tok.size() > kMaxNameLength) return false;
  name.assign(tok);
  if (!nexttoken(line, pos, tok) || !tokendecimal(tok, first)) return false;
  if (!nexttoken(line, pos, tok) || !tokendecimal(tok, second)) return false;
  return true;
}

// A case line: name, observed cases, population or expected count. The running
// total of observed cases is kept so that no replicate total can overflow.
bool parsecase(std::string_view line, int64_t total, Model model, std::string& name, int32_t& observed,
               double& population) {
  if (hasnul(line)) return false;
  size_t pos = 0;
  std::string_view tok;
  if (!nexttoken(line, pos, tok) || tok.size() > kMaxNameLength) return false;
  name.assign(tok);
  if (!nexttoken(line, pos, tok) || !tokenint(tok, observed)) return false;
  if (observed < 0 || total + observed > kMaxCaseTotal) return false;
  if (!nexttoken(line, pos, tok) || !tokendecimal(tok, population)) return false;
  if (population >= kMaxPopulation) return false;
  // Binomial: an area that takes part (positive population) cannot have more
  // cases than people; its likelihood would not be defined.
  if (model == Model::Binomial && population > 0.0 && static_cast<double>(observed) > population)
    return false;
  return true;
}

}  // namespace

namespace {

// The load with the texts from `source`; the matrix file is streamed through
// `openbytes` when it is set, else taken from `source` too.
void loadstudyfiles(const RunSettings& settings, Study& study, const TextSource& source,
                    const ByteOpener& openbytes) {
  Config config = makeconfig(settings);
  const Model model = config.model;
  // Case file: count the areas (non-blank lines).
  std::optional<std::string> casetext = source(settings.CASE);
  if (!casetext) failf(exitcode::CaseFile, "ErrFile %s.", shown(settings.CASE));
  LineReader casereader(*casetext);
  std::string line;
  int32_t N = 0;
  while (casereader.readline(line)) {
    if (!hastoken(line)) continue;
    if (N == kMaxFileAreas) failf(exitcode::CaseFile, "Read Error -- more than %d areas", kMaxFileAreas);
    ++N;
  }
  study.N = N;

  allocate(study.area, static_cast<size_t>(N), "ErrMemory - area");

  // Coordinates file: its order defines the area positions.
  std::optional<std::string> coordtext = source(settings.COORDINATES);
  if (!coordtext) failf(exitcode::CoordinatesFile, "ErrFile %s.", shown(settings.COORDINATES));
  {
    LineReader reader(*coordtext);
    std::string name;
    for (int32_t i = 0; i < N; ++i) {
      if (!nextnonblank(reader, line))
        failf(exitcode::CoordinatesFile, "Read Error - %s", shown(settings.COORDINATES));
      double first = 0, second = 0;
      if (!parsecoordinates(line, name, first, second))
        failf(exitcode::CoordinatesFile, "Read Error -- %s", shown(settings.COORDINATES));
      AreaRecord& rec = study.area[i];
      rec.index = i;
      rec.latitude = first;
      rec.longitude = second;
      rec.name = name;
    }
  }

  // Case file again: observed cases and populations, names checked.
  casereader.rewind();
  {
    std::string name;
    int64_t total = 0;
    for (int32_t i = 0; i < N; ++i) {
      if (!nextnonblank(casereader, line)) fail(exitcode::CaseFile);
      int32_t observed = 0;
      double population = 0;
      if (!parsecase(line, total, model, name, observed, population))
        fail(exitcode::CaseFile, "Read Error -- case file");
      total += observed;
      AreaRecord& rec = study.area[i];
      rec.index = i;
      rec.observed = observed;
      rec.population = population;
      if (name != rec.name) fail(exitcode::CaseNames, "ErrFile1ID");
    }
  }
  casetext.reset();

  // Adjacency: the neighbour file when one is named, else the matrix file.
  if (settings.NEIGHBOURS) {
    std::unique_ptr<ByteSource> gal;
    if (openbytes) {
      gal = openbytes(settings.NEIGHBOURS);
    } else if (std::optional<std::string> galtext = source(settings.NEIGHBOURS)) {
      gal = textbytes(std::move(*galtext));
    }
    if (!gal) failf(exitcode::MatrixFile, "ErrFile %s.", shown(settings.NEIGHBOURS));
    readgal(*gal, study, *settings.NEIGHBOURS);
  } else {
    std::unique_ptr<ByteSource> matrix;
    if (openbytes) {
      matrix = openbytes(settings.MATRIX);
    } else if (std::optional<std::string> matrixtext = source(settings.MATRIX)) {
      matrix = textbytes(std::move(*matrixtext));
    }
    if (!matrix) fail(exitcode::MatrixFile, "ErrMemory -- fp4");
    readmatrix(*matrix, study);
  }
  validate(config, N);
}

// The settings' configuration, validated for the study read.
Config studyconfig(const RunSettings& settings, const Study& study) {
  Config config = makeconfig(settings);
  validate(config, study.N);
  return config;
}

}  // namespace

void preparestudy(const Config& config, Study& study, const ExcludedHook& onexcluded) {
  const int32_t N = study.N;
  const size_t n = static_cast<size_t>(N);
  const Model model = config.model;
  if (study.areastate.size() == n) {
    std::fill(study.areastate.begin(), study.areastate.end(), AreaState::Free);
  } else {
    allocate(study.areastate, n, "ErrMemory - detectedarea");
  }
  // Binomial: an area that takes part (positive population) cannot have more
  // cases than people (the case file's reader refuses its line before).
  if (model == Model::Binomial) {
    for (const AreaRecord& rec : study.area) {
      if (rec.population > 0.0 && static_cast<double>(rec.observed) > rec.population)
        failf(exitcode::CaseFile, "Read Error -- case file: %s has more cases than people", rec.name.c_str());
    }
  }
  study.drawpending = false;
  // Per-area and per-replicate tables.
  study.nrep = config.simcount + 1;
  const size_t nrep = static_cast<size_t>(study.nrep);
  allocate(study.baseline, n, "ErrMemory - popul");
  allocate(study.cases, n * nrep, "ErrMemory -- cases");
  allocate(study.cellprobs, n, "ErrMemory - pp");
  allocate(study.multinomialdraw, n, "ErrMemory - rtemp");
  // Only a run with restriction reads the mid-p values, and it fills them all
  // first (fillmidpvalues): the others neither take nor charge this memory.
  if (config.statistic == Statistic::Restricted && config.tail != Tail::Low)
    allocateunfilled(study.midpvalues, n * nrep, "ErrMemory -- pv0");
  if (config.statistic == Statistic::Restricted && config.tail != Tail::High)
    allocateunfilled(study.lowmidpvalues, n * nrep, "ErrMemory -- pv0low");
  allocate(study.casetotals, nrep, "ErrMemory - nG");

  // Totals and exclusion of areas without a positive population.
  study.casetotals[0] = 0;
  double T = 0;
  study.nexcluded = 0;
  for (int32_t i = 0; i < N; ++i) {
    const AreaRecord& rec = study.area[i];
    study.casesrow(i)[0] = rec.observed;
    study.casetotals[0] += rec.observed;
    if (!(rec.population > 0.0)) {
      study.areastate[i] = AreaState::Excluded;
      if (onexcluded) onexcluded(i);
      study.nexcluded += 1;
    } else {
      T += rec.population;
    }
  }
  study.casetotalmax = study.casetotals[0];
  if (T == 0.0) fail(exitcode::CaseFile, "Read Error -- no area with a positive population");

  study.expectedadjusted = 0;
  if (model == Model::Poisson) {
    // Truncated toward zero, so the flag is set when the totals differ by 1 or more.
    const int64_t difference = static_cast<int64_t>(study.casetotals[0] - T);
    const int64_t magnitude = difference < 0 ? -difference : difference;
    study.expectedadjusted = static_cast<double>(magnitude) < 0.001 ? 0 : 1;
  }

  if (model == Model::Binomial) {
    for (int32_t i = 0; i < N; ++i) study.baseline[i] = study.area[i].population;
    study.baselinetotal = T;
  } else {
    for (int32_t i = 0; i < N; ++i) study.baseline[i] = study.casetotals[0] * study.area[i].population / T;
    study.baselinetotal = study.casetotals[0];
  }
}

void readareas(const RunSettings& settings, Study& study) {
  loadstudyfiles(settings, study, readtextfile, openfilebytes);
}

void readareas(const RunSettings& settings, Study& study, const TextSource& source) {
  loadstudyfiles(settings, study, source, nullptr);
}

void readstudy(const RunSettings& settings, Study& study, const ExcludedHook& onexcluded) {
  readareas(settings, study);
  preparestudy(studyconfig(settings, study), study, onexcluded);
}

void readstudy(const RunSettings& settings, Study& study, const TextSource& source,
               const ExcludedHook& onexcluded) {
  readareas(settings, study, source);
  preparestudy(studyconfig(settings, study), study, onexcluded);
}

}  // namespace qv
