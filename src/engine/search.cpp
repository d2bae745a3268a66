// The members of the search family, the scan of one centre and of all centres.
#include "engine/search.h"

#include <cmath>
#include <new>

#include "core/error.h"
#include "engine/distance.h"
#include "engine/replay.h"
#include "engine/traverse.h"

namespace qv {

namespace {

int32_t usableareas(const Study& study) { return study.N - study.nexcluded; }

template <class Step>
CountedStep<Step> counted(SearchState& st, const Step& step) {
  return CountedStep<Step>{step, &st};
}

TableStep tablestep(const Study& study, EvalTables& tables, const SearchState& st) {
  return TableStep{&tables, usableareas(study), st.window[0]};
}

template <class Lik>
DirectStep<Lik> directstep(const Study& study, EvalTables& tables, const SearchState& st) {
  return DirectStep<Lik>{&tables, study.nG.data(), study.populsum, usableareas(study), st.window[0]};
}

// Case sums of every depth for the replicates of a range take at most this many entries.
constexpr size_t kMaxDepthCases = size_t{1} << 24;

// Puts the centre alone into the window with its own values as running sums.
void startcentre(const Study& study, SearchState& st, int32_t centre, int32_t first, int32_t last) {
  st.window[0] = static_cast<int16_t>(centre);
  st.winexpected = study.popul[centre];
  const int32_t* own = study.casesrow(centre);
  for (int32_t r = first; r <= last; ++r) st.wincases[r] = own[r];
}

// Forms the windows of the centre (the state holds it alone) and records them
// for the replay; no replicate is in scope while they are formed, the
// traversal maintains only the expected count.
template <class Record>
void recordcentre(const RunSettings& settings, const Study& study, SearchState& st, const Record& record) {
  if (settings.SCANMETHOD == 1) {
    circwalk(study, st, record, OpenGate{}, 1, 0);
  } else {
    flexsearch(study, st, record, OpenGate{}, 1, 0);
  }
}

// Scans the centres (one, or all that are not excluded when `all`) for the
// replicates first..last by recording their windows and replaying them.
template <class Eval>
void replaycentres(const RunSettings& settings, const Study& study, SearchState& st, int32_t first, int32_t last,
                   int32_t block, const Eval& eval, int32_t centre, bool all,
                   const std::function<void(int32_t)>& oncentre) {
  using R = Replay<Eval>;
  const R replay{&study, &st, first, last, block, eval};
  const RecordStep<R> record{&st, &replay};
  st.events.clear();
  const int32_t from = all ? 0 : centre;
  const int32_t to = all ? study.N - 1 : centre;
  for (int32_t c = from; c <= to; ++c) {
    if (all && study.detectedarea[c] == -1) continue;
    if (oncentre) oncentre(c);
    sortbydist(settings, study, st, c);
    startcentre(study, st, c, first, last);
    recordcentre(settings, study, st, record);
  }
  if (!st.events.empty()) replay();
  st.events.clear();
}

// Sizes the cache of values of the direct evaluation.
void preparememo(SearchState& st) {
  if (st.memoval.size() == kMemoSize) return;
  st.memoval.assign(kMemoSize, 0.0);
  st.memokey.assign(kMemoSize, -1);
  st.memototal.assign(kMemoSize, 0);
  st.memostamp.assign(kMemoSize, 0);
  st.memoclock = 0;
}

// Sets up the depth sums for a replay of first..last; false when they would
// take too much memory (the plain traversal is used then).
bool preparereplay(SearchState& st, int32_t first, int32_t last) {
  if (last - first + 1 < 2) return false;
  const size_t range = static_cast<size_t>(last - first + 1);
  const size_t depths = st.window.size();
  if (depths > kMaxDepthCases / range) return false;
  try {
    if (st.depthcases.size() < depths * range) st.depthcases.resize(depths * range);
    if (st.events.capacity() < st.replaychunk) st.events.reserve(st.replaychunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  st.depthstride = static_cast<int32_t>(range);
  // Row 0: the sums of the empty window, the parent of a centre alone.
  std::fill_n(st.depthcases.begin(), range, 0);
  return true;
}

MidpGate gatefor(const RunSettings& settings, const Study& study, int32_t k) {
  return MidpGate{&study, k, static_cast<double>(settings.RALPHA)};
}

}  // namespace

void initsearch(const RunSettings& settings, const Study& study, SearchState& state) {
  const size_t N = static_cast<size_t>(study.N);
  const size_t size = static_cast<size_t>(settings.CLUSTERSIZE);
  state.distance.assign(N, 0.0);
  state.area_sorted.assign(N, 0);
  state.distorder.assign(N, 0);
  state.K = 0;
  state.window.assign(size + 1, 0);
  state.winexpected = 0.0;
  state.wincases.assign(static_cast<size_t>(settings.SIMCOUNT) + 1, 0);
  state.masksw.assign(N, 0);
  // The candidate stack is the state's largest table; one that the memory cannot
  // hold is refused before its zero fill (the caller then scans in one thread).
  if (!tablefits(static_cast<uint64_t>(N) * size * sizeof(int16_t))) throw std::bad_alloc();
  state.caz.assign(N * size, 0);
  state.caztop = 0;
  state.frames.assign(size + 1, SearchFrame{});
  state.replaywin.assign(size + 1, 0);
  state.unit.clear();
  if (settings.CARTESIAN != 1) {
    state.unit.resize(3 * N);
    for (size_t a = 0; a < N; ++a) unitvector(study.area[a].longitude, study.area[a].latitude, &state.unit[3 * a]);
  }
  buildnearest(settings, study, state.unit, state.nearest);
  state.windows = 0;
  state.evaluations = 0;
}

void circtab(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  circwalk(study, st, counted(st, tablestep(study, tables, st)), OpenGate{}, first, last);
}
void flextab(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  flexsearch(study, st, counted(st, tablestep(study, tables, st)), OpenGate{}, first, last);
}
void circtabr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, counted(st, tablestep(study, tables, st)), gatefor(settings, study, k), k, k);
}
void flextabr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, counted(st, tablestep(study, tables, st)), gatefor(settings, study, k), k, k);
}
void circpois(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
              int32_t last) {
  circwalk(study, st, counted(st, directstep<PoisLik>(study, tables, st)), OpenGate{}, first, last);
}
void flexpois(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
              int32_t last) {
  flexsearch(study, st, counted(st, directstep<PoisLik>(study, tables, st)), OpenGate{}, first, last);
}
void circpoisr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, counted(st, directstep<PoisLik>(study, tables, st)), gatefor(settings, study, k), k, k);
}
void flexpoisr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, counted(st, directstep<PoisLik>(study, tables, st)), gatefor(settings, study, k), k, k);
}
void circbin(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  circwalk(study, st, counted(st, directstep<BinLik>(study, tables, st)), OpenGate{}, first, last);
}
void flexbin(const RunSettings&, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
             int32_t last) {
  flexsearch(study, st, counted(st, directstep<BinLik>(study, tables, st)), OpenGate{}, first, last);
}
void circbinr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  circwalk(study, st, counted(st, directstep<BinLik>(study, tables, st)), gatefor(settings, study, k), k, k);
}
void flexbinr(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& st, int32_t k) {
  flexsearch(study, st, counted(st, directstep<BinLik>(study, tables, st)), gatefor(settings, study, k), k, k);
}

namespace {

// The replay of centre (or of every centre, when all) over first..last with
// the evaluation of the run's strategy; false when the replay cannot be used.
bool replayscan(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& state,
                int32_t first, int32_t last, int32_t centre, bool all, const std::function<void(int32_t)>& oncentre) {
  if (settings.STATTYPE == 1 || !preparereplay(state, first, last)) return false;
  const int32_t whole = usableareas(study);
  if (settings.MODEL != 1 && tables.directeval == 0) {
    const size_t rowbytes = sizeof(double) * static_cast<size_t>(tables.ncol);
    const int32_t block = static_cast<int32_t>(std::max<size_t>(1, kTableBlockBytes / rowbytes));
    replaycentres(settings, study, state, first, last, block, TableEval{&tables, whole}, centre, all, oncentre);
    return true;
  }
  preparememo(state);
  if (settings.MODEL != 1) {
    replaycentres(settings, study, state, first, last, last - first + 1,
                  DirectEval<PoisLik>{&tables, study.nG.data(), study.populsum, whole, &state}, centre, all, oncentre);
  } else {
    replaycentres(settings, study, state, first, last, last - first + 1,
                  DirectEval<BinLik>{&tables, study.nG.data(), study.populsum, whole, &state}, centre, all, oncentre);
  }
  return true;
}

}  // namespace

void scancentre(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& state,
                int32_t centre, int32_t first, int32_t last) {
  if (replayscan(settings, study, tables, state, first, last, centre, false, nullptr)) return;
  sortbydist(settings, study, state, centre);
  startcentre(study, state, centre, first, last);

  using Member = void (*)(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t, int32_t);
  using GatedMember = void (*)(const RunSettings&, const Study&, EvalTables&, SearchState&, int32_t);
  const bool circular = settings.SCANMETHOD == 1;
  const int kind = settings.MODEL == 1 ? 2 : (tables.directeval == 0 ? 0 : 1);  // tables, Poisson, binomial
  static constexpr Member open[3][2] = {{flextab, circtab}, {flexpois, circpois}, {flexbin, circbin}};
  static constexpr GatedMember gated[3][2] = {{flextabr, circtabr}, {flexpoisr, circpoisr}, {flexbinr, circbinr}};

  if (settings.STATTYPE != 1) {
    open[kind][circular](settings, study, tables, state, first, last);
    return;
  }
  const double ralpha = static_cast<double>(settings.RALPHA);
  const double* pv = study.pv0row(centre);
  for (int32_t r = first; r <= last; ++r) {
    if (pv[r] < ralpha) gated[kind][circular](settings, study, tables, state, r);
  }
}

void scancentres(const RunSettings& settings, const Study& study, EvalTables& tables, SearchState& state,
                 int32_t first, int32_t last, const std::function<void(int32_t)>& oncentre) {
  if (replayscan(settings, study, tables, state, first, last, 0, true, oncentre)) return;
  for (int32_t centre = 0; centre < study.N; ++centre) {
    if (study.detectedarea[centre] == -1) continue;
    if (oncentre) oncentre(centre);
    scancentre(settings, study, tables, state, centre, first, last);
  }
}

}  // namespace qv
