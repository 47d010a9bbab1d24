// The web configuration file: TLS, basic authentication and extra response
// headers for /metrics and /healthz, in the YAML format that the Prometheus
// exporter toolkit reads (node_exporter's --web.config.file), so that sites
// reuse the file they already have.
//
//   tls_server_config:
//     cert_file: server.crt          # relative to the file's folder
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2y$10$...         # htpasswd -nB prometheus
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::webconfig {

struct TLSServerConfig {
  // Paths as resolved against the file's folder.
  std::string CertFile;
  std::string KeyFile;
  std::string ClientAuthType = "NoClientCert";
  std::string ClientCAFile;
  std::string MinVersion = "TLS12";
  std::string MaxVersion;  // empty: the highest the library has
  std::vector<std::string> CipherSuites;
  bool PreferServerCipherSuites = true;
  std::vector<std::string> CurvePreferences;
};

struct WebConfig {
  std::optional<TLSServerConfig> TLS;  // none: plain HTTP
  // User name to bcrypt hash; empty: no authentication. The hashes are
  // secrets: they appear in no message.
  std::map<std::string, std::string> BasicAuthUsers;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Parses and checks the file's text; `dir` is the folder that relative paths
// start from. Errors name the key ("tls_server_config.min_version: ...").
// Certificate and key files are not read here (see MakeTLSContext).
Result<WebConfig> ParseWebConfig(std::string_view yaml, const std::string& dir);

// Whether `hash` has the form of a bcrypt hash ($2a$, $2b$ or $2y$, a cost
// of 04 to 31, 53 characters of salt and digest).
bool IsBcryptHash(std::string_view hash);

}  // namespace vantrel::webconfig
