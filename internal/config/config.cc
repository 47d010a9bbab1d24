#include "internal/config/config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace vantrel::config {

namespace {

// The line reader's buffer: a line and its line end must fit in it.
constexpr size_t kMaxLine = 64 * 1024;
// The shortest poll interval: a shorter cycle ends before its requests, and
// its logons, are answered.
constexpr auto kShortestPollInterval = std::chrono::seconds(1);

std::string prefixed(std::string_view key) { return std::string(kPrefix) + std::string(key); }

// The value of VTRL_<key> when the variable is present (even empty), else def.
std::string env(std::string_view key, std::string_view def) {
  const char* v = std::getenv(prefixed(key).c_str());
  return v != nullptr ? std::string(v) : std::string(def);
}

// The content of the password file without leading and trailing white space;
// a file that holds nothing else is an error naming the file, at start as at
// each logon.
Result<std::string> readPasswordFile(const std::string& path) {
  Result<std::string> content = ReadFile(path);
  if (!content) return Error::Wrap("reading " + prefixed("HMC_PASSWORD_FILE"), content.error());
  std::string password(TrimSpace(*content));
  Wipe(*content);
  if (password.empty()) {
    return Error(prefixed("HMC_PASSWORD_FILE") + " " + path + " holds no password: write the HMC user's password into it");
  }
  return password;
}

// Whether the HTTP server can listen on addr: "host:port", "[address]:port"
// or ":port", the port a number up to 65535.
bool listenAddrValid(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return false;  // an IPv6 address needs brackets
  return host.find_first_of(" \t/[]") == std::string_view::npos;
}

Status loadPassword(Config& cfg) {
  cfg.HMCPasswordFile = env("HMC_PASSWORD_FILE", "");
  if (cfg.HMCPasswordFile.empty()) {
    cfg.HMCPassword = env("HMC_PASSWORD", "");
    return Ok();
  }
  Result<std::string> password = readPasswordFile(cfg.HMCPasswordFile);
  if (!password) return password.error();
  cfg.HMCPassword = std::move(*password);
  return Ok();
}

bool holdsPEMCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool found = false;
  // Skips blocks that are not certificates (a key, garbage between blocks).
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      X509_free(cert);
      found = true;
      break;
    }
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    if (err == 0) break;
    ERR_clear_error();
  }
  ERR_clear_error();
  BIO_free(bio);
  return found;
}

Status loadCAFile(Config& cfg) {
  const std::string path = env("HMC_CA_FILE", "");
  if (path.empty()) return Ok();
  Result<std::string> content = ReadFile(path);
  if (!content) return Error::Wrap("reading " + prefixed("HMC_CA_FILE"), content.error());
  if (!holdsPEMCertificate(*content)) return Error(prefixed("HMC_CA_FILE") + " holds no PEM certificate");
  cfg.HMCCAFile = path;
  return Ok();
}

Status validate(const Config& cfg) {
  std::string missing;
  const auto add = [&](std::string_view name) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  if (cfg.HMCHost.empty()) add("VTRL_HMC_HOST");
  if (cfg.HMCUser.empty()) add("VTRL_HMC_USER");
  if (cfg.HMCPassword.empty()) add("VTRL_HMC_PASSWORD (or VTRL_HMC_PASSWORD_FILE)");
  if (!missing.empty()) return Error("missing required environment variables: " + missing);
  if (cfg.HMCPort < 1 || cfg.HMCPort > 65535) {
    return Error(prefixed("HMC_PORT") + " out of range: " + std::to_string(cfg.HMCPort));
  }
  if (cfg.PollInterval <= Duration::zero()) return Error(prefixed("POLL_INTERVAL") + " must be strictly positive");
  if (cfg.PollInterval < kShortestPollInterval) {
    return Error(prefixed("POLL_INTERVAL") + " must be at least " + FormatDuration(kShortestPollInterval) +
                 ", not " + FormatDuration(cfg.PollInterval));
  }
  if (cfg.MaxConcurrency <= 0) return Error(prefixed("MAX_CONCURRENCY") + " must be at least 1");
  if (!listenAddrValid(cfg.ListenAddr)) {
    return Error(prefixed("LISTEN_ADDR") + " must be host:port, [address]:port or :port (such as :9876), not \"" +
                 cfg.ListenAddr + "\"");
  }
  return Ok();
}

// Removes one pair of matching double or single quotes around the value.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Parses VTRL_<key> with `parse` into `out` when it is set and not empty.
template <class T, class Parse>
Status parseSetting(std::string_view key, Parse parse, T& out) {
  const std::string v = env(key, "");
  if (v.empty()) return Ok();
  auto r = parse(v);
  if (!r) return Error::Wrap("invalid " + prefixed(key), r.error());
  out = *r;
  return Ok();
}

// A boolean setting; a refused value is told the values it could have been.
Result<bool> parseBoolSetting(std::string_view v) {
  Result<bool> b = ParseBool(v);
  if (!b) return Error(b.error().message() + " (true or false; also 1, t, T, TRUE, True, 0, f, F, FALSE, False)");
  return b;
}

// Reads the file one line at a time through a buffer of kMaxLine bytes.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}

  // The next line without its line end, nullopt at the end of the file.
  Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      const size_t nl = std::string_view(buf_).find('\n', pos_);
      if (nl != std::string::npos) {
        line.append(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (line.size() + 1 > kMaxLine) return tooLong();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      line.append(buf_, pos_);
      pos_ = 0;
      buf_.clear();
      if (line.size() > kMaxLine) return tooLong();
      if (eof_) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      Status st = fill();
      if (!st) return st.error();
    }
  }

 private:
  static Error tooLong() { return Error("reading config file: line too long"); }

  Status fill() {
    buf_.resize(kMaxLine);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        buf_.clear();
        return Error(std::string("reading config file: ") + std::strerror(e));
      }
      buf_.resize(static_cast<size_t>(n));
      if (n == 0) eof_ = true;
      return Ok();
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Status applyLine(const std::string& path, int lineno, std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') return Ok();
  const size_t eq = line.find('=');
  const std::string where = "config file " + path + " line " + std::to_string(lineno);
  if (eq == std::string_view::npos) return Error(where + ": expected KEY=VALUE");
  const std::string key(TrimSpace(line.substr(0, eq)));
  if (key.empty()) return Error(where + ": empty key");
  const std::string value(unquote(TrimSpace(line.substr(eq + 1))));
  // setenv would silently cut a name or value at a NUL; refuse it instead.
  // The value is never quoted in the message: it may be the password.
  const Error refused("setenv " + Quote(key) + ": invalid argument");
  if (key.find('\0') != std::string::npos) return refused;
  if (std::getenv(key.c_str()) != nullptr) return Ok();
  if (value.find('\0') != std::string::npos) return refused;
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
    return Error("setenv " + Quote(key) + ": " + std::strerror(errno));
  }
  return Ok();
}

}  // namespace

Status LoadEnvFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("opening config file", SysError("open", path, errno));
  lineReader reader(fd);
  Status result = Ok();
  for (int lineno = 1;; ++lineno) {
    auto line = reader.next();
    if (!line) {
      result = line.error();
      break;
    }
    if (!line->has_value()) break;
    Status st = applyLine(path, lineno, **line);
    if (!st) {
      result = st;
      break;
    }
  }
  ::close(fd);
  return result;
}

std::function<Result<std::string>()> PasswordSource(const Config& cfg) {
  if (cfg.HMCPasswordFile.empty()) return nullptr;
  return [path = cfg.HMCPasswordFile] { return readPasswordFile(path); };
}

Result<Config> Load() {
  Config cfg;
  cfg.HMCHost = env("HMC_HOST", "");
  cfg.HMCUser = env("HMC_USER", "");
  if (Status st = parseSetting("HMC_PORT", ParseInt, cfg.HMCPort); !st) return st.error();
  if (Status st = loadPassword(cfg); !st) return st.error();
  if (Status st = parseSetting("INSECURE_SKIP_VERIFY", parseBoolSetting, cfg.InsecureSkipVerify); !st) return st.error();
  if (Status st = loadCAFile(cfg); !st) return st.error();
  if (std::string addr = env("LISTEN_ADDR", ""); !addr.empty()) cfg.ListenAddr = std::move(addr);
  cfg.WebConfigFile = env("WEB_CONFIG_FILE", "");
  if (Status st = parseSetting("POLL_INTERVAL", ParseDuration, cfg.PollInterval); !st) return st.error();
  if (Status st = parseSetting("REQUEST_TIMEOUT", ParseDuration, cfg.RequestTimeout); !st) return st.error();
  if (Status st = parseSetting("MAX_CONCURRENCY", ParseInt, cfg.MaxConcurrency); !st) return st.error();
  if (Status st = parseSetting("LOG_LEVEL", log::ParseLevel, cfg.LogLevel); !st) return st.error();
  if (Status st = parseSetting("SYSTEM_INCLUDE", NamePattern::Compile, cfg.SystemFilter.Include); !st) return st.error();
  if (Status st = parseSetting("SYSTEM_EXCLUDE", NamePattern::Compile, cfg.SystemFilter.Exclude); !st) return st.error();
  if (Status st = parseSetting("LPAR_INCLUDE", NamePattern::Compile, cfg.LPARFilter.Include); !st) return st.error();
  if (Status st = parseSetting("LPAR_EXCLUDE", NamePattern::Compile, cfg.LPARFilter.Exclude); !st) return st.error();
  if (Status st = validate(cfg); !st) return st.error();
  // The file is read again at each logon: its content is not kept.
  if (!cfg.HMCPasswordFile.empty()) Wipe(cfg.HMCPassword);
  auto hmcs = ParseHMCHosts(cfg.HMCHost, cfg.HMCPort);
  if (!hmcs) return Error::Wrap("invalid " + prefixed("HMC_HOST"), hmcs.error());
  cfg.HMCs = std::move(*hmcs);
  return cfg;
}

}  // namespace vantrel::config
