// Reads the managed-system feed.
#include "internal/hmc/managedsystem.h"

#include <cstring>

#include "internal/base/parse.h"
#include "internal/base/text.h"
#include "internal/hmc/client.h"
#include "internal/hmc/kept.h"

namespace vantrel::hmc {

// Turns the managed-system feed into records, one for each entry that is a direct child of the
// root. ListManagedSystems gives readKept the path, the accepted type and parseManagedSystemFeed,
// so the parser needs no client and can run on plain text. The parser gathers an entry's
// compatibility modes and has highestPowerMode reduce them to one text. The records own their
// strings, as the XML document ends with the parse.
std::string highestPowerMode(const std::vector<std::string>& modes) {
  int64_t best = 0;
  for (const std::string& raw : modes) {
    std::string_view m = TrimSpace(raw);
    if (m.substr(0, 5) != "POWER") continue;
    std::string_view rest = m.substr(5);
    if (rest.find('_') != std::string_view::npos) continue;
    Result<int64_t> n = ParseInt(rest);
    if (!n.ok()) continue;
    // With best starting at 0, a zero or negative number never wins, so 0 can stand for "none
    // found" below.
    if (*n > best) best = *n;
  }
  // Rebuilt from the number, not copied from the input: "POWER09" gives "POWER9".
  return best == 0 ? std::string() : "POWER" + std::to_string(best);
}

Result<std::vector<ManagedSystem>> parseManagedSystemFeed(std::string_view data) {
  pugi::xml_document doc;
  if (Status s = parseAtomFeed(doc, data, "ManagedSystem"); !s) return s.error();
  std::vector<ManagedSystem> out;
  for (pugi::xml_node e = doc.document_element().first_child(); e; e = e.next_sibling()) {
    if (!xmlNameIs(e, "entry")) continue;
    // Checked before an entry is read: exactly maxFeedEntries pass, and one more fails the whole
    // feed instead of shortening the list.
    if (out.size() == maxFeedEntries) return tooManyEntries("ManagedSystem");
    ManagedSystem m;
    m.UUID = xmlText(xmlChild(e, "id"));
    // An entry without content still becomes a record, holding its UUID and empty texts.
    pugi::xml_node sys = xmlChild(xmlChild(e, "content"), "ManagedSystem");
    m.Name = xmlText(xmlChild(sys, "SystemName"));
    m.State = xmlText(xmlChild(sys, "State"));
    pugi::xml_node mtms = xmlChild(sys, "MachineTypeModelAndSerialNumber");
    m.MachineType = xmlText(xmlChild(mtms, "MachineType"));
    m.Model = xmlText(xmlChild(mtms, "Model"));
    m.SerialNumber = xmlText(xmlChild(mtms, "SerialNumber"));
    std::vector<std::string> modes;
    pugi::xml_node proc = xmlChild(sys, "AssociatedSystemProcessorConfiguration");
    for (pugi::xml_node c = proc.first_child(); c; c = c.next_sibling()) {
      if (xmlNameIs(c, "SupportedPartitionProcessorCompatibilityModes")) modes.push_back(xmlText(c));
    }
    m.ProcessorMode = highestPowerMode(modes);
    m.FirmwareLevel = xmlText(xmlChild(sys, "SystemFirmware"));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ManagedSystem>> ListManagedSystems(Client& client, const Context& ctx) {
  return readKept<std::vector<ManagedSystem>>(client, ctx, "/rest/api/uom/ManagedSystem",
                                              "application/atom+xml", parseManagedSystemFeed);
}

}  // namespace vantrel::hmc
