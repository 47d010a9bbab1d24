/*
 * Turns the YAML text of a web configuration into a WebConfig or an error; errors about a key
 * start with its dotted path. ParseWebConfig loads the document and catches yaml-cpp's exceptions,
 * while parseDocument runs parseTLS, parseUsers and parseHTTP in turn, and the first error ends
 * the work. In each section an absent node counts as not given; otherwise its type, keys and
 * values are checked. No file is opened here: paths are only joined to `dir`, so a certificate
 * missing on disk shows up later, when the TLS context is made.
 */
#include "internal/webconfig/webconfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <set>

namespace vantrel::webconfig {

namespace {

// yaml-cpp reports with exceptions; they end at this file's edge.
using Node = YAML::Node;

// A missing key reads as an invalid node, on which most calls throw.
bool isNull(const Node& n) { return !n.IsDefined() || n.IsNull(); }

Error keyError(const std::string& key, std::string_view detail) { return Error(key + ": " + std::string(detail)); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Refuses keys of `node` (a map) that are not in `known`, or given twice
// (the reader would keep one of them without a word).
Status checkKeys(const Node& node, const std::string& where, std::initializer_list<std::string_view> known) {
  // `where` is empty at the top level, so a key there is named alone; inside a section the path is
  // joined, as in "tls_server_config.surprise: unknown key".
  std::set<std::string> seen;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return keyError(where.empty() ? "web config" : where, "a key is not a text");
    const std::string key = kv.first.Scalar();
    const std::string path = where.empty() ? key : where + "." + key;
    if (std::find(known.begin(), known.end(), key) == known.end()) return keyError(path, "unknown key");
    if (!seen.insert(key).second) return keyError(path, "given twice");
  }
  return Ok();
}

// A key that is absent or has no value gives an empty text, so callers cannot tell either from "".
// A number or a boolean is also a scalar and comes back as it was written.
Result<std::string> text(const Node& n, const std::string& key) {
  if (isNull(n)) return std::string();
  if (!n.IsScalar()) return keyError(key, "expected a text");
  return n.Scalar();
}

Result<bool> boolean(const Node& n, const std::string& key, bool def) {
  if (isNull(n)) return def;
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return keyError(key, "expected true or false");
  return v;
}

// An absent list and an empty one both give no names, and setCipherSuites and setCurves then leave
// OpenSSL's defaults alone.
Result<std::vector<std::string>> texts(const Node& n, const std::string& key) {
  std::vector<std::string> out;
  if (isNull(n)) return out;
  if (!n.IsSequence()) return keyError(key, "expected a list");
  for (const auto& item : n) {
    if (!item.IsScalar()) return keyError(key, "expected a list of texts");
    out.push_back(item.Scalar());
  }
  return out;
}

// An empty path stays empty, which LoadSnapshot and MakeTLSContext read as no CA file. With dir
// "/etc/web", "server.pem" gives "/etc/web/server.pem", while "/srv/a.pem" stays as it is.
std::string resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return dir + "/" + path;
}

constexpr std::array<std::string_view, 5> kClientAuthTypes = {
    "NoClientCert", "RequestClientCert", "RequireAnyClientCert", "VerifyClientCertIfGiven",
    "RequireAndVerifyClientCert"};

bool verifiesClients(const std::string& type) {
  return type == "VerifyClientCertIfGiven" || type == "RequireAndVerifyClientCert";
}

int versionRank(const std::string& v) { return v == "TLS12" ? 12 : v == "TLS13" ? 13 : 0; }

Result<std::optional<TLSServerConfig>> parseTLS(const Node& n, const std::string& dir) {
  const std::string where = "tls_server_config";
  if (isNull(n)) return std::optional<TLSServerConfig>();
  if (!n.IsMap()) return keyError(where, "expected a map");
  if (Status st = checkKeys(n, where,
                            {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
                             "max_version", "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"});
      !st) {
    return st.error();
  }
  TLSServerConfig c;
  const auto get = [&](const char* key, std::string& out) -> Status {
    Result<std::string> v = text(n[key], where + "." + key);
    if (!v) return v.error();
    // An empty value leaves the field as it was, so what TLSServerConfig starts with stays in
    // force.
    if (!v->empty()) out = std::move(*v);
    return Ok();
  };
  // Kept apart from c.ClientAuthType, which may hold a default: the test below for a section that
  // names nothing has to see what the file says.
  std::string clientAuth;
  for (auto [key, out] : {std::pair{"cert_file", &c.CertFile}, std::pair{"key_file", &c.KeyFile},
                          std::pair{"client_auth_type", &clientAuth}, std::pair{"client_ca_file", &c.ClientCAFile},
                          std::pair{"min_version", &c.MinVersion}, std::pair{"max_version", &c.MaxVersion}}) {
    if (Status st = get(key, *out); !st) return st.error();
  }
  // The toolkit serves plain HTTP when the section names nothing at all.
  if (c.CertFile.empty() && c.KeyFile.empty() && clientAuth.empty() && c.ClientCAFile.empty()) {
    return std::optional<TLSServerConfig>();
  }
  if (c.CertFile.empty()) return keyError(where + ".cert_file", "missing");
  if (c.KeyFile.empty()) return keyError(where + ".key_file", "missing");
  if (!clientAuth.empty()) c.ClientAuthType = clientAuth;
  if (std::find(kClientAuthTypes.begin(), kClientAuthTypes.end(), c.ClientAuthType) == kClientAuthTypes.end()) {
    return keyError(where + ".client_auth_type", "unknown type \"" + c.ClientAuthType +
                                                     "\" (NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                                     "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  if (!c.ClientCAFile.empty() && c.ClientAuthType == "NoClientCert") {
    return keyError(where + ".client_ca_file", "given without a client_auth_type that asks for client certificates");
  }
  // Without a CA of its own, verification would admit any certificate from
  // the system's public roots.
  if (c.ClientCAFile.empty() && verifiesClients(c.ClientAuthType)) {
    return keyError(where + ".client_ca_file", "missing, and " + c.ClientAuthType + " needs it");
  }
  for (auto [key, v] : {std::pair{"min_version", &c.MinVersion}, std::pair{"max_version", &c.MaxVersion}}) {
    if (!v->empty() && versionRank(*v) == 0) {
      return keyError(where + "." + key, "unknown version \"" + *v + "\" (TLS12 or TLS13)");
    }
  }
  // A maximum of TLS12 with a minimum of TLS13 gives 12 < 13 and is refused. An empty minimum
  // ranks 0, below both versions, so a maximum can stand alone.
  if (!c.MaxVersion.empty() && versionRank(c.MaxVersion) < versionRank(c.MinVersion)) {
    return keyError(where + ".max_version", "below min_version");
  }
  auto suites = texts(n["cipher_suites"], where + ".cipher_suites");
  if (!suites) return suites.error();
  c.CipherSuites = std::move(*suites);
  auto curves = texts(n["curve_preferences"], where + ".curve_preferences");
  if (!curves) return curves.error();
  c.CurvePreferences = std::move(*curves);
  auto prefer = boolean(n["prefer_server_cipher_suites"], where + ".prefer_server_cipher_suites", true);
  if (!prefer) return prefer.error();
  c.PreferServerCipherSuites = *prefer;
  c.CertFile = resolve(dir, c.CertFile);
  c.KeyFile = resolve(dir, c.KeyFile);
  c.ClientCAFile = resolve(dir, c.ClientCAFile);
  return std::optional<TLSServerConfig>(std::move(c));
}

// Adds to `out` as it goes, so on an error the map is partly filled; parseDocument then drops
// `out`. A colon is refused because HTTP basic authentication splits the name from the password at
// the first one.
Status parseUsers(const Node& n, WebConfig& out) {
  const std::string where = "basic_auth_users";
  if (isNull(n)) return Ok();
  if (!n.IsMap()) return keyError(where, "expected a map of user names to bcrypt hashes");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || kv.first.Scalar().empty()) return keyError(where, "a user name is empty");
    const std::string user = kv.first.Scalar();
    if (out.BasicAuthUsers.contains(user)) return keyError(where + "." + user, "given twice");
    // The user name is not secret; the hash is, and stays out of the text.
    if (user.find(':') != std::string::npos) return keyError(where + "." + user, "a user name cannot hold a colon");
    if (!kv.second.IsScalar() || !IsBcryptHash(kv.second.Scalar())) {
      return keyError(where + "." + user, "not a bcrypt hash ($2a$, $2b$ or $2y$, as htpasswd -B makes them)");
    }
    out.BasicAuthUsers[user] = kv.second.Scalar();
  }
  return Ok();
}

// The toolkit's rule: only these security headers may be set, some only to
// given values; everything else (Authorization, Content-Length, Server,
// Set-Cookie, ...) would change what the exporter itself answers.
struct allowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};
// The names have the spelling that goes into out.Headers. The values must be in lower case,
// because parseHTTP lowers the configured value before it compares: one written here with a
// capital letter would never match.
const std::vector<allowedHeader>& allowedHeaders() {
  static const std::vector<allowedHeader> h = {
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return h;
}

Status parseHTTP(const Node& n, WebConfig& out) {
  const std::string where = "http_server_config";
  if (isNull(n)) return Ok();
  if (!n.IsMap()) return keyError(where, "expected a map");
  if (Status st = checkKeys(n, where, {"headers", "http2"}); !st) return st;
  // Served over HTTP/1.1 in any case; the key is kept for the toolkit's files.
  if (auto h2 = boolean(n["http2"], where + ".http2", true); !h2) return h2.error();
  const Node headers = n["headers"];
  if (isNull(headers)) return Ok();
  if (!headers.IsMap()) return keyError(where + ".headers", "expected a map of header names to values");
  for (const auto& kv : headers) {
    const std::string key = where + ".headers." + (kv.first.IsScalar() ? kv.first.Scalar() : "?");
    if (!kv.first.IsScalar() || !kv.second.IsScalar()) return keyError(key, "expected a header name and a text");
    const std::string name = kv.first.Scalar(), value = kv.second.Scalar();
    const auto& allowed = allowedHeaders();
    const auto a = std::find_if(allowed.begin(), allowed.end(),
                                [&](const allowedHeader& h) { return lowerASCII(h.name) == lowerASCII(name); });
    if (a == allowed.end()) return keyError(key, "this header cannot be configured");
    // A line break would end this header in the response and start a new line. The zero byte is
    // looked for on its own, because find_first_of takes a C string, which a zero byte would end.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return keyError(key, "a header value cannot hold a line break");
    }
    // An empty list lets any value through. For X-Frame-Options, "DENY" is lowered to "deny" and
    // found; "allow" is not, and the error offers "deny or sameorigin".
    if (!a->values.empty() &&
        std::find(a->values.begin(), a->values.end(), lowerASCII(value)) == a->values.end()) {
      std::string expected;
      for (auto v : a->values) expected += (expected.empty() ? "" : " or ") + std::string(v);
      return keyError(key, "invalid value \"" + value + "\" (" + expected + ")");
    }
    // The name is stored in the spelling of the list and the value as configured:
    // "x-frame-options: DENY" becomes "X-Frame-Options" with "DENY".
    out.Headers.emplace_back(std::string(a->name), value);
  }
  return Ok();
}

Result<WebConfig> parseDocument(const Node& root, const std::string& dir) {
  WebConfig out;
  // An empty document, or one with comments alone, gives the default WebConfig and no error.
  if (isNull(root)) return out;
  if (!root.IsMap()) return Error("expected a map at the top");
  if (Status st = checkKeys(root, "", {"tls_server_config", "basic_auth_users", "http_server_config"}); !st) {
    return st.error();
  }
  auto tls = parseTLS(root["tls_server_config"], dir);
  if (!tls) return tls.error();
  out.TLS = std::move(*tls);
  if (Status st = parseUsers(root["basic_auth_users"], out); !st) return st.error();
  if (Status st = parseHTTP(root["http_server_config"], out); !st) return st.error();
  return out;
}

}  // namespace

// Checks the form alone, so a well-formed hash of any password passes. The length is tested first,
// so the fixed positions read afterwards exist; after the 7 characters of prefix, 53 are left for
// the last check.
bool IsBcryptHash(std::string_view h) {
  // $2b$10$ then 22 characters of salt and 31 of digest.
  if (h.size() != 60 || h.substr(0, 2) != "$2" || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
      h[6] != '$') {
    return false;
  }
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  // The two digits are the cost, which bcrypt limits to 4 to 31: "10" gives 10 and "04" gives 4,
  // which pass, while "03" and "32" are refused.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return h.substr(7).find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
         std::string_view::npos;
}

Result<WebConfig> ParseWebConfig(std::string_view yaml, const std::string& dir) {
  try {
    const Node root = YAML::Load(std::string(yaml));
    return parseDocument(root, dir);
  } catch (const YAML::Exception& e) {
    // The mark says where; the message holds no part of the text.
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                 ": " + e.msg);
  }
}

}  // namespace vantrel::webconfig
