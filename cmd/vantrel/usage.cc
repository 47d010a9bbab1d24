#include "cmd/vantrel/usage.h"

namespace vantrel::cli {

const std::string_view kUsage =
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

void usage(std::ostream& out) { out << kUsage << std::flush; }

}  // namespace vantrel::cli
