/*
 * Feeds YAML texts to ParseWebConfig and checks either the WebConfig that comes back or the
 * message of its error, and gives IsBcryptHash single strings. The folder passed with the inline
 * texts need not exist, since parsing joins relative paths to it and opens no certificate or key.
 * The last test instead reads a file from the source tree, found through VANTREL_SOURCE_DIR, and
 * hands the parsed users on to Users to check a password.
 */
#include "internal/webconfig/webconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/webconfig/auth.h"

namespace vantrel::webconfig {
namespace {

using ::testing::HasSubstr;

// Seven characters of variant and cost, then 53 of salt and digest. Only its form matters here: no
// test checks a password against it.
constexpr const char* kHash = "$2y$10$qakkk4r1SkmNTWm2lCWTOuX/eUM3vthVW6vminePZV3MPNrj0cLdO";

TEST(ParseWebConfig, FullFileInTheToolkitFormat) {
  // The hash is spliced between two raw strings, so it ends the `prometheus:` line; the newline
  // that opens the second string closes that line.
  const std::string yaml = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca/clients.pem
  min_version: TLS13
  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP256]
basic_auth_users:
  prometheus: )") + kHash + R"(
http_server_config:
  http2: true
  headers:
    Strict-Transport-Security: max-age=31536000
    x-frame-options: DENY
)";
  Result<WebConfig> c = ParseWebConfig(yaml, "/etc/vantrel");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->TLS.has_value());
  // A relative path is joined to the folder, so server.crt becomes /etc/vantrel/server.crt, while
  // the absolute key path below comes back unchanged.
  EXPECT_EQ(c->TLS->CertFile, "/etc/vantrel/server.crt");
  EXPECT_EQ(c->TLS->KeyFile, "/abs/server.key");
  EXPECT_EQ(c->TLS->ClientCAFile, "/etc/vantrel/ca/clients.pem");
  EXPECT_EQ(c->TLS->ClientAuthType, "RequireAndVerifyClientCert");
  EXPECT_EQ(c->TLS->MinVersion, "TLS13");
  EXPECT_EQ(c->TLS->MaxVersion, "");
  EXPECT_FALSE(c->TLS->PreferServerCipherSuites);
  EXPECT_EQ(c->TLS->CurvePreferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_EQ(c->BasicAuthUsers.at("prometheus"), kHash);
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(c->Headers.size(), 2u);
  // Headers keep the order of the file, and a name written in lower case comes back in its
  // canonical form: x-frame-options as X-Frame-Options.
  EXPECT_EQ(c->Headers[0], (std::pair<std::string, std::string>{"Strict-Transport-Security", "max-age=31536000"}));
  EXPECT_EQ(c->Headers[1].first, "X-Frame-Options");
}

TEST(ParseWebConfig, NothingToDoMeansPlainHTTP) {
  // A section with no value and an empty map both count as no TLS, not as a section that lacks its
  // cert_file. That error needs at least one key in the section, as in the refusals below.
  for (const char* yaml : {"", "# only a comment\n", "tls_server_config:\n", "tls_server_config: {}\n",
                           "basic_auth_users: {}\nhttp_server_config: {http2: false}\n"}) {
    Result<WebConfig> c = ParseWebConfig(yaml, "/d");
    ASSERT_TRUE(c.ok()) << yaml << ": " << c.error().message();
    EXPECT_FALSE(c->TLS.has_value()) << yaml;
    EXPECT_TRUE(c->BasicAuthUsers.empty()) << yaml;
  }
  // The two files are all that a TLS section must hold; the other fields keep the defaults of
  // TLSServerConfig.
  Result<WebConfig> c = ParseWebConfig("tls_server_config: {cert_file: c, key_file: k}\n", "/d");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->TLS->MinVersion, "TLS12");
  EXPECT_EQ(c->TLS->ClientAuthType, "NoClientCert");
  EXPECT_TRUE(c->TLS->PreferServerCipherSuites);
}

// Every refusal names the key at fault; no hash appears in a message.
TEST(ParseWebConfig, RefusalsNameTheKey) {
  // A valid section left open at its end: lines that a case appends with two spaces of indent
  // become further keys of it. Appending `cert_file: d` therefore makes a duplicate key.
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  struct Case {
    std::string yaml, err;
  };
  // Each `err` is a substring of the message, so some stop early. Where TLS13 is the minimum and
  // TLS12 the maximum, both versions are known by themselves and only their comparison fails.
  const Case cases[] = {
      {"tls_server_config: {}\nextra: 1\n", "extra: unknown key"},
      {tls + "  cert: inline\n", "tls_server_config.cert: unknown key"},
      {"http_server_config: {headers: {}, timeout: 1}\n", "http_server_config.timeout: unknown key"},
      {"- a\n- b\n", "expected a map at the top"},
      {"tls_server_config: [a]\n", "tls_server_config: expected a map"},
      {"tls_server_config: {key_file: k}\n", "tls_server_config.cert_file: missing"},
      {"tls_server_config: {cert_file: c}\n", "tls_server_config.key_file: missing"},
      {tls + "  client_auth_type: RequireClientCerts\n", "tls_server_config.client_auth_type: unknown type"},
      {tls + "  client_ca_file: ca.pem\n", "tls_server_config.client_ca_file: given without a client_auth_type"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n", "tls_server_config.client_ca_file: missing"},
      {tls + "  min_version: TLS11\n", "tls_server_config.min_version: unknown version \"TLS11\""},
      {tls + "  max_version: TLS10\n", "tls_server_config.max_version: unknown version"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "tls_server_config.max_version: below min_version"},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "tls_server_config.cipher_suites: expected a list"},
      {tls + "  prefer_server_cipher_suites: maybe\n", "tls_server_config.prefer_server_cipher_suites: expected true"},
      {"tls_server_config: {cert_file: [a], key_file: k}\n", "tls_server_config.cert_file: expected a text"},
      {tls + "  cert_file: d\n", "tls_server_config.cert_file: given twice"},
      {std::string("basic_auth_users:\n  bob: ") + kHash + "\n  bob: " + kHash + "\n", "basic_auth_users.bob: given twice"},
      {"basic_auth_users: [alice]\n", "basic_auth_users: expected a map"},
      {"basic_auth_users: {alice: secret-in-clear}\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users: {alice: \"$1$abcdefgh$abcdefghijklmnopqrstuv\"}\n", "basic_auth_users.alice: not a bcrypt"},
      {std::string("basic_auth_users: {\"a:b\": \"") + kHash + "\"}\n", "basic_auth_users.a:b: a user name cannot"},
      {"http_server_config: {headers: {Server: x}}\n", "http_server_config.headers.Server: this header cannot"},
      {"http_server_config: {headers: {Authorization: x}}\n", "headers.Authorization: this header cannot"},
      {"http_server_config: {headers: {Content-Type: text/html}}\n", "headers.Content-Type: this header cannot"},
      {"http_server_config: {headers: {Set-Cookie: a=b}}\n", "headers.Set-Cookie: this header cannot"},
      {"http_server_config: {headers: {X-Content-Type-Options: sniff}}\n", "invalid value \"sniff\" (nosniff)"},
      {"http_server_config: {http2: often}\n", "http_server_config.http2: expected true or false"},
      {"tls_server_config: {cert_file: [\n", "yaml: line "},
  };
  for (const Case& c : cases) {
    Result<WebConfig> r = ParseWebConfig(c.yaml, "/d");
    // An accepted text has no error to read, so it is reported and the remaining cases still run.
    if (r.ok()) {
      ADD_FAILURE() << "accepted: " << c.yaml;
      continue;
    }
    EXPECT_THAT(r.error().message(), HasSubstr(c.err)) << c.yaml;
    // Bites on the alice case with the clear-text value, whose message may name the user but not
    // quote what was given.
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("secret-in-clear")));
  }
}

TEST(IsBcryptHash, FormsThatHtpasswdAndCryptMake) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // Costs 04 and 31 are the ends of the accepted range; 03 and 32 below lie just outside it.
  EXPECT_TRUE(IsBcryptHash("$2b$04$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2nW"));
  EXPECT_TRUE(IsBcryptHash("$2a$31$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2nW"));
  EXPECT_FALSE(IsBcryptHash("$2x$10$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2nW"));  // wrong variant
  EXPECT_FALSE(IsBcryptHash("$2b$03$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2nW"));  // cost too low
  EXPECT_FALSE(IsBcryptHash("$2b$32$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2nW"));  // cost too high
  // 52 characters after the cost instead of 53. The next one has the full 53, so only its `!` can
  // be what fails.
  EXPECT_FALSE(IsBcryptHash("$2b$10$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2n"));   // short
  EXPECT_FALSE(IsBcryptHash("$2b$10$abcdefghijklmnopqrstuu5Yx0ADwxb7PXK6Ahs8Dy/mo0ytoL2n!"));  // alphabet
  EXPECT_FALSE(IsBcryptHash(""));
}

// The example shipped in deploy/ reads as documented.
TEST(ParseWebConfig, ShippedExample) {
  const char* src = std::getenv("VANTREL_SOURCE_DIR");
  // Stops here when the variable is unset, before a std::string is built from a null pointer.
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/deploy/web/web-config.yml");
  std::stringstream text;
  text << in.rdbuf();
  Result<WebConfig> c = ParseWebConfig(text.str(), "/etc/vantrel");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Also catches a file that could not be opened: its text would be empty, and empty text parses
  // without error as plain HTTP.
  ASSERT_TRUE(c->TLS.has_value());
  EXPECT_EQ(c->TLS->CertFile, "/etc/vantrel/web.crt");
  EXPECT_EQ(c->TLS->KeyFile, "/etc/vantrel/web.key");
  ASSERT_EQ(c->BasicAuthUsers.count("prometheus"), 1u);
  // Parsing checks only the form of a hash; verifying the documented password shows that the
  // shipped hash belongs to it.
  Users users(c->BasicAuthUsers);
  EXPECT_TRUE(users.Verify({"prometheus", "change-me"}));  // as its comment says
}

}  // namespace
}  // namespace vantrel::webconfig
