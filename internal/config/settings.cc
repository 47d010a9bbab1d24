#include "internal/config/settings.h"

#include <algorithm>
#include <array>

#include "internal/config/config.h"

extern char** environ;

namespace vantrel::config {
namespace {

constexpr std::array kSettings = {
    Setting{"HMC_HOST", ""},
    Setting{"HMC_USER", ""},
    Setting{"HMC_PASSWORD", ""},
    Setting{"HMC_PASSWORD_FILE", ""},
    Setting{"HMC_PORT", ""},
    Setting{"INSECURE_SKIP_VERIFY", ""},
    Setting{"LISTEN_ADDR", ""},
    Setting{"POLL_INTERVAL", ""},
    Setting{"REQUEST_TIMEOUT", ""},
    Setting{"MAX_CONCURRENCY", ""},
    Setting{"HMC_CA_FILE", "PEM file trusted for the HMC's certificate (its own or its CA)."},
    Setting{"WEB_CONFIG_FILE", "Web configuration file (YAML): TLS and basic auth of the endpoints."},
    Setting{"LOG_LEVEL", "Lowest level logged: debug, info, warn, error (default info)."},
    Setting{"SYSTEM_INCLUDE", "Managed systems to poll: RE2 regex of whole names (default all)."},
    Setting{"SYSTEM_EXCLUDE", "Managed systems to leave out: RE2 regex of whole names (default none)."},
    Setting{"LPAR_INCLUDE", "LPARs to report: RE2 regex of whole names (default all)."},
    Setting{"LPAR_EXCLUDE", "LPARs to leave out: RE2 regex of whole names (default none)."},
};

// Farther than this, a known name is no longer taken for a typing mistake.
constexpr size_t kMaxEdits = 2;

// Edits between `a` and `b`: insertions, deletions, substitutions and swaps
// of two neighbours (the optimal string alignment distance).
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j]: edits between the first i bytes of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> closestKnown(std::string_view name) {
  std::optional<std::string> best;
  size_t bestEdits = kMaxEdits + 1;
  for (const Setting& s : kSettings) {
    const std::string known = std::string(kPrefix) + std::string(s.key);
    const size_t apart = name.size() > known.size() ? name.size() - known.size() : known.size() - name.size();
    if (apart > kMaxEdits) continue;
    const size_t d = editDistance(name, known);
    if (d < bestEdits) {
      bestEdits = d;
      best = known;
    }
  }
  return best;
}

}  // namespace

std::span<const Setting> KnownSettings() { return kSettings; }

std::vector<UnknownSetting> UnknownSettings() {
  std::vector<UnknownSetting> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view key = name.substr(std::string_view(kPrefix).size());
    const bool known = std::any_of(kSettings.begin(), kSettings.end(), [&](const Setting& s) { return s.key == key; });
    if (!known) out.push_back({std::string(name), closestKnown(name)});
  }
  std::sort(out.begin(), out.end(), [](const UnknownSetting& x, const UnknownSetting& y) { return x.name < y.name; });
  return out;
}

}  // namespace vantrel::config
