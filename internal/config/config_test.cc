#include "internal/config/config.h"
#include "internal/config/settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vantrel::config {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test starts from an environment without VTRL_ variables and with a
// fresh temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEnv();
    char tmpl[] = "/tmp/vantrel-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    clearEnv();
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  static void clearEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.rfind("VTRL_", 0) == 0 || name.rfind("VTEST_", 0) == 0 || name == "HMC_HOST" ||
          name.rfind("export ", 0) == 0) {
        names.push_back(name);
      }
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }

  static void setEnv(const Env& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  static std::string get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  std::string dir_;
  std::vector<std::string> files_;
};

const Env kRequired = {{"VTRL_HMC_HOST", "hmc1"}, {"VTRL_HMC_USER", "hscroot"}, {"VTRL_HMC_PASSWORD", "pw"}};

Env with(Env base, const Env& more) {
  for (const auto& kv : more) {
    bool replaced = false;
    for (auto& b : base) {
      if (b.first == kv.first) b.second = kv.second, replaced = true;
    }
    if (!replaced) base.push_back(kv);
  }
  return base;
}

TEST_F(ConfigTest, LoadErrorsInOrder) {
  struct Case {
    const char* name;
    Env env;
    std::string err;
  };
  const std::string missingAll =
      "missing required environment variables: VTRL_HMC_HOST, VTRL_HMC_USER, VTRL_HMC_PASSWORD (or "
      "VTRL_HMC_PASSWORD_FILE)";
  const Case cases[] = {
      {"nothing set", {}, missingAll},
      {"only host", {{"VTRL_HMC_HOST", "h"}},
       "missing required environment variables: VTRL_HMC_USER, VTRL_HMC_PASSWORD (or VTRL_HMC_PASSWORD_FILE)"},
      {"empty host counts as missing; unprefixed name is never read",
       {{"VTRL_HMC_HOST", ""}, {"HMC_HOST", "h"}, {"VTRL_HMC_USER", "u"}, {"VTRL_HMC_PASSWORD", "p"}},
       "missing required environment variables: VTRL_HMC_HOST"},
      {"port 0", with(kRequired, {{"VTRL_HMC_PORT", "0"}}), "VTRL_HMC_PORT out of range: 0"},
      {"port 65536", with(kRequired, {{"VTRL_HMC_PORT", "65536"}}), "VTRL_HMC_PORT out of range: 65536"},
      {"port -1", with(kRequired, {{"VTRL_HMC_PORT", "-1"}}), "VTRL_HMC_PORT out of range: -1"},
      {"port with trailing blank", with(kRequired, {{"VTRL_HMC_PORT", "443 "}}),
       "invalid VTRL_HMC_PORT: parsing \"443 \": invalid syntax"},
      {"parsing comes before validation", {{"VTRL_HMC_HOST", "h"}, {"VTRL_HMC_PORT", "x"}},
       "invalid VTRL_HMC_PORT: parsing \"x\": invalid syntax"},
      {"port beyond int64", with(kRequired, {{"VTRL_HMC_PORT", "99999999999999999999"}}),
       "invalid VTRL_HMC_PORT: parsing \"99999999999999999999\": value out of range"},
      {"skip verify yes", with(kRequired, {{"VTRL_INSECURE_SKIP_VERIFY", "yes"}}),
       "invalid VTRL_INSECURE_SKIP_VERIFY: parsing \"yes\": invalid syntax (true or false; also 1, t, T, TRUE, True, 0, "
       "f, F, FALSE, False)"},
      {"poll interval without unit", with(kRequired, {{"VTRL_POLL_INTERVAL", "60"}}),
       "invalid VTRL_POLL_INTERVAL: parsing duration \"60\": invalid syntax: missing unit"},
      {"poll interval 0", with(kRequired, {{"VTRL_POLL_INTERVAL", "0"}}),
       "VTRL_POLL_INTERVAL must be strictly positive"},
      {"poll interval negative", with(kRequired, {{"VTRL_POLL_INTERVAL", "-5s"}}),
       "VTRL_POLL_INTERVAL must be strictly positive"},
      {"poll interval below the floor", with(kRequired, {{"VTRL_POLL_INTERVAL", "999ms"}}),
       "VTRL_POLL_INTERVAL must be at least 1s, not 999ms"},
      {"listen address without port", with(kRequired, {{"VTRL_LISTEN_ADDR", "9876"}}),
       "VTRL_LISTEN_ADDR must be host:port, [address]:port or :port (such as :9876), not \"9876\""},
      {"listen address host only", with(kRequired, {{"VTRL_LISTEN_ADDR", "localhost"}}),
       "VTRL_LISTEN_ADDR must be host:port, [address]:port or :port (such as :9876), not \"localhost\""},
      {"listen port out of range", with(kRequired, {{"VTRL_LISTEN_ADDR", "localhost:65536"}}),
       "VTRL_LISTEN_ADDR must be host:port, [address]:port or :port (such as :9876), not \"localhost:65536\""},
      {"listen IPv6 without brackets", with(kRequired, {{"VTRL_LISTEN_ADDR", "::1:80"}}),
       "VTRL_LISTEN_ADDR must be host:port, [address]:port or :port (such as :9876), not \"::1:80\""},
      {"request timeout bad", with(kRequired, {{"VTRL_REQUEST_TIMEOUT", "5 s"}}),
       "invalid VTRL_REQUEST_TIMEOUT: parsing duration \"5 s\": invalid syntax: unknown unit \" s\""},
      {"max concurrency 0", with(kRequired, {{"VTRL_MAX_CONCURRENCY", "0"}}),
       "VTRL_MAX_CONCURRENCY must be at least 1"},
      {"max concurrency bad", with(kRequired, {{"VTRL_MAX_CONCURRENCY", "six"}}),
       "invalid VTRL_MAX_CONCURRENCY: parsing \"six\": invalid syntax"},
      {"first parse error wins", with(kRequired, {{"VTRL_POLL_INTERVAL", "x"}, {"VTRL_MAX_CONCURRENCY", "y"}}),
       "invalid VTRL_POLL_INTERVAL: parsing duration \"x\": invalid syntax"},
      {"password file missing",
       with(kRequired, {{"VTRL_HMC_PASSWORD_FILE", "/nonexistent/pw"}}),
       "reading VTRL_HMC_PASSWORD_FILE: open /nonexistent/pw: no such file or directory"},
      {"password file is a folder", with(kRequired, {{"VTRL_HMC_PASSWORD_FILE", "/"}}),
       "reading VTRL_HMC_PASSWORD_FILE: read /: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearEnv();
    setEnv(c.env);
    Result<Config> r = Load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(ConfigTest, LoadValues) {
  setEnv(kRequired);
  Result<Config> def = Load();
  ASSERT_TRUE(def.ok()) << def.error().message();
  EXPECT_EQ(def->HMCHost, "hmc1");
  EXPECT_EQ(def->HMCPort, 12443);
  EXPECT_EQ(def->HMCUser, "hscroot");
  EXPECT_EQ(def->HMCPassword, "pw");
  EXPECT_FALSE(def->InsecureSkipVerify);
  EXPECT_EQ(def->HMCCAFile, "");
  EXPECT_EQ(def->ListenAddr, ":9876");
  EXPECT_EQ(def->WebConfigFile, "");
  EXPECT_EQ(def->PollInterval, 60s);
  EXPECT_EQ(def->RequestTimeout, 30s);
  EXPECT_EQ(def->MaxConcurrency, 6);

  // Empty variables keep the defaults; values are used untrimmed.
  setEnv({{"VTRL_HMC_PORT", ""}, {"VTRL_POLL_INTERVAL", ""}, {"VTRL_LISTEN_ADDR", ""},
          {"VTRL_HMC_USER", " admin "}, {"VTRL_HMC_PASSWORD", "  pass word\t"}});
  Result<Config> empty = Load();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->HMCPort, 12443);
  EXPECT_EQ(empty->PollInterval, 60s);
  EXPECT_EQ(empty->ListenAddr, ":9876");
  EXPECT_EQ(empty->HMCUser, " admin ");
  EXPECT_EQ(empty->HMCPassword, "  pass word\t");

  setEnv({{"VTRL_HMC_PORT", "+65535"}, {"VTRL_INSECURE_SKIP_VERIFY", "True"}, {"VTRL_LISTEN_ADDR", "[::1]:0"},
          {"VTRL_WEB_CONFIG_FILE", " web.yml"}, {"VTRL_POLL_INTERVAL", "1m30s"}, {"VTRL_REQUEST_TIMEOUT", "0s"}, {"VTRL_MAX_CONCURRENCY", "1"}});
  Result<Config> set = Load();
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->HMCPort, 65535);
  EXPECT_TRUE(set->InsecureSkipVerify);
  EXPECT_EQ(set->ListenAddr, "[::1]:0");
  EXPECT_EQ(set->WebConfigFile, " web.yml");  // checked when the file is read
  EXPECT_EQ(set->PollInterval, 90s);
  EXPECT_EQ(set->RequestTimeout, 0s);
  EXPECT_EQ(set->MaxConcurrency, 1);

  setEnv({{"VTRL_HMC_PORT", "1"}, {"VTRL_INSECURE_SKIP_VERIFY", "1"}, {"VTRL_REQUEST_TIMEOUT", "-1s"}});
  Result<Config> low = Load();
  ASSERT_TRUE(low.ok()) << low.error().message();
  EXPECT_EQ(low->HMCPort, 1);
  EXPECT_TRUE(low->InsecureSkipVerify);
  EXPECT_EQ(low->RequestTimeout, -1s);
}

TEST_F(ConfigTest, HMCHostList) {
  struct Want {
    std::string host;
    int64_t port;
  };
  struct Case {
    std::string list;
    std::vector<Want> want;
  };
  const Case ok[] = {
      {"hmc1", {{"hmc1", 12443}}},
      {"hmc1.example.com,hmc2.example.com", {{"hmc1.example.com", 12443}, {"hmc2.example.com", 12443}}},
      {" hmc1 ,\thmc2:443 ", {{"hmc1", 12443}, {"hmc2", 443}}},
      {"10.0.0.1:12444,[2001:db8::1],[::1]:1", {{"10.0.0.1", 12444}, {"[2001:db8::1]", 12443}, {"[::1]", 1}}},
      {"hmc_a-1.lab.", {{"hmc_a-1.lab.", 12443}}},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.list);
    clearEnv();
    setEnv(with(kRequired, {{"VTRL_HMC_HOST", c.list}}));
    Result<Config> r = Load();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->HMCHost, c.list);
    ASSERT_EQ(r->HMCs.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r->HMCs[i].Host, c.want[i].host);
      EXPECT_EQ(r->HMCs[i].Port, c.want[i].port);
    }
  }

  const std::pair<std::string, std::string> bad[] = {
      {"hmc1,", "entry 2 is empty"},
      {" , hmc1", "entry 1 is empty"},
      {"hmc1,,hmc2", "entry 2 is empty"},
      {"hmc1,hmc 2", "entry \"hmc 2\": not a host name, IPv4 address or [IPv6] address"},
      {"2001:db8::1", "entry \"2001:db8::1\": an IPv6 address goes in brackets, as [2001:db8::1]"},
      {"[2001:db8::1", "entry \"[2001:db8::1\": missing ] after the IPv6 address"},
      {"[hmc1]", "entry \"[hmc1]\": not an IPv6 address in brackets"},
      {"[::1]x", "entry \"[::1]x\": unexpected text after the address"},
      {"300.1.1.1", "entry \"300.1.1.1\": not a host name, IPv4 address or [IPv6] address"},
      {"hmc1:", "entry \"hmc1:\": invalid port"},
      {"hmc1:+80", "entry \"hmc1:+80\": invalid port"},
      {"hmc1:0", "entry \"hmc1:0\": port out of range"},
      {"hmc1:65536", "entry \"hmc1:65536\": port out of range"},
      {"https://hmc1", "entry \"https://hmc1\": a host, not a URL"},
      {"hmc1, hmc1:12443", "entry \"hmc1:12443\" names the same HMC as \"hmc1\""},
  };
  for (const auto& [list, why] : bad) {
    SCOPED_TRACE(list);
    clearEnv();
    setEnv(with(kRequired, {{"VTRL_HMC_HOST", list}}));
    Result<Config> r = Load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid VTRL_HMC_HOST: " + why);
  }
}

TEST_F(ConfigTest, LogLevel) {
  setEnv(kRequired);
  EXPECT_EQ(Load()->LogLevel, log::Level::kInfo);
  setEnv({{"VTRL_LOG_LEVEL", "debug"}});
  EXPECT_EQ(Load()->LogLevel, log::Level::kDebug);
  setEnv({{"VTRL_LOG_LEVEL", "verbose"}});
  Result<Config> r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid VTRL_LOG_LEVEL: unknown log level \"verbose\" (debug, info, warn or error)");
}

// The four filter patterns are compiled at load; each names its own
// setting when it does not compile, and an empty one is no filter.
TEST_F(ConfigTest, FilterPatterns) {
  setEnv(with(kRequired, {{"VTRL_SYSTEM_INCLUDE", "Server-9080-.*"}, {"VTRL_SYSTEM_EXCLUDE", ""},
                          {"VTRL_LPAR_EXCLUDE", "test-.*"}}));
  Result<Config> r = Load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->SystemFilter.Allows("Server-9080-HEX-SN1"));
  EXPECT_FALSE(r->SystemFilter.Allows("Server-9009-42A-SN1"));
  EXPECT_FALSE(r->SystemFilter.Exclude.has_value());
  EXPECT_FALSE(r->LPARFilter.Include.has_value());
  EXPECT_FALSE(r->LPARFilter.Allows("test-db"));
  EXPECT_TRUE(r->LPARFilter.Allows("prod-test-db"));

  for (const char* name : {"VTRL_SYSTEM_INCLUDE", "VTRL_SYSTEM_EXCLUDE", "VTRL_LPAR_INCLUDE", "VTRL_LPAR_EXCLUDE"}) {
    SCOPED_TRACE(name);
    clearEnv();
    setEnv(with(kRequired, {{name, "db[0-9"}}));
    Result<Config> bad = Load();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), std::string("invalid ") + name + ": missing ]: [0-9");
  }
}

TEST_F(ConfigTest, PasswordFile) {
  setEnv({{"VTRL_HMC_HOST", "h"}, {"VTRL_HMC_USER", "u"}, {"VTRL_HMC_PASSWORD", "direct"}});

  // The file wins over the variable and loses only its outer white space.
  setEnv({{"VTRL_HMC_PASSWORD_FILE", writeFile("pw", "\xC2\xA0 s3cr et\r\n\n")}});
  Result<Config> r = Load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only its path is kept: the password is read at each logon.
  EXPECT_EQ(r->HMCPassword, "");
  Result<std::string> read = PasswordSource(*r)();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "s3cr et");

  // Only white space: the failure names the file, not a missing setting.
  const std::string blank = writeFile("blank", " \n\t\n");
  setEnv({{"VTRL_HMC_PASSWORD_FILE", blank}});
  r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "VTRL_HMC_PASSWORD_FILE " + blank + " holds no password: write the HMC user's password into it");

  // An empty file variable counts as unset.
  setEnv({{"VTRL_HMC_PASSWORD_FILE", ""}});
  r = Load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->HMCPassword, "direct");
  EXPECT_EQ(PasswordSource(*r), nullptr);
}

TEST_F(ConfigTest, PasswordFileIsReadAgainAtEachLogon) {
  const std::string path = writeFile("pw", "first\n");
  setEnv({{"VTRL_HMC_HOST", "h"}, {"VTRL_HMC_USER", "u"}, {"VTRL_HMC_PASSWORD_FILE", path}});
  Result<Config> cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto source = PasswordSource(*cfg);
  ASSERT_NE(source, nullptr);

  writeFile("pw", "\t rotated \n");
  Result<std::string> got = source();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "rotated");

  writeFile("pw", " \n");
  got = source();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "VTRL_HMC_PASSWORD_FILE " + path + " holds no password: write the HMC user's password into it");

  ::unlink(path.c_str());
  got = source();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "reading VTRL_HMC_PASSWORD_FILE: open " + path + ": no such file or directory");
}

// A self-signed certificate in PEM, made on the spot.
std::string makeCertificatePEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hmc"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(ConfigTest, CAFile) {
  setEnv(kRequired);
  const std::string pem = makeCertificatePEM();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);

  const std::string good = writeFile("ca.pem", "some comment\n" + pem);
  setEnv({{"VTRL_HMC_CA_FILE", good}});
  Result<Config> r = Load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->HMCCAFile, good);

  struct Case {
    std::string content;
    bool exists;
  };
  const std::string noCert = "VTRL_HMC_CA_FILE holds no PEM certificate";
  std::string broken = pem;
  broken.replace(broken.find('\n') + 5, 10, "!!!!!!!!!!");
  for (const auto& content : {std::string(), std::string("not pem\n"), broken,
                              std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    SCOPED_TRACE(content);
    setEnv({{"VTRL_HMC_CA_FILE", writeFile("bad.pem", content)}});
    r = Load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), noCert);
  }

  setEnv({{"VTRL_HMC_CA_FILE", dir_ + "/absent.pem"}});
  r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading VTRL_HMC_CA_FILE: open " + dir_ + "/absent.pem: no such file or directory");

  // Read right after the verification switch: a bad switch is reported first,
  // a bad poll interval after it.
  setEnv({{"VTRL_INSECURE_SKIP_VERIFY", "maybe"}, {"VTRL_POLL_INTERVAL", "x"}});
  r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid VTRL_INSECURE_SKIP_VERIFY: parsing \"maybe\": invalid syntax (true or false; also 1, t, T, TRUE, "
            "True, 0, f, F, FALSE, False)");
  setEnv({{"VTRL_INSECURE_SKIP_VERIFY", "false"}});
  r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading VTRL_HMC_CA_FILE: open " + dir_ + "/absent.pem: no such file or directory");

  setEnv({{"VTRL_HMC_CA_FILE", ""}});
  r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid VTRL_POLL_INTERVAL: parsing duration \"x\": invalid syntax");
}

TEST_F(ConfigTest, EnvFileAssignments) {
  ::setenv("VTEST_PRESET", "from env", 1);
  ::setenv("VTEST_EMPTY", "", 1);
  const std::string path = writeFile("vantrel.env",
                                     "# comment\n"
                                     "\n"
                                     "VTEST_SPACED = value \r\n"
                                     "VTEST_EQ=A=B=C\n"
                                     "VTEST_DQ=\"quoted value\"\n"
                                     "VTEST_SQ=' single '\n"
                                     "VTEST_MIXED=\"mixed'\n"
                                     "VTEST_ONE=\"\n"
                                     "VTEST_EMPTYQ=\"\"\n"
                                     "VTEST_HASH=a # not a comment\n"
                                     "VTEST_RAW=\\n$HOME\n"
                                     "VTEST_DUP=first\n"
                                     "VTEST_DUP=second\n"
                                     "VTEST_PRESET=from file\n"
                                     "VTEST_EMPTY=from file\n"
                                     "export VTEST_EXPORTED=x\n"
                                     "   # indented comment\n"
                                     "\t  \n"
                                     "VTEST_LAST=no line feed");
  Status st = LoadEnvFile(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(get("VTEST_SPACED"), "value");
  EXPECT_EQ(get("VTEST_EQ"), "A=B=C");
  EXPECT_EQ(get("VTEST_DQ"), "quoted value");
  EXPECT_EQ(get("VTEST_SQ"), " single ");
  EXPECT_EQ(get("VTEST_MIXED"), "\"mixed'");
  EXPECT_EQ(get("VTEST_ONE"), "\"");
  EXPECT_EQ(get("VTEST_EMPTYQ"), "");
  EXPECT_EQ(get("VTEST_HASH"), "a # not a comment");
  EXPECT_EQ(get("VTEST_RAW"), "\\n$HOME");
  EXPECT_EQ(get("VTEST_DUP"), "first");
  EXPECT_EQ(get("VTEST_PRESET"), "from env");
  EXPECT_EQ(get("VTEST_EMPTY"), "");
  EXPECT_EQ(get("export VTEST_EXPORTED"), "x");
  EXPECT_EQ(get("VTEST_EXPORTED"), "<unset>");
  EXPECT_EQ(get("VTEST_LAST"), "no line feed");
}

TEST_F(ConfigTest, EnvFileThenLoad) {
  // File values are trimmed, so a port with blanks is accepted from the file;
  // an empty variable already in the environment still wins and counts as unset.
  ::setenv("VTRL_HMC_USER", "", 1);
  const std::string path = writeFile("vantrel.env",
                                     "VTRL_HMC_HOST=hmc\nVTRL_HMC_PORT= 443 \nVTRL_HMC_USER=fromfile\n"
                                     "VTRL_HMC_PASSWORD=pw\n");
  ASSERT_TRUE(LoadEnvFile(path).ok());
  Result<Config> r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing required environment variables: VTRL_HMC_USER");
  ::setenv("VTRL_HMC_USER", "u", 1);
  r = Load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->HMCPort, 443);
}

// VTRL_ names that no setting reads, from the environment and the file
// alike, with the known name they are a slip of the keyboard for.
TEST_F(ConfigTest, UnknownSettings) {
  setEnv({{"VTRL_HMC_PASWORD", "x"},    // a letter left out
          {"VTRL_LISTNE_ADDR", ""},     // two letters swapped; present though empty
          {"VTRL_LOG_LV", "debug"},     // three edits from VTRL_LOG_LEVEL: no longer a slip
          {"VTRL_METRICS_PATH", "/m"},  // nothing near
          {"VTRL_HMC_HOST", "h"},       // known
          {"VTRL_LPAR_EXCLUDE", "x"},   // known, read by the filters
          {"HMC_HOST", "h"},            // not ours
          {"vtrl_poll_interval", "1m"}});
  ASSERT_TRUE(LoadEnvFile(writeFile("vantrel.env", "VTRL_POLL_INTERVALL=10s\nVTRL_REQUEST_TIMEOUT=5s\n")).ok());

  std::vector<std::pair<std::string, std::string>> got;
  for (const UnknownSetting& u : UnknownSettings()) got.emplace_back(u.name, u.didYouMean.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"VTRL_HMC_PASWORD", "VTRL_HMC_PASSWORD"},
                     {"VTRL_LISTNE_ADDR", "VTRL_LISTEN_ADDR"},
                     {"VTRL_LOG_LV", "-"},
                     {"VTRL_METRICS_PATH", "-"},
                     {"VTRL_POLL_INTERVALL", "VTRL_POLL_INTERVAL"},
                 }));
  ::unsetenv("vtrl_poll_interval");
}

TEST_F(ConfigTest, EnvFileErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string err;  // "%s" stands for the path
  };
  const std::string longValue(65536 - std::string("VTEST_LONG=\n").size(), 'x');
  const Case cases[] = {
      {"no equals sign, lines counted from 1 including blanks and comments",
       "# c\n\n   \n  # words here\nVTEST_A=1\njust words\n", "config file %s line 6: expected KEY=VALUE"},
      {"crlf lines are counted the same", "VTEST_A=1\r\n\r\nbad\r\n", "config file %s line 3: expected KEY=VALUE"},
      {"empty key", "VTEST_A=1\n  = value\n", "config file %s line 2: empty key"},
      {"line over the buffer", "VTEST_A=1\nVTEST_LONG=" + longValue + "x\n", "reading config file: line too long"},
      {"NUL in key", std::string("VTEST_N\0UL=1\n", 13), "setenv \"VTEST_N\\x00UL\": invalid argument"},
      {"NUL in value, which stays out of the message", std::string("VTEST_NUL=sec\0ret\n", 18),
       "setenv \"VTEST_NUL\": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile("bad.env", c.content);
    Status st = LoadEnvFile(path);
    ASSERT_FALSE(st.ok());
    std::string want = c.err;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(st.error().message(), want);
  }
  // The lines before the bad one were applied.
  EXPECT_EQ(get("VTEST_A"), "1");

  // A line that just fits, line feed included, is read.
  ASSERT_TRUE(LoadEnvFile(writeFile("fits.env", "VTEST_LONG=" + longValue + "\n")).ok());
  EXPECT_EQ(get("VTEST_LONG").size(), longValue.size());

  Status st = LoadEnvFile(dir_ + "/absent.env");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "opening config file: open " + dir_ + "/absent.env: no such file or directory");
}

}  // namespace
}  // namespace vantrel::config
