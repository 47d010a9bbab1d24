// Conditional inventory reads: the records parsed from the last 200 answer to
// an inventory GET, kept per HMC and path with the answer's ETag, so that an
// unchanged inventory is neither sent again by the HMC (it answers 304 to
// If-None-Match) nor read and parsed again by the exporter.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
  };

  std::optional<Entry> Find(const std::string& path) const;
  void Keep(const std::string& path, Entry e);
  // The next read of path is not conditional.
  void Forget(const std::string& path);
  // No read is conditional until a 200 answer is kept again: for a switch to
  // another HMC, whose ETags mean nothing here.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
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
  if (std::optional<KeptAnswers::Entry> e = kept.Find(path)) {
    if (auto* r = std::any_cast<Held>(&e->Records)) {
      held = *r;
      etag = std::move(e->ETag);
    }
  }
  Result<Revalidated> got = client.getIfNoneMatch(ctx, path, accept, held ? etag : std::string());
  if (!got) {
    kept.Forget(path);
    return got.error();
  }
  if (got->NotModified) return Form::unpack(*held);
  Result<T> parsed = parse(got->Body);
  if (!parsed || got->ETag.empty()) {
    kept.Forget(path);
    return parsed;
  }
  kept.Keep(path, {std::move(got->ETag), std::make_shared<const typename Form::Stored>(Form::pack(*parsed))});
  return parsed;
}

}  // namespace vantrel::hmc
