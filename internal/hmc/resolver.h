// The addresses of the HMC's host name, looked up within an exchange's
// limits.
#pragma once

#include <netdb.h>

#include <memory>

#include "internal/base/result.h"
#include "internal/hmc/limits.h"
#include "internal/hmc/tlsconn.h"

namespace vantrel::hmc {

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The origin's addresses for a stream socket. An address needs no lookup.
Result<AddressList> resolve(const Origin& o, const Limits& lim);

}  // namespace vantrel::hmc
