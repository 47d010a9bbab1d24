// The process and run-time metrics of the default registry, read at scrape
// time from /proc and the allocator.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/prom/registry.h"

namespace vantrel::prom {

// Registers, in `r`, the nine standard process metrics (process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_network_receive_bytes_total,
// process_network_transmit_bytes_total) and the run-time ones:
// process_threads (threads of the process), cxx_allocator_bytes_in_use and
// cxx_allocator_bytes_mapped (glibc malloc: bytes handed out, bytes taken
// from the system) and cxx_runtime_info{compiler,stdlib} 1. The values are
// refreshed by a gather hook at every scrape.
Status RegisterProcessMetrics(Registry& r);

// The compiler that built the program, as it names itself, e.g. "g++ 12.2.0".
std::string CompilerVersion();
// The C++ standard library, e.g. "libstdc++ 12 (20220819)".
std::string StdlibVersion();

}  // namespace vantrel::prom
