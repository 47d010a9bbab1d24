// The managed systems of the HMC: the inventory feed
// /rest/api/uom/ManagedSystem read into one plain record per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

class Client;

struct ManagedSystem {
  std::string UUID;
  std::string Name;
  std::string State;
  std::string MachineType;
  std::string Model;
  std::string SerialNumber;
  std::string ProcessorMode;  // highest plain POWER generation, "" when none
  std::string FirmwareLevel;
};

// Reads the managed-system feed. Every error of the request, a 403 included,
// is returned unchanged.
Result<std::vector<ManagedSystem>> ListManagedSystems(Client& client, const Context& ctx);

// One record per feed entry, in feed order. Fails with
// "parsing the ManagedSystem Atom feed: ..." on a body that is not a feed.
Result<std::vector<ManagedSystem>> parseManagedSystemFeed(std::string_view data);

// "POWER<n>" for the highest n among modes written exactly "POWER<n>"
// (suffixed modes such as POWER9_base do not count); "" when there is none.
std::string highestPowerMode(const std::vector<std::string>& modes);

// ---- Feed-reading helpers shared by the hmc readers (internal). ----

// The most entries a feed may hold. A system runs at most about a thousand
// partitions and an HMC manages a few dozen systems; more means a hostile
// answer, whose tiny entries would each become a record of hundreds of bytes.
inline constexpr size_t maxFeedEntries = 10000;

// The error of a feed with more than maxFeedEntries entries.
Error tooManyEntries(std::string_view what);

// Parses an Atom body whose root element must be "feed" (in any namespace).
// `what` names the failure: "parsing the <what> Atom feed: <reader's error>".
Status parseAtomFeed(pugi::xml_document& doc, std::string_view data, std::string_view what);
// The same without a copy of `data`: the document is built in its bytes,
// which it changes and points into, so `data` must outlive `doc`. For the
// large feeds, where the copy would be as large as the answer.
Status parseAtomFeedInPlace(pugi::xml_document& doc, std::string& data, std::string_view what);

// The first direct child element of `parent` with this local name.
pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view localName);

// True when the element's name without its namespace prefix is `localName`.
bool xmlNameIs(pugi::xml_node node, std::string_view localName);

// All of the element's own character data (text and CDATA pieces) joined,
// without leading and trailing white space.
std::string xmlText(pugi::xml_node node);

}  // namespace vantrel::hmc
