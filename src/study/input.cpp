// The study from arrays: the readers' checks, area by area.
#include "study/input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/limits.h"
#include "core/memory.h"

namespace qv {

namespace {

// A name as the files hold it: one token.
bool blankin(const std::string& name) {
  // One blank character anywhere is enough to refuse a name, since the text readers split lines
  // into tokens and such a name could not come back as one. Character 26 is Ctrl-Z, which ends a
  // text in those readers. With NUL refused too, later messages that print a name through c_str()
  // show it whole.
  for (char ch : name) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f' || ch == '\0' ||
        ch == 26)
      return true;
  }
  return false;
}

}  // namespace

// Works in two passes: the whole symmetry check comes first, and only then are the lists moved, so
// a one-sided pair ends the run before either neighbour table is allocated. Both readgal and
// readinput finish here. The caller's inner lists are given up by the move and must not be used
// afterwards.
void setadjacency(std::vector<std::vector<AreaIndex>>& lists, Study& study) {
  const size_t n = static_cast<size_t>(study.N);
  for (size_t i = 0; i < n; ++i) {
    for (AreaIndex j : lists[i]) {
      const std::vector<AreaIndex>& back = lists[static_cast<size_t>(j)];
      // The binary search relies on each list being in ascending order; an unsorted list could
      // hide a mirror entry that is there. With lists {1} and {}, area 0 names area 1, the search
      // for 0 in the empty list finds nothing, and the run ends.
      if (!std::binary_search(back.begin(), back.end(), static_cast<AreaIndex>(i)))
        failf(exitcode::MatrixFile, "ErrFile4 -- %s lists %s but not the reverse", study.area[i].name.c_str(),
              study.area[static_cast<size_t>(j)].name.c_str());
    }
  }
  allocate(study.neighbourcount, n, "ErrMemory -- calen");
  allocate(study.neighbours, n, "ErrMemory -- ca");
  for (size_t i = 0; i < n; ++i) {
    // The size is taken before the move on the next line, which hands the list's storage to the
    // study.
    study.neighbourcount[i] = static_cast<int32_t>(lists[i].size());
    study.neighbours[i] = std::move(lists[i]);
  }
}

void readinput(const StudyInput& in, Study& study) {
  const size_t count = in.names.size();
  if (count == 0) fail(exitcode::CaseFile, "Read Error -- no areas");
  // Must precede the narrowing to int32_t below, so that N and every position fit.
  if (count > static_cast<size_t>(kMaxStudyAreas))
    failf(exitcode::CaseFile, "Read Error -- more than %lld areas", static_cast<long long>(kMaxStudyAreas));
  const int32_t N = static_cast<int32_t>(count);
  const size_t n = count;

  // Coordinates: the names and the two numbers.
  if (in.first.size() != n)
    failf(exitcode::CoordinatesFile, "Read Error -- coordinates: %zu first coordinates for %d areas",
          in.first.size(), N);
  if (in.second.size() != n)
    failf(exitcode::CoordinatesFile, "Read Error -- coordinates: %zu second coordinates for %d areas",
          in.second.size(), N);
  // Written as a negated condition so that NaN and both infinities are refused along with zero and
  // negative values.
  if (!(std::isfinite(in.radius) && in.radius > 0))
    fail(exitcode::CoordinatesFile,
         "Read Error -- coordinates: a radius that is not a positive finite number");
  for (int32_t i = 0; i < N; ++i) {
    const std::string& name = in.names[i];
    // The first three name checks report the position, as the name is not yet fit to print; from
    // the coordinate check on, messages use the name.
    if (name.empty()) failf(exitcode::CoordinatesFile, "Read Error -- coordinates: area %d has no name", i);
    if (name.size() > kMaxNameLength)
      failf(exitcode::CoordinatesFile,
            "Read Error -- coordinates: area %d has a name of more than %zu characters", i, kMaxNameLength);
    if (blankin(name))
      failf(exitcode::CoordinatesFile, "Read Error -- coordinates: area %d has white space in its name", i);
    if (!std::isfinite(in.first[i]) || !std::isfinite(in.second[i]))
      failf(exitcode::CoordinatesFile,
            "Read Error -- coordinates: %s has a coordinate that is not a finite number", name.c_str());
  }

  // Cases: observed counts and populations.
  if (in.observed.size() != n)
    failf(exitcode::CaseFile, "Read Error -- case file: %zu observed counts for %d areas", in.observed.size(),
          N);
  if (in.population.size() != n)
    failf(exitcode::CaseFile, "Read Error -- case file: %zu populations for %d areas", in.population.size(),
          N);
  int64_t total = 0;
  for (int32_t i = 0; i < N; ++i) {
    const char* name = in.names[i].c_str();
    const int32_t observed = in.observed[i];
    if (observed < 0)
      failf(exitcode::CaseFile, "Read Error -- case file: %s has a negative number of cases", name);
    // The sum is formed in 64 bits, so it cannot overflow before it is compared. With 1073741820
    // cases so far, an area with 4 more reaches the limit exactly and passes, while one with 5 is
    // refused.
    if (total + observed > kMaxCaseTotal)
      failf(exitcode::CaseFile, "Read Error -- case file: the cases up to %s exceed %lld in all", name,
            static_cast<long long>(kMaxCaseTotal));
    total += observed;
    const double population = in.population[i];
    // Only the upper end is bounded: a zero or negative population passes, and preparestudy later
    // marks that area as excluded.
    if (!std::isfinite(population) || population >= kMaxPopulation)
      failf(exitcode::CaseFile,
            "Read Error -- case file: %s has a population that is not a finite number below %.0f", name,
            kMaxPopulation);
  }

  // Neighbours: offsets, positions, no pair of an area with itself, each pair both ways.
  if (in.offsets.size() != n + 1)
    failf(exitcode::MatrixFile, "ErrFile4 -- %zu neighbour offsets for %d areas", in.offsets.size(), N);
  const int64_t listed = static_cast<int64_t>(in.neighbours.size());
  std::vector<std::vector<AreaIndex>> lists(n);
  for (int32_t i = 0; i < N; ++i) {
    const int64_t from = in.offsets[i];
    const int64_t to = in.offsets[static_cast<size_t>(i) + 1];
    // The first offset must be 0 and the last must equal the number of neighbour entries, so each
    // entry belongs to exactly one area. Offsets 0, 2, 3 over 3 entries give area 0 entries 0 and
    // 1, and area 1 entry 2. Equal offsets are an area without neighbours. With a single area both
    // end conditions apply to the same step.
    if (from < 0 || to < from || to > listed || (i == 0 && from != 0) || (i == N - 1 && to != listed))
      failf(exitcode::MatrixFile, "ErrFile4 -- neighbour offsets not increasing at %s", in.names[i].c_str());
    std::vector<AreaIndex>& list = lists[i];
    list.reserve(static_cast<size_t>(to - from));
    for (int64_t e = from; e < to; ++e) {
      const int64_t j = in.neighbours[static_cast<size_t>(e)];
      if (j < 0 || j >= N)
        failf(exitcode::MatrixNames, "ErrFile4ID -- %s lists area %lld, not one of the 0..%d",
              in.names[i].c_str(), static_cast<long long>(j), N - 1);
      if (j == i) failf(exitcode::MatrixFile, "ErrFile4 -- %s lists itself", in.names[i].c_str());
      list.push_back(static_cast<AreaIndex>(j));
    }
    // Sorting brings repeats together for unique and gives setadjacency the order it searches by:
    // 2, 1, 2 becomes 1, 2 and counts as two neighbours.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  // Whatever the study held before is dropped only now, after the checks on the arrays themselves.
  // N and the names must be filled in before setadjacency, which uses them for its loop and its
  // message.
  study = Study{};
  study.N = N;
  allocate(study.area, n, "ErrMemory - area");
  for (int32_t i = 0; i < N; ++i) {
    AreaRecord& rec = study.area[i];
    rec.index = i;
    rec.name = in.names[i];
    rec.observed = in.observed[i];
    rec.population = in.population[i];
    rec.latitude = in.first[i];
    rec.longitude = in.second[i];
  }
  setadjacency(lists, study);
}

}  // namespace qv
