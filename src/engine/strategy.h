// The evaluation strategies outside the scan's loops, one object each: what
// the tables and the direct evaluation keep, how that is allocated, reset,
// copied into a thread's replicate-0 part, merged, turned into the pass's
// cluster and laid out for a transfer between processes. A run asks which
// strategy it has once per operation (withstrategy); the scan's loops get
// theirs as a type (centrescan.cpp, prune.cpp), so that no loop asks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/areaindex.h"
#include "core/config.h"
#include "engine/evaluate.h"
#include "study/study.h"

namespace qv {

struct ScanWorkers;

// A replicate-0 part as flat buffers, for a transfer between processes:
// `entries` values with the length and the centre of each one's window, and
// the windows themselves (`windowcount` area positions).
struct PartBuffers {
  double* values = nullptr;
  int32_t* lengths = nullptr;
  int32_t* centres = nullptr;
  int32_t entries = 0;
  AreaIndex* windows = nullptr;
  int64_t windowcount = 0;
};

// The minimum-expected tables (EvalTables::minimum).
struct TablesStrategy {
  static constexpr Evaluation kind = Evaluation::Tables;
  static const char* name(Model) { return "poisson-tables"; }
  // Sizes the tables: one row per replicate, or row 0 alone (`rows` 1) for a
  // pruned search; the rows are filled by the scan.
  static void allocate(const Config& config, EvalTables& tables, size_t rows);
  // Replicate 0's windows are empty before the first pass of a run.
  static void startrun(EvalTables& tables);
  static void resetrows(EvalTables& tables, double baselinetotal, int32_t first, int32_t last);
  static void resetwindow(EvalTables&) {}
  // The replicates first..last have been drawn.
  static void drawn(const Config&, const Study&, EvalTables&, int32_t, int32_t) {}
  static bool makepart(const EvalTables& tables, EvalTables& part);
  static void mergeparts(const Study& study, EvalTables& tables, const std::vector<EvalTables>& parts,
                         int32_t n);
  static void mergereplicate0(const Study& study, EvalTables& into, const EvalTables& from);
  static void cluster(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                      ClusterRecord& cluster);
  static PartBuffers buffers(EvalTables& part);
};

// The direct evaluation (EvalTables::direct).
struct DirectStrategy {
  static constexpr Evaluation kind = Evaluation::Direct;
  static const char* name(Model model) {
    return model == Model::Binomial ? "binomial-direct" : "poisson-direct";
  }
  static void allocate(const Config& config, EvalTables& tables, size_t rows);
  static void startrun(EvalTables&) {}
  static void resetrows(EvalTables&, double, int32_t, int32_t) {}
  static void resetwindow(EvalTables& tables) {
    tables.direct.length = 0;
    tables.direct.centre = -1;
  }
  static void drawn(const Config& config, const Study& study, EvalTables& tables, int32_t first,
                    int32_t last) {
    fillnullterms(config, study, tables, first, last);
  }
  static bool makepart(const EvalTables& tables, EvalTables& part);
  static void mergeparts(const Study& study, EvalTables& tables, const std::vector<EvalTables>& parts,
                         int32_t n);
  static void mergereplicate0(const Study& study, EvalTables& into, const EvalTables& from);
  static void cluster(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                      ClusterRecord& cluster);
  static PartBuffers buffers(EvalTables& part);
};

// Calls body(TablesStrategy{}) or body(DirectStrategy{}), as the tables' strategy is.
template <class Body>
decltype(auto) withstrategy(Evaluation evaluation, Body&& body) {
  if (evaluation == Evaluation::Tables) return body(TablesStrategy{});
  return body(DirectStrategy{});
}

// What the tables' strategy does, without the caller asking which it is.
inline const char* strategyname(const EvalTables& tables, Model model) {
  return withstrategy(tables.evaluation, [&](auto s) { return s.name(model); });
}
inline void startrun(EvalTables& tables) {
  withstrategy(tables.evaluation, [&](auto s) { s.startrun(tables); });
}
inline void replicatesdrawn(const Config& config, const Study& study, EvalTables& tables, int32_t first,
                            int32_t last) {
  withstrategy(tables.evaluation, [&](auto s) { s.drawn(config, study, tables, first, last); });
}
inline bool makepart(const EvalTables& tables, EvalTables& part) {
  return withstrategy(tables.evaluation, [&](auto s) { return s.makepart(tables, part); });
}
inline void mergeparts(const Study& study, EvalTables& tables, const std::vector<EvalTables>& parts,
                       int32_t n) {
  withstrategy(tables.evaluation, [&](auto s) { s.mergeparts(study, tables, parts, n); });
}
inline void passcluster(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                        ClusterRecord& cluster) {
  withstrategy(tables.evaluation, [&](auto s) { s.cluster(study, tables, workers, R, cluster); });
}
inline PartBuffers partbuffers(EvalTables& part) {
  return withstrategy(part.evaluation, [&](auto s) { return s.buffers(part); });
}

}  // namespace qv
