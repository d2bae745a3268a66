// The scan of one pass, spread over worker threads.
#include "engine/scanpass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/memory.h"
#include "engine/evaluate.h"
#include "engine/handout.h"
#include "engine/prune.h"
#include "engine/replay.h"
#include "engine/strategy.h"

namespace qv {

namespace {

// Runs body(t, n) for t = 0..n-1 on n threads, t = 0 on the calling thread;
// an exception of any thread is thrown again once all have ended. Up to `want`
// threads are started; when the system refuses one, n is the number that did
// start (at least the calling thread alone), and every thread learns n before
// it begins. The results never depend on n.
template <class Body>
void runthreads(int32_t want, const Body& body) {
  std::vector<std::exception_ptr> errors(static_cast<size_t>(want));
  std::mutex lock;
  std::condition_variable ready;
  int32_t n = 0;  // 0 while threads are still being started
  auto guarded = [&](int32_t t) {
    int32_t count;
    {
      std::unique_lock<std::mutex> hold(lock);
      ready.wait(hold, [&] { return n > 0; });
      count = n;
    }
    try {
      body(t, count);
    } catch (const std::bad_alloc&) {
      // Memory that no table of its own name asked for: the scan's work space.
      errors[static_cast<size_t>(t)] =
          std::make_exception_ptr(Error(ErrorKind::Memory, exitcode::Memory, "ErrMemory -- scan"));
    } catch (...) {
      errors[static_cast<size_t>(t)] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  int32_t started = 1;
  try {
    pool.reserve(static_cast<size_t>(want));
    for (int32_t t = 1; t < want; ++t) {
      pool.emplace_back(guarded, t);
      ++started;
    }
  } catch (const std::system_error&) {
    // No more threads to be had: the ones that started share the work.
  } catch (const std::bad_alloc&) {
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    n = started;
  }
  ready.notify_all();
  guarded(0);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// The areas that are centres of a scan (every one not excluded), ascending.
std::vector<int32_t> scancentrelist(const Study& study) {
  std::vector<int32_t> centres;
  centres.reserve(static_cast<size_t>(study.N));
  for (int32_t centre = 0; centre < study.N; ++centre) {
    if (study.areastate[centre] != AreaState::Excluded) centres.push_back(centre);
  }
  return centres;
}

// Windows recorded before a replay at a centre's end when the centres are
// handed out: few enough that the threads end close together, enough that a
// replay streams far more windows than table rows (on the NC example 2^13
// replayed as fast as 2^18).
constexpr size_t kHandedChunk = size_t{1} << 13;
// ... and at most this many, while many centres are left: every replay streams
// the table rows through the cache once per block.
constexpr size_t kHandedMost = size_t{1} << 17;
// ... while replicates are still being drawn: a replay of this many windows
// over a block takes about as long as the drawing of the next block (NC
// example), so the scan threads seldom wait, and the record stays small (its
// memory, touched for the first time, is dear).
constexpr size_t kDrawingChunk = size_t{1} << 16;

// Pass 0 in one process with the centres handed out (scanpass.h). False when
// a set stop ended the scan, or, with `unprepared` set, when the memory could
// not hold the depth sums of every thread (nothing is scanned then).
bool handedpass(const Config& config, const Study& study, EvalTables& tables, ScanWorkers& workers, int32_t R,
                const CentreHook& oncentre, const std::atomic<bool>* stop, ReplicateDraws* draws,
                bool& unprepared) {
  // Units of the replay blocks of the vector paths (64 replicates).
  SharedRows rows(tables, study.baselinetotal, R, kDrawnBlock);
  for (SearchState& st : workers.states) {
    if (!preparehanded(st, rows.unitsize())) {
      unprepared = true;
      return false;
    }
  }
  const std::vector<int32_t> centres = scancentrelist(study);
  // Replicate 0 of every thread goes to its own part, merged into row 0 at the end.
  for (EvalTables& part : workers.parts) resettables(part, study.baselinetotal, 0);
  resetrows(tables, study.baselinetotal, 0, 0);

  std::unique_ptr<DrawProgress> progress;
  if (draws && !draws->done()) progress = std::make_unique<DrawProgress>(R);
  DrawProgress* drawing = progress.get();

  // The centres in ascending order, one per call, each named as it is handed
  // out; after an error or a stop every thread leaves at its next call.
  std::mutex lock;
  size_t handed = 0;
  std::atomic<int32_t> left{static_cast<int32_t>(centres.size())};
  bool givenup = false;
  auto giveup = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      givenup = true;
    }
    if (drawing) drawing->abandon();
  };
  const std::function<int32_t()> next = [&]() -> int32_t {
    if (stop && stop->load(std::memory_order_relaxed)) {
      giveup();
      throw ScanAbandoned{};
    }
    std::lock_guard<std::mutex> hold(lock);
    if (givenup) throw ScanAbandoned{};
    if (handed >= centres.size()) return -1;
    const int32_t centre = centres[handed++];
    left.store(static_cast<int32_t>(centres.size() - handed), std::memory_order_relaxed);
    if (oncentre) oncentre(centre);
    return centre;
  };

  const int32_t total = static_cast<int32_t>(centres.size());
  const FinishHook finished = [&](int32_t more, int64_t evaluations) {
    workers.onwork(WorkDone::Unit::Centres, more, evaluations, total);
  };

  int32_t used = workers.threads;
  struct CountWaits {
    ScanWorkers& workers;
    const DrawProgress* drawing;
    ~CountWaits() { workers.drawwaits = drawing ? drawing->waits() : 0; }
  } countwaits{workers, drawing};
  runthreads(workers.threads, [&](int32_t t, int32_t n) {
    if (t == 0) used = n;
    try {
      if (drawing && t == n - 1) {
        // The last thread draws the replicates, publishing each as it is
        // complete, then takes centres like the others.
        while (!draws->done()) {
          if ((stop && stop->load(std::memory_order_relaxed)) || drawing->abandoned()) {
            giveup();
            return;
          }
          draws->next();
          const int32_t j = draws->drawn();
          replicatesdrawn(config, study, tables, j, j);
          drawing->publish(j);
          if (workers.ondrawn) workers.ondrawn(j);
        }
        drawing->publish(R);
      }
      HandedScan how;
      how.next = next;
      how.left = &left;
      how.threads = n;
      how.soft = kHandedChunk;
      how.most = kHandedMost;
      how.drawsoft = kDrawingChunk;
      how.drawing = drawing;
      how.rows = &rows;
      how.zero = &workers.parts[static_cast<size_t>(t)];
      how.offset = static_cast<int32_t>(static_cast<int64_t>(rows.units()) * t / n);
      how.stop = stop;
      if (workers.onwork) how.finished = &finished;
      scanhandedcentres(config, study, tables, workers.states[static_cast<size_t>(t)], R, how);
    } catch (const ScanAbandoned&) {
      // Given up by another thread, which has its reason.
    } catch (...) {
      giveup();
      throw;
    }
  });
  if (stop && stop->load()) return false;
  // Rows that no replay reached (no window at all) are reset all the same.
  rows.resetuntaken();
  mergeparts(study, tables, workers.parts, used);
  workers.handedcentres = true;
  return true;
}

// A pass of the pruned search: every replicate of this rank's range (pass 0)
// or replicate 0 alone (the secondary passes, on rank 0) searched on its own,
// the replicates handed out one at a time to whichever thread asks next, so
// that a replicate whose search is long holds up no other. Each replicate's
// windows come in the order of one thread; its row, maximum and window depend
// on nothing else, so every thread count gives the same tables.
bool prunedpass(const Config& config, const Study& study, EvalTables& tables, ScanWorkers& workers, int32_t R,
                const CentreHook& oncentre, const std::atomic<bool>* stop, const ScanSplit* split,
                ReplicateDraws* draws) {
  const int32_t ranks = split ? std::max(split->ranks, 1) : 1;
  const int32_t rank = split ? split->rank : 0;
  workers.pruned = true;
  if (draws && !drawreplicates(config, study, tables, *draws, stop)) return false;
  int32_t lo = 0, hi = 0;
  if (R > 0) {
    replicaterange(static_cast<int64_t>(R) + 1, rank, ranks, lo, hi);
  } else if (rank != 0) {
    hi = -1;
  }
  // Replicate 0 of a secondary pass over several processes goes to part 0,
  // merged over the ranks; otherwise to the tables.
  const bool parted = R == 0 && ranks > 1;
  EvalTables& zero = parted ? workers.parts[0] : tables;
  if (parted) resettables(zero, study.baselinetotal, 0);
  resetrows(zero, study.baselinetotal, 0, 0);
  // Every thread's work space is taken here, in the calling thread: a scan
  // thread then allocates nothing.
  const int32_t want =
      static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(hi) - lo + 1, 1, workers.threads));
  for (int32_t t = 0; t < want; ++t)
    prepareprune(config, study, tables, workers.states[static_cast<size_t>(t)]);
  std::atomic<int32_t> next{lo};
  std::atomic<bool> failed{false};
  runthreads(want, [&](int32_t t, int32_t) {
    try {
      // The centres are named in ascending order (by the rank that holds
      // replicate 0), from a scan thread as in every other scan.
      if (t == 0 && oncentre && rank == 0) {
        for (int32_t centre : scancentrelist(study)) oncentre(centre);
      }
      SearchState& st = workers.states[static_cast<size_t>(t)];
      for (;;) {
        if ((stop && stop->load(std::memory_order_relaxed)) || failed.load(std::memory_order_relaxed)) return;
        const int32_t r = next.fetch_add(1, std::memory_order_relaxed);
        if (r > hi) return;
        prunereplicate(config, study, r == 0 ? zero : tables, st, r);
        if (workers.onwork) workers.onwork(WorkDone::Unit::Replicates, 1, 0, hi - lo + 1);
      }
    } catch (...) {
      failed.store(true);
      throw;
    }
  });
  if (stop && stop->load()) return false;
  if (parted) {
    if (split->mergepart) split->mergepart(study, workers.parts[0]);
    mergeparts(study, tables, workers.parts, 1);
  }
  return true;
}

}  // namespace

bool drawreplicates(const Config& config, const Study& study, EvalTables& tables, ReplicateDraws& draws,
                    const std::atomic<bool>* stop) {
  const int32_t from = draws.drawn() + 1;
  while (!draws.done()) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    draws.next();
  }
  if (draws.drawn() >= from) replicatesdrawn(config, study, tables, from, draws.drawn());
  return true;
}

void passmaxima(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                ClusterRecord& cluster) {
  // A few rows are not worth a thread.
  constexpr int32_t kRowsPerThread = 64;
  const int32_t want = std::min(workers.threads, R / kRowsPerThread);
  if (workers.pruned || want < 2) {
    // A pruned pass has worked out the maxima of replicates 1..R already.
    if (workers.pruned) R = 0;
    tablemaxima(study, tables, R, cluster);
    return;
  }
  runthreads(want, [&](int32_t t, int32_t n) {
    // Replicates 1..R split as replicaterange splits 0..R-1.
    int32_t first, last;
    replicaterange(R, t, n, first, last);
    tablerowmaxima(study, tables, first + 1, last + 1);
  });
  // Replicate 0 and the cluster.
  tablemaxima(study, tables, 0, cluster);
}

void replicaterange(int64_t nrep, int32_t rank, int32_t ranks, int32_t& first, int32_t& last) {
  // Rounded up, so that the first ranges are the ones that are never empty:
  // rank 0 holds replicate 0 even when there are more ranks than replicates.
  first = static_cast<int32_t>((nrep * rank + ranks - 1) / ranks);
  last = static_cast<int32_t>((nrep * (rank + 1) + ranks - 1) / ranks) - 1;
}

int32_t scanthreads(const Config& config) {
  // Never more threads than the hardware runs at once: more only cost memory
  // (a search state each) and time, and the output is the same for any count.
  // config.hardwarethreads stands in for the hardware's count (tests of the
  // thread split on small machines).
  unsigned hw = std::thread::hardware_concurrency();
  if (config.hardwarethreads >= 1) hw = static_cast<unsigned>(config.hardwarethreads);
  const int32_t hardware = hw == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(hw, 1u << 16));
  if (config.threads >= 1) return std::min(config.threads, hardware);
  return hardware;
}

namespace {

// A search state per thread and, with several threads, a replicate-0 part per
// thread; false when the memory cannot hold them.
bool sizeworkers(const Config& config, const Study& study, const EvalTables& tables, ScanWorkers& workers,
                 bool distributed) {
  const size_t threads = static_cast<size_t>(workers.threads);
  // Pass 0 with the centres handed out replays every thread's windows unit by
  // unit and cannot fall back on the plain traversal: the record of each
  // thread is taken here, inside the memory the threads are sized for.
  const bool handed =
      threads > 1 && !distributed && config.statistic != Statistic::Restricted && config.simcount > 0;
  try {
    workers.states.resize(threads);
    for (SearchState& st : workers.states) {
      if (!initsearch(config, study, st)) return false;
      st.cache.keeporders = true;
      if (handed && !reservereplay(st, SharedRows::unitfor(config.simcount, kDrawnBlock))) return false;
    }
    if (threads > 1 || distributed) {
      workers.parts.resize(threads);
      for (EvalTables& p : workers.parts) {
        if (!makepart(tables, p)) return false;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

void initworkers(const Config& config, const Study& study, const EvalTables& tables, ScanWorkers& workers,
                 int32_t threads, bool distributed) {
  threads = std::max(threads, 1);
  // No more threads than centres could keep busy.
  threads = std::min(threads, std::max(study.N - study.nexcluded, 1));
  workers.threads = threads;
  workers.states.clear();
  workers.parts.clear();
  if (sizeworkers(config, study, tables, workers, distributed)) return;
  // Not enough memory for a state per thread: scan in one thread.
  workers.threads = 1;
  workers.parts.clear();
  workers.states.clear();
  if (!sizeworkers(config, study, tables, workers, distributed)) failmemory("ErrMemory -- caz");
}

bool scanpass(const Config& config, const Study& study, EvalTables& tables, ScanWorkers& workers, int32_t R,
              const CentreHook& oncentre, const std::atomic<bool>* stop, const ScanSplit* split,
              ReplicateDraws* draws) {
  const int32_t ranks = split ? std::max(split->ranks, 1) : 1;
  const int32_t rank = split ? split->rank : 0;
  workers.handedcentres = false;
  workers.pruned = false;
  workers.drawwaits = 0;
  if (tables.pruned) return prunedpass(config, study, tables, workers, R, oncentre, stop, split, draws);
  if (R > 0 && ranks == 1 && workers.threads > 1 && config.statistic != Statistic::Restricted) {
    bool unprepared = false;
    const bool done = handedpass(config, study, tables, workers, R, oncentre, stop, draws, unprepared);
    if (!unprepared) return done;
    // Without the memory for the depth sums the threads split the replicates.
  }
  if (draws && !drawreplicates(config, study, tables, *draws, stop)) return false;
  if (R > 0 || (workers.threads == 1 && ranks == 1)) {
    // Contiguous replicate ranges: one per rank, split again into one per
    // thread. Replicate 0 is the first of rank 0's first thread.
    int32_t lo, hi;
    replicaterange(static_cast<int64_t>(R) + 1, rank, ranks, lo, hi);
    const int64_t nrep = static_cast<int64_t>(hi) - lo + 1;
    if (R > 0) {
      // The rows of the other ranks' replicates are reset here; each thread
      // resets its own.
      resetrows(tables, study.baselinetotal, 0, std::min(lo, R + 1) - 1);
      resetrows(tables, study.baselinetotal, std::max(hi, lo - 1) + 1, R);
    }
    if (nrep <= 0) return !(stop && stop->load());
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(workers.threads, nrep));
    const int32_t total = static_cast<int32_t>(study.N - study.nexcluded);
    FinishHook finished;
    if (workers.onwork)
      finished = [&](int32_t more, int64_t evaluations) {
        workers.onwork(WorkDone::Unit::Centres, more, evaluations, total);
      };
    runthreads(want, [&](int32_t t, int32_t n) {
      const int32_t first = lo + static_cast<int32_t>(nrep * t / n);
      const int32_t last = lo + static_cast<int32_t>(nrep * (t + 1) / n) - 1;
      if (R > 0) resetrows(tables, study.baselinetotal, first, last);
      const bool named = t == 0 && lo == 0;
      scancentres(config, study, tables, workers.states[t], first, last, named ? oncentre : nullptr, stop,
                  named ? finished : nullptr);
    });
    return !(stop && stop->load());
  }

  // One replicate: the centres (this rank's, over several processes) handed
  // out to the threads in ascending order, each thread scanning its own in the
  // order it got them into its replicate-0 part.
  const int32_t want = workers.threads;
  for (int32_t t = 0; t < want; ++t) resettables(workers.parts[t], study.baselinetotal, 0);
  std::vector<int32_t> centres = scancentrelist(study);
  CentreHook named_here = oncentre;
  if (ranks > 1) {
    // Over several processes the names depend only on the centre list: rank 0
    // names them all before it scans its share (the k-th centre goes to rank
    // k mod ranks).
    if (oncentre && rank == 0) {
      for (int32_t centre : centres) oncentre(centre);
    }
    named_here = nullptr;
    std::vector<int32_t> mine;
    for (size_t k = static_cast<size_t>(rank); k < centres.size(); k += static_cast<size_t>(ranks)) {
      mine.push_back(centres[k]);
    }
    centres.swap(mine);
  }
  // The centres are handed out one at a time, in ascending order, to whichever
  // thread asks next, and named as they are handed out.
  std::mutex lock;
  size_t handed = 0;
  bool ended = false;  // a thread has ended early (an error, or stopped): no more centres
  int32_t used = want;
  runthreads(want, [&](int32_t t, int32_t n) {
    if (t == 0) used = n;
    SearchState& st = workers.states[t];
    EvalTables& part = workers.parts[t];
    try {
      for (;;) {
        int32_t centre;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (ended || handed >= centres.size()) return;
          if (stop && stop->load(std::memory_order_relaxed)) {
            ended = true;
            return;
          }
          centre = centres[handed++];
          if (named_here) named_here(centre);
        }
        const int64_t before = st.counters.evaluations;
        scancentre(config, study, part, st, centre, 0, 0);
        if (workers.onwork)
          workers.onwork(WorkDone::Unit::Centres, 1, st.counters.evaluations - before,
                         static_cast<int32_t>(centres.size()));
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(lock);
      ended = true;
      throw;
    }
  });
  if (stop && stop->load()) return false;
  if (ranks > 1) {
    // This rank's threads into part 0, the ranks' parts into rank 0's.
    for (int32_t t = 1; t < used; ++t) mergereplicate0(study, workers.parts[0], workers.parts[t]);
    if (split->mergepart) split->mergepart(study, workers.parts[0]);
    used = 1;
  }
  mergeparts(study, tables, workers.parts, used);
  return true;
}

}  // namespace qv
