// The combined uniform generator: published values, faults and the unit interval.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "random/ranlib.h"
#include "rng_support.h"

using namespace qv;
using qvtest::forcenext;
using qvtest::runending;

// Generators are numbered from 1, so the seeds given to seedall belong to index 1 and the later
// ones are derived in turn.
TEST(Generator, DefaultSeedsOfGeneratorTwo) {
  Rng rng;
  seedall(rng, 1234567890, 123456789);
  EXPECT_EQ(rng.initial_seed1[2], 1270879355);
  EXPECT_EQ(rng.initial_seed2[2], 1392541422);
  // Each generator starts 2^50 steps after the previous one.
  for (int g = 2; g <= kNumGenerators; ++g) {
    // The int64_t operand widens the product, which would overflow 32 bits before the remainder is
    // taken.
    EXPECT_EQ(rng.initial_seed1[g], int64_t{2082007225} * rng.initial_seed1[g - 1] % 2147483563);
    EXPECT_EQ(rng.initial_seed2[g], int64_t{784306273} * rng.initial_seed2[g - 1] % 2147483399);
    EXPECT_EQ(rng.current_seed2[g], rng.initial_seed2[g]);
    EXPECT_EQ(rng.block_seed1[g], rng.initial_seed1[g]);
  }
  // Mode 0 reads the current generator into g, mode 1 selects the one that g names; seedall leaves
  // generator 1 current.
  int32_t g = 0;
  gscgn(rng, 0, &g);
  EXPECT_EQ(g, 1);
}

// The first draw seeds a fresh state by itself and then takes one step. From 1234567890 and
// 123456789, the seeds become 40014 * 1234567890 mod 2147483563 = 1435150771 and 40692 * 123456789
// mod 2147483399 = 739987727; their difference, 695163044, is the result.
TEST(Generator, FirstDrawOfAFreshState) {
  Rng rng;
  EXPECT_EQ(nxtint(rng), 695163044);
  EXPECT_EQ(rng.current_seed1[1], 1435150771);
  EXPECT_EQ(rng.current_seed2[1], 739987727);
  EXPECT_EQ(rng.initialised, 1);
  EXPECT_EQ(rng.seeds_set, 1);
}

TEST(Generator, AdvanceByDefaultSeed) {
  Rng rng;
  nxtint(rng);
  // The jump replaces the initial, block and current seeds together, so a later restart returns to
  // the advanced state and not to the old seeds.
  advnst(rng, 5489);
  EXPECT_EQ(rng.initial_seed1[1], 1252178927);
  EXPECT_EQ(rng.initial_seed2[1], 898307708);
  EXPECT_EQ(rng.block_seed1[1], 1252178927);
  EXPECT_EQ(rng.current_seed2[1], 898307708);
  EXPECT_EQ(nxtint(rng), 126257068);
  EXPECT_EQ(nxtint(rng), 742862025);
  EXPECT_EQ(nxtint(rng), 656578161);
}

TEST(Generator, AdvanceBySmallAndNegativeExponents) {
  Rng zero;
  nxtint(zero);
  // Exponent 0 still moves 2^0 = 1 step. The second draw of the stream is skipped, and the next
  // two calls give the third and the fourth.
  advnst(zero, 0);
  EXPECT_EQ(nxtint(zero), 1059541850);
  const int32_t second = nxtint(zero);
  EXPECT_EQ(second, 620042603);

  Rng one;
  nxtint(one);
  // Exponent 1 skips two draws, so the first value here is the fourth of the stream, the same as
  // `second` above.
  advnst(one, 1);
  EXPECT_EQ(nxtint(one), 620042603);

  // Negative exponents act as 0, down to the smallest int32_t.
  for (int32_t k : {-1, -5, -2147483647 - 1}) {
    Rng neg;
    nxtint(neg);
    advnst(neg, k);
    EXPECT_EQ(nxtint(neg), 1059541850) << k;
  }
}

TEST(Generator, AdvanceMatchesStepping) {
  // advnst(k) continues from the state 2^k steps on: compare with plain draws.
  for (int32_t k : {2, 5, 10}) {
    Rng jump, walk;
    nxtint(jump);
    nxtint(walk);
    advnst(jump, k);
    for (int32_t i = 0; i < (1 << k); ++i) nxtint(walk);
    EXPECT_EQ(nxtint(jump), nxtint(walk)) << k;
  }
}

TEST(Generator, SquaringsEqualRepeatedModularProducts) {
  // The advance takes a^(2^k) by reducing the exponent; it must equal k
  // successive squarings for every k, including seeds far beyond the default.
  for (auto [a, m] : {std::pair<int32_t, int32_t>{40014, 2147483563}, {40692, 2147483399}}) {
    int32_t b = a;
    // At the top of each pass b holds a^(2^k) mod m; k = 0 is a itself, so the comparison comes
    // before the squaring.
    for (int32_t k = 0; k <= 20000; ++k) {
      ASSERT_EQ(squarings(a, k, m), b) << k;
      b = mltmod(b, b, m);
    }
    EXPECT_EQ(squarings(a, -7, m), a);
  }
  // The largest seed finishes at once.
  Rng rng;
  nxtint(rng);
  advnst(rng, 2147483647);
  EXPECT_GT(nxtint(rng), 0);
}

TEST(Generator, ModularProductAgainstWideArithmetic) {
  // m - 1 is -1 modulo m, so its square is 1.
  EXPECT_EQ(mltmod(2147483562, 2147483562, 2147483563), 1);
  const int32_t ms[] = {2147483563, 2147483399, 2147483647, 32771, 65537, 7};
  uint64_t x = 12345;
  for (int32_t m : ms) {
    for (int i = 0; i < 2000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // Both factors are drawn from 1 to m - 1, because mltmod ends the run on anything outside
      // that range.
      const int32_t a = 1 + static_cast<int32_t>((x >> 33) % static_cast<uint64_t>(m - 1));
      const int32_t s = 1 + static_cast<int32_t>((x >> 7) % static_cast<uint64_t>(m - 1));
      ASSERT_EQ(mltmod(a, s, m), static_cast<int32_t>(int64_t{a} * s % m)) << a << " " << s << " " << m;
    }
    // the edges of the range
    EXPECT_EQ(mltmod(m - 1, m - 1, m), 1);
    EXPECT_EQ(mltmod(1, m - 1, m), m - 1);
    // 32768 is reduced first to stay below m: it becomes 1 for m = 7 and stays 32768 for m =
    // 32771.
    EXPECT_EQ(mltmod(32768 % m == 0 ? 1 : 32768 % m, m - 1, m),
              static_cast<int32_t>(int64_t{32768 % m == 0 ? 1 : 32768 % m} * (m - 1) % m));
  }
}

TEST(Generator, UnitIntervalEnds) {
  Rng rng;
  nxtint(rng);
  struct Case {
    int32_t z;
    bool one;
  };
  // Floats just below 1 are 2^-24 apart, so a value less than 2^-25 under 1 rounds up to it.
  // Scaled by about 1/2147483563, 2147483500 falls 63 units short (2.93e-8) and gives 1;
  // 2147483499 falls 64 short, just past the halfway point, and stays below. Users of unifrn must
  // therefore expect exactly 1, but not 0.
  for (Case c : {Case{2147483562, true}, Case{2147483561, true}, Case{2147483500, true},
                 Case{2147483499, false}, Case{1073741824, false}}) {
    forcenext(rng, c.z);
    const float u = unifrn(rng);
    if (c.one) {
      EXPECT_EQ(u, 1.0f) << c.z;
    } else {
      EXPECT_LT(u, 1.0f) << c.z;
    }
  }
  forcenext(rng, 1);
  const float smallest = unifrn(rng);
  EXPECT_GT(smallest, 0.0f);
  EXPECT_NEAR(smallest, 4.6566129e-10f, 1e-16f);
}

TEST(Generator, UniformsAreCounted) {
  Rng rng;
  EXPECT_EQ(rng.uniforms, 0u);
  for (int i = 0; i < 5; ++i) unifrn(rng);
  nxtint(rng);  // integers drawn directly are not uniforms
  EXPECT_EQ(rng.uniforms, 5u);
}

TEST(Generator, BlocksAndRestarts) {
  Rng rng;
  seedall(rng, 1234567890, 123456789);
  const int32_t first = nxtint(rng);
  nxtint(rng);
  initgn(rng, -1);  // back to the initial seeds
  EXPECT_EQ(nxtint(rng), first);
  // The jump counts from the start of the block, not from the current state: the draw just made
  // does not shift the new block seed.
  initgn(rng, 1);  // next block: 2^30 steps on
  EXPECT_EQ(rng.block_seed1[1],
            static_cast<int32_t>(int64_t{1234567890} * qvtest::powmod(40014, int64_t{1} << 30, 2147483563) %
                                 2147483563));
  EXPECT_EQ(rng.block_seed1[1], mltmod(1033780774, 1234567890, 2147483563));
  EXPECT_EQ(rng.current_seed2[1], mltmod(1494757890, 123456789, 2147483399));
  // Moves the current seeds off the block start, so that the restart has something to undo.
  nxtint(rng);
  initgn(rng, 0);  // back to the start of the block
  EXPECT_EQ(rng.current_seed1[1], rng.block_seed1[1]);

  // The spacing multiplier is 40014^(2^50) mod m1.
  EXPECT_EQ(qvtest::powmod(40014, int64_t{1} << 50, 2147483563), 2082007225);
  EXPECT_EQ(qvtest::powmod(40692, int64_t{1} << 50, 2147483399), 784306273);

  // Switching generators keeps each one's state.
  int32_t g = 3;
  gscgn(rng, 1, &g);
  EXPECT_EQ(rng.current_generator, 3);
  // setsd writes to the selected generator, here number 3.
  setsd(rng, 11, 22);
  EXPECT_EQ(rng.initial_seed1[3], 11);
  EXPECT_EQ(rng.current_seed2[3], 22);
}

TEST(Generator, FaultsEndTheRunWithTheirTexts) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so each case builds its own
    // Rng.
    void (*call)();
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"advnst fresh",
       [] {
         Rng r;
         advnst(r, 5489);
       },
       1, " ADVNST called before random generator initialized - ABORT"},
      {"initgn fresh",
       [] {
         Rng r;
         initgn(r, -1);
       },
       1, " INITGN called before random number generator  initialized -- abort!\n"},
      {"initgn type",
       [] {
         Rng r;
         // Seeds the state first; otherwise initgn would stop at its initialisation check before
         // looking at the type.
         nxtint(r);
         initgn(r, 2);
       },
       1, "isdtyp not in range in INITGN\n"},
      {"setsd fresh",
       [] {
         Rng r;
         setsd(r, 1, 1);
       },
       1, " SETSD called before random number generator  initialized -- abort!\n"},
      {"gscgn 33",
       [] {
         Rng r;
         int32_t g = 33;
         gscgn(r, 1, &g);
       },
       0, " Generator number out of range in GSCGN"},
      {"gscgn 0",
       [] {
         Rng r;
         int32_t g = 0;
         gscgn(r, 1, &g);
       },
       0, " Generator number out of range in GSCGN"},
      {"mltmod a = 0", [] { mltmod(0, 5, 2147483563); }, 1,
       " a, m, s out of order in mltmod - ABORT!"
       " a =            0 s =            5 m =   2147483563\n"
       " mltmod requires: 0 < a < m; 0 < s < m"},
      {"mltmod s = m", [] { mltmod(3, 7, 7); }, 1,
       " a, m, s out of order in mltmod - ABORT!"
       " a =            3 s =            7 m =            7\n"
       " mltmod requires: 0 < a < m; 0 < s < m"},
      {"stopmsg", [] { stopmsg("some text"); }, 0, "some text\n"},
      {"stopmsg empty", [] { stopmsg(nullptr); }, 0, ""},
  };
  for (const Case& c : cases) {
    const auto e = runending(c.call);
    // Some faults end the run with code 0, so the code alone cannot tell them from a normal
    // return.
    EXPECT_TRUE(e.ended) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    // The whole text is compared, so padding and missing final newlines count too.
    EXPECT_EQ(e.err, c.err) << c.what;
    EXPECT_EQ(e.out, "") << c.what;
  }
}
