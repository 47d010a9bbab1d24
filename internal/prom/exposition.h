// Pieces of the text exposition format 0.0.4: escaping and number format.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::prom {

// HELP text: backslash and line feed escaped.
void AppendEscapedHelp(std::string& out, std::string_view help);
// Label value: backslash, double quote and line feed escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// The shortest text that reads back as the same double; "+Inf", "-Inf",
// "NaN" for the special values.
void AppendValue(std::string& out, double v);
std::string FormatValue(double v);

}  // namespace vantrel::prom
