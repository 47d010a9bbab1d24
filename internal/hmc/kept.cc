#include "internal/hmc/kept.h"

#include <algorithm>
#include <cstring>

namespace vantrel::hmc {

std::optional<KeptAnswers::Entry> KeptAnswers::Find(const std::string& path) {
  std::lock_guard l(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  it->second.usedIn = cycle_;
  return it->second;
}

void KeptAnswers::Keep(const std::string& path, Entry e) {
  std::lock_guard l(mu_);
  e.usedIn = cycle_;
  entries_.insert_or_assign(path, std::move(e));
}

void KeptAnswers::DropUnread() {
  std::lock_guard l(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.usedIn != cycle_; });
  ++cycle_;
}

size_t KeptAnswers::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

void KeptAnswers::Forget(const std::string& path) {
  std::lock_guard l(mu_);
  entries_.erase(path);
}

void KeptAnswers::Clear() {
  std::lock_guard l(mu_);
  entries_.clear();
}

namespace detail {

// A text is its length as a varint, then its bytes; a number its 8 bytes.
void packText(std::string& out, std::string_view text) {
  for (size_t n = text.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  }
  out.append(text);
}

void packNumber(std::string& out, int64_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  out.append(bytes, sizeof n);
}

// The packed string is written by this process only: a short one is a fault
// of the packing code, and reads as empty rather than past the end.
std::string unpacker::text() {
  size_t n = 0;
  for (int shift = 0; !rest_.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    n |= size_t(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  n = std::min(n, rest_.size());
  std::string t(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return t;
}

int64_t unpacker::number() {
  int64_t n = 0;
  if (rest_.size() < sizeof n) {
    rest_ = {};
    return 0;
  }
  std::memcpy(&n, rest_.data(), sizeof n);
  rest_.remove_prefix(sizeof n);
  return n;
}

}  // namespace detail

}  // namespace vantrel::hmc
