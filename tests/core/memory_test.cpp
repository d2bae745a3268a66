// Tables that the memory cannot hold end the run with their own "ErrMemory"
// message and code 1 before any of their pages is touched.
#include "core/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

uint64_t physicalmemory() {
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
}

// Runs f and returns the exit code it ended with (-100 when it returned) and its message.
template <class F>
std::pair<int, std::string> ending(F&& f) {
  try {
    f();
  } catch (const qv::RunError& e) {
    EXPECT_EQ(e.stream, qv::Stream::Out);
    return {e.code, e.message};
  }
  return {-100, ""};
}

}  // namespace

TEST(TableMemory, TablesLargerThanTheMemoryAreRefusedUntouched) {
  // Twice the physical memory: beyond what the system could ever back, yet a
  // size the allocator might lend under overcommit.
  const uint64_t bytes = 2 * physicalmemory();
  std::vector<double> d;
  auto [code, out] = ending([&] { qv::allocate(d, bytes / sizeof(double), "ErrMemory -- cases"); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "ErrMemory -- cases");
  EXPECT_TRUE(d.empty());
  // Beyond what a vector can address at all (the length_error path).
  std::vector<int32_t> i;
  std::tie(code, out) = ending([&] { qv::allocate(i, SIZE_MAX / 2, "ErrMemory - nG"); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "ErrMemory - nG");
  // Small tables are never refused.
  EXPECT_TRUE(qv::tablefits(1 << 20));
  EXPECT_FALSE(qv::tablefits(bytes));
}
