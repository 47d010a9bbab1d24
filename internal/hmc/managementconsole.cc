// Reads the HMC's own description from its ManagementConsole feed.
#include "internal/hmc/managementconsole.h"

#include "internal/hmc/client.h"
#include "internal/hmc/kept.h"
#include "internal/hmc/atom.h"

namespace vantrel::hmc {

// Reads the console's feed into a single record: the parser walks the root's children, fills the
// record from the first entry that holds a ManagementConsole, and returns at once.
// GetManagementConsole passes that parser to readKept together with the path and the accepted
// type. Unlike a list, a feed without a fitting entry is an error here.
Result<ManagementConsole> parseManagementConsoleFeed(std::string_view data) {
  pugi::xml_document doc;
  if (Status s = parseAtomFeed(doc, data, "ManagementConsole"); !s) return s.error();
  for (pugi::xml_node e = doc.document_element().first_child(); e; e = e.next_sibling()) {
    if (!xmlNameIs(e, "entry")) continue;
    pugi::xml_node mc = xmlChild(xmlChild(e, "content"), "ManagementConsole");
    // An entry with other content or none is passed over, so a later one can still match.
    if (!mc) continue;
    ManagementConsole c;
    c.Name = xmlText(xmlChild(mc, "ManagementConsoleName"));
    pugi::xml_node mtms = xmlChild(mc, "MachineTypeModelAndSerialNumber");
    c.MachineType = xmlText(xmlChild(mtms, "MachineType"));
    c.Model = xmlText(xmlChild(mtms, "Model"));
    c.SerialNumber = xmlText(xmlChild(mtms, "SerialNumber"));
    pugi::xml_node vi = xmlChild(mc, "VersionInfo");
    // This list sets the order, whatever the order in the document; an empty part is dropped
    // together with its dot, so 10 and 3 without Maintenance give "10.3".
    for (const char* part : {"Version", "Release", "Maintenance"}) {
      std::string p = xmlText(xmlChild(vi, part));
      if (p.empty()) continue;
      if (!c.Version.empty()) c.Version += '.';
      c.Version += p;
    }
    c.ServicePackName = xmlText(xmlChild(vi, "ServicePackName"));
    return c;
  }
  return Error("parsing the ManagementConsole Atom feed: no ManagementConsole entry");
}

Result<ManagementConsole> GetManagementConsole(Client& client, const Context& ctx) {
  return readKept<ManagementConsole>(client, ctx, "/rest/api/uom/ManagementConsole",
                                     "application/atom+xml", parseManagementConsoleFeed);
}

}  // namespace vantrel::hmc
