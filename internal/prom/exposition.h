// Pieces of the text exposition format 0.0.4: escaping and number format.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::prom {

enum class Kind { kGauge, kCounter, kHistogram };

// "# HELP name help\n# TYPE name gauge\n", the help text made valid UTF-8
// and escaped.
std::string FamilyHeader(std::string_view name, std::string_view help, Kind kind);
// What goes before each label's value in a series line ("{a=\"" and
// "\",b=\""); kLabelsEnd follows the last one.
inline constexpr std::string_view kLabelsEnd = "\"} ";

// HELP text: backslash and line feed escaped.
void AppendEscapedHelp(std::string& out, std::string_view help);
// Label value: backslash, double quote and line feed escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// The shortest text that reads back as the same double; "+Inf", "-Inf",
// "NaN" for the special values.
void AppendValue(std::string& out, double v);
std::string FormatValue(double v);

}  // namespace vantrel::prom
