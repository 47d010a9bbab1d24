// The usage text, printed for -h/-help and after a command-line error: the
// fixed lines, then every other setting the exporter reads.
#pragma once

#include <ostream>

namespace vantrel::cli {

void usage(std::ostream& out);

}  // namespace vantrel::cli
