/*
 * Builds an OpenSSL server context from a parsed TLSServerConfig and stops at the first setting
 * that fails, with an error that names its key. MakeTLSContext hands the new SSL_CTX to a shared
 * owner, then passes the raw pointer to the setters, which all change that one context; an early
 * return frees the half-built one. The certificate must go in before the key, which is checked
 * against it. OpenSSL keeps its errors in a queue per thread, so the setters empty it after a
 * failure and a later call does not report an old reason.
 */
#include "internal/webconfig/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>

#include "internal/base/file.h"

namespace vantrel::webconfig {

namespace {

constexpr const char* kSection = "tls_server_config.";

// Never prompt on a terminal for a key's pass phrase: an encrypted key fails.
int noPassphrase(char*, int, int, void*) { return 0; }

// Client certificates asked for but not checked (RequestClientCert,
// RequireAnyClientCert).
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// Takes the newest entry of the queue and then empties it, so a second call for the same failure
// gives "unknown error". The reason is a static text and stays valid after the clearing.
std::string lastOpenSSLError() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

Error fileError(const char* key, const std::string& path, const std::string& detail) {
  return Error(kSection + std::string(key) + ": " + path + ": " + detail);
}

// BIO_new_mem_buf reads the string in place without a copy, so the string must outlive the bio.
// The callers declare `pem` before `in`, which destroys them in the right order.
struct bio {
  BIO* b;
  explicit bio(const std::string& data) : b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {}
  ~bio() { BIO_free(b); }
};

Result<std::string> readPEM(const char* key, const std::string& path) {
  Result<std::string> content = ReadFile(path);
  if (!content) return Error::Wrap(kSection + std::string(key), content.error());
  return content;
}

Status useCertificateChain(SSL_CTX* ctx, const std::string& path) {
  Result<std::string> pem = readPEM("cert_file", path);
  if (!pem) return pem.error();
  bio in(*pem);
  // The first certificate in the file is taken as the server's own; the loop below goes on from
  // there in the same bio and adds the ones it reads as the chain, in file order.
  X509* leaf = PEM_read_bio_X509_AUX(in.b, nullptr, noPassphrase, nullptr);
  if (leaf == nullptr) return fileError("cert_file", path, "no PEM certificate: " + lastOpenSSLError());
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return fileError("cert_file", path, lastOpenSSLError());
  while (X509* ca = PEM_read_bio_X509(in.b, nullptr, noPassphrase, nullptr)) {
    // On success this call takes over the reference without adding one, so `ca` is freed only on
    // failure. SSL_CTX_use_certificate above adds its own, which is why `leaf` is freed either
    // way.
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return fileError("cert_file", path, lastOpenSSLError());
    }
  }
  ERR_clear_error();  // the end of the chain reads as "no start line"
  return Ok();
}

Status usePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& certPath) {
  Result<std::string> pem = readPEM("key_file", path);
  if (!pem) return pem.error();
  bio in(*pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.b, nullptr, noPassphrase, nullptr);
  if (key == nullptr) {
    return fileError("key_file", path, "no unencrypted PEM private key: " + lastOpenSSLError());
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // Either call can notice a mismatch, so both lead to one message and OpenSSL's own reason is
  // dropped.
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fileError("key_file", path, "the key does not match the certificate of " + certPath);
  }
  return Ok();
}

Status useClientCAs(SSL_CTX* ctx, const std::string& path) {
  Result<std::string> pem = readPEM("client_ca_file", path);
  if (!pem) return pem.error();
  bio in(*pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int found = 0;
  while (X509* ca = PEM_read_bio_X509(in.b, nullptr, noPassphrase, nullptr)) {
    ++found;
    // The names go into the certificate request, so that clients pick the
    // right certificate.
    const bool ok = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
    // The store holds its own reference and the CA list its own copy of the name, so this one is
    // released whether or not the calls succeeded.
    X509_free(ca);
    if (!ok) return fileError("client_ca_file", path, lastOpenSSLError());
  }
  ERR_clear_error();
  if (found == 0) return fileError("client_ca_file", path, "no PEM certificate");
  return Ok();
}

// SSL_VERIFY_PEER asks for a certificate, SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends the handshake when
// none comes, and acceptAny overrides OpenSSL's verdict on the chain. With RequireAnyClientCert a
// self-signed certificate passes but an absent one does not; with VerifyClientCertIfGiven an
// absent one passes but an unverifiable one does not. The last branch serves NoClientCert, as
// parseTLS refuses unknown names.
void setClientAuth(SSL_CTX* ctx, const std::string& type) {
  if (type == "RequestClientCert") {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
  } else if (type == "RequireAnyClientCert") {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
  } else if (type == "VerifyClientCertIfGiven") {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else if (type == "RequireAndVerifyClientCert") {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
}

bool isTLS13Suite(const std::string& name) {
  return name == "TLS_AES_128_GCM_SHA256" || name == "TLS_AES_256_GCM_SHA384" ||
         name == "TLS_CHACHA20_POLY1305_SHA256" || name == "TLS_AES_128_CCM_SHA256" ||
         name == "TLS_AES_128_CCM_8_SHA256";
}

// Cipher suites by their IANA names, as the toolkit's files give them. The
// TLS 1.3 ones restrict TLS 1.3; the others TLS 1.2.
Status setCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& names) {
  std::string tls12, tls13;
  for (const std::string& name : names) {
    // Gives OpenSSL's name for an IANA one, such as ECDHE-RSA-AES128-GCM-SHA256 for
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, and "(NONE)" for a name it does not know.
    const char* ours = OPENSSL_cipher_name(name.c_str());
    if (ours == nullptr || std::string_view(ours) == "(NONE)") {
      return Error(kSection + std::string("cipher_suites: unknown cipher suite \"") + name + "\"");
    }
    std::string& list = isTLS13Suite(name) ? tls13 : tls12;
    list += (list.empty() ? "" : ":") + (isTLS13Suite(name) ? name : std::string(ours));
  }
  // A list left empty is not set, so naming only TLS 1.3 suites leaves the TLS 1.2 defaults in
  // place.
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    ERR_clear_error();
    return Error(kSection + std::string("cipher_suites: none of the TLS 1.2 cipher suites is usable"));
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    ERR_clear_error();
    return Error(kSection + std::string("cipher_suites: none of the TLS 1.3 cipher suites is usable"));
  }
  return Ok();
}

Status setCurves(SSL_CTX* ctx, const std::vector<std::string>& names) {
  static const std::map<std::string, std::string> groups = {
      {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};
  std::string list;
  for (const std::string& name : names) {
    const auto g = groups.find(name);
    if (g == groups.end()) {
      return Error(kSection + std::string("curve_preferences: unknown or unsupported curve \"") + name +
                   "\" (CurveP256, CurveP384, CurveP521 or X25519)");
    }
    // Keeps the order of the file: CurveP256 and X25519 give "P-256:X25519".
    list += (list.empty() ? "" : ":") + g->second;
  }
  if (!list.empty() && SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
    ERR_clear_error();
    return Error(kSection + std::string("curve_preferences: not usable"));
  }
  return Ok();
}

int protocolVersion(const std::string& v) { return v == "TLS13" ? TLS1_3_VERSION : v == "TLS12" ? TLS1_2_VERSION : 0; }

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const TLSServerConfig& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error("tls: " + lastOpenSSLError());
  // From here the context owns it.
  auto owner = std::make_shared<boost::asio::ssl::context>(ctx);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | (c.PreferServerCipherSuites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  // Zero would mean the lowest version the library allows, so an empty minimum becomes TLS 1.2
  // instead.
  SSL_CTX_set_min_proto_version(ctx, protocolVersion(c.MinVersion.empty() ? "TLS12" : c.MinVersion));
  SSL_CTX_set_max_proto_version(ctx, protocolVersion(c.MaxVersion));  // 0: the highest
  // Sessions resumed under client verification need an id context.
  static const unsigned char kSessionContext[] = "vantrel";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (Status st = useCertificateChain(ctx, c.CertFile); !st) return st.error();
  if (Status st = usePrivateKey(ctx, c.KeyFile, c.CertFile); !st) return st.error();
  if (!c.ClientCAFile.empty()) {
    if (Status st = useClientCAs(ctx, c.ClientCAFile); !st) return st.error();
  }
  setClientAuth(ctx, c.ClientAuthType);
  if (Status st = setCipherSuites(ctx, c.CipherSuites); !st) return st.error();
  if (Status st = setCurves(ctx, c.CurvePreferences); !st) return st.error();
  return owner;
}

}  // namespace vantrel::webconfig
