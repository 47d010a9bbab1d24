#include "internal/base/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace vantrel {

// Buffers from 1 MiB up (the larger family texts of an exposition, HMC
// answers) get pages of their own that go back to the system when freed. By
// default glibc raises this threshold to the largest buffer freed so far,
// up to 32 MiB, after which such buffers stay in the heap and keep its
// resident size at the height of the largest exposition.
//
// Two heaps instead of glibc's eight per core: the poll workers' answers
// and records are freed by other threads, and with a heap per worker each
// heap keeps its own free pages between cycles. On 10 systems x 200 LPARs
// with real-length names (bench/rss.sh) the resident set over an idle
// exporter went from 1.23-1.24 to 1.16-1.18 times the exposition text
// steady; a cycle answered at once costs 188 instead of 192-198 us of CPU
// per LPAR (build-bench/bench/cycle_bench
// --benchmark_filter='BM_ConditionalReads/real_names:1/latency_ms:0',
// two alternating pairs with MALLOC_ARENA_MAX=2 in the environment). A
// MALLOC_ARENA_MAX or GLIBC_TUNABLES the operator sets is left to rule.
void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && std::getenv("GLIBC_TUNABLES") == nullptr) {
    mallopt(M_ARENA_MAX, 2);
  }
}

}  // namespace vantrel
