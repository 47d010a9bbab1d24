// The allocator's settings for a long-lived process whose memory swings
// with every poll cycle: set once at start, by the program and by the
// benchmarks that measure it.
#pragma once

namespace vantrel {

void TuneAllocator();

}  // namespace vantrel
