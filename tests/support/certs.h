// Certificates made at test time with OpenSSL: a CA, and certificates it
// signs for servers and clients on loopback. No key is ever committed.
//
//   auto ca = e2e::MakeCA("test CA");
//   auto server = e2e::MakeSigned(ca, "vantrel", 2);
//   e2e::WriteFile(dir + "/server.pem", server.cert);
#pragma once

#include <string>

namespace vantrel::e2e {

struct PEMPair {
  std::string cert;
  std::string key;  // unencrypted PKCS#8
};

// A self-signed P-256 CA valid for a day.
PEMPair MakeCA(const std::string& commonName);

// A P-256 certificate for `commonName`, signed by `ca`, for the names
// localhost and 127.0.0.1, usable by a TLS server and client alike. The
// serial tells certificates apart.
PEMPair MakeSigned(const PEMPair& ca, const std::string& commonName, long serial);

// Writes `content` to `path` through a temporary file and a rename, as a
// certificate renewal does.
void WriteFile(const std::string& path, const std::string& content);

// The serial of the first certificate in `pem`, or -1.
long SerialOf(const std::string& pem);

}  // namespace vantrel::e2e
