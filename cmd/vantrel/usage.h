// The fixed usage text, printed for -h/-help and after a command-line error.
#pragma once

#include <ostream>
#include <string_view>

namespace vantrel::cli {

extern const std::string_view kUsage;

void usage(std::ostream& out);

}  // namespace vantrel::cli
