// The HMC itself: GET /rest/api/uom/ManagementConsole read into one record.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

class Client;

// Texts trimmed; "" for an element the HMC leaves out.
struct ManagementConsole {
  std::string Name;         // "ManagementConsoleName"
  std::string MachineType;  // "MachineTypeModelAndSerialNumber" / "MachineType"
  std::string Model;        // ... / "Model"
  std::string SerialNumber; // ... / "SerialNumber"
  // "VersionInfo" as Version.Release.Maintenance ("9.1.0"), the parts the
  // HMC gives joined by dots.
  std::string Version;
  std::string ServicePackName;  // "VersionInfo" / "ServicePackName"
};

// Every error of the request is returned unchanged.
Result<ManagementConsole> GetManagementConsole(Client& client, const Context& ctx);

// The feed's first ManagementConsole entry. Fails with
// "parsing the ManagementConsole Atom feed: ..." on a body that is not a feed
// or has no such entry.
Result<ManagementConsole> parseManagementConsoleFeed(std::string_view data);

}  // namespace vantrel::hmc
