/*
 * Runs LoadSnapshot and Watcher against real files in a fresh temporary folder for each test.
 * SetUp creates a CA and a server certificate with its key; web() writes the YAML under one fixed
 * name, so a second call is an edit of the same file. The tests look into the finished SSL_CTX and
 * use certificate serial numbers to tell which certificate a snapshot serves. No connection is
 * made: a call to Current stands for a new one.
 */
#include "internal/webconfig/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/certs.h"

namespace vantrel::webconfig {
namespace {

using ::testing::HasSubstr;
using e2e::WriteFile;

// Has the form parseUsers asks for; no test here logs in with it.
constexpr const char* kHash = "$2y$10$qakkk4r1SkmNTWm2lCWTOuX/eUM3vthVW6vminePZV3MPNrj0cLdO";

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a literal.
    char tmpl[] = "/tmp/vantrel-webconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ca_ = e2e::MakeCA("test CA");
    // The last argument is the serial. Other certificates get 3, 7 and 9, so a serial tells which
    // one is in use.
    const e2e::PEMPair server = e2e::MakeSigned(ca_, "server", 2);
    WriteFile(dir_ + "/server.pem", server.cert);
    WriteFile(dir_ + "/server.key", server.key);
    WriteFile(dir_ + "/ca.pem", ca_.cert);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string web(const std::string& yaml) {
    WriteFile(dir_ + "/web.yml", yaml);
    return dir_ + "/web.yml";
  }

  // The serial of the certificate a snapshot serves.
  static long servedSerial(const Snapshot& s) {
    // The context only lends this pointer, so nothing is freed. The snapshot must have TLS; -1
    // stands for a context without a certificate and matches no serial used here.
    X509* cert = SSL_CTX_get0_certificate(s.tls->native_handle());
    return cert == nullptr ? -1 : ASN1_INTEGER_get(X509_get0_serialNumber(cert));
  }

  std::string dir_;
  e2e::PEMPair ca_;
};

// Files that cannot serve: each error names the key and the file.
TEST_F(WatcherTest, UnusableFilesAreRefusedWithKeyAndFile) {
  const e2e::PEMPair other = e2e::MakeSigned(ca_, "other", 3);
  WriteFile(dir_ + "/other.key", other.key);
  WriteFile(dir_ + "/garbage.pem", "not a certificate\n");
  WriteFile(dir_ + "/unreadable.pem", ca_.cert);
  ::chmod((dir_ + "/unreadable.pem").c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads any file
  struct Case {
    std::string yaml, err;
  };
  // Block style, unlike the one-line maps below, so that a case can add keys by appending lines
  // indented by two spaces.
  const std::string certs = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
  // Each case breaks one thing and leaves the rest usable, since a load stops at its first error.
  // The relative names come back joined to the folder of web.yml, and server.pem given as the key
  // file shows that a valid PEM file of the wrong kind is refused.
  const std::vector<Case> cases = {
      {"tls_server_config: {cert_file: missing.pem, key_file: server.key}\n",
       "tls_server_config.cert_file: open " + dir_ + "/missing.pem: no such file or directory"},
      {"tls_server_config: {cert_file: server.pem, key_file: missing.key}\n",
       "tls_server_config.key_file: open " + dir_ + "/missing.key: no such file or directory"},
      {"tls_server_config: {cert_file: garbage.pem, key_file: server.key}\n",
       "tls_server_config.cert_file: " + dir_ + "/garbage.pem: no PEM certificate"},
      {"tls_server_config: {cert_file: server.pem, key_file: server.pem}\n",
       "tls_server_config.key_file: " + dir_ + "/server.pem: no unencrypted PEM private key"},
      {"tls_server_config: {cert_file: server.pem, key_file: other.key}\n",
       "tls_server_config.key_file: " + dir_ + "/other.key: the key does not match the certificate of " + dir_ +
           "/server.pem"},
      {certs + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
       "tls_server_config.client_ca_file: " + dir_ + "/garbage.pem: no PEM certificate"},
      {certs + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: nowhere/ca.pem\n",
       "tls_server_config.client_ca_file: open " + dir_ + "/nowhere/ca.pem: no such file or directory"},
      {certs + "  cipher_suites: [TLS_MADE_UP_WITH_NOTHING]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"TLS_MADE_UP_WITH_NOTHING\""},
      {certs + "  curve_preferences: [CurveP256, Curve25519]\n",
       "tls_server_config.curve_preferences: unknown or unsupported curve \"Curve25519\""},
      {"basic_auth_users:\n  alice: nope\n", "basic_auth_users.alice: not a bcrypt hash"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files;
    Result<Snapshot> s = LoadSnapshot(web(c.yaml), &files);
    ASSERT_FALSE(s.ok()) << c.yaml;
    // A search with rfind from position 0 can match only at the start, so this checks the prefix.
    // c.err is looked for anywhere, as OpenSSL's own reason may follow it.
    EXPECT_EQ(s.error().message().rfind("web config file " + dir_ + "/web.yml: ", 0), 0u) << s.error().message();
    EXPECT_THAT(s.error().message(), HasSubstr(c.err)) << c.yaml;
  }
  if (!root) {
    std::vector<std::string> files;
    Result<Snapshot> s = LoadSnapshot(
        web(certs + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: unreadable.pem\n"), &files);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("tls_server_config.client_ca_file: open " + dir_ +
                                               "/unreadable.pem: permission denied"));
  }
  // Here the web file itself is missing, so no key stands in the message and the whole text can be
  // compared.
  std::vector<std::string> files;
  Result<Snapshot> s = LoadSnapshot(dir_ + "/none.yml", &files);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "web config file " + dir_ + "/none.yml: open " + dir_ + "/none.yml: no such file or directory");
}

TEST_F(WatcherTest, SettingsReachTheContext) {
  std::vector<std::string> files;
  Result<Snapshot> s = LoadSnapshot(
      web("tls_server_config:\n  cert_file: server.pem\n  key_file: " + dir_ +
          "/server.key\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
          "  min_version: TLS13\n  cipher_suites: [TLS_AES_256_GCM_SHA384]\n  curve_preferences: [CurveP384]\n"
          "basic_auth_users:\n  alice: " + kHash + "\n"),
      &files);
  ASSERT_TRUE(s.ok()) << s.error().message();
  SSL_CTX* ctx = s->tls->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx)), 1);
  EXPECT_EQ(servedSerial(*s), 2);
  ASSERT_TRUE(s->users);
  // The order is the one in which LoadSnapshot enters them: web file, certificate, key, CA.
  // cert_file was given relative and key_file absolute; both come out as full paths.
  EXPECT_EQ(files, (std::vector<std::string>{dir_ + "/web.yml", dir_ + "/server.pem", dir_ + "/server.key",
                                             dir_ + "/ca.pem"}));

  Result<Snapshot> plain = LoadSnapshot(web("tls_server_config: {cert_file: server.pem, key_file: server.key}\n"), &files);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // With no min_version and no client_auth_type in the file, the result is TLS 1.2 and no request
  // for a client certificate.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(plain->tls->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(plain->tls->native_handle()), SSL_VERIFY_NONE);
  EXPECT_FALSE(plain->users);
}

// A renewed certificate is taken at the next look; a broken file keeps the
// last good configuration and is reported once, not at every look.
TEST_F(WatcherTest, ReloadsOnChangeAndKeepsTheLastGoodOnError) {
  std::vector<std::string> reports;
  auto w = Watcher::Open(web("tls_server_config: {cert_file: server.pem, key_file: server.key}\n"),
                         [&](const Error* e, const Snapshot&, const Snapshot&) {
                           reports.push_back(e != nullptr ? e->message() : "ok");
                         });
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto first = (*w)->Current();
  EXPECT_EQ(servedSerial(*first), 2);
  EXPECT_EQ((*w)->Current(), first);  // nothing changed: the same snapshot
  EXPECT_TRUE(reports.empty());

  const e2e::PEMPair renewed = e2e::MakeSigned(ca_, "server", 7);
  WriteFile(dir_ + "/server.pem", renewed.cert);
  WriteFile(dir_ + "/server.key", renewed.key);
  // Both files are written before this look, so the pair is loaded together and gives one report.
  // A look between the two writes would find a key that does not match.
  auto second = (*w)->Current();
  EXPECT_EQ(servedSerial(*second), 7);
  EXPECT_EQ(servedSerial(*first), 2);  // connections that hold the old one keep it
  EXPECT_EQ(reports, std::vector<std::string>{"ok"});

  // The certificate alone replaced: its key no longer matches.
  WriteFile(dir_ + "/server.pem", e2e::MakeSigned(ca_, "server", 9).cert);
  // The first of these looks reloads and fails, the second finds the recorded states unchanged;
  // hence two calls but one new report.
  EXPECT_EQ((*w)->Current(), second);
  EXPECT_EQ((*w)->Current(), second);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[1], HasSubstr("web config file " + dir_ + "/web.yml: tls_server_config.key_file: "));

  web("tls_server_config: {cert_file: server.pem, key_file: server.key, surprise: 1}\n");
  EXPECT_EQ((*w)->Current(), second);
  EXPECT_EQ((*w)->Current(), second);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_THAT(reports[2], HasSubstr("tls_server_config.surprise: unknown key"));

  web("basic_auth_users:\n  alice: " + std::string(kHash) + "\n");
  // server.pem and server.key still do not match here, but the new file has no tls_server_config,
  // so they are not read and the load succeeds.
  auto third = (*w)->Current();
  EXPECT_FALSE(third->tls);
  EXPECT_TRUE(third->users);
  EXPECT_EQ(reports.size(), 4u);
}

}  // namespace
}  // namespace vantrel::webconfig
