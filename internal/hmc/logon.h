// The logon documents of the HMC's web-services API: the LogonRequest the
// client sends and the LogonResponse whose X-API-Session element holds the
// session token.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vantrel::hmc {

// <LogonRequest xmlns=... schemaVersion="V1_0"><UserID>..</UserID><Password>..</Password></LogonRequest>,
// with the texts escaped. Fails, naming the field and never its value, on a
// character that XML cannot carry.
Result<std::string> marshalLogonRequest(std::string_view user, std::string_view password);

// The token of a LogonResponse, verbatim; empty when the element is missing.
// Fails on a body that is not XML or whose root is not LogonResponse.
Result<std::string> parseLogonResponse(const std::string& body);

}  // namespace vantrel::hmc
