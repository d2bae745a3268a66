// qorvex-mpi: the scan of qorvex spread over the ranks of an MPI job,
//   mpirun -np R qorvex-mpi /params.txt
// Every rank reads the inputs and draws the replicates; pass 0 gives each rank
// a contiguous range of replicates, the secondary passes deal the centres out
// over the ranks. Rank 0 alone prints and writes, and its console output and
// files are those of qorvex with one thread.
//
// What travels between the ranks:
// - pass 0: the maxima of every rank's replicates (one double per replicate),
//   gathered on every rank, and rank 0's cluster (its window and numbers);
// - each secondary pass: every rank's replicate-0 part (one entry per case
//   count, with its window and centre; or the best window alone under the
//   direct evaluation) to rank 0, merged there, and rank 0's cluster back.
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/run.h"
#include "core/error.h"
#include "engine/engine.h"

namespace {

enum Tag : int { TagValues = 1, TagCounts, TagWindows };

// Sends this rank's replicate-0 part to rank 0, or (on rank 0) merges every
// other rank's part into its own.
void mergepart(qv::EvalTables& part, const qv::Study& study, int rank, int ranks) {
  const bool direct = part.evaluation == qv::Evaluation::Direct;
  const int ncol = direct ? 1 : part.ncol;
  const int zrows = direct ? 1 : part.ncol;
  const int zcount = zrows * part.zcol;
  if (rank != 0) {
    std::vector<int32_t> counts(2 * static_cast<size_t>(ncol));
    if (direct) {
      counts[0] = part.MLC_zlength;
      counts[1] = part.MLC_zcentre;
    } else {
      for (int j = 0; j < ncol; ++j) {
        counts[2 * j] = part.minmZ_zlength[j];
        counts[2 * j + 1] = part.minmZ_zcentre[j];
      }
    }
    MPI_Send(direct ? part.maxstat.data() : part.minmZ.data(), ncol, MPI_DOUBLE, 0, TagValues,
             MPI_COMM_WORLD);
    MPI_Send(counts.data(), 2 * ncol, MPI_INT32_T, 0, TagCounts, MPI_COMM_WORLD);
    MPI_Send(direct ? part.MLC_z.data() : part.minmZ_z.data(), zcount, MPI_INT16_T, 0, TagWindows,
             MPI_COMM_WORLD);
    return;
  }
  qv::EvalTables other;
  other.evaluation = part.evaluation;
  other.nrep = 1;
  other.ncol = part.ncol;
  other.zcol = part.zcol;
  other.maxstat.assign(1, -1.0);
  std::vector<int32_t> counts(2 * static_cast<size_t>(ncol));
  if (direct) {
    other.MLC_z.assign(static_cast<size_t>(zcount), 0);
  } else {
    other.minmZ.assign(static_cast<size_t>(ncol), 0.0);
    other.minmZ_zlength.assign(static_cast<size_t>(ncol), 0);
    other.minmZ_zcentre.assign(static_cast<size_t>(ncol), -1);
    other.minmZ_z.assign(static_cast<size_t>(zcount), 0);
  }
  for (int from = 1; from < ranks; ++from) {
    MPI_Recv(direct ? other.maxstat.data() : other.minmZ.data(), ncol, MPI_DOUBLE, from, TagValues,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Recv(counts.data(), 2 * ncol, MPI_INT32_T, from, TagCounts, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Recv(direct ? other.MLC_z.data() : other.minmZ_z.data(), zcount, MPI_INT16_T, from, TagWindows,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (direct) {
      other.MLC_zlength = counts[0];
      other.MLC_zcentre = counts[1];
    } else {
      for (int j = 0; j < ncol; ++j) {
        other.minmZ_zlength[j] = counts[2 * j];
        other.minmZ_zcentre[j] = counts[2 * j + 1];
      }
    }
    qv::mergereplicate0(study, part, other);
  }
}

// Rank 0's cluster to every rank.
void sharecluster(qv::ClusterRecord& cluster) {
  int32_t counts[2] = {cluster.nareas, cluster.cases};
  double values[2] = {cluster.expected, cluster.statistic};
  MPI_Bcast(counts, 2, MPI_INT32_T, 0, MPI_COMM_WORLD);
  MPI_Bcast(values, 2, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  cluster.nareas = counts[0];
  cluster.cases = counts[1];
  cluster.expected = values[0];
  cluster.statistic = values[1];
  cluster.areas.resize(static_cast<size_t>(cluster.nareas));
  if (cluster.nareas > 0) MPI_Bcast(cluster.areas.data(), cluster.nareas, MPI_INT16_T, 0, MPI_COMM_WORLD);
}

// Every rank's replicate maxima to every rank.
void gathermaxima(std::vector<double>& maxstat, int32_t nrep, int ranks) {
  std::vector<int> counts(static_cast<size_t>(ranks)), offsets(static_cast<size_t>(ranks));
  for (int r = 0; r < ranks; ++r) {
    int32_t first, last;
    qv::replicaterange(nrep, r, ranks, first, last);
    offsets[r] = first;
    counts[r] = last - first + 1;
  }
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, maxstat.data(), counts.data(), offsets.data(),
                 MPI_DOUBLE, MPI_COMM_WORLD);
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  if (rank != 0) {
    // Rank 0 alone prints: every rank reads the same inputs and meets the
    // same input errors, so its messages are everybody's.
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
      MPI_Abort(MPI_COMM_WORLD, qv::exitcode::Internal);
    }
  }

  // The study is loaded on every rank before the scan, so each rank ends in
  // one of three places: before the scan (a failure there is agreed on by all
  // ranks, which end with the same code), inside it (a rank that fails there
  // cannot finish the collective steps: the job is aborted with its code), or
  // after it.
  enum class Phase { Loading, Scanning, Done };
  Phase phase = Phase::Loading;
  bool agreed = false;

  DistributedRun run;
  run.split.rank = rank;
  run.split.ranks = ranks;
  run.split.gathermaxima = [ranks](std::vector<double>& maxstat, int32_t nrep) {
    gathermaxima(maxstat, nrep, ranks);
  };
  run.split.sharecluster = sharecluster;
  run.beforescan = [&] {
    int mine = 0, worst = 0;
    MPI_Allreduce(&mine, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    agreed = true;
    // Another rank could not load the study (rank 0 printed why, when it was
    // rank 0's failure).
    if (worst != 0) throw qv::RunError{worst, "", qv::Stream::Err};
    phase = Phase::Scanning;
  };
  run.afterscan = [&] { phase = Phase::Done; };
  run.split.mergepart = [rank, ranks](const qv::Study& study, qv::EvalTables& part) {
    mergepart(part, study, rank, ranks);
  };

  int code = runqorvex(argc, argv, &run);

  if (!agreed) {
    // Every rank ended before the scan (each met the same input error, or
    // printed the usage): all end with the same code.
    int worst = 0;
    MPI_Allreduce(&code, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    code = worst;
  } else if (phase == Phase::Scanning && code != 0) {
    MPI_Abort(MPI_COMM_WORLD, code);
  }
  MPI_Finalize();
  return code;
}
