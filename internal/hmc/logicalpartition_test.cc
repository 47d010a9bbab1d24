// Tests of the LPAR feed reader.
#include "internal/hmc/logicalpartition.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::hmc {
namespace {

// Both arguments of the builders go in unescaped, so a test can pass markup, or broken markup, as
// it needs.
std::string lparFeed(const std::string& entries) {
  return R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:ns2="http://a9.com/-/spec/opensearch/1.1/">)" +
         entries + "</feed>";
}

// The resource element carries a prefix while its children use the default namespace, so a record
// is filled only if the reader matches the element by its local name.
std::string lparEntry(const std::string& id, const std::string& children) {
  return "<entry><id>" + id + R"(</id><content type="application/vnd.ibm.powervm.uom+xml; type=LogicalPartition">)"
         R"(<LogicalPartition:LogicalPartition xmlns:LogicalPartition="urn:uom" xmlns="urn:uom" schemaVersion="V1_0">)" +
         children + "</LogicalPartition:LogicalPartition></content></entry>";
}

// The children stand in a different order from the record's fields, because the reader matches
// them by name and not by position. Several values are decoys or carry blanks that must not reach
// the record.
TEST(ParseLPARFeed, ReadsEveryField) {
  std::string feed = lparFeed(lparEntry("\n  3380A831-9D22  \n", R"(
      <PartitionCapabilities><PartitionID>99</PartitionID></PartitionCapabilities>
      <CurrentProcessorCompatibilityMode kxe="false" kb="ROO">POWER9_Base</CurrentProcessorCompatibilityMode>
      <IsBootable ksv="V1_3_0">true</IsBootable>
      <KeylockPosition>normal</KeylockPosition>
      <LogicalSerialNumber>21F64EVF</LogicalSerialNumber>
      <OperatingSystemVersion> AIX 7.2 7200-01-01-1642 </OperatingSystemVersion>
      <PartitionID kb="COD">15</PartitionID>
      <PartitionName>aix-one</PartitionName>
      <PartitionProcessorConfiguration>
        <DedicatedProcessorConfiguration><CurrentSharingMode>keep_idle_procs</CurrentSharingMode></DedicatedProcessorConfiguration>
        <CurrentSharingMode>uncapped</CurrentSharingMode>
      </PartitionProcessorConfiguration>
      <PartitionState>running</PartitionState>
      <PartitionType>AIX/Linux</PartitionType>
      <IsServicePartition>false</IsServicePartition>
      <OperatingSystemType>AIX</OperatingSystemType>
      <BootMode>Normal</BootMode>
      <RemoteRestartCapable>maybe</RemoteRestartCapable>
      <MigrationState>Not_Migrating</MigrationState>
      <SystemName>sys-one</SystemName>
      <Uptime>86400</Uptime>
  )"));
  Result<std::vector<LogicalPartition>> r = parseLPARFeed(feed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const LogicalPartition& p = (*r)[0];
  EXPECT_EQ(p.UUID, "3380A831-9D22");
  EXPECT_EQ(p.Name, "aix-one");
  // The 99 nested in PartitionCapabilities comes first in the feed, yet 15 wins: only direct
  // children of the resource are walked.
  EXPECT_EQ(p.ID, 15);
  EXPECT_EQ(p.State, "running");
  EXPECT_EQ(p.Type, "AIX/Linux");
  EXPECT_EQ(p.OSType, "AIX");
  EXPECT_EQ(p.OSVersion, "AIX 7.2 7200-01-01-1642");
  EXPECT_EQ(p.LogicalSerial, "21F64EVF");
  EXPECT_EQ(p.ProcessorMode, "POWER9_Base");
  // The sharing mode is read one level down, from the direct child of
  // PartitionProcessorConfiguration; keep_idle_procs sits a level deeper and must not be taken,
  // though it comes earlier.
  EXPECT_EQ(p.SharingMode, "uncapped");
  EXPECT_EQ(p.MigrationState, "Not_Migrating");
  EXPECT_EQ(p.BootMode, "Normal");
  EXPECT_EQ(p.KeylockPosition, "normal");
  EXPECT_EQ(p.SystemName, "sys-one");
  EXPECT_EQ(p.ServicePartition, "false");
  EXPECT_EQ(p.Bootable, "true");
  // A value that is neither true nor false comes through as sent, since these flags are kept as
  // text and not parsed as booleans.
  EXPECT_EQ(p.RemoteRestartCapable, "maybe");
  EXPECT_EQ(p.UptimeSeconds, 86400);
}

// Surrounding blanks are dropped, but a bad character anywhere gives 0 and not the digits before
// it: "7a" is 0, and so is "- 7", whose blank follows the sign. At the edges, 9223372036854775808
// passes the positive limit on its last digit and is held at kMax, while with a minus it equals
// the negative limit exactly and gives kMin.
TEST(ParseLPARFeed, LenientNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {" 7 ", 7},  {"+7", 7},   {"-7", -7}, {"abc", 0}, {"", 0},  {"7a", 0},
      {"0x10", 0}, {"1_000", 0}, {"+", 0},  {"- 7", 0}, {"007", 7},
      {"9223372036854775807", kMax},   {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax}, {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
  };
  for (const Case& c : cases) {
    // The same text fills both numeric fields, so each case shows that they share one set of
    // rules.
    std::string feed = lparFeed(lparEntry("x", "<PartitionID>" + c.text + "</PartitionID><Uptime>" +
                                                   c.text + "</Uptime>"));
    Result<std::vector<LogicalPartition>> r = parseLPARFeed(feed);
    // Even malformed text must leave the feed readable; a bad number costs its own field and
    // nothing else.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)[0].ID, c.want) << c.text;
    EXPECT_EQ((*r)[0].UptimeSeconds, c.want) << c.text;
  }
}

// An entry without content still yields a record, with its id and default values, because walking
// the children of an absent node does nothing. The id u1 appears twice and gives two records:
// nothing is merged, so positions match the feed.
TEST(ParseLPARFeed, EntriesKeepOrderAndMissingPartsAreEmpty) {
  std::string feed = lparFeed(lparEntry("u1", "<PartitionName>a</PartitionName>") +
                              "<entry><id>u2</id></entry>" +
                              lparEntry("u1", "<PartitionName>b</PartitionName>"));
  Result<std::vector<LogicalPartition>> r = parseLPARFeed(feed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "a");
  EXPECT_EQ((*r)[1].UUID, "u2");
  EXPECT_EQ((*r)[1].Name, "");
  EXPECT_EQ((*r)[1].ID, 0);
  EXPECT_EQ((*r)[1].UptimeSeconds, 0);
  EXPECT_EQ((*r)[2].UUID, "u1");
  EXPECT_EQ((*r)[2].Name, "b");
}

// Four ways to fail: an empty body, an unclosed root, a feed cut after 60 characters inside its
// opening tag, and well-formed XML whose root is an entry instead of a feed. Each must give an
// error, as an empty list would read as a system without LPARs.
TEST(ParseLPARFeed, BadBodiesFail) {
  for (std::string body : {std::string(), std::string("<feed>"),
                           lparFeed(lparEntry("x", "")).substr(0, 60), std::string("<entry/>")}) {
    Result<std::vector<LogicalPartition>> r = parseLPARFeed(body);
    ASSERT_FALSE(r.ok()) << body;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the detail after it free.
    EXPECT_EQ(r.error().message().rfind("parsing the LogicalPartition Atom feed: ", 0), 0u)
        << r.error().message();
  }
}

}  // namespace
}  // namespace vantrel::hmc
