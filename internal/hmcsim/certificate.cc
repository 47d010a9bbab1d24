// Certificate making on OpenSSL 3: key, name, extensions, signature, PEM.
#include "internal/hmcsim/certificate.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vantrel::hmcsim {
namespace {

// Builds a throwaway X.509 identity in memory: a fresh P-256 key and a certificate signed with
// that same key, both returned as PEM text. The smart pointers free the OpenSSL objects on each
// early return, so a failed step only has to return its error. Fields are filled in first, then
// the extensions, and the signature comes last because it covers all of them.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry off this thread's OpenSSL error queue, so call it right after the failing
// call.
Error sslError(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(what + ": " + buf);
}

// An IPv6 address in brackets does not parse here and counts as a DNS name.
bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The certificate is passed as both issuer and subject, which lets the value "hash" be computed
// from its own public key; that key must be set beforehand. X509_add_ext stores a copy, so the
// extension is freed here either way.
bool addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<std::string> toPEM(int (*write)(BIO*, const void*), const void* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), obj) != 1) return sslError("writing PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<CertificatePEM> MakeSelfSignedCertificate(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return Error("a certificate needs at least one host name");
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generating key");
  CertPtr cert(X509_new());
  if (!cert) return sslError("creating certificate");

  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("vantrel simulated HMC"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(hosts[0].c_str()), -1, -1, 0);
  // The issuer is a copy of the name, so both entries must already be in it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIP(h) ? "IP:" : "DNS:") + h;
  }
  // Its own issuer: clients trust it directly as their only root.
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExt(cert.get(), NID_subject_alt_name, san)) {
    return sslError("adding certificate extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("signing certificate");

  auto certPEM = toPEM(
      [](BIO* b, const void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(o))); },
      cert.get());
  if (!certPEM) return certPEM.error();
  auto keyPEM = toPEM(
      [](BIO* b, const void* o) {
        // With no cipher given, the key is written unencrypted and needs no passphrase to load.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(const_cast<void*>(o)), nullptr,
                                        nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (!keyPEM) return keyPEM.error();
  return CertificatePEM{std::move(*certPEM), std::move(*keyPEM)};
}

}  // namespace vantrel::hmcsim
