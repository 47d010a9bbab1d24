// Reads a system's PCM preferences: a small Atom feed whose first
// ManagedSystemPcmPreference entry holds the flags.
#include "internal/hmc/preferences.h"

#include "internal/base/parse.h"
#include "internal/hmc/atom.h"
#include "internal/hmc/client.h"
#include "internal/hmc/kept.h"

namespace vantrel::hmc {

namespace {

// A missing element and text that ParseBool refuses both come back empty, so one odd flag never
// fails the whole feed. Empty is distinct from false: "false" gives a set optional holding false.
std::optional<bool> flag(pugi::xml_node pref, std::string_view name) {
  pugi::xml_node n = xmlChild(pref, name);
  if (!n) return std::nullopt;
  Result<bool> b = ParseBool(xmlText(n));
  if (!b.ok()) return std::nullopt;
  return *b;
}

}  // namespace

Result<PCMPreferences> parsePCMPreferences(std::string_view feed) {
  pugi::xml_document doc;
  if (Status s = parseAtomFeed(doc, feed, "PCM preferences"); !s) return s.error();
  // Only the root's direct children are walked. The nodes are handles into doc, so they must not
  // outlive it; the flags are copied out as plain values.
  for (pugi::xml_node e = doc.document_element().first_child(); e; e = e.next_sibling()) {
    if (!xmlNameIs(e, "entry")) continue;
    pugi::xml_node pref = xmlChild(xmlChild(e, "content"), "ManagedSystemPcmPreference");
    // An entry without the preference element is passed over, so a later one can still supply the
    // flags.
    if (!pref) continue;
    PCMPreferences p;
    p.EnergyMonitoringCapable = flag(pref, "EnergyMonitoringCapable");
    p.EnergyMonitorEnabled = flag(pref, "EnergyMonitorEnabled");
    p.LongTermMonitorEnabled = flag(pref, "LongTermMonitorEnabled");
    p.ShortTermMonitorEnabled = flag(pref, "ShortTermMonitorEnabled");
    p.AggregationEnabled = flag(pref, "AggregationEnabled");
    p.ComputeLTMEnabled = flag(pref, "ComputeLTMEnabled");
    // The first match ends the search: a flag it leaves out stays empty even if a later entry has
    // it.
    return p;
  }
  // A well-formed feed without preferences is a success, and looks the same to the caller as an
  // entry whose flags are all missing.
  return PCMPreferences{};
}

Result<PCMPreferences> SystemPCMPreferences(Client& client, const Context& ctx,
                                            const std::string& systemUUID) {
  return readKept<PCMPreferences>(client, ctx,
                                  "/rest/api/pcm/ManagedSystem/" + systemUUID + "/preferences",
                                  "application/atom+xml", parsePCMPreferences);
}

}  // namespace vantrel::hmc
