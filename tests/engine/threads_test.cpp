// Runs with any number of scan threads give the same console output and the
// same files, byte for byte (dates and running times masked), as one thread.
// The studies (mirrored.h) are built for ties.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mirrored.h"

namespace {

using namespace qvmirrored;

TEST(Threads, OutputIsTheSameForAnyThreadCount) {
  // The scan uses no more threads than the hardware has; let it believe in
  // enough of them for three.
  setenv("QORVEX_HARDWARE_THREADS", "4", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Map m = mirroredmap(6, 7, c.base, c.hot, c.weight, c.binomial);
    const auto inputs = files(m, c.params);
    const auto one = run(inputs, 1);
    ASSERT_EQ(one.at("<exit>"), "0") << one.at("<stdout>");
    ASSERT_TRUE(one.count("results.txt.clt"));
    // The secondary passes, where the centres are shared out, meet the second
    // pair of tied hot spots.
    if (std::string(c.params).find("SIMCOUNT=0") == std::string::npos) {
      EXPECT_GE(clusters(one.at("results.txt.clt")), 3);
    }
    for (int threads : {2, 3}) {
      const auto many = run(inputs, threads);
      ASSERT_EQ(many.size(), one.size()) << threads << " threads";
      for (const auto& [name, text] : one) {
        EXPECT_EQ(many.at(name), text) << name << " with " << threads << " threads";
      }
    }
  }
}

}  // namespace
