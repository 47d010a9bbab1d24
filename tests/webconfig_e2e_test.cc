// The running exporter with a web configuration file (VTRL_WEB_CONFIG_FILE):
// TLS with and without client certificates, basic authentication, clients
// that do everything wrong, a renewed certificate served without a restart,
// and every unusable file refused at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "scrape-Pa55-word";

// What a TLS client got: no handshake, a handshake and then nothing (the
// server refused after it, as TLS 1.3 does with a client certificate), or
// an HTTP answer.
struct tlsAnswer {
  bool handshake = false;
  int status = 0;  // 0: no HTTP answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  long serverSerial = -1;  // of the certificate the server presented
  std::string error;
};

struct tlsClient {
  std::string caFile;            // verify the server against it; empty: do not verify
  std::string certFile, keyFile;  // client certificate
  int maxVersion = 0;            // TLS1_1_VERSION: an old client
};

tlsClient trusting(const std::string& caFile) {
  tlsClient c;
  c.caFile = caFile;
  return c;
}

std::string sslError() {
  char buf[256];
  const unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e != 0 ? buf : "no TLS error";
}

void parseAnswer(const std::string& raw, tlsAnswer& a) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return;
  a.status = std::atoi(raw.c_str() + 9);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  a.body = raw.substr(end + 4);
}

// One request over a fresh TLS connection ("Connection: close"); the answer
// is read to the end of the connection.
tlsAnswer tlsGet(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers,
                 const tlsClient& c = {}) {
  tlsAnswer a;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (c.maxVersion != 0) {
    // Our own library would refuse the old protocol first; let the server do it.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (!c.caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, c.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!c.certFile.empty()) {
    SSL_CTX_use_certificate_file(ctx, c.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  const int fd = ConnectLoopback(port, 10s);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (fd < 0 || SSL_connect(ssl) != 1) {
    a.error = "handshake: " + sslError();
  } else {
    a.handshake = true;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      a.serverSerial = ASN1_INTEGER_get(X509_get0_serialNumber(cert));
      X509_free(cert);
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    std::string raw;
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      char buf[16384];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
    a.error = sslError();
    parseAnswer(raw, a);
  }
  SSL_free(ssl);
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  return a;
}

std::string basic(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<int>(plain.size()));
  return "Basic " + out;
}

// A bcrypt hash as the README tells users to make it (htpasswd -B), at the
// lowest cost of 5 that htpasswd offers (cost 4 for libxcrypt's own).
std::string htpasswd(const std::string& user, const std::string& password, int cost = 5) {
  const std::string cmd = "htpasswd -nbBC " + std::to_string(cost) + " '" + user + "' '" + password + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::string line = read ? buf : "";
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return "";
  line = line.substr(colon + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Temporary folder with the test PKI: a CA, the server's certificate, a
// client's, and a client certificate from another CA.
class WebConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    ASSERT_FALSE(dir_.empty());
    const PEMPair ca = MakeCA("vantrel test CA");
    const PEMPair server = MakeSigned(ca, "vantrel", 2);
    const PEMPair client = MakeSigned(ca, "prometheus", 3);
    const PEMPair foreignCA = MakeCA("another CA");
    const PEMPair foreign = MakeSigned(foreignCA, "prometheus", 3);
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"ca.pem", ca.cert},
                                                          {"server.pem", server.cert},
                                                          {"server.key", server.key},
                                                          {"client.pem", client.cert},
                                                          {"client.key", client.key},
                                                          {"foreign.pem", foreign.cert},
                                                          {"foreign.key", foreign.key}}) {
      WriteFile(dir_ + "/" + name, content);
    }
    ca_ = ca;
    hash_ = htpasswd(kUser, kPassword);
    ASSERT_EQ(hash_.rfind("$2y$05$", 0), 0u) << "htpasswd (apache2-utils) made no bcrypt hash: " << hash_;
  }

  std::string write(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name, content);
    return dir_ + "/" + name;
  }

  struct exporter {
    std::unique_ptr<Process> proc;
    uint16_t port = 0;
  };

  // The exporter with a closed HMC port (cycles fail at once, nothing leaves
  // the machine) and `webFile`.
  std::unique_ptr<Process> start(const std::string& webFile, uint16_t port, const std::string& listen = "") {
    auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), {},
                            {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                             "VTRL_HMC_PASSWORD=hmc-secret-pw", "VTRL_WEB_CONFIG_FILE=" + webFile,
                             "VTRL_LISTEN_ADDR=" + (listen.empty() ? "127.0.0.1:" + std::to_string(port) : listen)});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Started and answering TLS handshakes.
  exporter startServing(const std::string& webFile) {
    exporter e;
    e.port = FreePort();
    e.proc = start(webFile, e.port);
    if (!e.proc) return e;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (tlsGet(e.port, "/healthz", {}, clientCert()).handshake) break;
    }
    return e;
  }

  void stop(exporter& e) {
    ASSERT_TRUE(e.proc->Signal(SIGTERM).ok());
    auto st = e.proc->Wait(20s);
    ASSERT_TRUE(st.has_value()) << "did not stop";
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    const std::string out = e.proc->Stdout() + e.proc->Stderr();
    // The graceful shutdown ended in time: nothing was left hanging.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("HTTP server shutdown")));
    for (const std::string& secret : {std::string(kPassword), hash_, std::string("hmc-secret-pw")}) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr(secret)));
    }
  }

  tlsClient clientCert() const { return {dir_ + "/ca.pem", dir_ + "/client.pem", dir_ + "/client.key"}; }

  TempDir tmp_{"vantrel-web-e2e"};
  std::string dir_;
  PEMPair ca_;
  std::string hash_;
};

std::string header(const tlsAnswer& a, const std::string& name) {
  const auto h = a.headers.find(name);
  return h == a.headers.end() ? "" : h->second;
}

// The value of a sample line `name` in an exposition, or -1.
double sample(const std::string& body, const std::string& name) {
  const size_t at = body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atof(body.c_str() + at + name.size() + 2);
}

TEST_F(WebConfigE2E, ClientsTable) {
  // One exporter with TLS and basic authentication, one with client
  // certificates (mutual TLS) and no users.
  exporter users = startServing(
      write("users.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                         "basic_auth_users:\n  " + std::string(kUser) + ": " + hash_ + "\n"
                         "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=63072000\n"));
  exporter mtls = startServing(
      write("mtls.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: " + dir_ +
                            "/server.key\n  client_auth_type: RequireAndVerifyClientCert\n"
                            "  client_ca_file: ca.pem\n  min_version: TLS13\n"));
  ASSERT_TRUE(users.proc && mtls.proc);

  const tlsClient anyone = trusting(dir_ + "/ca.pem");
  const tlsClient foreign{dir_ + "/ca.pem", dir_ + "/foreign.pem", dir_ + "/foreign.key"};
  tlsClient old = anyone;
  old.maxVersion = TLS1_1_VERSION;
  const std::string right = basic(kUser, kPassword);
  enum outcome { kNoHandshake, kRefusedAfterHandshake, kStatus };
  struct clientCase {
    const char* name;
    exporter* target;
    std::string path;
    std::map<std::string, std::string> headers;
    tlsClient client;
    outcome expect;
    int status = 0;
  };
  const std::vector<clientCase> cases = {
      {"no credentials", &users, "/metrics", {}, anyone, kStatus, 401},
      {"no credentials, probe", &users, "/healthz", {}, anyone, kStatus, 401},
      {"wrong password", &users, "/metrics", {{"Authorization", basic(kUser, "wrong")}}, anyone, kStatus, 401},
      {"unknown user", &users, "/metrics", {{"Authorization", basic("mallory", kPassword)}}, anyone, kStatus, 401},
      {"password of the hash", &users, "/metrics", {{"Authorization", basic(kUser, hash_)}}, anyone, kStatus, 401},
      {"malformed header", &users, "/metrics", {{"Authorization", "Basic !!not-base64!!"}}, anyone, kStatus, 401},
      {"other scheme", &users, "/metrics", {{"Authorization", "Bearer " + right.substr(6)}}, anyone, kStatus, 401},
      {"huge header", &users, "/metrics", {{"Authorization", "Basic " + std::string(32 << 10, 'A')}}, anyone,
       kStatus, 401},
      {"right user", &users, "/metrics", {{"Authorization", right}}, anyone, kStatus, 200},
      {"right user, probe", &users, "/healthz", {{"Authorization", right}}, anyone, kStatus, 200},
      {"TLS 1.1", &users, "/metrics", {{"Authorization", right}}, old, kNoHandshake},
      {"no client certificate", &mtls, "/metrics", {}, anyone, kRefusedAfterHandshake},
      {"foreign client certificate", &mtls, "/metrics", {}, foreign, kRefusedAfterHandshake},
      {"right client certificate", &mtls, "/metrics", {}, clientCert(), kStatus, 200},
      {"TLS 1.1 with the right certificate", &mtls, "/metrics", {}, [&] {
         tlsClient c = clientCert();
         c.maxVersion = TLS1_1_VERSION;
         return c;
       }(), kNoHandshake},
  };
  for (const clientCase& c : cases) {
    SCOPED_TRACE(c.name);
    const tlsAnswer a = tlsGet(c.target->port, c.path, c.headers, c.client);
    switch (c.expect) {
      case kNoHandshake:
        EXPECT_FALSE(a.handshake);
        break;
      case kRefusedAfterHandshake:
        // TLS 1.3 finishes the client's side of the handshake before the
        // server has looked at its certificate; no HTTP answer follows.
        EXPECT_EQ(a.status, 0) << a.body;
        break;
      case kStatus:
        ASSERT_TRUE(a.handshake) << a.error;
        EXPECT_EQ(a.serverSerial, 2);
        EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
        if (c.status == 401) {
          EXPECT_EQ(header(a, "www-authenticate"), "Basic");
          EXPECT_EQ(a.body, "Unauthorized\n");
        }
        if (c.status == 200 && c.path == "/metrics") {
          EXPECT_GE(sample(a.body, "vantrel_up"), 0) << a.body.substr(0, 300);
        }
        if (c.status == 200 && c.path == "/healthz") {
          EXPECT_EQ(a.body, "ok\n");
        }
        if (c.target == &users) {
          EXPECT_EQ(header(a, "strict-transport-security"), "max-age=63072000");
        }
        break;
    }
  }

  // Plain HTTP to a TLS port gets no HTTP answer, let alone metrics.
  for (exporter* e : {&users, &mtls}) {
    auto a = HttpDo(e->port, "GET", "/metrics", {{"Authorization", right}}, "", 10s);
    EXPECT_FALSE(a.ok() && a->status != 0) << a->status << a->body.substr(0, 200);
  }

  // Refused scrapes are not counted; the served ones are.
  const auto counted = [&] {
    const tlsAnswer a = tlsGet(users.port, "/metrics", {{"Authorization", right}}, anyone);
    return sample(a.body, "promhttp_metric_handler_requests_total{code=\"200\"}");
  };
  const double before = counted();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tlsGet(users.port, "/metrics", {}, anyone).status, 401);
  const tlsAnswer after = tlsGet(users.port, "/metrics", {{"Authorization", right}}, anyone);
  EXPECT_EQ(sample(after.body, "promhttp_metric_handler_requests_total{code=\"200\"}"), before + 1);
  EXPECT_THAT(after.body, ::testing::Not(HasSubstr("code=\"401\"")));

  stop(users);
  stop(mtls);
}

// Wrong passwords cost bcrypt each time; a flood of them runs beside the
// scrapes of the known user, which keep being answered.
TEST_F(WebConfigE2E, PasswordFloodDoesNotHoldUpScrapes) {
  const std::string costly = htpasswd(kUser, kPassword, 12);
  exporter e = startServing(write("web.yml", "tls_server_config: {cert_file: server.pem, key_file: server.key}\n"
                                             "basic_auth_users:\n  " + std::string(kUser) + ": " + costly + "\n"));
  ASSERT_TRUE(e.proc);
  const tlsClient client = trusting(dir_ + "/ca.pem");
  const std::map<std::string, std::string> right{{"Authorization", basic(kUser, kPassword)}};
  ASSERT_EQ(tlsGet(e.port, "/metrics", right, client).status, 200);  // verified once, remembered

  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  // More at once than the server lets wait for bcrypt: past that it refuses
  // at once, which the known user, remembered, never meets.
  for (int i = 0; i < 40; ++i) {
    flood.emplace_back([&, i] {
      while (!done) {
        const tlsAnswer a =
            tlsGet(e.port, "/metrics", {{"Authorization", basic(i % 2 ? kUser : "nobody", "guess")}}, client);
        refused += a.status == 401;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 10; ++i) {
    const tlsAnswer a = tlsGet(e.port, "/metrics", right, client);
    EXPECT_EQ(a.status, 200) << a.error;
  }
  done = true;
  for (auto& t : flood) t.join();
  EXPECT_GT(refused.load(), 0);
  stop(e);
}

// A client that stalls in the TLS handshake is cut like one stalling in its
// header, scrapes go on meanwhile, and a shutdown does not wait for it.
TEST_F(WebConfigE2E, StalledHandshakesAreCut) {
  exporter e = startServing(write("web.yml", "tls_server_config: {cert_file: server.pem, key_file: server.key}\n"));
  ASSERT_TRUE(e.proc);
  const int silent = ConnectLoopback(e.port);
  const int partial = ConnectLoopback(e.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const char hello[] = "\x16\x03\x01\x02\x00\x01";  // a ClientHello's first bytes, then nothing
  ASSERT_EQ(::send(partial, hello, sizeof hello - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello - 1));
  const auto opened = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tlsGet(e.port, "/healthz", {}, trusting(dir_ + "/ca.pem")).status, 200);
  }
  for (int fd : {silent, partial}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 12000), 1) << "a stalled handshake was not cut";
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0) << "the server answered a stalled handshake";
    ::close(fd);
  }
  EXPECT_GE(Clock::now() - opened, 4s) << "cut before the header limit";

  // At shutdown, a connection still in its handshake is closed with the idle ones.
  const int stalled = ConnectLoopback(e.port);
  ASSERT_GE(stalled, 0);
  stop(e);
  ::close(stalled);
}

// A certificate renewed on disk (key and certificate replaced) is presented
// to the next connection; a broken file then keeps the last good
// configuration and is logged once.
TEST_F(WebConfigE2E, RenewedCertificateIsServedWithoutRestart) {
  const std::string web = write("web.yml", "tls_server_config: {cert_file: server.pem, key_file: server.key}\n");
  exporter e = startServing(web);
  ASSERT_TRUE(e.proc);
  const tlsClient client = trusting(dir_ + "/ca.pem");
  EXPECT_EQ(tlsGet(e.port, "/healthz", {}, client).serverSerial, 2);

  const PEMPair renewed = MakeSigned(ca_, "vantrel", 42);
  write("server.key", renewed.key);
  write("server.pem", renewed.cert);
  const tlsAnswer a = tlsGet(e.port, "/healthz", {}, client);
  EXPECT_EQ(a.serverSerial, 42);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(e.proc->WaitForLine("msg=\"web config file reloaded\" file=" + web, 5s).has_value()) << e.proc->Stdout();

  write("web.yml", "tls_server_config: {cert_file: server.pem, key_file: server.key, cert: inline}\n");
  for (int i = 0; i < 3; ++i) {
    const tlsAnswer kept = tlsGet(e.port, "/healthz", {}, client);
    EXPECT_EQ(kept.serverSerial, 42);
    EXPECT_EQ(kept.status, 200);
  }
  int errors = 0;
  for (const std::string& line : e.proc->StdoutLines()) {
    if (line.find("level=ERROR") == std::string::npos) continue;
    ++errors;
    EXPECT_THAT(line, HasSubstr("msg=\"web config file reload failed, keeping the last good configuration\" "
                                "err=\"web config file " + web + ": tls_server_config.cert: unknown key\""));
  }
  EXPECT_EQ(errors, 1) << e.proc->Stdout();
  stop(e);
}

// Each reload says what the endpoint serves from then on, at WARN when it
// drops TLS or authentication: an edit that leaves out tls_server_config
// must not turn the endpoint into plain HTTP unnoticed.
TEST_F(WebConfigE2E, ReloadsSayWhatTheEndpointServes) {
  const std::string tls = "tls_server_config: {cert_file: server.pem, key_file: server.key}\n";
  const std::string users = "basic_auth_users:\n  " + std::string(kUser) + ": " + hash_ + "\n";
  const std::string web = write("web.yml", tls + users);
  exporter e = startServing(web);
  ASSERT_TRUE(e.proc);
  // The start line says what the endpoint serves from the first scrape on.
  EXPECT_THAT(e.proc->Stdout(), HasSubstr("msg=starting "));
  EXPECT_THAT(e.proc->Stdout(), HasSubstr(" tls=on basic_auth=on log_level=info\n"));
  struct Case {
    std::string content, line;
  };
  const Case cases[] = {
      {tls + users + "\n", "level=INFO msg=\"web config file reloaded\" file=" + web + " tls=on basic_auth=on"},
      {tls, "level=WARN msg=\"web config file reloaded\" file=" + web + " tls=on basic_auth=off"},
      {tls + users, "level=INFO msg=\"web config file reloaded\" file=" + web + " tls=on basic_auth=on"},
      {users, "level=WARN msg=\"web config file reloaded\" file=" + web + " tls=off basic_auth=on"},
      {"", "level=WARN msg=\"web config file reloaded\" file=" + web + " tls=off basic_auth=off"},
      {tls, "level=INFO msg=\"web config file reloaded\" file=" + web + " tls=on basic_auth=off"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write("web.yml", c.content);
    // Any new connection makes the server look at the file again.
    bool found = false;
    for (auto until = Clock::now() + 5s; !found && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      const int fd = ConnectLoopback(e.port);
      if (fd >= 0) ::close(fd);
      size_t n = 0;
      for (const std::string& line : e.proc->StdoutLines()) {
        if (line.find("web config file reloaded") == std::string::npos || ++n <= seen) continue;
        EXPECT_THAT(line, HasSubstr(c.line));
        found = true;
      }
    }
    EXPECT_TRUE(found) << e.proc->Stdout();
    ++seen;
  }
  stop(e);
}

// Every unusable file ends the start with one "invalid configuration" line
// naming the key and the file, exit status 1, and nothing served.
TEST_F(WebConfigE2E, UnusableFilesEndTheStart) {
  const PEMPair other = MakeSigned(MakeCA("other"), "other", 9);
  write("other.key", other.key);
  const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
  struct badFile {
    std::string yaml, err;
  };
  const std::vector<badFile> cases = {
      {"tls_server_config: {cert_file: server.pem, key_file: server.key}\nweb: 1\n", "web: unknown key"},
      {tls + "  client_auth: RequireAndVerifyClientCert\n", "tls_server_config.client_auth: unknown key"},
      {"tls_server_config: {cert_file: none.pem, key_file: server.key}\n",
       "tls_server_config.cert_file: open " + dir_ + "/none.pem: no such file or directory"},
      {"tls_server_config: {cert_file: server.pem}\n", "tls_server_config.key_file: missing"},
      {"tls_server_config: {cert_file: server.pem, key_file: none.key}\n",
       "tls_server_config.key_file: open " + dir_ + "/none.key: no such file or directory"},
      {"tls_server_config: {cert_file: server.pem, key_file: other.key}\n",
       "tls_server_config.key_file: " + dir_ + "/other.key: the key does not match the certificate of " + dir_ +
           "/server.pem"},
      // A folder in place of the CA file: unreadable even for root.
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + dir_ + "\n",
       "tls_server_config.client_ca_file: read " + dir_ + ": is a directory"},
      {tls + "  min_version: TLS11\n", "tls_server_config.min_version: unknown version \\\"TLS11\\\""},
      {tls + "  curve_preferences: [P-256]\n", "tls_server_config.curve_preferences: unknown or unsupported"},
      {"basic_auth_users:\n  alice: " + hash_.substr(0, 59) + "\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: {hash: x}\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"http_server_config:\n  headers:\n    Server: vantrel\n", "http_server_config.headers.Server: this header"},
      {"tls_server_config:\n  cert_file: [\n", "yaml: line"},
  };
  int n = 0;
  for (const badFile& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path = write("bad" + std::to_string(n++) + ".yml", c.yaml);
    auto p = start(path, FreePort());
    ASSERT_TRUE(p);
    auto st = p->Wait(10s);
    ASSERT_TRUE(st.has_value()) << "still running";
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    const auto lines = p->StdoutLines();
    ASSERT_EQ(lines.size(), 1u) << p->Stdout();
    EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=\"invalid configuration\" err=\"web config file " + path + ": "));
    EXPECT_THAT(lines[0], HasSubstr(c.err));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr(hash_.substr(7))));
  }
  // The file itself missing.
  auto p = start(dir_ + "/absent.yml", FreePort());
  ASSERT_TRUE(p);
  auto st = p->Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(p->Stdout(), HasSubstr("err=\"web config file " + dir_ + "/absent.yml: open " + dir_ +
                                     "/absent.yml: no such file or directory\""));
}

// A port above 65535 is refused with the configuration, not wrapped to
// another port.
TEST_F(WebConfigE2E, PortAboveRangeIsRefused) {
  auto p = start(write("web.yml", ""), 0, "127.0.0.1:99999");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->WaitForLine("level=ERROR msg=\"invalid configuration\" err=\"VTRL_LISTEN_ADDR must be host:port, "
                             "[address]:port or :port (such as :9876), not \\\"127.0.0.1:99999\\\"\"",
                             10s)
                  .has_value())
      << p->Stdout();
  auto st = p->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

}  // namespace
}  // namespace vantrel::e2e
