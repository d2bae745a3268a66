// The tie-heavy studies on which runs with several scan threads (or several
// processes) must give the same output as one thread, and a runner that
// returns everything a run printed and wrote, masked.
//
// The maps are built for ties: every area has the same expected count (or
// population), so windows of equal size and equal cases have exactly equal
// expected counts and statistics, and two mirrored hot spots give the most
// likely cluster an exact twin at the far end of the map. One thread keeps the
// window it meets first (the lower centre); threads that take different
// centres, or different replicate ranges, must come to the same choice.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvrun.h"

namespace qvmirrored {

using qvdriver::Sandbox;

struct Map {
  int rows = 0;
  int cols = 0;
  std::vector<int> observed;
  std::vector<long> population;  // expected count (Poisson) or population (binomial)
};

// A rows x cols grid with the same weight everywhere (Poisson: expected 1) and
// hot spots that come in pairs of equal strength.
inline Map mirroredmap(int rows, int cols, int base, int hot, long weight, bool binomial) {
  Map m;
  m.rows = rows;
  m.cols = cols;
  const int N = rows * cols;
  m.population.assign(N, weight);
  m.observed.assign(N, 0);
  for (int i = 0; i < N; ++i) {
    // A fixed background pattern with a few repeats, kept symmetric under the
    // half turn of the grid.
    const int j = std::min(i, N - 1 - i);
    m.observed[i] = base + (j % 3 == 0 ? 1 : 0) - (j % 5 == 0 ? 1 : 0);
  }
  // Hot spots of three areas in all four corners: the pair in the first and
  // last corner, then (one case weaker) the pair in the other two. Each pair is
  // one window and its half-turn image, with exactly equal statistics.
  for (int k : {0, 1, cols}) {
    m.observed[k] = hot;
    m.observed[N - 1 - k] = hot;
  }
  for (int k : {cols - 1, cols - 2, 2 * cols - 1}) {
    m.observed[k] = hot - 1;
    m.observed[N - 1 - k] = hot - 1;
  }
  // Poisson: every expected count is 1 and is rescaled to the same value.
  if (!binomial) m.population.assign(N, 1);
  return m;
}

inline std::map<std::string, std::string> files(const Map& m, const std::string& params) {
  std::ostringstream cases, coords, matrix;
  const int N = m.rows * m.cols;
  for (int i = 0; i < N; ++i) {
    const int r = i / m.cols, c = i % m.cols;
    cases << "A" << i << ' ' << m.observed[i] << ' ' << m.population[i] << '\n';
    coords << "A" << i << ' ' << r << ' ' << c << '\n';
    matrix << "A" << i;
    for (int j = 0; j < N; ++j) {
      const int r2 = j / m.cols, c2 = j % m.cols;
      matrix << ' ' << ((std::abs(r - r2) + std::abs(c - c2) == 1) ? 1 : 0);
    }
    matrix << '\n';
  }
  return {{"cases.txt", cases.str()},
          {"coords.txt", coords.str()},
          {"matrix.txt", matrix.str()},
          {"params.txt",
           "CASE=cases.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=results.txt\n"
           "LAMBDAFILE=lambda.txt\nNODEFILE=node.txt\nEDGEFILE=edge.txt\nCARTESIAN=1\nRANSEED=11\n" +
               params}};
}

inline std::string mask(const std::string& text) {
  static const std::regex times(
      "(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*");
  return std::regex_replace(text, times, "$1MASKED");
}

// Runs the study with the given THREADS and returns stdout, stderr, the exit
// code and every file the run wrote, masked. `launch`, when given, is the
// command that runs the program (without its argument); qorvex otherwise.
inline std::map<std::string, std::string> run(const std::map<std::string, std::string>& inputs, int threads,
                                              const std::string& launch = "") {
  Sandbox box;
  box.putfiles(inputs);
  box.put("params.txt", inputs.at("params.txt") + "THREADS=" + std::to_string(threads) + "\n");
  const qvdriver::Outcome o = launch.empty() ? box.run() : box.exec(launch + " /params.txt");
  std::map<std::string, std::string> out{
      {"<stdout>", mask(o.out)}, {"<stderr>", o.err}, {"<exit>", std::to_string(o.code)}};
  for (const auto& entry : std::filesystem::directory_iterator(box.dir)) {
    const std::string name = entry.path().filename().string();
    if (!inputs.count(name)) out[name] = mask(qvdriver::readfile(entry.path()));
  }
  return out;
}

inline int clusters(const std::string& clt) {
  // One line per area: name, cluster number, coordinates.
  int most = 0;
  std::istringstream in(clt);
  std::string name;
  int number = 0;
  std::string rest;
  while (in >> name >> number && std::getline(in, rest)) most = std::max(most, number);
  return most;
}

struct Case {
  const char* name;
  bool binomial;
  int base;
  int hot;
  long weight;  // population per area (binomial)
  const char* params;
};

inline const Case kCases[] = {
    // Poisson with the minimum-expected tables.
    {"tables flexible", false, 2, 9, 0, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=6\nSIMCOUNT=99\n"},
    {"tables circular", false, 2, 9, 0, "SCANMETHOD=CIRCULAR\nCLUSTERSIZE=12\nSIMCOUNT=99\n"},
    {"tables flexible restricted", false, 2, 9, 0,
     "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=6\nSIMCOUNT=99\nSTATTYPE=1\nRALPHA=0.4\n"},
    {"tables without replicates", false, 2, 9, 0, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=5\nSIMCOUNT=0\n"},
    // Poisson with direct evaluation: more than 99,999,999 / SIMCOUNT cases.
    {"Poisson direct flexible", false, 30000, 30900, 0, "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=5\nSIMCOUNT=99\n"},
    {"Poisson direct circular", false, 30000, 30900, 0, "SCANMETHOD=CIRCULAR\nCLUSTERSIZE=10\nSIMCOUNT=99\n"},
    // Binomial, always direct.
    {"binomial flexible", true, 3, 12, 100,
     "MODEL=BINOMIAL\nSCANMETHOD=FLEXIBLE\nCLUSTERSIZE=6\nSIMCOUNT=49\n"},
    {"binomial circular restricted", true, 3, 12, 100,
     "MODEL=BINOMIAL\nSCANMETHOD=CIRCULAR\nCLUSTERSIZE=10\nSIMCOUNT=49\nSTATTYPE=1\nRALPHA=0.4\n"},
    {"binomial independent counts", true, 3, 12, 100,
     "MODEL=BINOMIAL\nRANTYPE=BINOMIAL\nSCANMETHOD=FLEXIBLE\nCLUSTERSIZE=5\nSIMCOUNT=49\n"},
    // Windows limited to a share of the total: the pruned search (CLUSTERSIZE 14
    // with the tables) and the circular one, each held to a few areas.
    {"tables flexible population share", false, 2, 9, 0,
     "SCANMETHOD=FLEXIBLE\nCLUSTERSIZE=14\nSIMCOUNT=99\nMAXPOPSHARE=0.1\n"},
    {"binomial circular population share", true, 3, 12, 100,
     "MODEL=BINOMIAL\nSCANMETHOD=CIRCULAR\nCLUSTERSIZE=20\nSIMCOUNT=49\nMAXPOPSHARE=0.15\n"},
};

}  // namespace qvmirrored
