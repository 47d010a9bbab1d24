// Families, vectors, the registry and its scrapes, which merge the live
// families with the published exposition.
#include "internal/prom/registry.h"

#include <chrono>
#include <cstdio>
#include <functional>

#include "internal/base/text.h"
#include "internal/prom/deflate.h"
#include "internal/prom/exposition.h"
#include "internal/prom/handler.h"
#include "internal/prom/process.h"

namespace vantrel::prom {
namespace detail {
namespace {

// ORs the bytes together, so one byte of 0x80 or more leaves the top bit set in the result. There
// is no early exit, and an empty view counts as ASCII.
bool IsASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// For labels a and b this gives `{a="` and `",b="`: each prefix after the first also closes the
// value before it, so Write only alternates prefixes and values.
std::vector<std::string> MakeLabelPrefixes(const std::vector<std::string>& labels) {
  std::vector<std::string> p;
  for (size_t i = 0; i < labels.size(); ++i) p.push_back((i == 0 ? "{" : "\",") + labels[i] + "=\"");
  return p;
}

// Points `views` at `values`, or at UTF-8 repaired copies kept in
// `repaired` where a value is not valid UTF-8.
void Repair(std::span<const std::string_view> values, std::vector<std::string>& repaired,
            std::vector<std::string_view>& views) {
  views.clear();
  repaired.clear();
  // The views point into these strings, so the vector must not reallocate while it fills: moving a
  // short string moves its characters too. At most one copy per value is made, so this capacity is
  // enough.
  repaired.reserve(values.size());
  for (std::string_view v : values) {
    if (!IsASCII(v) && !IsValidUTF8(v)) {
      repaired.push_back(ToValidUTF8(v));
      v = repaired.back();
    }
    views.push_back(v);
  }
}

}  // namespace

// Members are initialised in the order the struct declares them, so `header`, `label_prefixes` and
// `table` must stay declared after the members they read. They use those members, not the
// parameters, which are moved from by then.
Family::Family(std::string n, std::string h, Kind k, std::vector<std::string> labels, bool p)
    : name(std::move(n)),
      help(std::move(h)),
      kind(k),
      label_names(std::move(labels)),
      plain(p),
      header(FamilyHeader(name, help, kind)),
      label_prefixes(MakeLabelPrefixes(label_names)),
      table(label_names.size()) {}

double* Family::Child(std::span<const std::string_view> values) {
  if (values.size() != label_names.size()) return nullptr;
  // Kept per thread so that repeated writes reuse the capacity. Between calls the views may
  // dangle; Repair clears them before use.
  thread_local std::vector<std::string> repaired;
  thread_local std::vector<std::string_view> views;
  Repair(values, repaired, views);
  return table.FindOrInsert(views);
}

void Family::Reset() {
  std::lock_guard l(mu);
  table.Clear();
}

// Only the vector path takes `mu`. A plain metric is one atomic load and writes its line even at
// 0, while a vector without series writes not even its header.
void Family::Write(std::string& out) {
  if (render) {
    render(out);
    return;
  }
  if (plain) {
    out += header;
    out += name;
    out.push_back(' ');
    AppendValue(out, value.load(std::memory_order_relaxed));
    out.push_back('\n');
    return;
  }
  std::lock_guard l(mu);
  // Sorting changes only the order list, never a series; it is done under
  // the lock like any other change.
  const auto& sorted = table.Sorted();
  if (sorted.empty()) return;
  out += header;
  for (const uint32_t s : sorted) {
    out += name;
    if (label_prefixes.empty()) {
      out.push_back(' ');
    } else {
      for (size_t i = 0; i < label_prefixes.size(); ++i) {
        out += label_prefixes[i];
        out += table.text(s, i);
      }
      out += kLabelsEnd;
    }
    AppendValue(out, table.value(s));
    out.push_back('\n');
  }
}

// The bound holds only for the moment of the call: `mu` is released on return, so a series added
// before the next Write can exceed it.
size_t Family::WriteBound() const {
  // The longest number AppendValue writes, "-2.2250738585072014e-308", and
  // the line feed.
  constexpr size_t kValueBound = 25;
  if (render_bound) return render_bound();
  if (plain) return header.size() + name.size() + 1 + kValueBound;
  size_t labels = kLabelsEnd.size();
  for (const std::string& p : label_prefixes) labels += p.size();
  std::lock_guard l(mu);
  const size_t n = table.size();
  if (n == 0) return 0;
  return header.size() + n * (name.size() + labels + kValueBound) + table.text_bytes();
}

void AtomicAdd(std::atomic<double>& a, double d) {
  double cur = a.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into `cur`, so the next try adds `d` to what another
  // thread has just stored and no increment is lost. Relaxed order is enough because no other data
  // is published through the value.
  while (!a.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

double NowUnixSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void Apply(Family& f, std::atomic<bool>& warned, std::span<const std::string_view> values,
           double v, bool add) {
  {
    // The lock ends before the message below is printed, so a slow stderr holds up neither scrapes
    // nor other writers.
    std::lock_guard l(f.mu);
    if (double* s = f.Child(values)) {
      *s = add ? *s + v : v;
      return;
    }
  }
  // exchange returns the old flag, so just one thread prints, once per vector; Replace shares the
  // same flag.
  if (!warned.exchange(true)) {
    std::fprintf(stderr, "metric %s: %zu label values given for %zu label names; write dropped\n",
                 f.name.c_str(), values.size(), f.label_names.size());
  }
}

void Replace(Family& f, std::atomic<bool>& warned, std::span<const SeriesRow> rows) {
  bool dropped = false;
  {
    std::lock_guard l(f.mu);
    // Clearing and refilling stay under one lock, or a scrape could see a half-filled vector. A
    // row of the wrong length is skipped and the others are still written; of two rows with the
    // same labels the later wins.
    f.table.Clear();
    std::vector<std::string_view> views;
    for (const SeriesRow& row : rows) {
      views.assign(row.values.begin(), row.values.end());
      if (double* s = f.Child(views)) {
        *s = row.value;
      } else {
        dropped = true;
      }
    }
  }
  if (dropped && !warned.exchange(true)) {
    std::fprintf(stderr, "metric %s: a row without %zu label values; write dropped\n", f.name.c_str(),
                 f.label_names.size());
  }
}

size_t Size(const Family& f) {
  std::lock_guard l(f.mu);
  return f.table.size();
}

std::optional<double> Get(const Family& f, std::span<const std::string_view> values) {
  if (values.size() != f.label_names.size()) return std::nullopt;
  std::vector<std::string> repaired;
  std::vector<std::string_view> views;
  // Repaired just as a write does it, so a lookup with the same invalid bytes finds the series
  // that write made. Find, unlike Child, creates nothing.
  Repair(values, repaired, views);
  std::lock_guard l(f.mu);
  const double* s = f.table.Find(views);
  if (s == nullptr) return std::nullopt;
  return *s;
}

}  // namespace detail

// No labels and `plain` true: the value lives in the family's atomic, and its table stays unused.
Gauge::Gauge(std::string name, std::string help)
    : f_(std::move(name), std::move(help), Kind::kGauge, {}, true) {}

Counter::Counter(std::string name, std::string help)
    : f_(std::move(name), std::move(help), Kind::kCounter, {}, true) {}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted anywhere but first: "a1" passes, "1a" does not.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Unlike a metric name, a label name may not contain a colon.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Status Registry::Register(detail::Family& f) {
  if (!ValidMetricName(f.name)) {
    return Error("invalid metric name \"" + ToValidUTF8(f.name) + "\"");
  }
  for (size_t i = 0; i < f.label_names.size(); ++i) {
    const std::string& l = f.label_names[i];
    if (!ValidLabelName(l)) {
      return Error("metric \"" + f.name + "\": invalid label name \"" + ToValidUTF8(l) + "\"");
    }
    for (size_t j = 0; j < i; ++j) {
      if (f.label_names[j] == l) {
        return Error("metric \"" + f.name + "\": duplicate label name \"" + l + "\"");
      }
    }
  }
  std::lock_guard l(mu_);
  // emplace leaves an existing entry alone, so after a clash the first family stays registered.
  // The map holds a bare pointer; the comparison below only chooses the error text.
  const auto [it, inserted] = families_.emplace(f.name, &f);
  if (inserted) return Ok();
  const detail::Family& old = *it->second;
  if (old.help == f.help && old.label_names == f.label_names && old.kind == f.kind &&
      old.plain == f.plain) {
    return Error("duplicate metrics registration: \"" + f.name + "\" is already registered");
  }
  return Error("metric \"" + f.name +
               "\" is already registered with other label names, help text or type");
}

Status Registry::Register(Histogram& h) {
  auto f = std::make_unique<detail::Family>(h.name(), h.help(), Kind::kHistogram, h.label_names(), false);
  // Both callbacks refer to `h` itself, so it must neither move nor die while the registry can be
  // scraped.
  f->render = [&h](std::string& out) { h.Write(out); };
  f->render_bound = [&h] { return h.WriteBound(); };
  // This call takes and releases `mu_` itself, so the lock must come after it. On failure nothing
  // in the map points to `f`, which is then freed; on success the heap object keeps its address
  // when moved into `rendered_`.
  if (Status st = Register(*f); !st.ok()) return st;
  std::lock_guard l(mu_);
  rendered_.push_back(std::move(f));
  return Ok();
}

void Registry::AddGatherHook(std::function<Status()> hook) {
  std::lock_guard l(hooks_mu_);
  hooks_.push_back(std::move(hook));
}

// A null `e` withdraws the published families: Collect then merges with an empty list.
void Registry::Publish(std::shared_ptr<const Exposition> e) {
  {
    std::lock_guard l(published_mu_);
    published_.swap(e);
  }
  // `e` is now the previous exposition: freed here, outside the lock, unless
  // a scrape still holds it.
}

std::shared_ptr<const Exposition> Registry::Published() const {
  std::lock_guard l(published_mu_);
  return published_;
}

size_t Scrape::size() const {
  size_t n = 0;
  for (std::string_view c : chunks) n += c.size();
  return n;
}

std::string Scrape::Join() const {
  std::string out;
  out.reserve(size());
  for (std::string_view c : chunks) out.append(c);
  return out;
}

namespace {

// Lays out a scrape: published texts (or their deflate pieces) as they are,
// runs of live families rendered into one piece of the scrape's own.
class scrapeWriter {
 public:
  scrapeWriter(Scrape& s, bool gzip) : s_(s), gzip_(gzip) {
    if (gzip_) s_.chunks.push_back(GzipHeader());
  }

  // The text of the current run of live families.
  std::string& live() { return live_; }

  // A published family; `piece` is its compressed form when gzip.
  void published(const Exposition::Family& f, const Exposition::Piece* piece) {
    // Live text gathered so far sorts before this family, so it has to become a chunk first.
    endRun();
    if (gzip_) {
      s_.chunks.push_back(piece->deflated);
      // The gzip trailer describes the uncompressed data, so the size added is that of the text,
      // not of the piece.
      add(piece->crc, f.text.size());
    } else {
      s_.chunks.push_back(f.text);
    }
  }

  void finish() {
    endRun();
    if (gzip_) s_.chunks.push_back(s_.own.emplace_back(GzipEnd(crc_, size_)));
  }

 private:
  // Turns the pending live text into one chunk. An empty run adds nothing, as between two
  // neighbouring published families.
  void endRun() {
    if (live_.empty()) return;
    if (gzip_) {
      add(Crc32(live_), live_.size());
      s_.chunks.push_back(s_.own.emplace_back(DeflatePiece(live_)));
      live_.clear();
    } else {
      // `own` is a deque because appending to it never moves its elements; in a vector, growth
      // could leave earlier chunks pointing at moved strings.
      s_.chunks.push_back(s_.own.emplace_back(std::move(live_)));
      live_ = std::string();
    }
  }

  void add(uint32_t crc, size_t n) {
    // Joins checksums without rereading the text: the CRC of "ab" combined with that of "cd" and
    // length 2 is the CRC of "abcd".
    crc_ = Crc32Combine(crc_, crc, n);
    size_ += n;
  }

  Scrape& s_;
  const bool gzip_;
  std::string live_;
  uint32_t crc_ = Crc32({});
  uint64_t size_ = 0;
};

}  // namespace

Result<std::shared_ptr<const Scrape>> Registry::Collect(bool gzip) {
  {
    // Held while the hooks run, so concurrent scrapes run them one at a time, and a hook that adds
    // a hook or starts a gather here would deadlock.
    std::lock_guard l(hooks_mu_);
    for (const auto& hook : hooks_) {
      if (Status st = hook(); !st.ok()) return st.error();
    }
  }
  auto s = std::make_shared<Scrape>();
  // Taken once, so a Publish during the scrape changes nothing here, and the texts that the chunks
  // point into live as long as the scrape.
  s->published = Published();
  static const std::vector<Exposition::Family> kNone;
  static const std::vector<Exposition::Piece> kNoPieces;
  const auto& published = s->published ? s->published->families() : kNone;
  // Compressed by the first gzip scrape of a publication, before the lock:
  // plain scrapes do not wait for it.
  const auto& pieces = gzip && s->published ? s->published->pieces() : kNoPieces;
  scrapeWriter w(*s, gzip);
  std::lock_guard l(mu_);
  size_t p = 0;
  auto next = [&] { w.published(published[p], gzip ? &pieces[p] : nullptr); };
  for (const auto& [name, family] : families_) {
    // A merge of two lists sorted by name. With a and b published and _first, ab and errors_total
    // live, the order is _first, a, ab, b, errors_total. Equal names would both be written.
    for (; p < published.size() && published[p].name < name; ++p) next();
    // Takes the family's lock inside `mu_`, so code holding a family's lock must not call into the
    // registry.
    family->Write(w.live());
  }
  for (; p < published.size(); ++p) next();
  w.finish();
  return std::shared_ptr<const Scrape>(std::move(s));
}

Status Registry::Gather(std::string& out) {
  // Collected in full before `out` is touched, so a failed hook leaves `out` as it was.
  auto s = Collect(false);
  if (!s.ok()) return s.error();
  out.reserve(out.size() + (*s)->size());
  for (std::string_view c : (*s)->chunks) out.append(c);
  return Ok();
}

Registry& DefaultRegistry() {
  static Registry* const r = [] {
    // Never destroyed: metrics registered at static initialisation refer to
    // it until the process ends.
    auto* reg = new Registry;
    // Both functions get the registry as an argument; calling DefaultRegistry from them would
    // re-enter this initialisation. Both run before the first status is checked.
    for (Status st : {RegisterProcessMetrics(*reg), RegisterHandlerMetrics(*reg)}) {
      if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        std::exit(2);
      }
    }
    return reg;
  }();
  return *r;
}

}  // namespace vantrel::prom
