// The validated settings of the exporter, read once at start-up from the
// VTRL_ environment variables, optionally filled from a KEY=VALUE file first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/name_filter.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"
#include "internal/config/hmc_hosts.h"
#include "internal/log/log.h"

namespace vantrel::config {

inline constexpr const char* kPrefix = "VTRL_";

struct Config {
  std::string HMCHost;  // the list as given
  int64_t HMCPort = 12443;
  // The entries of HMCHost in their order, with their ports.
  std::vector<HMCAddress> HMCs;
  std::string HMCUser;
  // Secret: never logged, never in an error text. Empty when a password
  // file is given: the file is read at each logon instead (PasswordSource).
  std::string HMCPassword;
  std::string HMCPasswordFile;  // empty when the password is given directly
  bool InsecureSkipVerify = false;
  // PEM bundle that verifies the HMC's certificate in place of the system
  // roots; empty means the system roots.
  std::string HMCCAFile;
  std::string ListenAddr = ":9876";
  // YAML web configuration (TLS, basic authentication, response headers) in
  // the Prometheus exporter toolkit's format; empty means plain HTTP. Read
  // and checked by internal/webconfig.
  std::string WebConfigFile;
  Duration PollInterval = std::chrono::seconds(60);
  Duration RequestTimeout = std::chrono::seconds(30);
  int64_t MaxConcurrency = 6;
  log::Level LogLevel = log::Level::kInfo;
  // The managed systems and the LPARs that are polled, by name; compiled
  // here once, so a pattern that does not compile stops the start.
  NameFilter SystemFilter;  // VTRL_SYSTEM_INCLUDE, VTRL_SYSTEM_EXCLUDE
  NameFilter LPARFilter;    // VTRL_LPAR_INCLUDE, VTRL_LPAR_EXCLUDE
};

// Builds the settings from the environment and validates them. Values are
// taken exactly as they are (no trimming); an empty variable counts as unset.
Result<Config> Load();

// The password as each logon attempt takes it: with a password file, the
// file read again every time (a rotated password needs no restart; an empty
// file is then an error), otherwise none, and HMCPassword serves.
std::function<Result<std::string>()> PasswordSource(const Config& cfg);

// Copies the KEY=VALUE assignments of the file at `path` into the process
// environment. Variables already present, even empty, win over the file.
// Only for start-up: setenv is not safe while other threads run.
Status LoadEnvFile(const std::string& path);

}  // namespace vantrel::config
