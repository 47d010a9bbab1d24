// Which names to poll: an include and an exclude pattern in RE2 syntax (the
// syntax of Prometheus's relabelling rules), each matching a whole name.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace vantrel {

// A compiled pattern, anchored at both ends like Prometheus's `regex`: "lpar"
// matches the name lpar only, "lpar.*" every name that begins with it.
// Copies share the compiled form, which is safe to match from any thread.
class NamePattern {
 public:
  // Fails with RE2's message when the pattern does not compile.
  static Result<NamePattern> Compile(std::string_view pattern);
  bool Matches(std::string_view name) const;
  // The pattern as written in the setting.
  std::string_view Text() const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// A name is allowed when it matches Include (if set) and not Exclude (if
// set); with neither every name is.
struct NameFilter {
  std::optional<NamePattern> Include;
  std::optional<NamePattern> Exclude;

  bool Allows(std::string_view name) const {
    return (!Include || Include->Matches(name)) && !(Exclude && Exclude->Matches(name));
  }
  bool AllowsAll() const { return !Include && !Exclude; }
};

}  // namespace vantrel
