// The version a program reports, compiled into each program with its own
// VANTREL_BUILD_VERSION (see CMakeLists.txt).
#include "build_revision.h"  // generated at build time: VANTREL_BUILD_REVISION
#include "cmd/vantrel/version.h"

namespace vantrel::cli {

std::string resolveVersion() { return resolveVersion(VANTREL_BUILD_VERSION, VANTREL_BUILD_REVISION); }

std::string versionString() { return resolveVersion(); }

}  // namespace vantrel::cli
