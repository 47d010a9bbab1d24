// Every VTRL_ variable the exporter reads, in one table: the start-up
// warning about names no setting reads looks here, and so does the usage
// text for the settings its fixed lines do not describe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::config {

struct Setting {
  std::string_view key;  // the name after the VTRL_ prefix
  // The usage text's description; empty for the settings that its fixed
  // lines already describe.
  std::string_view usage;
};

std::span<const Setting> KnownSettings();

struct UnknownSetting {
  std::string name;
  // The known name within two edits (insertions, deletions, substitutions,
  // swaps of neighbours) of `name`, the closest one; none when there is none.
  std::optional<std::string> didYouMean;
};

// The VTRL_ variables of the process environment that no setting reads,
// sorted by name. Run after the configuration file has been loaded into the
// environment, it covers both sources.
std::vector<UnknownSetting> UnknownSettings();

}  // namespace vantrel::config
