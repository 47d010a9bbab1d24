/*
 * Builds short-lived P-256 certificates in memory with OpenSSL and hands them on as PEM text.
 * MakeCA and MakeSigned share make(): the first lets the new key sign its own certificate, the
 * second parses the CA's PEM back into OpenSSL objects and passes them in as the issuer. Nothing
 * is kept between calls, so a PEMPair is all that is needed to sign with that CA again.
 */
#include "tests/support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <fstream>

namespace vantrel::e2e {

namespace {

template <class Write>
std::string pem(Write write) {
  // The memory BIO owns the bytes that `data` points to, so they are copied into the string before
  // the BIO is freed.
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` and `issuerKey` null: self-signed.
PEMPair make(const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts an hour back, so a peer whose clock lags a little still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the subject must be set first.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
  X509_set_pubkey(cert, key);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (isCA) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // The signature covers every field set above, so signing comes last.
  X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  PEMPair out{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
              pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

PEMPair MakeCA(const std::string& commonName) { return make(commonName, 1, nullptr, nullptr, true); }

PEMPair MakeSigned(const PEMPair& ca, const std::string& commonName, long serial) {
  BIO* cb = BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
  BIO* kb = BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size()));
  X509* caCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  PEMPair out = make(commonName, serial, caCert, caKey, false);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  BIO_free(cb);
  BIO_free(kb);
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary sits beside the target, so the rename stays on one filesystem and readers see
  // the old or the new content, not a half-written file. The unnamed stream closes at the end of
  // its statement, which flushes it before the rename.
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  std::rename(tmp.c_str(), path.c_str());
}

long SerialOf(const std::string& text) {
  BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (cert == nullptr) return -1;
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert));
  X509_free(cert);
  return serial;
}

}  // namespace vantrel::e2e
