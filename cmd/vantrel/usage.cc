/*
 * Prints the help text from three parts: the fixed text, the support flags and a section generated
 * from the settings table. A setting with a usage text in that table gets its line here without
 * any edit to this code; one without it has to be described in the fixed lines. Each generated
 * line starts with two spaces and the full variable name followed by a space, the shape the help
 * test searches for.
 */
#include "cmd/vantrel/usage.h"

#include <algorithm>
#include <string>

#include "internal/config/settings.h"

namespace vantrel::cli {

namespace {

// The fixed text. Its lines stay as they are: scripts and people know them.
const std::string_view kFixed =
    "vantrel \u2014 Prometheus exporter for IBM Power HMC\n"
    "\n"
    "Usage:\n"
    "  vantrel [flags]\n"
    "\n"
    "Flags:\n"
    "  -config string   Path to a KEY=VALUE configuration file (systemd\n"
    "                   EnvironmentFile syntax). Variables already set in the\n"
    "                   environment take precedence over the file.\n"
    "  -version         Print version (VCS revision) and exit.\n"
    "  -h, -help        Show this help and exit.\n"
    "\n"
    "Configuration (environment variables, prefix VTRL_):\n"
    "  VTRL_HMC_HOST              (required)  HMC hostname or IP.\n"
    "  VTRL_HMC_USER              (required)  HMC user (typically hscroot).\n"
    "  VTRL_HMC_PASSWORD          (required*) HMC user password.\n"
    "  VTRL_HMC_PASSWORD_FILE     (*)         File holding the password (preferred).\n"
    "  VTRL_HMC_PORT                          HMC REST API port (default 12443).\n"
    "  VTRL_INSECURE_SKIP_VERIFY              Skip TLS verification (default false).\n"
    "  VTRL_LISTEN_ADDR                       HTTP listen address (default :9876).\n"
    "  VTRL_POLL_INTERVAL                     Interval between poll cycles (default 60s).\n"
    "  VTRL_REQUEST_TIMEOUT                   Per-API-call timeout (default 30s).\n"
    "  VTRL_MAX_CONCURRENCY                   Max concurrent HMC requests per cycle (default 6).\n"
    "\n"
    "  * Either VTRL_HMC_PASSWORD or VTRL_HMC_PASSWORD_FILE is required.\n"
    "\n"
    "HTTP endpoints:\n"
    "  GET /metrics   Prometheus metrics\n"
    "  GET /healthz   liveness probe\n";

// The support flags, after the fixed lines.
const std::string_view kSupport =
    "\n"
    "Reporting a problem (see the README):\n"
    "  -capture DIR        Run one poll cycle, write its requests and the HMC's\n"
    "                      answers into the new directory DIR with the site's\n"
    "                      names and addresses masked (the map of them beside\n"
    "                      DIR), log off and exit.\n"
    "  -capture-unmasked   With -capture: keep the names and addresses.\n";

// Where the descriptions of the configuration lines begin.
constexpr size_t kDescriptionColumn = 41;

// The settings the fixed lines leave out, in the fixed lines' columns.
std::string moreSettings() {
  std::string out = "\nMore settings (environment variables, prefix VTRL_):\n";
  for (const config::Setting& s : config::KnownSettings()) {
    // An empty usage text leaves the setting to the fixed lines; printing it here would give a
    // name with no description.
    if (s.usage.empty()) continue;
    std::string line = "  VTRL_" + std::string(s.key);
    // Pads the name so that the description starts at offset 41, as in the fixed lines. A line of
    // 20 characters grows to 41, while one of 45 grows to 46, so at least one space stays between
    // name and text.
    line.resize(std::max(kDescriptionColumn, line.size() + 1), ' ');
    out += line + std::string(s.usage) + "\n";
  }
  out += "\n"
         "  * VTRL_HMC_HOST also takes a comma-separated list of HMCs that manage the\n"
         "    same systems (host or host:port each); the exporter fails over in order.\n";
  return out;
}

}  // namespace

// Each later part opens with a newline, which makes the blank line between the sections.
void usage(std::ostream& out) { out << kFixed << kSupport << moreSettings() << std::flush; }

}  // namespace vantrel::cli
