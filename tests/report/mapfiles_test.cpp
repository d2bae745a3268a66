// The map files read back with the reader that sits beside their writer: a run
// of qorvex on the bundled example, then every area, pair and cluster compared
// with the inputs and with the cluster list the same run wrote.
#include "report/mapfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "qvrun.h"

namespace {

using namespace qvdriver;

const std::filesystem::path ncdir = std::filesystem::path(QORVEX_SOURCE_DIR) / "examples/nc-sids";

TEST(MapFiles, WhatTheRunWroteReadsBack) {
  Sandbox box;
  for (const char* f : {"expected.txt", "coords.txt", "matrix.txt"}) box.put(f, readfile(ncdir / f));
  box.put(
      "params.txt",
      "CASE=expected.txt\nCOORDINATES=coords.txt\nMATRIX=matrix.txt\nRESULTS=out.txt\nLAMBDAFILE=lambda.txt\n"
      "NODEFILE=node.txt\nEDGEFILE=edge.txt\nSIMCOUNT=19\nCLUSTERSIZE=8\n");
  ASSERT_EQ(box.run().code, 0);

  qv::MapFiles run;
  std::string error;
  ASSERT_TRUE(qv::readlambdafile((box.dir / "lambda.txt").string(), run, error)) << error;
  ASSERT_TRUE(qv::readnodefile((box.dir / "node.txt").string(), run, error)) << error;
  EXPECT_EQ(run.maxima.size(), 20u);

  // Areas: the coordinates file's names and numbers, in its order.
  std::istringstream coords(readfile(box.dir / "coords.txt"));
  std::string name;
  double first, second;
  size_t i = 0;
  while (coords >> name >> first >> second) {
    ASSERT_LT(i, run.areas.size());
    EXPECT_EQ(run.areas[i].name, name);
    EXPECT_EQ(run.areas[i].first, first);
    EXPECT_EQ(run.areas[i].second, second);
    ++i;
  }
  EXPECT_EQ(i, run.areas.size());

  // Pairs: one per edge line.
  std::istringstream edges(readfile(box.dir / "edge.txt"));
  size_t pairs = 0;
  int a, b;
  while (edges >> a >> b) {
    ASSERT_LT(pairs, run.pairs.size());
    EXPECT_EQ(run.pairs[pairs].a1, run.areas[a].first);
    EXPECT_EQ(run.pairs[pairs].b2, run.areas[b].second);
    ++pairs;
  }
  EXPECT_EQ(pairs, run.pairs.size());

  // Clusters: the members the cluster list names, cluster by cluster.
  std::map<int, std::set<std::string>> listed;
  std::istringstream clt(readfile(box.dir / "out.txt.clt"));
  std::string line;
  while (std::getline(clt, line)) {
    std::istringstream l(line);
    int number;
    l >> name >> number;
    listed[number].insert(name);
  }
  ASSERT_EQ(run.clusters.size(), listed.size());
  for (const qv::MapCluster& c : run.clusters) {
    std::set<std::string> members;
    for (int m : c.members) members.insert(run.areas[m].name);
    EXPECT_EQ(members, listed[c.number]) << "cluster " << c.number;
    EXPECT_GT(c.p, 0.0);
    EXPECT_LE(c.p, 1.0);
  }

  // A file of another layout is refused with the line that is wrong.
  box.put("bad.txt", "2\n1.5\nx\n");
  qv::MapFiles bad;
  EXPECT_FALSE(qv::readlambdafile((box.dir / "bad.txt").string(), bad, error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

}  // namespace
