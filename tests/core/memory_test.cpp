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

// The reclaimable page cache of a control group, from its memory.stat (version
// 2 names it inactive_file, version 1 total_inactive_file beside its own
// group's inactive_file).
TEST(TableMemory, ReadsTheInactivePageCacheOfAControlGroup) {
  char path[] = "/tmp/qorvex-memstat-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "cache 9000\nrss 100\nactive_file 5\ninactive_file 123\ntotal_cache 9000\n"
      "total_inactive_file 4567890123\nunevictable 0\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  uint64_t value = 0;
  EXPECT_TRUE(qv::memorydetail::readstat(path, "inactive_file", value));
  EXPECT_EQ(value, 123u);
  EXPECT_TRUE(qv::memorydetail::readstat(path, "total_inactive_file", value));
  EXPECT_EQ(value, uint64_t{4567890123});
  EXPECT_FALSE(qv::memorydetail::readstat(path, "swap", value));
  EXPECT_FALSE(qv::memorydetail::readstat("/nonexistent/memory.stat", "inactive_file", value));
  unlink(path);
}
