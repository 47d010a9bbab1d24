#include "internal/hmc/kept.h"

namespace vantrel::hmc {

std::optional<KeptAnswers::Entry> KeptAnswers::Find(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void KeptAnswers::Keep(const std::string& path, Entry e) {
  std::lock_guard l(mu_);
  entries_.insert_or_assign(path, std::move(e));
}

void KeptAnswers::Forget(const std::string& path) {
  std::lock_guard l(mu_);
  entries_.erase(path);
}

void KeptAnswers::Clear() {
  std::lock_guard l(mu_);
  entries_.clear();
}

}  // namespace vantrel::hmc
