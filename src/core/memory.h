// The memory budget: how much memory a new table can still occupy, and the
// allocation of large tables that refuses, with the table's own message, a
// table that the memory could not back.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv {

// Bytes of memory that a new table can still occupy: the tightest of the
// kernel's estimate of the memory available without swapping (MemAvailable),
// the room left under the memory limit of the process's control group (a
// container's limit) and the room left in its address space (ulimit -v).
// Without any of them, the physical memory.
namespace memorydetail {

// The first number in a small file (a cgroup limit or usage); nullopt when the
// file is missing or holds no number ("max": no limit).
inline bool readnumber(const std::string& path, uint64_t& value) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return false;
  unsigned long long v = 0;
  const bool ok = std::fscanf(fp, "%llu", &v) == 1;
  std::fclose(fp);
  if (ok) value = static_cast<uint64_t>(v);
  return ok;
}

// The value of `key` in a memory.stat file (lines "key value").
inline bool readstat(const std::string& path, const char* key, uint64_t& value) {
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return false;
  char name[128];
  unsigned long long v = 0;
  bool found = false;
  while (!found && std::fscanf(fp, "%127s %llu", name, &v) == 2) found = std::string(name) == key;
  std::fclose(fp);
  if (found) value = static_cast<uint64_t>(v);
  return found;
}

// Room left under the memory limits of the process's control groups, the
// group itself and every group above it (version 2: memory.max and
// memory.current; version 1: memory.limit_in_bytes and memory.usage_in_bytes).
// The usage counts the page cache of the group, whose inactive part the
// kernel reclaims before it refuses memory (inactive_file, or
// total_inactive_file in version 1): it counts as room.
inline uint64_t cgroupavailable() {
  uint64_t room = UINT64_MAX;
  FILE* fp = std::fopen("/proc/self/cgroup", "r");
  if (!fp) return room;
  char line[4096];
  while (std::fgets(line, sizeof line, fp)) {
    std::string entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    const size_t c1 = entry.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = entry.substr(c1 + 1, c2 - c1 - 1);
    std::string group = entry.substr(c2 + 1);
    std::string base, limitfile, usagefile;
    const char* reclaimable = nullptr;
    if (entry.compare(0, c1, "0") == 0 && controllers.empty()) {
      base = "/sys/fs/cgroup";
      limitfile = "/memory.max";
      usagefile = "/memory.current";
      reclaimable = "inactive_file";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      base = "/sys/fs/cgroup/memory";
      limitfile = "/memory.limit_in_bytes";
      usagefile = "/memory.usage_in_bytes";
      reclaimable = "total_inactive_file";
    } else {
      continue;
    }
    // From the process's own group up to the root of the hierarchy.
    for (;;) {
      while (group.size() > 1 && group.back() == '/') group.pop_back();
      const std::string dir = base + (group == "/" ? std::string() : group);
      uint64_t limit = 0, usage = 0;
      if (readnumber(dir + limitfile, limit) && readnumber(dir + usagefile, usage)) {
        uint64_t inactive = 0;
        if (readstat(dir + "/memory.stat", reclaimable, inactive)) usage -= std::min(usage, inactive);
        const uint64_t left = limit > usage ? limit - usage : 0;
        if (left < room) room = left;
      }
      if (group.empty() || group == "/") break;
      const size_t slash = group.rfind('/');
      group = slash == std::string::npos || slash == 0 ? "/" : group.substr(0, slash);
    }
  }
  std::fclose(fp);
  return room;
}

// Room left in the address space under its limit (ulimit -v).
inline uint64_t addressspaceavailable() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  uint64_t pages = 0;
  if (!readnumber("/proc/self/statm", pages)) return UINT64_MAX;
  const long pagesize = sysconf(_SC_PAGE_SIZE);
  const uint64_t used = pages * static_cast<uint64_t>(pagesize > 0 ? pagesize : 4096);
  const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

}  // namespace memorydetail

inline uint64_t memoryavailable() {
  uint64_t room = UINT64_MAX;
  bool found = false;
  if (FILE* fp = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    while (!found && std::fgets(line, sizeof line, fp))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(fp);
    if (found) room = static_cast<uint64_t>(kb) * 1024;
  }
  if (!found) {
    const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pagesize > 0) room = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize);
  }
  room = std::min(room, memorydetail::cgroupavailable());
  room = std::min(room, memorydetail::addressspaceavailable());
  return room;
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

// The allocator of the large per-replicate tables. A table of 2 MiB or more
// is laid on 2 MiB boundaries and offered to the kernel for transparent huge
// pages: touching such a table for the first time then costs one page fault
// per 2 MiB instead of one per 4 KiB, which on a virtual machine is most of
// the time its first fill takes. Smaller tables come from operator new.
template <class T>
struct TableAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the table works the same.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHuge) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }
  // Entries made without a value are left as the memory is (a table that is
  // filled before it is read need not be written twice, nor touched by the
  // thread that allocates it).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

// A table of doubles with one row per replicate (TableAllocator).
using ReplicateTable = std::vector<double, TableAllocator<double>>;

// Sizes `table` to n entries through `size` (which may throw bad_alloc or
// length_error); a request for zero entries, or one that cannot be met, ends
// the run with the table's "ErrMemory" message (exitcode::Memory).
template <class V, class Size>
void sizetable(V& table, size_t n, const char* message, Size size) {
  if (n == 0 || n > table.max_size()) failmemory(message);
  if (!tablefits(static_cast<uint64_t>(n) * sizeof(typename V::value_type))) failmemory(message);
  try {
    size();
  } catch (const std::bad_alloc&) {
    failmemory(message);
  } catch (const std::length_error&) {
    failmemory(message);
  }
}

// Allocates a zero-filled table of n entries. A request for zero entries, or
// one that cannot be met, ends the run with the table's "ErrMemory" message
// (exitcode::Memory). The system lends memory that it may not have (overcommit)
// and ends the process when the zero fill touches it, so a table larger than
// the available memory is refused before it is allocated.
template <class T, class A>
void allocate(std::vector<T, A>& table, size_t n, const char* message) {
  sizetable(table, n, message, [&] { table.assign(n, T{}); });
}

// allocate() without the zero fill, for a table of TableAllocator whose
// entries are all written before they are read: its memory is first touched
// by whoever fills it.
template <class T>
void allocateunfilled(std::vector<T, TableAllocator<T>>& table, size_t n, const char* message) {
  sizetable(table, n, message, [&] {
    table.clear();
    table.resize(n);
  });
}

}  // namespace qv
