// The inventory feeds as a real HMC writes them: Atom in the default
// namespace, resources under a prefix, kb/kxe attributes, metadata and many
// elements the exporter does not read, some of them look-alikes nested in
// other elements (an I/O adapter's SerialNumber).
#include <fmt/format.h>

#include "internal/hmcsim/inventory.h"

namespace vantrel::hmcsim {

namespace {

using Out = fmt::memory_buffer;

// Escapes the three characters that would break text between tags; quotes pass through, since this
// is for element text and not for attribute values. A name such as "a<b&c" comes out as
// "a&lt;b&amp;c".
void esc(Out& o, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': fmt::format_to(std::back_inserter(o), "&amp;"); break;
      case '<': fmt::format_to(std::back_inserter(o), "&lt;"); break;
      case '>': fmt::format_to(std::back_inserter(o), "&gt;"); break;
      // Other bytes are copied one at a time and unchanged, so multi-byte UTF-8 text survives
      // intact.
      default: o.push_back(c);
    }
  }
}

// <Name kb=".." kxe="false">text</Name> at an indentation.
void el(Out& o, int indent, std::string_view name, std::string_view text,
        std::string_view kb = "ROR") {
  // The first pair of braces pads an empty string to the width `indent`, which gives that many
  // spaces: 16 for a direct child of the resource, 20 or more for nested ones. The name and kb go
  // in unescaped, so callers pass plain literals for both; only the text goes through esc(). An
  // empty text still writes the element, with nothing between its tags.
  fmt::format_to(std::back_inserter(o), "{:{}}<{} kb=\"{}\" kxe=\"false\">", "", indent, name, kb);
  esc(o, text);
  fmt::format_to(std::back_inserter(o), "</{}>\n", name);
}

// Serves both as the default namespace and as the one bound to the resource's prefix, so
// <ManagedSystem:ManagedSystem> and its unprefixed children belong to the same namespace. A reader
// that matches on namespaces depends on the exact spelling, trailing slash included.
constexpr std::string_view kUOM = "http://www.ibm.com/xmlns/systems/power/firmware/uom/mc/2012_10/";
// Put straight in front of the self paths, so those paths have to begin with a slash.
constexpr std::string_view kOrigin = "https://10.32.64.39:12443";

// Leaves <feed> open: each writer appends its entries and then the closing tag itself. `id` and
// `self` are written unescaped, so they have to be free of markup characters.
void feedHead(Out& o, std::string_view id, std::string_view self) {
  fmt::format_to(std::back_inserter(o),
                 "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
                 "xmlns:ns2=\"http://a9.com/-/spec/opensearch/1.1/\" "
                 "xmlns:ns3=\"http://www.w3.org/1999/xhtml\">\n"
                 "    <id>{}</id>\n    <updated>2024-05-01T12:00:00.000+02:00</updated>\n"
                 "    <link rel=\"SELF\" href=\"{}{}\"/>\n"
                 "    <generator>IBM Power Systems Management Console</generator>\n",
                 id, kOrigin, self);
}

// Leaves <entry> open for the caller, which adds <content> and closes both. The uuid given here is
// the Atom id of the entry, and the callers repeat it as AtomID in the metadata, so a reader finds
// the same identity in either place. The etag element declares its namespaces on itself, which
// keeps them from reaching its siblings: those stay in the Atom namespace that feedHead() set.
void entryHead(Out& o, std::string_view uuid, std::string_view title, std::string_view self) {
  fmt::format_to(std::back_inserter(o),
                 "    <entry>\n        <id>{}</id>\n        <title>{}</title>\n"
                 "        <published>2024-05-01T12:00:01.000+02:00</published>\n"
                 "        <link rel=\"SELF\" href=\"{}{}\"/>\n"
                 "        <author>\n            <name>IBM Power Systems Management Console</name>\n"
                 "        </author>\n"
                 "        <etag:etag xmlns:etag=\"{}\" xmlns=\"{}\">-1534056353</etag:etag>\n",
                 uuid, title, kOrigin, self, kUOM, kUOM);
}

}  // namespace

// Builds the whole document in memory from the model alone. Times and ids outside the model are
// constants, so the same model gives the same bytes each time. A model without systems gives a
// feed with a head and no entries, which is still well-formed.
std::string writeManagedSystemFeed(const HMCModel& m) {
  Out o;
  feedHead(o, "a09959f4-cbcb-38b4-8d38-6c1927467c35", "/rest/api/uom/ManagedSystem");
  for (const SimSystem& s : m.Systems) {
    // The joined path is a temporary that lives until the call returns, which is long enough
    // because entryHead() writes it out at once and keeps no view of it.
    entryHead(o, s.UUID, "ManagedSystem", "/rest/api/uom/ManagedSystem/" + s.UUID);
    fmt::format_to(std::back_inserter(o),
                   "        <content type=\"application/vnd.ibm.powervm.uom+xml; type=ManagedSystem\">\n"
                   "            <ManagedSystem:ManagedSystem xmlns:ManagedSystem=\"{0}\" xmlns=\"{0}\" "
                   "xmlns:ns2=\"http://www.w3.org/XML/1998/namespace/k2\" schemaVersion=\"V1_0\">\n"
                   "                <Metadata>\n                    <Atom>\n"
                   "                        <AtomID>{1}</AtomID>\n"
                   "                        <AtomCreated>1595228393987</AtomCreated>\n"
                   "                    </Atom>\n                </Metadata>\n",
                   kUOM, s.UUID);
    // Fixed text, the same for each system; it depends on nothing in the model.
    el(o, 16, "ActivatedLevel", "215");
    // I/O adapters come first and carry serial numbers and states of their own.
    fmt::format_to(std::back_inserter(o),
                   "                <AssociatedSystemIOConfiguration kb=\"ROR\" kxe=\"false\" schemaVersion=\"V1_0\">\n"
                   "                    <IOSlots>\n");
    // Three slots per system, whatever the model holds. They stand before the system's own fields
    // so that a reader which takes the first element of a given name, at whatever depth, picks up
    // an adapter's value and is found out.
    for (int i = 0; i < 3; ++i) {
      fmt::format_to(std::back_inserter(o),
                     "                        <IOSlot schemaVersion=\"V1_0\">\n"
                     "                            <RelatedIOAdapter>\n"
                     "                                <IOAdapter schemaVersion=\"V1_0\">\n");
      el(o, 36, "DeviceName", "PCIe3 4-Port 16Gb FC Adapter");
      // The index is padded to three digits, so the slots carry YL10UF5A000, YL10UF5A001 and
      // YL10UF5A002, and repeat for each system.
      el(o, 36, "SerialNumber", fmt::format("YL10UF5A{:03}", i), "ROO");
      // Has the same name as the system's own State further down, which is a direct child of the
      // resource. Only the depth and the parent tell them apart.
      el(o, 36, "State", "unknown");
      // Clashes with the Model inside MachineTypeModelAndSerialNumber in the same way.
      el(o, 36, "Model", "577F");
      fmt::format_to(std::back_inserter(o),
                     "                                </IOAdapter>\n"
                     "                            </RelatedIOAdapter>\n"
                     "                        </IOSlot>\n");
    }
    fmt::format_to(std::back_inserter(o),
                   "                    </IOSlots>\n                </AssociatedSystemIOConfiguration>\n"
                   "                <AssociatedSystemProcessorConfiguration kb=\"CUD\" kxe=\"false\" schemaVersion=\"V1_0\">\n"
                   "                    <Metadata>\n                        <Atom/>\n                    </Metadata>\n");
    // The number is turned into text first because el() takes text only; the temporary string
    // outlives the call.
    el(o, 20, "ConfigurableSystemProcessorUnits", fmt::format("{}", s.Processor.ConfigurableUnits));
    // A repeated element and not a list inside one: two modes give two siblings in the model's
    // order, and no modes give none at all.
    for (const std::string& mode : s.Modes) el(o, 20, "SupportedPartitionProcessorCompatibilityModes", mode);
    fmt::format_to(std::back_inserter(o),
                   "                </AssociatedSystemProcessorConfiguration>\n"
                   "                <MachineTypeModelAndSerialNumber kb=\"ROR\" kxe=\"false\" schemaVersion=\"V1_0\">\n"
                   "                    <Metadata>\n                        <Atom/>\n                    </Metadata>\n");
    // These three are the system's real identity. They sit one level down, at indentation 20, so a
    // reader has to go through MachineTypeModelAndSerialNumber to reach them.
    el(o, 20, "MachineType", s.MachineType, "CUR");
    el(o, 20, "Model", s.Model, "CUR");
    el(o, 20, "SerialNumber", s.SerialNumber, "CUR");
    fmt::format_to(std::back_inserter(o), "                </MachineTypeModelAndSerialNumber>\n");
    // Back at indentation 16: from here on the fields are direct children of the resource again,
    // after the nested blocks have been closed.
    el(o, 16, "State", s.State);
    el(o, 16, "SystemName", s.Name, "CUR");
    el(o, 16, "SystemFirmware", s.FirmwareLevel, "ROO");
    fmt::format_to(std::back_inserter(o),
                   "            </ManagedSystem:ManagedSystem>\n        </content>\n    </entry>\n");
  }
  // Closes the element feedHead() opened; it stands outside the loop so that it is written once,
  // with or without entries.
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

// Takes one system and not the model, because partitions are listed per system. A system without
// partitions gives a feed with no entries.
std::string writeLPARFeed(const SimSystem& s) {
  Out o;
  feedHead(o, "533c448a-4084-3ca9-a6f2-eceec10e073a",
           "/rest/api/uom/ManagedSystem/" + s.UUID + "/LogicalPartition");
  for (const SimLPAR& l : s.LPARs) {
    // The self path runs through the owning system, so it needs both UUIDs: the system's first and
    // then the partition's.
    entryHead(o, l.UUID, "LogicalPartition",
              "/rest/api/uom/ManagedSystem/" + s.UUID + "/LogicalPartition/" + l.UUID);
    fmt::format_to(std::back_inserter(o),
                   "        <content type=\"application/vnd.ibm.powervm.uom+xml; type=LogicalPartition\">\n"
                   "            <LogicalPartition:LogicalPartition xmlns:LogicalPartition=\"{0}\" xmlns=\"{0}\" "
                   "xmlns:ns2=\"http://www.w3.org/XML/1998/namespace/k2\" schemaVersion=\"V1_0\">\n"
                   "                <Metadata>\n                    <Atom>\n"
                   "                        <AtomID>{1}</AtomID>\n"
                   "                    </Atom>\n                </Metadata>\n",
                   kUOM, l.UUID);
    el(o, 16, "AllowPerformanceDataCollection", "true", "CUD");
    el(o, 16, "CurrentProcessorCompatibilityMode", l.ProcessorMode, "ROO");
    // The model holds this flag as text, as it does the other flags below, so whatever string is
    // set there is written as it stands and not normalised to true or false.
    el(o, 16, "IsBootable", l.Bootable, "ROO");
    el(o, 16, "KeylockPosition", l.KeylockPosition, "CUD");
    el(o, 16, "LogicalSerialNumber", l.LogicalSerial);
    el(o, 16, "OperatingSystemVersion", l.OSVersion);
    // Look-alikes: a profile's name and the hosting system's name nested deeper.
    fmt::format_to(std::back_inserter(o),
                   "                <PartitionCapabilities kb=\"ROR\" kxe=\"false\" schemaVersion=\"V1_0\">\n");
    // Comes before the partition's real PartitionName on purpose: a search by name alone would
    // return "default_profile" for each partition.
    el(o, 20, "PartitionName", "default_profile");
    // The counterpart for SystemName, whose real value is written near the end of the entry.
    el(o, 20, "SystemName", "not-this-one");
    fmt::format_to(std::back_inserter(o), "                </PartitionCapabilities>\n");
    el(o, 16, "PartitionID", fmt::format("{}", l.ID), "COD");
    // The real name, a direct child of the resource. It may hold markup characters, which el()
    // escapes.
    el(o, 16, "PartitionName", l.Name, "CUR");
    fmt::format_to(std::back_inserter(o),
                   "                <PartitionProcessorConfiguration kb=\"CUD\" kxe=\"false\" schemaVersion=\"V1_0\">\n"
                   "                    <CurrentDedicatedProcessorConfiguration kb=\"ROR\" kxe=\"false\">\n");
    // Another look-alike, one level deeper than the real value: a reader that searches all
    // descendants of PartitionProcessorConfiguration gets "keep_idle_procs" first.
    el(o, 24, "CurrentSharingMode", "keep_idle_procs");
    fmt::format_to(std::back_inserter(o), "                    </CurrentDedicatedProcessorConfiguration>\n");
    // The partition's actual mode, a direct child of PartitionProcessorConfiguration, written once
    // the dedicated block is closed.
    el(o, 20, "CurrentSharingMode", l.SharingMode);
    fmt::format_to(std::back_inserter(o), "                </PartitionProcessorConfiguration>\n");
    el(o, 16, "PartitionState", l.State, "ROO");
    el(o, 16, "PartitionType", l.Type, "COD");
    el(o, 16, "IsServicePartition", l.ServicePartition, "CUD");
    el(o, 16, "OperatingSystemType", l.OSType);
    el(o, 16, "BootMode", l.BootMode, "COD");
    el(o, 16, "RemoteRestartCapable", l.RemoteRestartCapable, "CUA");
    el(o, 16, "MigrationState", l.MigrationState);
    // Comes from the partition's own field and not from `s.Name`, so a model can give the two
    // different values.
    el(o, 16, "SystemName", l.SystemName);
    // A plain count of seconds without a unit: one hour is written as 3600.
    el(o, 16, "Uptime", fmt::format("{}", l.UptimeSeconds));
    fmt::format_to(std::back_inserter(o),
                   "            </LogicalPartition:LogicalPartition>\n        </content>\n    </entry>\n");
  }
  fmt::format_to(std::back_inserter(o), "</feed>\n");
  return fmt::to_string(o);
}

// The HMC itself: its name written with the line break and indentation a
// real HMC leaves in it, the version in parts, and elements the exporter skips.
std::string writeManagementConsole(const HMCModel& m) {
  const SimConsole& c = m.Console;
  Out o;
  // Wrapped in a feed like the lists, although there is just the one entry, so the resource is
  // found at the same depth as a system or a partition.
  feedHead(o, "347ecfcf-acac-3724-8915-a3d7d7a6f298", "/rest/api/uom/ManagementConsole");
  entryHead(o, c.UUID, "ManagementConsole", "/rest/api/uom/ManagementConsole/" + c.UUID);
  fmt::format_to(std::back_inserter(o),
                 "        <content type=\"application/vnd.ibm.powervm.uom+xml; type=ManagementConsole\">\n"
                 "            <ManagementConsole:ManagementConsole xmlns:ManagementConsole=\"{0}\" "
                 "xmlns=\"{0}\" schemaVersion=\"V1_0\">\n"
                 "                <Metadata>\n                    <Atom>\n"
                 "                        <AtomID>{1}</AtomID>\n"
                 "                    </Atom>\n                </Metadata>\n"
                 "                <MachineTypeModelAndSerialNumber kxe=\"false\" kb=\"ROR\" schemaVersion=\"V1_0\">\n",
                 kUOM, c.UUID);
  el(o, 20, "MachineType", c.MachineType, "CUR");
  el(o, 20, "Model", c.Model, "CUR");
  el(o, 20, "SerialNumber", c.SerialNumber, "CUR");
  fmt::format_to(std::back_inserter(o), "                </MachineTypeModelAndSerialNumber>\n");
  // Adds a newline and 16 spaces to the text itself, so the closing tag lands on a line of its
  // own. A reader that doesn't trim ends up with a name that ends in whitespace.
  el(o, 16, "ManagementConsoleName", c.Name + "\n                ", "CUR");
  fmt::format_to(std::back_inserter(o),
                 "                <NetworkInterfaces kb=\"CUD\" kxe=\"false\" schemaVersion=\"V1_0\">\n"
                 "                    <ManagementConsoleNetworkInterface schemaVersion=\"V1_0\">\n");
  // The interface block is the same for each model and is there to be skipped.
  el(o, 24, "InterfaceName", "eth0", "CUD");
  el(o, 24, "NetworkAddress", "10.32.64.39", "CUR");
  fmt::format_to(std::back_inserter(o),
                 "                    </ManagementConsoleNetworkInterface>\n"
                 "                </NetworkInterfaces>\n"
                 "                <TemplateObjectModelVersion kxe=\"false\" kb=\"ROR\" schemaVersion=\"V1_0\">\n");
  el(o, 20, "MinorVersion", "1.0", "CUR");
  fmt::format_to(std::back_inserter(o),
                 "                </TemplateObjectModelVersion>\n"
                 "                <VersionInfo kxe=\"false\" kb=\"ROR\" schemaVersion=\"V1_0\">\n");
  el(o, 20, "BuildLevel", "2305061815", "CUD");
  // Maintenance, Release and Version are numbers in the model and the service pack is text. Minor
  // and BuildLevel are constants, so a change to the model doesn't show in them.
  el(o, 20, "Maintenance", fmt::format("{}", c.Maintenance), "CUD");
  el(o, 20, "Minor", "0", "CUD");
  el(o, 20, "Release", fmt::format("{}", c.Release), "CUD");
  el(o, 20, "ServicePackName", c.ServicePack, "CUD");
  el(o, 20, "Version", fmt::format("{}", c.Version), "CUR");
  // Repeats two of the parts just written in a combined form: version 10 with release 3 gives
  // V10R3. Both come from the same fields, so they can't disagree. This call also closes the
  // resource, the content, the entry and the feed, as there is no loop to close them separately.
  fmt::format_to(std::back_inserter(o),
                 "                </VersionInfo>\n"
                 "                <BaseVersion ksv=\"V1_2_0\" kb=\"ROR\" kxe=\"false\">V{}R{}</BaseVersion>\n"
                 "            </ManagementConsole:ManagementConsole>\n"
                 "        </content>\n    </entry>\n</feed>\n",
                 c.Version, c.Release);
  return fmt::to_string(o);
}

}  // namespace vantrel::hmcsim
