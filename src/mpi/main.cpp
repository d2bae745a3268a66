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
//
// Before the scan the ranks agree (agree): each sends rank 0 how its load
// ended (ready, failed with a code and message, or ended at the usage lines)
// and a digest of its settings and of the bytes of every input file. Rank 0
// prints one verdict and every rank ends with its code unless all are ready
// and alike. This is the first exchange of the run and its size never
// depends on the inputs, so ranks that read different settings still meet.
#include <mpi.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/run.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/strategy.h"

namespace {

enum Tag : int { TagValues = 1, TagLengths, TagCentres, TagWindows };

// The MPI type of an area position (qv::AreaIndex).
MPI_Datatype areaindextype() {
  static_assert(std::is_same_v<qv::AreaIndex, int32_t> || std::is_same_v<qv::AreaIndex, int16_t>);
  return std::is_same_v<qv::AreaIndex, int32_t> ? MPI_INT32_T : MPI_INT16_T;
}

// Sends this rank's replicate-0 part to rank 0, or (on rank 0) merges every
// other rank's part into its own.
void mergepart(qv::EvalTables& part, const qv::Study& study, int rank, int ranks) {
  if (rank != 0) {
    const qv::PartBuffers b = qv::partbuffers(part);
    MPI_Send(b.values, b.entries, MPI_DOUBLE, 0, TagValues, MPI_COMM_WORLD);
    MPI_Send(b.lengths, b.entries, MPI_INT32_T, 0, TagLengths, MPI_COMM_WORLD);
    MPI_Send(b.centres, b.entries, MPI_INT32_T, 0, TagCentres, MPI_COMM_WORLD);
    MPI_Send(b.windows, static_cast<int>(b.windowcount), areaindextype(), 0, TagWindows, MPI_COMM_WORLD);
    return;
  }
  qv::EvalTables other;
  if (!qv::makepart(part, other)) qv::failmemory("ErrMemory -- minmZ");
  const qv::PartBuffers b = qv::partbuffers(other);
  for (int from = 1; from < ranks; ++from) {
    MPI_Recv(b.values, b.entries, MPI_DOUBLE, from, TagValues, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Recv(b.lengths, b.entries, MPI_INT32_T, from, TagLengths, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Recv(b.centres, b.entries, MPI_INT32_T, from, TagCentres, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Recv(b.windows, static_cast<int>(b.windowcount), areaindextype(), from, TagWindows, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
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
  if (cluster.nareas > 0) MPI_Bcast(cluster.areas.data(), cluster.nareas, areaindextype(), 0, MPI_COMM_WORLD);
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

// A 128-bit digest of a stream of bytes, in two lanes of 64-bit words. It
// tells files apart that differ by accident (another version, another
// folder), not files made to collide.
class Digest {
 public:
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += n;
    while (n > 0) {
      if (fill_ == 0 && n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
        p += 8;
        n -= 8;
        continue;
      }
      pending_[fill_++] = *p++;
      --n;
      if (fill_ == 8) {
        uint64_t w;
        std::memcpy(&w, pending_, 8);
        mix(w);
        fill_ = 0;
      }
    }
  }
  template <class T>
  void addvalue(const T& v) {
    add(&v, sizeof v);
  }
  void value(uint64_t out[2]) const {
    uint64_t a = a_, b = b_, tail = 0;
    std::memcpy(&tail, pending_, fill_);
    a = finish(a ^ tail ^ length_);
    b = finish(b + tail + (length_ << 1));
    out[0] = a;
    out[1] = b;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t finish(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
  }
  void mix(uint64_t w) {
    a_ = rotl(a_ ^ (w * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL + 0x52dce729ULL;
    b_ = rotl(b_ + (w * 0x9e3779b97f4a7c15ULL), 27) * 0xc2b2ae3d27d4eb4fULL ^ 0x38495ab5ULL;
  }
  uint64_t a_ = 0x6a09e667f3bcc908ULL, b_ = 0xbb67ae8584caa73bULL, length_ = 0;
  unsigned char pending_[8] = {};
  size_t fill_ = 0;
};

// What every rank compares: its settings and each input file it reads.
enum Item : int { ItemSettings, ItemCase, ItemCoordinates, ItemAdjacency, ItemCount };

// How a rank's load ended, with the digests it could take (sent as bytes:
// every rank runs the same program).
struct RankReport {
  int32_t status = 0;  // Ready, Failed or Ended
  int32_t code = 0;
  int32_t stream = 0;  // 0 standard output, 1 standard error
  int32_t messagebytes = 0;
  uint8_t have[ItemCount] = {};
  uint64_t digest[ItemCount][2] = {};
};
enum Status : int32_t { Ready = 0, Failed = 1, Ended = 2 };

// The digest of a file's bytes; false when it cannot be read.
bool digestfile(const std::optional<std::string>& path, uint64_t out[2]) {
  if (!path) return false;
  FILE* fp = std::fopen(path->c_str(), "rb");
  if (!fp) return false;
  Digest d;
  std::vector<char> buf(size_t{1} << 20);
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), fp)) > 0) d.add(buf.data(), got);
  const bool ok = !std::ferror(fp);
  std::fclose(fp);
  d.value(out);
  return ok;
}

// The digests of the settings that shape the scan (not the output names, the
// comment or the thread count, which may differ between ranks) and of the
// input files they name.
void digestinputs(const qv::RunSettings& s, RankReport& report) {
  Digest d;
  const int32_t values[] = {s.SIMCOUNT,
                            s.RANSEED,
                            s.CLUSTERSIZE,
                            s.CARTESIAN,
                            s.MODEL,
                            s.RANTYPE,
                            s.SCANMETHOD,
                            s.STATTYPE,
                            s.CASE.has_value(),
                            s.COORDINATES.has_value(),
                            s.MATRIX.has_value(),
                            s.NEIGHBOURS.has_value()};
  d.add(values, sizeof values);
  d.addvalue(s.RADIUS);
  d.addvalue(s.RALPHA);
  d.value(report.digest[ItemSettings]);
  report.have[ItemSettings] = 1;
  report.have[ItemCase] = digestfile(s.CASE, report.digest[ItemCase]);
  report.have[ItemCoordinates] = digestfile(s.COORDINATES, report.digest[ItemCoordinates]);
  report.have[ItemAdjacency] =
      digestfile(s.NEIGHBOURS ? s.NEIGHBOURS : s.MATRIX, report.digest[ItemAdjacency]);
}

struct Verdict {
  bool scan = false;  // every rank goes on to the scan
  int code = 0;       // else the code every rank ends with
};

// The agreement before the scan (see the top of the file); every rank calls it
// once. Rank 0 prints the verdict's message. `adjacency` names the adjacency
// input for the message ("matrix file" or "neighbour file").
Verdict agree(RankReport mine, const std::string& message, bool neighbours, int rank, int ranks) {
  mine.messagebytes = static_cast<int32_t>(message.size());
  std::vector<RankReport> all(rank == 0 ? static_cast<size_t>(ranks) : 0);
  MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD);
  std::vector<int> counts, offsets;
  std::string messages;
  if (rank == 0) {
    int total = 0;
    for (const RankReport& r : all) {
      counts.push_back(r.messagebytes);
      offsets.push_back(total);
      total += r.messagebytes;
    }
    messages.resize(static_cast<size_t>(total));
  }
  MPI_Gatherv(message.data(), mine.messagebytes, MPI_CHAR, messages.data(), counts.data(), offsets.data(),
              MPI_CHAR, 0, MPI_COMM_WORLD);

  int verdict[2] = {1, 0};  // scan, code
  if (rank == 0) {
    static const char* const names[ItemCount] = {"settings", "case file", "coordinates file", nullptr};
    const char* adjacency = neighbours ? "neighbour file" : "matrix file";
    std::string text;
    bool err = false;
    // Inputs that differ come first: they explain whatever else went wrong.
    for (int r = 1; r < ranks && text.empty(); ++r) {
      for (int item = 0; item < ItemCount; ++item) {
        if (!all[0].have[item] || !all[r].have[item]) continue;
        if (std::memcmp(all[0].digest[item], all[r].digest[item], sizeof all[0].digest[item]) == 0) continue;
        static const int codes[ItemCount] = {qv::exitcode::Setting, qv::exitcode::CaseFile,
                                             qv::exitcode::CoordinatesFile, qv::exitcode::MatrixFile};
        char line[160];
        std::snprintf(line, sizeof line, "ranks read different inputs: rank %d's %s %s", r,
                      names[item] ? names[item] : adjacency, item == ItemSettings ? "differ" : "differs");
        text = line;
        verdict[0] = 0;
        verdict[1] = codes[item];
        break;
      }
    }
    // Else the failure of the first rank that failed (every rank alike, as a
    // rule, when the inputs are the same), named by rank when rank 0 itself
    // did not meet it.
    for (int r = 0; r < ranks && verdict[0] == 1; ++r) {
      if (all[r].status != Failed) continue;
      text.assign(messages, static_cast<size_t>(offsets[r]), static_cast<size_t>(counts[r]));
      if (r != 0 && !text.empty()) text = "rank " + std::to_string(r) + ": " + text;
      err = all[r].stream != 0;
      verdict[0] = 0;
      verdict[1] = all[r].code;
    }
    // A rank that printed the usage lines (rank 0: all end with its code; another
    // rank: it was given another command line).
    for (int r = 0; r < ranks && verdict[0] == 1; ++r) {
      if (all[r].status != Ended) continue;
      verdict[0] = 0;
      verdict[1] = all[r].code;
      if (r != 0) {
        text = "ranks read different inputs: rank " + std::to_string(r) + "'s command line differs";
        verdict[1] = qv::exitcode::ParamFile;
      }
    }
    if (!text.empty()) {
      std::fflush(stdout);
      std::fputs(text.c_str(), err ? stderr : stdout);
      std::fflush(stdout);
      std::fflush(stderr);
    }
  }
  MPI_Bcast(verdict, 2, MPI_INT, 0, MPI_COMM_WORLD);
  return Verdict{verdict[0] == 1, verdict[1]};
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  // Rank 0 alone prints. Another rank keeps its standard output only for a
  // failure of its own during the scan, which no other rank can print.
  int ownout = -1;
  if (rank != 0) {
    ownout = dup(STDOUT_FILENO);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
      MPI_Abort(MPI_COMM_WORLD, qv::exitcode::Internal);
    }
  }

  // Every rank ends in one of three places: before the scan (the ranks agree
  // first, see agree), inside it (a rank that fails there cannot finish the
  // collective steps: it prints its message and the job is aborted with its
  // code), or after it.
  enum class Phase { Loading, Refused, Scanning, Done };
  Phase phase = Phase::Loading;
  RankReport mine;
  bool neighbours = false;
  std::optional<qv::RunError> failure;

  DistributedRun run;
  run.split.rank = rank;
  run.split.ranks = ranks;
  run.split.gathermaxima = [ranks](std::vector<double>& maxstat, int32_t nrep) {
    gathermaxima(maxstat, nrep, ranks);
  };
  run.split.sharecluster = sharecluster;
  run.split.mergepart = [rank, ranks](const qv::Study& study, qv::EvalTables& part) {
    mergepart(part, study, rank, ranks);
  };
  run.onsettings = [&](const qv::RunSettings& settings) {
    neighbours = settings.NEIGHBOURS.has_value();
    digestinputs(settings, mine);
  };
  run.beforescan = [&] {
    mine.status = Ready;
    const Verdict v = agree(mine, "", neighbours, rank, ranks);
    if (!v.scan) {
      phase = Phase::Refused;  // rank 0 has printed why
      throw qv::RunError{v.code, "", qv::Stream::Out};
    }
    phase = Phase::Scanning;
  };
  run.afterscan = [&] { phase = Phase::Done; };
  run.onfailure = [&](const qv::RunError& e) {
    if (phase == Phase::Loading) {
      failure = e;  // printed by rank 0 once the ranks agree
      return true;
    }
    if (phase == Phase::Refused) return true;
    if (rank != 0 && ownout >= 0 && !e.message.empty()) {
      const std::string text = "rank " + std::to_string(rank) + ": " + e.message;
      if (write(ownout, text.data(), text.size()) < 0) {
        // Nowhere else to say it: the code still ends the job.
      }
    }
    return rank != 0;
  };

  int code = runqorvex(argc, argv, &run);

  if (phase == Phase::Loading) {
    // This rank ended before the scan: a failure, or the usage lines.
    mine.status = failure ? Failed : Ended;
    mine.code = code;
    mine.stream = failure && failure->stream == qv::Stream::Err ? 1 : 0;
    code = agree(mine, failure ? failure->message : std::string(), neighbours, rank, ranks).code;
  } else if (phase == Phase::Scanning && code != 0) {
    MPI_Abort(MPI_COMM_WORLD, code);
  }
  MPI_Finalize();
  return code;
}
