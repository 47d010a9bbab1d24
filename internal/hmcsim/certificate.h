// A self-signed TLS certificate for the simulated HMC, made with OpenSSL so
// that clients can verify it (chain and host name) against its own PEM file.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::hmcsim {

struct CertificatePEM {
  std::string cert;
  std::string key;
};

// An EC P-256 certificate valid for a year, whose subjectAltName lists the
// hosts (IP addresses as IP entries, other names as DNS entries).
Result<CertificatePEM> MakeSelfSignedCertificate(const std::vector<std::string>& hosts);

}  // namespace vantrel::hmcsim
