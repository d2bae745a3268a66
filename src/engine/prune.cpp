// The pruned search of one replicate over every centre (prune.h): the level
// from a greedy window around every centre, then the centres in ascending
// position, each window evaluated by the run's strategy.
#include "engine/prune.h"

#include <algorithm>
#include <limits>

#include "engine/distance.h"
#include "engine/strategy.h"
#include "engine/traverse.h"

namespace qv {

namespace {

// The minimum-expected table update of one replicate (row: its row), giving
// the window's statistic for the level. `touched` collects the entries first
// set in a row that is reused for the next replicate.
struct TableEval {
  EvalTables* tables;
  double* row;
  std::vector<int32_t>* touched;
  const PruneReplicate* rep;
  double operator()(const AreaIndex* areas, int32_t d, double ez, int32_t cz, bool below) const {
    const bool all = d == rep->whole;
    if (!all) {
      // The sides of rep->tail: for low rates the largest expected count,
      // kept negated from the column tables->minimum.lowcolumn on.
      if (rep->tail != Tail::Low) keep(cz, ez, areas, d);
      if (rep->tail != Tail::High) keep(tables->minimum.lowcolumn + cz, -ez, areas, d);
    }
    if (below) return -std::numeric_limits<double>::infinity();
    return tailstatistic<PoisLik>(rep->tail, cz, ez, rep->n, rep->baselinetotal, all, rep->null);
  }
  void keep(int32_t col, double value, const AreaIndex* areas, int32_t d) const {
    if (value < row[col]) {
      if (touched && row[col] == rep->baselinetotal) touched->push_back(col);
      row[col] = value;
      if (rep->r == 0) tables->minimum.keepwindow(col, areas, d);
    }
  }
};

// The direct evaluation of one replicate. A window below the threshold lies
// below the replicate's maximum, so leaving it out changes neither the
// maximum nor the first window that attains it.
template <class Lik>
struct DirectEval {
  EvalTables* tables;
  const PruneReplicate* rep;
  double operator()(const AreaIndex* areas, int32_t d, double ez, int32_t cz, bool below) const {
    if (below) return -std::numeric_limits<double>::infinity();
    const double value =
        tailstatistic<Lik>(rep->tail, cz, ez, rep->n, rep->baselinetotal, d == rep->whole, rep->null);
    double& top = tables->maxstat[rep->r];
    if (value > top) {
      top = value;
      if (rep->r == 0) tables->direct.keepwindow(areas, d);
    }
    return value;
  }
};

// The local areas' cases in replicate r, into lc; returns the mask of those
// that may join a window (free, and passing the gate).
template <class Gate>
uint64_t localareas(const Study& study, const PruneCentre& pc, int32_t r, const Gate& gate, int32_t* lc) {
  uint64_t usable = 0;
  const int32_t locals = static_cast<int32_t>(pc.areas.size());
  for (int32_t i = 0; i < locals; ++i) {
    const int32_t a = pc.areas[i];
    lc[i] = study.casesrow(a)[r];
    if (study.areastate[a] == AreaState::Free && gate(a)) usable |= uint64_t{1} << i;
  }
  return usable;
}

// The greedy starts of a centre for the level, with the population cap's
// check compiled in only when a cap is set.
template <class Lik>
double greedyhigh(const PruneReplicate& rep, const PruneCentre& pc, const int32_t* lc, uint64_t usable,
                  PruneThresholds& th) {
  return rep.cap < std::numeric_limits<double>::infinity()
             ? greedywindow<Lik, true>(rep, pc, lc, pc.le.data(), usable, &th)
             : greedywindow<Lik>(rep, pc, lc, pc.le.data(), usable, &th);
}

template <class Lik>
double greedylowrate(const PruneReplicate& rep, const PruneCentre& pc, const int32_t* lc, uint64_t usable) {
  return rep.cap < std::numeric_limits<double>::infinity()
             ? greedylow<Lik, true>(rep, pc, lc, pc.le.data(), usable)
             : greedylow<Lik>(rep, pc, lc, pc.le.data(), usable);
}

// The greedy start of one side around a centre: the level rises to the best
// window that a greedy growth from the centre finds (the threshold table
// brought to the level before).
template <class Lik>
void greedystart(PruneReplicate& rep, PruneScratch& ps, const PruneCentre& pc, const int32_t* lc,
                 uint64_t usable, Tail side) {
  if (side == Tail::High) {
    rep.raise(greedyhigh<Lik>(rep, pc, lc, usable, ps.thresholds));
  } else {
    rep.raise(greedylowrate<Lik>(rep, pc, lc, usable));
  }
}

// The local index of each area of the centre's prefix (on), or -1 again (off).
void marklocals(PruneScratch& ps, const PruneCentre& pc, bool on) {
  const int32_t locals = static_cast<int32_t>(pc.areas.size());
  for (int32_t i = 0; i < locals; ++i) ps.localof[pc.areas[i]] = on ? i : -1;
}

// The pruned search of the windows around centre c through `gate`, with the
// centre alone in the window to begin with (its local areas marked).
template <class Lik, class Gate, class Eval>
void searchcentre(const Study& study, SearchState& state, const PruneCentre& pc, int32_t c,
                  PruneReplicate& rep, const int32_t* lc, uint64_t usable, const Gate& gate, const Eval& eval,
                  NoWatch& watch) {
  CentreScratch& st = state.scratch;
  st.window[0] = static_cast<AreaIndex>(c);
  st.winexpected = study.baseline[c];
  prunedflex<Lik>(study, st, state.prune, pc, rep, lc, pc.le.data(), usable, gate, eval, watch);
}

template <class Lik, class Gate, class Eval>
void searchreplicate(const Config& config, const Study& study, SearchState& state, PruneReplicate& rep,
                     const Gate& gate, const Eval& eval) {
  PruneScratch& ps = state.prune;
  // The greedy start around every centre, keeping each centre's local cases
  // and usable areas for the search.
  for (int32_t c = 0; c < study.N; ++c) {
    if (study.areastate[c] != AreaState::Free) continue;
    const PruneCentre& pc = prunecentre(config, study, state, c);
    int32_t* lc = ps.lcs.data() + static_cast<size_t>(c) * kPruneMaxAreas;
    const uint64_t usable = localareas(study, pc, rep.r, gate, lc);
    ps.usables[static_cast<size_t>(c)] = usable;
    if (!(usable & 1) || study.baseline[c] > rep.cap) continue;
    syncthresholds(ps.thresholds, rep);
    if (rep.tail != Tail::Low) greedystart<Lik>(rep, ps, pc, lc, usable, Tail::High);
    if (rep.tail != Tail::High) greedystart<Lik>(rep, ps, pc, lc, usable, Tail::Low);
  }
  NoWatch watch;
  for (int32_t c = 0; c < study.N; ++c) {
    if (study.areastate[c] != AreaState::Free) continue;
    const uint64_t usable = ps.usables[static_cast<size_t>(c)];
    if (!(usable & 1) || study.baseline[c] > rep.cap) continue;
    const PruneCentre& pc = prunecentre(config, study, state, c);
    const int32_t* lc = ps.lcs.data() + static_cast<size_t>(c) * kPruneMaxAreas;
    marklocals(ps, pc, true);
    searchcentre<Lik>(study, state, pc, c, rep, lc, usable, gate, eval, watch);
    marklocals(ps, pc, false);
  }
}

// Both tails with restriction: the high-rate windows of the areas that pass
// the gate for a high count, then, centre by centre, the low-rate windows of
// those that pass it for a low count, each with its side's statistic (as the
// full search forms them), under one level.
template <class Lik, class Eval>
void searchsplit(const Config& config, const Study& study, SearchState& state, PruneReplicate& rep,
                 const MidpGate& highgate, const LowMidpGate& lowgate, const Eval& eval) {
  PruneScratch& ps = state.prune;
  for (int32_t c = 0; c < study.N; ++c) {
    if (study.areastate[c] != AreaState::Free) continue;
    const PruneCentre& pc = prunecentre(config, study, state, c);
    int32_t* lc = ps.lcs.data() + static_cast<size_t>(c) * kPruneMaxAreas;
    if (study.baseline[c] > rep.cap) continue;
    uint64_t usable = localareas(study, pc, rep.r, highgate, lc);
    if (usable & 1) {
      rep.tail = Tail::High;
      syncthresholds(ps.thresholds, rep);
      greedystart<Lik>(rep, ps, pc, lc, usable, Tail::High);
    }
    usable = localareas(study, pc, rep.r, lowgate, lc);
    if (usable & 1) {
      rep.tail = Tail::Low;
      greedystart<Lik>(rep, ps, pc, lc, usable, Tail::Low);
    }
  }
  NoWatch watch;
  int32_t lc[kPruneMaxAreas];
  for (int32_t c = 0; c < study.N; ++c) {
    if (study.areastate[c] != AreaState::Free) continue;
    if (study.baseline[c] > rep.cap) continue;
    const PruneCentre& pc = prunecentre(config, study, state, c);
    marklocals(ps, pc, true);
    uint64_t usable = localareas(study, pc, rep.r, highgate, lc);
    if (usable & 1) {
      rep.tail = Tail::High;
      searchcentre<Lik>(study, state, pc, c, rep, lc, usable, highgate, eval, watch);
    }
    usable = localareas(study, pc, rep.r, lowgate, lc);
    if (usable & 1) {
      rep.tail = Tail::Low;
      searchcentre<Lik>(study, state, pc, c, rep, lc, usable, lowgate, eval, watch);
    }
    marklocals(ps, pc, false);
  }
  rep.tail = Tail::Both;
}

template <class Lik, class Eval>
void withgate(const Config& config, const Study& study, SearchState& state, PruneReplicate& rep,
              const Eval& eval) {
  if (config.statistic == Statistic::Restricted) {
    const double ralpha = static_cast<double>(config.ralpha);
    if (rep.tail == Tail::Both) {
      searchsplit<Lik>(config, study, state, rep, MidpGate{&study, rep.r, ralpha},
                       LowMidpGate{&study, rep.r, ralpha}, eval);
    } else if (rep.tail == Tail::Low) {
      searchreplicate<Lik>(config, study, state, rep, LowMidpGate{&study, rep.r, ralpha}, eval);
    } else {
      searchreplicate<Lik>(config, study, state, rep, MidpGate{&study, rep.r, ralpha}, eval);
    }
  } else {
    searchreplicate<Lik>(config, study, state, rep, OpenGate{}, eval);
  }
}

}  // namespace

const PruneCentre& prunecentre(const Config& config, const Study& study, SearchState& state, int32_t centre) {
  PruneScratch& ps = state.prune;
  PruneCentre& pc = ps.centres[static_cast<size_t>(centre)];
  if (pc.K >= 0) return pc;
  sortbydist(config, study, state, centre);
  const CentreScratch& st = state.scratch;
  const int32_t K = st.K;
  pc.prefix.assign(st.distorder.begin(), st.distorder.begin() + K);
  pc.areas.clear();
  for (int32_t i = 0; i < K; ++i) {
    if (study.areastate[pc.prefix[i]] != AreaState::Excluded) pc.areas.push_back(pc.prefix[i]);
  }
  const int32_t locals = static_cast<int32_t>(pc.areas.size());
  for (int32_t i = 0; i < locals; ++i) ps.localof[pc.areas[i]] = i;
  pc.near.assign(static_cast<size_t>(locals), 0);
  for (int32_t i = 0; i < locals; ++i) {
    const int32_t a = pc.areas[i];
    for (int32_t k = 0; k < study.neighbourcount[a]; ++k) {
      const int32_t j = ps.localof[study.neighbours[a][k]];
      if (j >= 0) pc.near[i] |= uint64_t{1} << j;
    }
  }
  for (int32_t i = 0; i < locals; ++i) ps.localof[pc.areas[i]] = -1;
  pc.le.resize(static_cast<size_t>(locals));
  for (int32_t i = 0; i < locals; ++i) pc.le[static_cast<size_t>(i)] = study.baseline[pc.areas[i]];
  pc.K = K;
  return pc;
}

void prepareprune(const Config& config, const Study& study, const EvalTables& tables, SearchState& state) {
  PruneScratch& ps = state.prune;
  const size_t N = static_cast<size_t>(study.N);
  if (ps.centres.size() != N) ps.centres.assign(N, PruneCentre{});
  ps.localof.assign(N, -1);
  ps.frames.assign(static_cast<size_t>(config.clustersize) + 1, PruneFrame{});
  sizethresholds(ps.thresholds, study.casetotalmax);
  ps.lcs.assign(N * kPruneMaxAreas, 0);
  ps.usables.assign(N, 0);
  ps.touched.clear();
  withstrategy(tables.evaluation, [&](auto strategy) {
    if constexpr (decltype(strategy)::kind == Evaluation::Tables) {
      ps.row.assign(static_cast<size_t>(tables.minimum.columns), study.baselinetotal);
      ps.touched.reserve(static_cast<size_t>(tables.minimum.columns));
    } else {
      ps.row.clear();
    }
  });
  for (int32_t c = 0; c < study.N; ++c) {
    if (study.areastate[c] != AreaState::Excluded) prunecentre(config, study, state, c);
  }
  // The pruned search keeps every mark outside the prefix of its centre at -2.
  std::fill(state.scratch.marks.begin(), state.scratch.marks.begin() + study.N, -2);
}

void prunereplicate(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                    int32_t r) {
  PruneReplicate rep;
  rep.r = r;
  rep.tail = config.tail;
  rep.n = study.casetotals[r];
  rep.baselinetotal = study.baselinetotal;
  rep.whole = study.N - study.nexcluded;
  rep.cap = state.scratch.popcap;
  const int64_t before = state.prune.windows;
  withstrategy(tables.evaluation, [&](auto strategy) {
    if constexpr (decltype(strategy)::kind == Evaluation::Tables) {
      rep.null = PoisLik::null(rep.n, study.baselinetotal);
      PruneScratch& ps = state.prune;
      if (r == 0) {
        // Replicate 0 goes to its own row of the tables, turned into the
        // cluster by tablemaxima at the pass's end.
        const TableEval eval{&tables, tables.minimum.expected.data(), nullptr, &rep};
        withgate<PoisLik>(config, study, state, rep, eval);
      } else {
        const TableEval eval{&tables, ps.row.data(), &ps.touched, &rep};
        withgate<PoisLik>(config, study, state, rep, eval);
        tables.maxstat[r] = tablerowstatistic(study, tables, ps.row.data(), r);
        for (int32_t j : ps.touched) ps.row[static_cast<size_t>(j)] = study.baselinetotal;
        ps.touched.clear();
      }
    } else {
      rep.null = tables.direct.nullterms[r];
      withmodel(config.model, [&](auto model) {
        using Lik = decltype(model);
        withgate<Lik>(config, study, state, rep, DirectEval<Lik>{&tables, &rep});
      });
    }
  });
  const int64_t formed = state.prune.windows - before;
  state.counters.windows += formed;
  state.counters.evaluations += formed;
}

}  // namespace qv
