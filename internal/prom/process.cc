// Process metrics from /proc/self and the allocator, refreshed per scrape.
#include "internal/prom/process.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/base/text.h"

namespace vantrel::prom {
namespace {

// Reads until nothing more comes instead of asking for the size first, since files under /proc
// commonly report a size of 0. The "e" in the mode closes the descriptor on exec, so child
// programs do not inherit it.
Result<std::string> ReadFile(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return Error(std::string("reading ") + path + ": cannot open");
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // A short read can mean the end or an error; the stream has to be asked before it is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Error(std::string("reading ") + path + ": read error");
  return data;
}

// The copy supplies the terminating zero strtod needs. Parsing stops at the first character that
// does not fit, and text without a number gives 0.
double ToDouble(std::string_view s) {
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Returns the soft limit, the one in force, or 0 when it cannot be read.
double Limit(int resource) {
  rlimit rl{};
  if (getrlimit(resource, &rl) != 0) return 0;
  // RLIM_INFINITY shows as the largest 64-bit value, as other exporters do.
  return static_cast<double>(rl.rlim_cur);
}

// The counters here are set to totals the kernel already keeps, not incremented by the program.
struct ProcessMetrics {
  Counter cpu{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."};
  Gauge open_fds{"process_open_fds", "Number of open file descriptors."};
  Gauge max_fds{"process_max_fds", "Maximum number of open file descriptors."};
  Gauge vsize{"process_virtual_memory_bytes", "Virtual memory size in bytes."};
  Gauge vsize_max{"process_virtual_memory_max_bytes",
                  "Maximum amount of virtual memory available in bytes."};
  Gauge rss{"process_resident_memory_bytes", "Resident memory size in bytes."};
  Gauge start{"process_start_time_seconds",
              "Start time of the process since unix epoch in seconds."};
  Counter net_rx{"process_network_receive_bytes_total",
                 "Number of bytes received by the process over the network."};
  Counter net_tx{"process_network_transmit_bytes_total",
                 "Number of bytes sent by the process over the network."};
  Gauge threads{"process_threads", "Number of OS threads in the process."};
  Gauge alloc_in_use{"cxx_allocator_bytes_in_use",
                     "Bytes of heap memory handed out by the C/C++ allocator and not yet freed."};
  Gauge alloc_mapped{"cxx_allocator_bytes_mapped",
                     "Bytes of memory the C/C++ allocator has obtained from the system."};
  GaugeVec info{"cxx_runtime_info",
                "Compiler and C++ standard library the program was built with (constant value 1).",
                {"compiler", "stdlib"}};

  Status Refresh();
};

// Runs as a gather hook before the values are rendered. It stops at the first source that fails,
// and the metrics after that point keep the values of the previous refresh.
Status ProcessMetrics::Refresh() {
  // The kernel gives CPU and start times in clock ticks: at 100 ticks a second, 250 ticks are 2.5
  // seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  auto stat = ReadFile("/proc/self/stat");
  if (!stat.ok()) return stat.error();
  // The command name may hold blanks and parentheses; the fields follow the
  // last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return Error("reading /proc/self/stat: unexpected format");
  const std::vector<std::string_view> f = Fields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state) of proc(5).
  const auto field = [&](size_t n) { return ToDouble(f[n - 3]); };
  // Must come before the first call of `field`, which does not check its index. The highest field
  // used is 24, that is f[21], so 22 entries are enough.
  if (f.size() < 22) return Error("reading /proc/self/stat: unexpected format");
  cpu.Set((field(14) + field(15)) / ticks);
  threads.Set(field(20));
  vsize.Set(field(23));
  // The resident size is counted in pages, while the virtual size above is already in bytes.
  rss.Set(field(24) * page);

  auto procstat = ReadFile("/proc/stat");
  if (!procstat.ok()) return procstat.error();
  // The leading line feed makes the name match only at the start of a line; the 7 characters of
  // the pattern are skipped below.
  const size_t btime = procstat->find("\nbtime ");
  if (btime == std::string::npos) return Error("reading /proc/stat: no btime");
  // Boot time plus the process's start, which field 22 counts in ticks since boot. With btime 1000
  // and 250 ticks at 100 a second the result is 1002.5. The 20 characters may run into the next
  // line, but parsing ends at the line feed.
  start.Set(ToDouble(std::string_view(*procstat).substr(btime + 7, 20)) + field(22) / ticks);

  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Error("reading /proc/self/fd: cannot open");
  double fds = 0;
  while (const dirent* e = readdir(dir)) {
    // Descriptors appear as numbers, so the test leaves out just "." and "..".
    if (e->d_name[0] != '.') ++fds;
  }
  closedir(dir);
  open_fds.Set(fds);
  max_fds.Set(Limit(RLIMIT_NOFILE));
  vsize_max.Set(Limit(RLIMIT_AS));

  auto netdev = ReadFile("/proc/self/net/dev");
  if (!netdev.ok()) return netdev.error();
  // Totals over all interfaces listed, loopback included.
  double rx = 0, tx = 0;
  std::string_view rest = *netdev;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    // Splitting starts after the colon because the first number may follow it without a blank.
    // Eight receive columns come first, so column 0 holds the bytes received and column 8 the
    // bytes sent.
    const auto cols = Fields(line.substr(colon + 1));
    if (cols.size() < 9) continue;
    rx += ToDouble(cols[0]);
    tx += ToDouble(cols[8]);
  }
  net_rx.Set(rx);
  net_tx.Set(tx);

  const struct mallinfo2 mi = mallinfo2();
  // Large blocks that the allocator maps one by one are counted in hblkhd and not in arena or
  // uordblks, so they are added to both figures.
  alloc_in_use.Set(static_cast<double>(mi.uordblks + mi.hblkhd));
  alloc_mapped.Set(static_cast<double>(mi.arena + mi.hblkhd));
  return Ok();
}

}  // namespace

// Clang defines __GNUC__ too, so it has to be tested first.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Tested apart from the compiler, since clang can build with either library. The macros come from
// the library's own headers, so at least one must be included above.
std::string StdlibVersion() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#else
  return "unknown";
#endif
}

Status RegisterProcessMetrics(Registry& r) {
  // Lives as long as the registry that refers to it, that is to the end of
  // the process for the default one.
  auto* m = new ProcessMetrics;
  // All registrations run while the list is built, before the first result is looked at. On a
  // failure `m` is not freed, because the registry may already refer to some of its metrics.
  for (Status st : {r.Register(m->cpu), r.Register(m->open_fds), r.Register(m->max_fds),
                    r.Register(m->vsize), r.Register(m->vsize_max), r.Register(m->rss),
                    r.Register(m->start), r.Register(m->net_rx), r.Register(m->net_tx),
                    r.Register(m->threads), r.Register(m->alloc_in_use),
                    r.Register(m->alloc_mapped), r.Register(m->info)}) {
    if (!st.ok()) return st;
  }
  // These texts cannot change while the program runs, so they are set once here and not in
  // Refresh.
  m->info.Set({CompilerVersion(), StdlibVersion()}, 1);
  // Added last, so the hook exists only when every metric was registered. It holds a bare pointer,
  // so `m` must live as long as the registry can gather.
  r.AddGatherHook([m] { return m->Refresh(); });
  return Ok();
}

}  // namespace vantrel::prom
