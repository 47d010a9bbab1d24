#include "internal/base/allocator.h"

#include <malloc.h>

namespace vantrel {

// Buffers from 1 MiB up (the larger family texts of an exposition, HMC
// answers) get pages of their own that go back to the system when freed. By
// default glibc raises this threshold to the largest buffer freed so far,
// up to 32 MiB, after which such buffers stay in the heap and keep its
// resident size at the height of the largest exposition.
void TuneAllocator() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace vantrel
