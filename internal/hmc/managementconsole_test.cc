// Tests of the ManagementConsole reader.
#include "internal/hmc/managementconsole.h"

#include <gtest/gtest.h>

namespace vantrel::hmc {
namespace {

// Wraps a fragment of console elements in a one-entry feed, so that each test spells out just the
// elements it is about. The console element is prefixed while its children use the default
// namespace, which makes the parser match names without their prefix. The tests cover a full
// record, one with parts left out, and bodies that must fail.
std::string consoleFeed(const std::string& inner) {
  return R"(<feed xmlns="http://www.w3.org/2005/Atom"><id>f</id><entry><id>e</id>)"
         R"(<content type="application/vnd.ibm.powervm.uom+xml; type=ManagementConsole">)"
         R"(<mc:ManagementConsole xmlns:mc="urn:uom" xmlns="urn:uom" schemaVersion="V1_0">)" +
         inner + "</mc:ManagementConsole></content></entry></feed>";
}

TEST(ParseManagementConsole, Fields) {
  // The feed text is a temporary that ends with this statement; the record owns its strings, so
  // the checks below may read it.
  Result<ManagementConsole> r = parseManagementConsoleFeed(consoleFeed(R"(
      <MachineTypeModelAndSerialNumber kxe="false" kb="ROR">
        <MachineType kb="CUR">7042</MachineType><Model>CR7</Model><SerialNumber>21D3CBC</SerialNumber>
      </MachineTypeModelAndSerialNumber>
      <ManagedSystems><link href="x"/></ManagedSystems>
      <ManagementConsoleName kxe="false" kb="CUR">HMC-P9
                </ManagementConsoleName>
      <VersionInfo><BuildLevel>2011270432</BuildLevel><Maintenance>0</Maintenance><Minor>0</Minor>
        <Release>1</Release><ServicePackName>942</ServicePackName><Version>9</Version></VersionInfo>
      <IFixDetails><IFixDetail><Version>77</Version></IFixDetail></IFixDetails>)"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The line break and blanks before the closing tag are trimmed.
  EXPECT_EQ(r->Name, "HMC-P9");
  EXPECT_EQ(r->MachineType, "7042");
  EXPECT_EQ(r->Model, "CR7");
  EXPECT_EQ(r->SerialNumber, "21D3CBC");
  // The document gives Maintenance, Release and Version in that order, yet the result starts with
  // the version. Minor is not read, and the 77 under IFixDetails lies outside VersionInfo.
  EXPECT_EQ(r->Version, "9.1.0");
  EXPECT_EQ(r->ServicePackName, "942");
}

TEST(ParseManagementConsole, PartsLeftOutAndBadFeeds) {
  Result<ManagementConsole> r = parseManagementConsoleFeed(
      consoleFeed("<VersionInfo><Version>10</Version><Release>3</Release></VersionInfo>"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Version, "10.3");
  EXPECT_EQ(r->Name, "");
  EXPECT_EQ(r->ServicePackName, "");

  // The last body is a well-formed feed whose entry has no content, so it reaches the parser's own
  // error after the loop.
  for (std::string bad : {std::string(""), std::string("<entry/>"),
                          std::string(R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry/></feed>)")}) {
    Result<ManagementConsole> b = parseManagementConsoleFeed(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().message().rfind("parsing the ManagementConsole Atom feed: ", 0), 0u)
        << b.error().message();
  }
}

}  // namespace
}  // namespace vantrel::hmc
