// The LPARs of one managed system: the inventory feed
// /rest/api/uom/ManagedSystem/{uuid}/LogicalPartition read into plain records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

class Client;

struct LogicalPartition {
  std::string UUID;
  std::string Name;
  int64_t ID = 0;
  std::string State;
  std::string Type;
  std::string OSType;
  std::string OSVersion;
  std::string LogicalSerial;
  std::string ProcessorMode;
  std::string SharingMode;
  std::string MigrationState;
  std::string BootMode;
  std::string KeylockPosition;
  std::string SystemName;
  std::string ServicePartition;      // the text as sent
  std::string Bootable;              // the text as sent
  std::string RemoteRestartCapable;  // the text as sent
  int64_t UptimeSeconds = 0;

  bool operator==(const LogicalPartition&) const = default;
};

template <class T>
struct keptForm;

// A system's LPARs are kept between reads packed into one string: 2,000 of
// them take about a third of what they take as records.
template <>
struct keptForm<std::vector<LogicalPartition>> {
  using Stored = std::string;
  static Stored pack(const std::vector<LogicalPartition>& lpars);
  static std::vector<LogicalPartition> unpack(const Stored& packed);
};

// Reads the LPAR feed of one system. A 204 or 403 answer means the system has
// no LPARs to show: an empty list, no error.
Result<std::vector<LogicalPartition>> ListLogicalPartitions(Client& client, const Context& ctx,
                                                            const std::string& systemUUID);

// One record per feed entry, in feed order. Fails with
// "parsing the LogicalPartition Atom feed: ..." on a body that is not a feed.
Result<std::vector<LogicalPartition>> parseLPARFeed(std::string_view data);

}  // namespace vantrel::hmc
