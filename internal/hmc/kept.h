// Conditional inventory reads: the records parsed from the last 200 answer to
// an inventory GET, kept per HMC and path with the answer's ETag, so that an
// unchanged inventory is neither sent again by the HMC (it answers 304 to
// If-None-Match) nor read and parsed again by the exporter.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hmc/client.h"

namespace vantrel::hmc {

// Safe to use from many threads at once. Only records are kept, never the
// bodies they were parsed from.
class KeptAnswers {
 public:
  struct Entry {
    std::string ETag;
    std::any Records;  // a std::shared_ptr<const keptForm<T>::Stored> of the reader's type
    Clock::time_point ReadAt{};  // of the 200 answer the records came from
    uint64_t usedIn = 0;         // the last cycle that read the path
  };

  // The entry of path, taken note of as read in this cycle.
  std::optional<Entry> Find(const std::string& path);
  void Keep(const std::string& path, Entry e);
  // Ends a cycle that read everything it had to: the entries of paths it did
  // not read (a system gone from the HMC) are dropped.
  void DropUnread();
  size_t size() const;
  // The next read of path is not conditional.
  void Forget(const std::string& path);
  // No read is conditional until a 200 answer is kept again: for a switch to
  // another HMC, whose ETags mean nothing here.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t cycle_ = 1;
};

// How a reader's records are held between reads: by default as they are. A
// reader whose records are many and mostly short texts specializes it to
// hold them packed into one string, a third of their size as records.
template <class T>
struct keptForm {
  using Stored = T;
  static Stored pack(const T& records) { return records; }
  static T unpack(const Stored& stored) { return stored; }
};

// Kept records are read in full again at least this often, so that what an
// HMC's entity tags do not follow (an LPAR's uptime) cannot stay stale.
inline constexpr auto kKeptLongest = std::chrono::minutes(15);

// What reusing kept records needs beyond unpacking them: by default nothing.
// `age` is the time since the answer they came from.
template <class T>
void refreshKept(T&, Duration) {}

namespace detail {

// Texts and numbers written one after the other into a string, and read back
// in the same order.
void packText(std::string& out, std::string_view text);
void packNumber(std::string& out, int64_t n);
class unpacker {
 public:
  explicit unpacker(std::string_view packed) : rest_(packed) {}
  std::string text();
  int64_t number();
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace detail

// Reads path with If-None-Match when records of an earlier answer are kept:
// on 304 returns them again; on 200 parses the body with parse (a callable
// taking std::string& and returning Result<T>) and keeps the result under the
// answer's ETag. An answer without an ETag, an error or a failed parse leaves
// nothing kept, so the next read is a plain one.
template <class T, class Parse>
Result<T> readKept(Client& client, const Context& ctx, const std::string& path,
                   const std::string& accept, Parse parse) {
  using Form = keptForm<T>;
  using Held = std::shared_ptr<const typename Form::Stored>;
  KeptAnswers& kept = client.kept();
  Held held;
  std::string etag;
  Clock::time_point readAt;
  if (std::optional<KeptAnswers::Entry> e = kept.Find(path)) {
    auto* r = std::any_cast<Held>(&e->Records);
    if (r != nullptr && Clock::now() - e->ReadAt < kKeptLongest) {
      held = *r;
      etag = std::move(e->ETag);
      readAt = e->ReadAt;
    }
  }
  const Clock::time_point asked = Clock::now();
  Result<Revalidated> got = client.getIfNoneMatch(ctx, path, accept, held ? etag : std::string());
  if (!got) {
    kept.Forget(path);
    return got.error();
  }
  if (got->NotModified) {
    T records = Form::unpack(*held);
    refreshKept(records, Clock::now() - readAt);
    return records;
  }
  Result<T> parsed = parse(got->Body);
  if (!parsed || got->ETag.empty()) {
    kept.Forget(path);
    return parsed;
  }
  kept.Keep(path,
            {std::move(got->ETag), std::make_shared<const typename Form::Stored>(Form::pack(*parsed)), asked});
  return parsed;
}

}  // namespace vantrel::hmc
