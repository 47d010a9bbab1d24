// Escaping and number format of the text exposition.
#include "internal/prom/exposition.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"

namespace vantrel::prom {
namespace {

// Plain runs are copied whole and a two-byte escape goes between them; start is the first byte not
// yet written. For a"b with quote set, the run a is appended, then \", start becomes 2, and the
// final append adds b. Scanning bytes cannot split a UTF-8 character, whose multi-byte sequences
// contain no ASCII bytes.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* esc = nullptr;
    if (c == '\\') {
      esc = "\\\\";
    } else if (c == '\n') {
      esc = "\\n";
    } else if (quote && c == '"') {
      esc = "\\\"";
    }
    if (esc == nullptr) continue;
    out.append(s.substr(start, i - start));
    out.append(esc, 2);
    start = i + 1;
  }
  out.append(s.substr(start));
}

}  // namespace

std::string FamilyHeader(std::string_view name, std::string_view help, Kind kind) {
  std::string h = "# HELP ";
  h.append(name).push_back(' ');
  // Invalid UTF-8 is replaced before escaping, and the escapes keep a line feed in the help text
  // from ending the HELP line early.
  AppendEscapedHelp(h, ToValidUTF8(help));
  h.append("\n# TYPE ").append(name).append(kind == Kind::kCounter     ? " counter\n"
                                                      : kind == Kind::kHistogram ? " histogram\n"
                                                                                 : " gauge\n");
  return h;
}

// Double quotes stay as they are, since help text is not written between quotes.
void AppendEscapedHelp(std::string& out, std::string_view help) { AppendEscaped(out, help, false); }

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  AppendEscaped(out, value, true);
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string FormatValue(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

}  // namespace vantrel::prom
