// Tests read rendered families back as series: family name, label values
// (unescaped, in label order) and value.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/prom/rendered.h"

namespace vantrel::collector {

// Parses exposition text into a map from family name to label values to number, which get and size
// then query. Label names are dropped, so a series is found by its values in the order they were
// written. A list of families is first joined into one text and read the same way.
class seriesReader {
 public:
  explicit seriesReader(const std::string& exposition) {
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The name ends at the brace, or at the space when the series has no labels.
      size_t i = line.find_first_of("{ ");
      const std::string name = line.substr(0, i);
      std::vector<std::string> values;
      if (line[i] == '{') {
        while (line[i] != '}') {
          i = line.find("=\"", i) + 2;
          std::string v;
          // A backslash takes the next character with it, so an escaped quote does not end the
          // value: a\"b is read as a"b.
          for (; line[i] != '"'; ++i) {
            if (line[i] == '\\') {
              ++i;
              v.push_back(line[i] == 'n' ? '\n' : line[i]);
            } else {
              v.push_back(line[i]);
            }
          }
          values.push_back(v);
          ++i;  // past the closing quote, at ',' or '}'
        }
        ++i;
      }
      // Here `i` is at the space before the number. A repeated series overwrites the earlier one.
      families_[name][values] = std::stod(line.substr(i + 1));
    }
  }
  // The families of a cycle rendered into one text.
  explicit seriesReader(const std::vector<prom::FamilyText>& families)
      : seriesReader(join(families)) {}

  std::optional<double> get(std::string_view family, const std::vector<std::string>& labels) const {
    auto f = families_.find(std::string(family));
    if (f == families_.end()) return std::nullopt;
    auto s = f->second.find(labels);
    if (s == f->second.end()) return std::nullopt;
    return s->second;
  }
  size_t size(std::string_view family) const {
    auto f = families_.find(std::string(family));
    return f == families_.end() ? 0 : f->second.size();
  }

 private:
  static std::string join(const std::vector<prom::FamilyText>& families) {
    std::string out;
    for (const auto& f : families) out += f.text;
    return out;
  }

  std::map<std::string, std::map<std::vector<std::string>, double>> families_;
};

}  // namespace vantrel::collector
