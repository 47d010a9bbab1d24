#include "cmd/vantrel/version.h"

#include "build_revision.h"  // generated at build time: VANTREL_BUILD_VERSION, VANTREL_BUILD_REVISION

namespace vantrel::cli {

std::string resolveVersion(std::string_view version, std::string_view revision) {
  if (!version.empty() && version != "dev") return std::string(version);
  if (!revision.empty()) return std::string(revision.substr(0, 12));
  return "dev";
}

std::string resolveVersion() { return resolveVersion(VANTREL_BUILD_VERSION, VANTREL_BUILD_REVISION); }

std::string versionString() { return resolveVersion(); }

}  // namespace vantrel::cli
