// The evaluation strategies' work outside the scan's loops.
#include "engine/strategy.h"

#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/memory.h"
#include "engine/engine.h"
#include "engine/scanpass.h"

namespace qv {

namespace {

// A table of `rows` rows of `cols` entries, stored in one block. A zero-sized
// row table or row, or a block that cannot be had, ends the run with the
// message of the row table or of its rows.
template <class T, class A>
void allocaterows(std::vector<T, A>& table, size_t rows, size_t cols, const char* tablemsg,
                  const char* rowmsg) {
  if (rows == 0) failmemory(tablemsg);
  if (cols == 0) failmemory(rowmsg);
  // Dividing avoids the overflow that rows * cols * sizeof(T) could suffer, and the zero check
  // above keeps cols a valid divisor. With a 64-bit size_t, 8-byte entries and 2^40 columns the
  // quotient is 2^21 - 1, so 2^21 rows are refused: their 2^64 bytes would wrap to 0.
  if (rows > std::numeric_limits<size_t>::max() / sizeof(T) / cols) failmemory(rowmsg);
  qv::allocate(table, rows * cols, rowmsg);
}

// The part's common fields: one replicate, the tail, the maximum below every statistic.
void startpart(const EvalTables& tables, EvalTables& part) {
  part.evaluation = tables.evaluation;
  part.tail = tables.tail;
  part.nrep = 1;
  part.maxstat.assign(1, -1.0);
}

}  // namespace

void TablesStrategy::allocate(const Config& config, EvalTables& tables, size_t rows) {
  MinimumTables& m = tables.minimum;
  const size_t ncol = static_cast<size_t>(m.columns);
  qv::allocate(m.lengths, ncol, "ErrMemory - minmZ_zlength");
  allocaterows(m.windows, ncol, static_cast<size_t>(config.clustersize), "ErrMemory -- minmZ_z",
               "ErrMemory -- minmZ_z[i]");
  // The rows are filled by the scan (resetrows), each by the thread that scans
  // them, which touches their memory first.
  if (tables.nrep <= 0) failmemory("ErrMemory -- minmZ");
  // The check uses nrep rather than rows, so it covers the full table of one row per replicate
  // even when row 0 alone is allocated.
  if (ncol > std::numeric_limits<size_t>::max() / sizeof(double) / static_cast<size_t>(tables.nrep))
    failmemory("ErrMemory -- minmZ[i]");
  allocateunfilled(m.expected, rows * ncol, "ErrMemory -- minmZ[i]");
}

void TablesStrategy::startrun(EvalTables& tables) {
  std::fill(tables.minimum.lengths.begin(), tables.minimum.lengths.end(), 0);
}

void TablesStrategy::resetrows(EvalTables& tables, double baselinetotal, int32_t first, int32_t last) {
  // The range includes both ends, and an empty one must leave here, before a negative last is cast
  // to size_t.
  if (last < first) return;
  const size_t ncol = static_cast<size_t>(tables.minimum.columns);
  ReplicateTable& expected = tables.minimum.expected;
  // baselinetotal doubles as the mark of an entry without a window, which the merges test for.
  // With 4 columns, first 2 and last 3, entries 8 to 15 are set.
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * ncol),
            expected.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(last) + 1) * ncol),
            baselinetotal);
}

bool TablesStrategy::makepart(const EvalTables& tables, EvalTables& part) {
  startpart(tables, part);
  const MinimumTables& m = tables.minimum;
  MinimumTables& p = part.minimum;
  p.columns = m.columns;
  p.lowcolumn = m.lowcolumn;
  p.maxareas = m.maxareas;
  const size_t ncol = static_cast<size_t>(m.columns);
  // The copy is as large as the tables (one row per case total); one that the
  // memory cannot hold is refused before its zero fill, and the scan keeps to
  // one thread.
  const uint64_t bytes =
      ncol * (sizeof(double) + 2 * sizeof(int32_t) + sizeof(AreaIndex) * static_cast<uint64_t>(m.maxareas));
  if (!tablefits(bytes)) return false;
  // These zeros are not the mark of an empty entry: the merges take a value below baselinetotal as
  // set, so the row has to be reset to baselinetotal before windows are recorded in it.
  p.expected.assign(ncol, 0.0);
  p.windows.assign(ncol * static_cast<size_t>(m.maxareas), 0);
  p.lengths.assign(ncol, 0);
  // The centre of each entry's window is kept because the merges settle equal expected counts by
  // it.
  p.keepcentres = true;
  p.centres.assign(ncol, -1);
  return true;
}

void TablesStrategy::mergeparts(const Study& study, EvalTables& tables, const std::vector<EvalTables>& parts,
                                int32_t n) {
  MinimumTables& m = tables.minimum;
  const size_t zcol = static_cast<size_t>(m.maxareas);
  // Each column is settled on its own: first the best part is found, then it is compared with the
  // table. The smallest expected count wins and ties go to the lower centre, so the order of the
  // parts does not decide. With baselinetotal 100 and parts holding 100, 3.5 (centre 7) and 3.5
  // (centre 2), the first is skipped, the second becomes best and the third replaces it.
  for (int32_t j = 0; j < m.columns; ++j) {
    int32_t best = -1;
    for (int32_t t = 0; t < n; ++t) {
      const MinimumTables& p = parts[t].minimum;
      const double v = p.expected[j];
      if (!(v < study.baselinetotal)) continue;  // no window of this part set the entry
      // Part 0 merely stands in while best is -1; the test below then succeeds before b is read.
      const MinimumTables& b = parts[best < 0 ? 0 : best].minimum;
      if (best < 0 || v < b.expected[j] || (v == b.expected[j] && p.centres[j] < b.centres[j])) best = t;
    }
    if (best < 0) continue;
    const MinimumTables& p = parts[best].minimum;
    // An equal value already in the table stays, since the comparison is strict and looks at no
    // centre.
    if (!(p.expected[j] < m.expected[j])) continue;
    m.expected[j] = p.expected[j];
    m.lengths[j] = p.lengths[j];
    // Areas beyond the copied length keep their old contents, so a reader must stop at lengths[j].
    std::memcpy(m.windows.data() + j * zcol, p.windows.data() + j * zcol,
                sizeof(AreaIndex) * static_cast<size_t>(p.lengths[j]));
  }
}

// Unlike mergeparts, this carries the centre along with the value, so the result is again a part
// that can be merged further under the same tie rule. An unset entry of into holds baselinetotal
// and gives way to any set one.
void TablesStrategy::mergereplicate0(const Study& study, EvalTables& into, const EvalTables& from) {
  MinimumTables& m = into.minimum;
  const MinimumTables& f = from.minimum;
  const size_t zcol = static_cast<size_t>(m.maxareas);
  for (int32_t j = 0; j < m.columns; ++j) {
    const double v = f.expected[j];
    if (!(v < study.baselinetotal)) continue;  // no window of that part set the entry
    const double w = m.expected[j];
    if (!(v < w) && !(v == w && f.centres[j] < m.centres[j])) continue;
    m.expected[j] = v;
    m.lengths[j] = f.lengths[j];
    m.centres[j] = f.centres[j];
    std::memcpy(m.windows.data() + j * zcol, f.windows.data() + j * zcol,
                sizeof(AreaIndex) * static_cast<size_t>(f.lengths[j]));
  }
}

void TablesStrategy::cluster(const Study& study, EvalTables& tables, const ScanWorkers& workers, int32_t R,
                             ClusterRecord& cluster) {
  passmaxima(study, tables, workers, R, cluster);
}

PartBuffers TablesStrategy::buffers(EvalTables& part) {
  MinimumTables& m = part.minimum;
  // The buffers point into the part and own nothing; resizing its vectors or destroying it leaves
  // them dangling.
  PartBuffers b;
  b.values = m.expected.data();
  b.lengths = m.lengths.data();
  b.centres = m.centres.data();
  b.entries = m.columns;
  b.windows = m.windows.data();
  // The cast comes before the product, which may pass the 32-bit range: 50000 columns of 50000
  // areas make 2.5 billion positions.
  b.windowcount = static_cast<int64_t>(m.columns) * m.maxareas;
  return b;
}

void DirectStrategy::allocate(const Config& config, EvalTables& tables, size_t) {
  qv::allocate(tables.direct.window, static_cast<size_t>(config.clustersize), "ErrMemory - MLC_z");
  qv::allocate(tables.direct.nullterms, static_cast<size_t>(tables.nrep), "ErrMemory - Lbin0");
}

bool DirectStrategy::makepart(const EvalTables& tables, EvalTables& part) {
  startpart(tables, part);
  part.minimum.columns = tables.minimum.columns;
  part.minimum.lowcolumn = tables.minimum.lowcolumn;
  part.minimum.maxareas = tables.minimum.maxareas;
  // A part has replicate 0 alone, so one null term is enough; it is copied now, which means
  // replicate 0's term must be filled before the part is made.
  part.direct.nullterms.assign(1, tables.direct.nullterms[0]);
  part.direct.window.assign(tables.direct.window.size(), 0);
  return true;
}

void DirectStrategy::mergeparts(const Study&, EvalTables& tables, const std::vector<EvalTables>& parts,
                                int32_t n) {
  // The highest statistic wins and ties go to the lower centre: 4.2 at centre 9 loses to 4.2 at
  // centre 3, whichever part comes first.
  int32_t best = -1;
  for (int32_t t = 0; t < n; ++t) {
    const EvalTables& p = parts[t];
    // A negative centre, as resetwindow leaves it, means the part recorded no window, so its
    // maxstat is not considered.
    if (p.direct.centre < 0) continue;
    if (best < 0 || p.maxstat[0] > parts[best].maxstat[0] ||
        (p.maxstat[0] == parts[best].maxstat[0] && p.direct.centre < parts[best].direct.centre)) {
      best = t;
    }
  }
  if (best < 0) return;
  const EvalTables& p = parts[best];
  // The tables start from -1, below every statistic.
  if (!(p.maxstat[0] > tables.maxstat[0])) return;
  tables.maxstat[0] = p.maxstat[0];
  tables.direct.length = p.direct.length;
  std::memcpy(tables.direct.window.data(), p.direct.window.data(),
              sizeof(AreaIndex) * static_cast<size_t>(p.direct.length));
}

void DirectStrategy::mergereplicate0(const Study&, EvalTables& into, const EvalTables& from) {
  if (from.direct.centre < 0) return;  // no window of that part
  // An into without a window accepts whatever from holds; otherwise from must have a higher
  // statistic, or an equal one at a lower centre.
  if (into.direct.centre >= 0 && !(from.maxstat[0] > into.maxstat[0]) &&
      !(from.maxstat[0] == into.maxstat[0] && from.direct.centre < into.direct.centre)) {
    return;
  }
  into.maxstat[0] = from.maxstat[0];
  into.direct.length = from.direct.length;
  into.direct.centre = from.direct.centre;
  // The copy does not grow the target, so into's window must already have room for from's length,
  // as it does when makepart sized both from the same tables.
  std::memcpy(into.direct.window.data(), from.direct.window.data(),
              sizeof(AreaIndex) * static_cast<size_t>(from.direct.length));
}

void DirectStrategy::cluster(const Study& study, EvalTables& tables, const ScanWorkers&, int32_t,
                             ClusterRecord& cluster) {
  directcluster(study, tables, cluster);
}

PartBuffers DirectStrategy::buffers(EvalTables& part) {
  PartBuffers b;
  b.values = part.maxstat.data();
  // The length and centre are single fields of the part, passed by address as arrays of one entry.
  b.lengths = &part.direct.length;
  b.centres = &part.direct.centre;
  b.entries = 1;
  b.windows = part.direct.window.data();
  // This is the full size of the window buffer, not the length of the window in it, so it stays
  // the same whatever window was found.
  b.windowcount = static_cast<int64_t>(part.direct.window.size());
  return b;
}

void mergereplicate0(const Study& study, EvalTables& into, const EvalTables& from) {
  // The strategy is taken from into alone; from must have been made for the same one, or the
  // fields read from it would not be those it filled.
  withstrategy(into.evaluation, [&](auto s) { s.mergereplicate0(study, into, from); });
}

}  // namespace qv
