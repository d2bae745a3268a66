// The scan of one centre and of all centres, and the one place where the
// run's configuration picks the template instantiations: traversal (circular
// walk or flexible search) x gate (open, or the mid-p restriction) x
// evaluation strategy (minimum-expected tables, direct Poisson, direct
// binomial), chosen once per scan in `dispatch`.
#include "engine/centrescan.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/memory.h"
#include "engine/accumulate.h"
#include "engine/distance.h"
#include "engine/handout.h"
#include "engine/replay.h"
#include "engine/strategy.h"
#include "engine/traverse.h"

namespace qv {

namespace {

// Case sums of every depth for the replicates of a range take at most this many entries.
constexpr size_t kMaxDepthCases = size_t{1} << 24;

int32_t usableareas(const Study& study) { return study.N - study.nexcluded; }

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Puts the centre alone into the window with its own values as running sums.
void startcentre(const Study& study, CentreScratch& sc, int32_t centre, int32_t first, int32_t last) {
  sc.window[0] = static_cast<AreaIndex>(centre);
  sc.winexpected = study.baseline[centre];
  const int32_t* own = study.casesrow(centre);
  for (int32_t r = first; r <= last; ++r) sc.wincases[r] = own[r];
}

// Sets up the depth sums for a replay of first..last; false when they would
// take too much memory (the plain traversal is used then).
bool preparereplay(SearchState& st, int32_t first, int32_t last) {
  if (last - first + 1 < 2) return false;
  ReplayBuffers& rb = st.replay;
  const size_t range = static_cast<size_t>(last - first + 1);
  const size_t depths = st.scratch.window.size();
  if (depths > kMaxDepthCases / range) return false;
  try {
    if (rb.depthcases.size() < depths * range) rb.depthcases.resize(depths * range);
    if (rb.events.capacity() < rb.chunk) rb.events.reserve(rb.chunk);
  } catch (const std::bad_alloc&) {
    // The replay only saves time: without its memory the plain traversal serves.
    return false;
  }
  rb.depthstride = static_cast<int32_t>(range);
  // Row 0: the sums of the empty window, the parent of a centre alone.
  std::fill_n(rb.depthcases.begin(), range, 0);
  return true;
}

// The accumulators of the tables and of the direct evaluation under each
// model, as types for the dispatch.
struct TableScan {
  using Acc = TableAccumulator;
  static Acc make(const Study& study, EvalTables& tables, SearchState&) {
    return Acc{&tables, usableareas(study), tables.tail, tables.minimum.lowcolumn};
  }
  // Replicates per replay block: as many table rows as kTableBlockBytes hold;
  // the vector paths take at most kVectorBlockRows of them.
  static int32_t block(const EvalTables& tables, SimdPath simd, int32_t, int32_t) {
    const size_t rowbytes = sizeof(double) * static_cast<size_t>(tables.minimum.columns);
    size_t rows = std::max<size_t>(1, kTableBlockBytes / rowbytes);
    if (simd != SimdPath::Scalar) rows = std::min(rows, kVectorBlockRows);
    return static_cast<int32_t>(rows);
  }
};
template <class Lik>
struct DirectScan {
  using Acc = DirectAccumulator<Lik>;
  static Acc make(const Study& study, EvalTables& tables, SearchState& st) {
    preparememo(st.memo);
    return Acc{&tables,  study.casetotals.data(), study.baselinetotal, usableareas(study),
               &st.memo, st.replay.simd,          tables.tail};
  }
  static int32_t block(const EvalTables&, SimdPath, int32_t first, int32_t last) { return last - first + 1; }
};

// The dispatch: calls body(Traversal{}, Strategy{}, restricted) with the types
// the configuration and the tables' strategy choose.
template <class Body>
void dispatch(const Config& config, const EvalTables& tables, const Body& body) {
  const bool restricted = config.statistic == Statistic::Restricted;
  auto withscan = [&](auto traversal) {
    withstrategy(tables.evaluation, [&](auto strategy) {
      if constexpr (decltype(strategy)::kind == Evaluation::Tables) {
        body(traversal, TableScan{}, restricted);
      } else {
        withmodel(config.model,
                  [&](auto model) { body(traversal, DirectScan<decltype(model)>{}, restricted); });
      }
    });
  };
  if (config.window == Window::Circular) {
    withscan(CircularWalk{});
  } else {
    withscan(FlexibleSearch{});
  }
}

// The scan of the centres from..to (those that are not excluded) for the
// replicates first..last with one traversal and one strategy.
template <class Traversal, class Strategy>
struct CentreScan {
  using Acc = typename Strategy::Acc;
  const Config& config;
  const Study& study;
  EvalTables& tables;
  SearchState& st;
  int32_t first;
  int32_t last;
  Acc acc;

  // Every window of one centre, evaluated as it is formed.
  void plain(int32_t centre, bool restricted) {
    sortbydist(config, study, st, centre);
    startcentre(study, st.scratch, centre, first, last);
    const PlainStep<Acc> step{&acc, &st.counters};
    if (!restricted) {
      Traversal::walk(study, st.scratch, step, OpenGate{}, first, last);
      return;
    }
    const double ralpha = static_cast<double>(config.ralpha);
    if (config.tail == Tail::High) {
      const double* pv = study.midprow(centre);
      for (int32_t r = first; r <= last; ++r) {
        if (pv[r] < ralpha) Traversal::walk(study, st.scratch, step, MidpGate{&study, r, ralpha}, r, r);
      }
      return;
    }
    if (config.tail == Tail::Low) {
      const double* pv = study.lowmidprow(centre);
      for (int32_t r = first; r <= last; ++r) {
        if (pv[r] < ralpha) Traversal::walk(study, st.scratch, step, LowMidpGate{&study, r, ralpha}, r, r);
      }
      return;
    }
    // Both: the high-rate windows of the areas with a high count, then the
    // low-rate windows of those with a low count, each with its own statistic.
    Acc high = acc;
    high.tail = Tail::High;
    Acc low = acc;
    low.tail = Tail::Low;
    const PlainStep<Acc> highstep{&high, &st.counters};
    const PlainStep<Acc> lowstep{&low, &st.counters};
    const double* pv = study.midprow(centre);
    const double* pvlow = study.lowmidprow(centre);
    for (int32_t r = first; r <= last; ++r) {
      if (pv[r] < ralpha) Traversal::walk(study, st.scratch, highstep, MidpGate{&study, r, ralpha}, r, r);
      if (pvlow[r] < ralpha)
        Traversal::walk(study, st.scratch, lowstep, LowMidpGate{&study, r, ralpha}, r, r);
    }
  }

  // The windows of the centres recorded and replayed over blocks of
  // replicates; no replicate is in scope while they are formed, the traversal
  // maintains only the expected count.
  void replayed(int32_t from, int32_t to, const CentreHook& oncentre, const std::atomic<bool>* stop,
                const FinishHook& onfinished) {
    Replay<Acc> replay{&study, &st.replay, &st.counters,
                       first,  last,       Strategy::block(tables, st.replay.simd, first, last),
                       &acc};
    // A replay while a centre's windows are being formed finishes the
    // centres before it; one after them, every centre begun.
    int32_t begun = 0, finished = 0;
    int64_t evaluated = st.counters.evaluations;
    bool forming = false;
    const std::function<void()> after = [&] {
      const int32_t now = forming ? begun - 1 : begun;
      onfinished(now - finished, st.counters.evaluations - evaluated);
      finished = now;
      evaluated = st.counters.evaluations;
    };
    if (onfinished) replay.after = &after;
    const RecordStep<Replay<Acc>> record{&st.replay, &replay};
    st.replay.events.clear();
    for (int32_t c = from; c <= to; ++c) {
      if (study.areastate[c] == AreaState::Excluded) continue;
      if (stopped(stop)) {
        st.replay.events.clear();
        return;
      }
      if (oncentre) oncentre(c);
      ++begun;
      forming = true;
      sortbydist(config, study, st, c);
      startcentre(study, st.scratch, c, first, last);
      Traversal::walk(study, st.scratch, record, OpenGate{}, 1, 0);
      forming = false;
    }
    if (!st.replay.events.empty()) {
      replay();
    } else if (onfinished && begun > finished) {
      after();
    }
    st.replay.events.clear();
  }

  // The windows of the centres that how.next hands out, recorded and replayed
  // over every replicate (replicate 0 into how.zero through `zero`, the others
  // into the shared rows). Each replay starts from the window open when its
  // record began, so that it can be done unit by unit; while replicates are
  // still being drawn the record grows to how.drawsoft windows, which gives
  // the drawing thread a head start.
  void handed(const HandedScan& how, const Acc& zero) {
    Replay<Acc> replay{&study, &st.replay, &st.counters,
                       first,  last,       Strategy::block(tables, st.replay.simd, first, last),
                       &acc};
    replay.fresh = true;
    replay.drawing = how.drawing;
    replay.rows = how.rows;
    replay.zero = &zero;
    replay.offset = how.offset;
    replay.stop = how.stop;
    const RecordStep<Replay<Acc>> record{&st.replay, &replay};
    // A record that begins with a centre: no window open before it.
    auto newrecord = [&] {
      st.replay.events.clear();
      st.replay.prefix.clear();
    };
    newrecord();
    const int64_t windowsbefore = st.counters.windows;
    int64_t centres = 0;
    // The centres of the record, every one finished by the replay at a
    // centre's end; the evaluations of every replay.
    int32_t recorded = 0, finishing = 0;
    int64_t evaluated = st.counters.evaluations;
    const std::function<void()> after = [&] {
      (*how.finished)(finishing, st.counters.evaluations - evaluated);
      evaluated = st.counters.evaluations;
      finishing = 0;
    };
    if (how.finished) replay.after = &after;
    auto finalreplay = [&] {
      finishing = recorded;
      recorded = 0;
      replay();
      finishing = 0;
    };
    for (int32_t c = how.next(); c >= 0; c = how.next()) {
      sortbydist(config, study, st, c);
      // No replicate is in scope while the windows are formed (their cases
      // may not be drawn yet).
      startcentre(study, st.scratch, c, 1, 0);
      Traversal::walk(study, st.scratch, record, OpenGate{}, 1, 0);
      ++centres;
      ++recorded;
      size_t soft = how.soft;
      if (how.left && how.most > how.soft) {
        const int64_t mine =
            st.counters.windows - windowsbefore + static_cast<int64_t>(st.replay.events.size());
        const int64_t left = how.left->load(std::memory_order_relaxed);
        const int64_t share = mine / centres * left / (4 * std::max(how.threads, 1));
        soft = static_cast<size_t>(
            std::clamp<int64_t>(share, static_cast<int64_t>(how.soft), static_cast<int64_t>(how.most)));
      }
      const bool drawn = !how.drawing || how.drawing->complete();
      if (st.replay.events.size() >= (drawn ? soft : how.drawsoft)) {
        finalreplay();
        newrecord();
      }
    }
    if (!st.replay.events.empty()) {
      finalreplay();
    } else if (how.finished && recorded > 0) {
      finishing = recorded;
      after();
    }
    newrecord();
  }
};

// Scans the centres from..to that are not excluded, in ascending position.
void scanrange(const Config& config, const Study& study, EvalTables& tables, SearchState& st, int32_t first,
               int32_t last, int32_t from, int32_t to, const CentreHook& oncentre,
               const std::atomic<bool>* stop, const FinishHook& onfinished) {
  dispatch(config, tables, [&](auto traversal, auto strategy, bool restricted) {
    using Scan = CentreScan<decltype(traversal), decltype(strategy)>;
    Scan scan{config, study, tables, st, first, last, decltype(strategy)::make(study, tables, st)};
    if (!restricted && preparereplay(st, first, last)) {
      scan.replayed(from, to, oncentre, stop, onfinished);
      return;
    }
    for (int32_t c = from; c <= to; ++c) {
      if (study.areastate[c] == AreaState::Excluded) continue;
      if (stopped(stop)) return;
      if (oncentre) oncentre(c);
      const int64_t before = st.counters.evaluations;
      scan.plain(c, restricted);
      if (onfinished) onfinished(1, st.counters.evaluations - before);
    }
  });
}

}  // namespace

void DrawProgress::waitfor(int32_t r) const {
  std::unique_lock<std::mutex> hold(lock_);
  if (drawn_ < r && !abandoned_) ++waits_;
  changed_.wait(hold, [&] { return drawn_ >= r || abandoned_; });
  if (abandoned_) throw ScanAbandoned{};
}

bool DrawProgress::drawn(int32_t r) const {
  std::lock_guard<std::mutex> hold(lock_);
  return drawn_ >= r;
}

SharedRows::SharedRows(EvalTables& tables, double baselinetotal, int32_t R, int32_t unit)
    : tables_(tables),
      baselinetotal_(baselinetotal),
      R_(R),
      unit_(unitfor(R, unit)),
      units_((R + unit_ - 1) / unit_),
      locks_(new std::mutex[static_cast<size_t>(std::max(units_, 1))]),
      reset_(static_cast<size_t>(std::max(units_, 1)), 0) {}

void SharedRows::prepare(int32_t u) {
  char& done = reset_[static_cast<size_t>(u)];
  if (done) return;
  resetrows(tables_, baselinetotal_, first(u), last(u));
  done = 1;
}

void SharedRows::resetuntaken() {
  for (int32_t u = 0; u < units_; ++u) {
    take(u);
    prepare(u);
    give(u);
  }
}

int64_t DrawProgress::waits() const {
  std::lock_guard<std::mutex> hold(lock_);
  return waits_;
}

void DrawProgress::publish(int32_t r) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    drawn_ = r;
    if (r >= last_) complete_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void DrawProgress::abandon() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

bool DrawProgress::abandoned() const {
  std::lock_guard<std::mutex> hold(lock_);
  return abandoned_;
}

bool initsearch(const Config& config, const Study& study, SearchState& state) {
  const size_t N = static_cast<size_t>(study.N);
  const size_t size = static_cast<size_t>(config.clustersize);
  // The candidate stack is the state's largest table; one that the memory cannot
  // hold is refused before its zero fill (the caller then scans in one thread).
  if (!tablefits(static_cast<uint64_t>(N) * size * sizeof(AreaIndex))) return false;
  CentreScratch& sc = state.scratch;
  sc.distance.assign(N, 0.0);
  sc.bydistance.assign(N, 0);
  sc.distorder.assign(N, 0);
  sc.K = 0;
  sc.window.assign(size + 1, 0);
  sc.winexpected = 0.0;
  sc.popcap = popcap(config.maxpopshare, study.baselinetotal);
  sc.wincases.assign(static_cast<size_t>(config.simcount) + 1, 0);
  sc.marks.assign(N, 0);
  sc.candidates.assign(N * size, 0);
  sc.candidatetop = 0;
  sc.frames.assign(size + 1, SearchFrame{});
  state.replay.window.assign(size + 1, 0);
  state.replay.simd = chosensimd(config.simd);
  state.cache.unit.clear();
  if (config.metric != Metric::Planar) {
    state.cache.unit.resize(3 * N);
    for (size_t a = 0; a < N; ++a)
      unitvector(study.area[a].longitude, study.area[a].latitude, &state.cache.unit[3 * a]);
  }
  buildnearest(config, study, state.cache.unit, state.cache.nearest);
  state.counters = ScanCounters{};
  return true;
}

bool reservereplay(SearchState& state, int32_t range) {
  const int32_t last = std::max(range, 2) - 1;
  // The record's size is charged before it is taken: it is the largest part
  // of a thread's state in a run of many windows.
  const uint64_t record = state.replay.chunk * sizeof(WindowEvent);
  const uint64_t sums = sizeof(int32_t) * state.scratch.window.size() * static_cast<uint64_t>(last + 1);
  const uint64_t bytes = record + sums;
  if (!tablefits(bytes)) return false;
  return preparereplay(state, 0, last);
}

void scancentre(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                int32_t centre, int32_t first, int32_t last) {
  scanrange(config, study, tables, state, first, last, centre, centre, nullptr, nullptr, nullptr);
}

void scancentres(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                 int32_t first, int32_t last, const CentreHook& oncentre, const std::atomic<bool>* stop,
                 const FinishHook& onfinished) {
  scanrange(config, study, tables, state, first, last, 0, study.N - 1, oncentre, stop, onfinished);
}

bool preparehanded(SearchState& state, int32_t unitsize) {
  return preparereplay(state, 0, std::max(unitsize, 2) - 1);
}

void scanhandedcentres(const Config& config, const Study& study, EvalTables& tables, SearchState& state,
                       int32_t R, const HandedScan& how) {
  dispatch(config, tables, [&](auto traversal, auto strategy, bool restricted) {
    using Strategy = decltype(strategy);
    using Scan = CentreScan<decltype(traversal), Strategy>;
    if (restricted) throw std::logic_error("a scan with restriction is not handed out by centres");
    Scan scan{config, study, tables, state, 0, R, Strategy::make(study, tables, state)};
    const typename Strategy::Acc zero = Strategy::make(study, *how.zero, state);
    // Each replay walks one unit of replicates at a time: the depth sums
    // need as many columns as a unit has (prepared before: preparehanded).
    internalcheck(preparereplay(state, 0, std::max(how.rows->unitsize(), 2) - 1),
                  "the depth sums of a handed scan are prepared");
    scan.handed(how, zero);
  });
}

}  // namespace qv
