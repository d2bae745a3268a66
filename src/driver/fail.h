// Ending a run. Every failure of the program prints a fixed message (or none)
// and ends the run with its own exit code. The failure is carried to main() as
// a RunExit, so that output streams are flushed and tests and fuzzers can
// observe the code instead of losing the process.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace qv {

struct RunExit {
  int code;
};

// Prints `message` (if any) on standard output without a newline and ends the run.
[[noreturn]] inline void fail(int code, const char* message = nullptr) {
  if (message) std::fputs(message, stdout);
  std::fflush(stdout);
  throw RunExit{code};
}

// printf-style variant of fail().
[[noreturn]] inline void failf(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  throw RunExit{code};
}

// The same for faults that the random-number code reports on standard error.
[[noreturn]] inline void failerr(int code, const char* message = nullptr) {
  std::fflush(stdout);
  if (message) std::fputs(message, stderr);
  std::fflush(stderr);
  throw RunExit{code};
}

}  // namespace qv

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace qv {

// Bytes of memory that a new table can still occupy: the kernel's estimate of
// the memory available without swapping (MemAvailable), or the physical memory
// when that cannot be read.
inline uint64_t memoryavailable() {
  if (FILE* fp = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, fp))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(fp);
    if (found) return static_cast<uint64_t>(kb) * 1024;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pagesize > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize);
  return UINT64_MAX;
}

// Tables below this size are never checked against the available memory.
constexpr uint64_t kCheckedTableBytes = uint64_t{64} << 20;

// True when a table of `bytes` fits into the memory available now, with a
// reserve of 1/16 of it for everything else the run needs.
inline bool tablefits(uint64_t bytes) {
  if (bytes < kCheckedTableBytes) return true;
  const uint64_t available = memoryavailable();
  return bytes <= available - available / 16;
}

// Allocates a zero-filled table of n entries. A request for zero entries, or
// one that cannot be met, prints the table's "ErrMemory" message and ends the
// run with code 1. The system lends memory that it may not have (overcommit)
// and ends the process when the zero fill touches it, so a table larger than
// the available memory is refused before it is allocated.
template <class T>
void allocate(std::vector<T>& table, size_t n, const char* message) {
  if (n == 0 || n > table.max_size()) fail(1, message);
  if (!tablefits(static_cast<uint64_t>(n) * sizeof(T))) fail(1, message);
  try {
    table.assign(n, T{});
  } catch (const std::bad_alloc&) {
    fail(1, message);
  } catch (const std::length_error&) {
    fail(1, message);
  }
}

}  // namespace qv
