// The TLS side of the web configuration: an OpenSSL server context with the
// certificate, key, client-certificate policy, versions, cipher suites and
// curves of a tls_server_config section.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "internal/base/result.h"
#include "internal/webconfig/webconfig.h"

namespace vantrel::webconfig {

// Reads the certificate chain, the key and the client CA file. Errors name
// the key and the file ("tls_server_config.key_file: /etc/x.key: the key
// does not match the certificate"). Names of cipher suites and curves that
// OpenSSL does not have are refused.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const TLSServerConfig& c);

}  // namespace vantrel::webconfig
