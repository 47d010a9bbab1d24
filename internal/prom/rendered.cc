// Ordering a published exposition and compressing it on demand.
#include "internal/prom/rendered.h"

#include <algorithm>
#include <future>
#include <span>
#include <system_error>
#include <thread>

#include "internal/prom/deflate.h"

namespace vantrel::prom {

Exposition::Exposition(std::vector<FamilyText> families) {
  std::stable_sort(families.begin(), families.end(),
                   [](const FamilyText& a, const FamilyText& b) { return a.name < b.name; });
  families_.reserve(families.size());
  for (FamilyText& f : families) {
    if (f.text.empty()) continue;
    text_bytes_ += f.text.size();
    families_.push_back(std::move(f));
  }
}

namespace {

// A run of families compressed one after the other into one buffer.
struct compressedRun {
  std::span<const FamilyText> families;
  std::string deflated;
  std::vector<size_t> ends;  // of each family's piece in `deflated`
  std::vector<uint32_t> crcs;
};

void compress(compressedRun& run) {
  // A stream of its own, freed on return: a thread that kept one after
  // compressing a whole exposition would keep its 256 KiB of tables
  // resident.
  DeflateStream stream;
  // Room for the pieces at their largest, so that the buffer never grows:
  // that large (as large as the text) it is mapped apart from the heap, only
  // the pages written become resident, and all of it goes back to the
  // system when the pieces are copied out at their size. A heap buffer
  // grown and freed here would stay resident until the next cycle.
  size_t room = 0;
  for (const FamilyText& f : run.families) room += stream.Bound(f.text.size());
  run.deflated.reserve(room);
  for (const FamilyText& f : run.families) {
    stream.Append(run.deflated, f.text);
    run.ends.push_back(run.deflated.size());
    run.crcs.push_back(Crc32(f.text));
  }
}

// The families cut into about `n` runs of about equal text.
std::vector<compressedRun> runsOf(const std::vector<FamilyText>& families, size_t textBytes, size_t n) {
  std::vector<compressedRun> runs;
  size_t from = 0, bytes = 0;
  for (size_t i = 0; i < families.size(); ++i) {
    bytes += families[i].text.size();
    if (bytes * n >= textBytes * (runs.size() + 1) || i + 1 == families.size()) {
      runs.push_back({std::span(families).subspan(from, i + 1 - from), {}, {}, {}});
      from = i + 1;
    }
  }
  return runs;
}

}  // namespace

const std::vector<Exposition::Piece>& Exposition::pieces() const {
  std::call_once(compressed_, [this] {
    // The pieces are independent of each other: on a machine with more
    // than one core the runs are compressed at once, and the scrape that
    // asked first waits for the longest one only.
    const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<compressedRun> runs = runsOf(families_, text_bytes_, cores);
    std::vector<std::future<void>> helpers;
    for (size_t i = 1; i < runs.size(); ++i) {
      try {
        helpers.push_back(std::async(std::launch::async, [&run = runs[i]] { compress(run); }));
      } catch (const std::system_error&) {
        compress(runs[i]);  // no thread to spare: this one does it
      }
    }
    if (!runs.empty()) compress(runs[0]);
    for (auto& h : helpers) h.get();

    // One buffer for the whole exposition, so that its compressed form is
    // one allocation freed with it; each run's buffer holds its pieces one
    // after the other.
    size_t size = 0;
    for (const compressedRun& r : runs) size += r.deflated.size();
    deflated_.clear();  // a failed earlier attempt may have left some
    deflated_.reserve(size);
    for (compressedRun& r : runs) {
      deflated_ += r.deflated;
      std::string().swap(r.deflated);
    }
    pieces_.clear();
    pieces_.reserve(families_.size());
    size_t base = 0;
    for (const compressedRun& r : runs) {
      size_t from = 0;
      for (size_t k = 0; k < r.ends.size(); ++k) {
        pieces_.push_back(Piece{std::string_view(deflated_).substr(base + from, r.ends[k] - from), r.crcs[k]});
        from = r.ends[k];
      }
      base += from;
    }
  });
  return pieces_;
}

}  // namespace vantrel::prom
