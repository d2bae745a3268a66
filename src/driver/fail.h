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
#include <new>
#include <stdexcept>
#include <vector>

namespace qv {

// Allocates a zero-filled table of n entries. A request for zero entries, or
// one that cannot be met, prints the table's "ErrMemory" message and ends the
// run with code 1.
template <class T>
void allocate(std::vector<T>& table, size_t n, const char* message) {
  if (n == 0) fail(1, message);
  try {
    table.assign(n, T{});
  } catch (const std::bad_alloc&) {
    fail(1, message);
  } catch (const std::length_error&) {
    fail(1, message);
  }
}

}  // namespace qv
