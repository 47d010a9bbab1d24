#include "internal/base/name_filter.h"

#include <re2/re2.h>

#include <string>

namespace vantrel {

Result<NamePattern> NamePattern::Compile(std::string_view pattern) {
  RE2::Options options;
  // The error comes back to the caller, who names the setting; RE2 would
  // also print it on stderr.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return Error(re->error());
  NamePattern p;
  p.re_ = std::move(re);
  return p;
}

std::string_view NamePattern::Text() const { return re_->pattern(); }

bool NamePattern::Matches(std::string_view name) const {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re_);
}

}  // namespace vantrel
