// The version the program reports: the release version the build was given,
// else the first 12 characters of the source revision it was built from,
// else "dev".
#pragma once

#include <string>
#include <string_view>

namespace vantrel::cli {

std::string resolveVersion(std::string_view version, std::string_view revision);

// With the values recorded by the build of the program (build_version.cc).
std::string resolveVersion();
std::string versionString();

}  // namespace vantrel::cli
