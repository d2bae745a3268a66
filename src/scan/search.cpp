// The members of the search family and the scan of one centre.
#include "scan/search.h"

#include "scan/distance.h"
#include "scan/traverse.h"

namespace qv {

namespace {

// Scans the windows around one centre by pairing a walk, circular or flexible, with a way of
// evaluating windows and a gate on joining areas. initsearch must size the SearchState first;
// scancentre then orders the areas by distance, puts the centre in the window and picks a member
// from a table. Each member only binds its step and gate to circwalk or flexsearch. The
// SearchState is overwritten for each centre, so it can serve one scan at a time.
int32_t usableareas(const Study& study) { return study.N - study.nexcluded; }

TableStep tablestep(const Study& study, EvalTables& tables) { return TableStep{&tables, usableareas(study)}; }

template <class Lik>
DirectStep<Lik> directstep(const Study& study, EvalTables& tables) {
  // The step keeps raw pointers to the tables and to nG, so neither may be moved or resized while
  // a walk is running.
  return DirectStep<Lik>{&tables, study.nG.data(), study.populsum, usableareas(study)};
}

// The gate is tied to replicate k because an area's mid-p value differs between replicates.
MidpGate gatefor(const RunSettings& settings, const Study& study, int32_t k) {
  return MidpGate{&study, k, static_cast<double>(settings.RALPHA)};
}

}  // namespace

// Every array is refilled, so a state can be reused after the settings change. Sizes are widened
// to size_t before N * size is formed, which keeps the product out of 32-bit arithmetic. With 100
// areas, CLUSTERSIZE 15 and SIMCOUNT 999, window has 16 entries, caz 1500 and wincases 1000.
void initsearch(const RunSettings& settings, const Study& study, SearchState& state) {
  const size_t N = static_cast<size_t>(study.N);
  const size_t size = static_cast<size_t>(settings.CLUSTERSIZE);
  state.distance.assign(N, 0.0);
  state.area_sorted.assign(N, 0);
  state.distorder.assign(N, 0);
  state.K = 0;
  state.window.assign(size + 1, 0);
  state.winexpected = 0.0;
  // One entry for the observed data at index 0 and one per replicate.
  state.wincases.assign(static_cast<size_t>(settings.SIMCOUNT) + 1, 0);
  state.masksw.assign(N, 0);
  state.caz.assign(N * size, 0);
  state.caztop = 0;
  state.frames.assign(size + 1, SearchFrame{});
}

// The open members ignore the settings but take them, so that they all fit the one pointer type
// used in scancentre.
void circtab(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  circwalk(study, st, tablestep(study, tables), OpenGate{}, first, last);
}
void flextab(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  flexsearch(study, st, tablestep(study, tables), OpenGate{}, first, last);
}
// The gated members pass k as both ends of the range, since the areas allowed to join depend on
// that replicate.
void circtabr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, tablestep(study, tables), gatefor(settings, study, k), k, k);
}
void flextabr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, tablestep(study, tables), gatefor(settings, study, k), k, k);
}
void circpois(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
              int32_t last) {
  circwalk(study, st, directstep<PoisLik>(study, tables), OpenGate{}, first, last);
}
void flexpois(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
              int32_t last) {
  flexsearch(study, st, directstep<PoisLik>(study, tables), OpenGate{}, first, last);
}
void circpoisr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, directstep<PoisLik>(study, tables), gatefor(settings, study, k), k, k);
}
void flexpoisr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, directstep<PoisLik>(study, tables), gatefor(settings, study, k), k, k);
}
void circbin(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  circwalk(study, st, directstep<BinLik>(study, tables), OpenGate{}, first, last);
}
void flexbin(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  flexsearch(study, st, directstep<BinLik>(study, tables), OpenGate{}, first, last);
}
void circbinr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, directstep<BinLik>(study, tables), gatefor(settings, study, k), k, k);
}
void flexbinr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, directstep<BinLik>(study, tables), gatefor(settings, study, k), k, k);
}

void scancentre(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& state,
                int32_t centre, int32_t first, int32_t last) {
  // Sorting comes first because it sets the distance order and K for this centre.
  sortbydist(settings, study, state, centre);
  state.window[0] = static_cast<int16_t>(centre);
  state.winexpected = study.popul[centre];
  const int32_t* own = study.casesrow(centre);
  // Just the requested range is seeded; entries outside it keep values from earlier scans and must
  // not be read.
  for (int32_t r = first; r <= last; ++r) state.wincases[r] = own[r];

  using Member = void (*)(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t, int32_t);
  using GatedMember = void (*)(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t);
  const bool circular = settings.SCANMETHOD == 1;
  // The binomial model takes row 2 whatever directeval says; otherwise directeval 0 selects the
  // tables and any other value the direct Poisson step.
  const int kind = settings.MODEL == 1 ? 2 : (tables.directeval == 0 ? 0 : 1);  // tables, Poisson, binomial
  // The rows follow kind and the columns follow circular, with false (0) the flexible walk, so
  // both tables must keep this order.
  static constexpr Member open[3][2] = {{flextab, circtab}, {flexpois, circpois}, {flexbin, circbin}};
  static constexpr GatedMember gated[3][2] = {{flextabr, circtabr}, {flexpoisr, circpoisr}, {flexbinr, circbinr}};

  if (settings.STATTYPE != 1) {
    open[kind][circular](settings, study, tables, state, first, last);
    return;
  }
  const double ralpha = static_cast<double>(settings.RALPHA);
  const double* pv = study.pv0row(centre);
  for (int32_t r = first; r <= last; ++r) {
    // A replicate is scanned only if its centre passes the restriction itself. The test is strict:
    // with a threshold of 0.25, a mid-p of 0.2 is scanned and 0.25 is not. The window and its
    // expected value were seeded once for all replicates, so each call must leave them as it found
    // them.
    if (pv[r] < ralpha) gated[kind][circular](settings, study, tables, state, r);
  }
}

}  // namespace qv
