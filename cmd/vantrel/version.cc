/*
 * Chooses the version text from build values, treating a release version of "dev" as not given.
 */
#include "cmd/vantrel/version.h"


namespace vantrel::cli {

std::string resolveVersion(std::string_view version, std::string_view revision) {
  if (!version.empty() && version != "dev") return std::string(version);
  if (!revision.empty()) return std::string(revision.substr(0, 12));
  return "dev";
}

}  // namespace vantrel::cli
