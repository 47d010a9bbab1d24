// TLS towards the HMC: the certificate is verified by default, and an expired
// certificate, one for another host, a self-signed one that is not trusted,
// and a server that speaks only TLS 1.0/1.1 each fail the logon, both in the
// client and in the running exporter (counted and logged).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/hmc/client.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kUser[] = "hscroot";
constexpr char kPassword[] = "tls-Pa55-word";

struct CertFiles {
  std::string cert, key;
};

// A self-signed P-256 certificate for `san` (a subjectAltName value such as
// "DNS:localhost"), valid from `from` to `to` seconds around now, written to
// `dir`.
CertFiles makeCertificate(const e2e::TempDir& dir, const std::string& name, const std::string& san, long from,
                          long to) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  CertFiles f{dir.Write(name + ".pem", pem([&](BIO* b) { PEM_write_bio_X509(b, cert); })),
              dir.Write(name + ".key", pem([&](BIO* b) {
                          PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                        }))};
  X509_free(cert);
  EVP_PKEY_free(key);
  return f;
}

// A TLS server on loopback that speaks at most TLS 1.1, at security level 0
// so that its own library does not refuse the old protocol: any refusal is
// the client's. It records whether a handshake ever completed.
class OldTLSServer {
 public:
  explicit OldTLSServer(const CertFiles& cert) {
    // OpenSSL writes with plain write(): a client that hung up first would
    // otherwise end the whole test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          handshakes_++;
          // Answer whatever comes with a logon document, so a client that
          // did accept the protocol would get a session.
          char buf[4096];
          (void)SSL_read(ssl, buf, sizeof buf);
          const std::string body =
              "<LogonResponse><X-API-Session>old-tls-token</X-API-Session></LogonResponse>";
          const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
          SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
          SSL_shutdown(ssl);
        } else {
          attempts_++;
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~OldTLSServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int handshakes() const { return handshakes_; }
  int refused() const { return attempts_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0}, attempts_{0};
  std::thread thread_;
};

// Whether an OpenSSL client willing to speak TLS 1.1 completes a handshake
// with the server: the proof that the server really offers it.
bool permissiveHandshake(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  const int fd = e2e::ConnectLoopback(static_cast<uint16_t>(port));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
  if (ok) SSL_write(ssl, "x", 1);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// One way the HMC's certificate can be wrong.
struct BadCert {
  const char* name;
  std::string san;
  long from, to;       // validity around now, in seconds
  bool trusted;        // whether the client is given the certificate as its CA file
  const char* reason;  // in the error text
};

const std::vector<BadCert>& badCerts() {
  static const std::vector<BadCert> cases = {
      {"expired", "DNS:localhost,IP:127.0.0.1", -20 * 86400, -86400, true, "expired"},
      {"wrong host", "DNS:hmc.other.example", -3600, 86400, true, "no alternative certificate subject name"},
      {"self-signed untrusted", "DNS:localhost,IP:127.0.0.1", -3600, 86400, false, "self-signed certificate"},
  };
  return cases;
}

hmc::Options clientOptions(int port, const std::string& caFile) {
  hmc::Options o;
  o.Host = "localhost";
  o.Port = port;
  o.User = kUser;
  o.Password = kPassword;
  o.CAFile = caFile;
  o.Timeout = 20s;
  return o;
}

std::unique_ptr<hmcsim::Simulator> simulatorWith(const CertFiles& cert) {
  hmcsim::SimulatorOptions o;
  o.user = kUser;
  o.password = kPassword;
  o.cert_file = cert.cert;
  o.key_file = cert.key;
  auto sim = std::make_unique<hmcsim::Simulator>(o);
  auto port = sim->Start();
  EXPECT_TRUE(port.ok()) << port.error().message();
  return sim;
}

TEST(TLS, GoodCertificateIsAcceptedAndBadOnesRefused) {
  e2e::TempDir dir("vantrel-tls");
  const Context ctx = Context::Background();
  // The control: the same kind of certificate, valid and for this host.
  const CertFiles good = makeCertificate(dir, "good", "DNS:localhost,IP:127.0.0.1", -3600, 86400);
  auto sim = simulatorWith(good);
  auto c = hmc::NewClient(clientOptions(sim->Port(), good.cert));
  auto st = c->Logon(ctx);
  EXPECT_TRUE(st.ok()) << st.error().message();

  for (const BadCert& k : badCerts()) {
    SCOPED_TRACE(k.name);
    const CertFiles cert = makeCertificate(dir, "bad", k.san, k.from, k.to);
    auto bad = simulatorWith(cert);
    auto client = hmc::NewClient(clientOptions(bad->Port(), k.trusted ? cert.cert : ""));
    auto r = client->Logon(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("logon request to the HMC: "));
    EXPECT_THAT(r.error().message(), HasSubstr(k.reason));
    EXPECT_FALSE(client->HasSession());
    // Refused during the handshake: the password never went out.
    EXPECT_EQ(bad->GetCounters().logon_attempts, 0);
  }
}

TEST(TLS, ServerOfferingOnlyTLS11IsRefused) {
  e2e::TempDir dir("vantrel-tls");
  const CertFiles cert = makeCertificate(dir, "old", "DNS:localhost,IP:127.0.0.1", -3600, 86400);
  OldTLSServer server(cert);
  ASSERT_TRUE(permissiveHandshake(server.port())) << "the test server does not speak TLS 1.1";
  // The server counts its handshake after our side has already returned.
  e2e::WaitUntil([&] { return server.handshakes() != 0; }, 5s, 10ms);
  ASSERT_EQ(server.handshakes(), 1);

  auto c = hmc::NewClient(clientOptions(server.port(), cert.cert));
  auto st = c->Logon(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("logon request to the HMC: "));
  EXPECT_FALSE(c->HasSession());
  // The server counts the refused handshake after our side has returned, too.
  e2e::WaitUntil([&] { return server.refused() != 0; }, 5s, 10ms);
  EXPECT_EQ(server.handshakes(), 1) << "the client completed a TLS 1.1 handshake";
  EXPECT_GE(server.refused(), 1);
}

// The exporter itself, against each bad certificate: the logon error is
// counted and logged, and vantrel_up stays 0.
TEST(TLS, ExporterCountsAndLogsRefusedCertificates) {
  e2e::TempDir dir("vantrel-tls");
  for (const BadCert& k : badCerts()) {
    SCOPED_TRACE(k.name);
    const CertFiles cert = makeCertificate(dir, "e2e", k.san, k.from, k.to);
    auto sim = simulatorWith(cert);
    const uint16_t port = e2e::FreePort();
    std::vector<std::string> env = {
        "VTRL_HMC_HOST=localhost",
        "VTRL_HMC_PORT=" + std::to_string(sim->Port()),
        "VTRL_HMC_USER=hscroot",
        std::string("VTRL_HMC_PASSWORD=") + kPassword,
        "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port),
        "VTRL_POLL_INTERVAL=1h",
    };
    if (k.trusted) env.push_back("VTRL_HMC_CA_FILE=" + cert.cert);
    auto p = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {}, env);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto line = (*p)->WaitForLine("msg=\"vHMC session setup failed\"", 20s);
    ASSERT_TRUE(line.has_value()) << (*p)->Stdout();
    EXPECT_THAT(*line, HasSubstr("level=WARN"));
    EXPECT_THAT(*line, HasSubstr(k.reason));

    std::string body;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      auto got = e2e::HttpDo(port, "GET", "/metrics");
      if (got.ok() && got->body.find("vantrel_errors_total{operation=\"logon\"} 1\n") != std::string::npos) {
        body = got->body;
        break;
      }
    }
    EXPECT_THAT(body, HasSubstr("vantrel_errors_total{operation=\"logon\"} 1\n"));
    EXPECT_THAT(body, HasSubstr("\nvantrel_up 0\n"));
    EXPECT_EQ(sim->GetCounters().logon_attempts, 0);
    ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
    auto st = (*p)->Wait(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
}

}  // namespace
}  // namespace vantrel
