// Tests of the managed-system feed reader and the POWER mode reduction.
#include "internal/hmc/managedsystem.h"

#include <gtest/gtest.h>

namespace vantrel::hmc {
namespace {

// Checks the mode reduction on a table of lists and the feed parser on literal XML, without a
// client or a request. The sample feed kFeed serves twice: whole, for the values of its four
// entries, and cut short, as one of the bodies that must fail. The parser tests assert the outcome
// of a Result before they touch its value or its error, since just one of the two is there to
// read.
TEST(HighestPowerMode, Table) {
  struct Case {
    std::vector<std::string> modes;
    std::string want;
  } cases[] = {
      {{"POWER8", "POWER10", "POWER9"}, "POWER10"},
      {{"POWER10", "POWER8", "POWER9"}, "POWER10"},
      {{"default", "POWER7", "POWER6_Plus"}, "POWER7"},
      {{"POWER9_base"}, ""},
      {{"POWER09"}, "POWER9"},
      {{"Power10"}, ""},
      {{"POWER0"}, ""},
      {{}, ""},
      {{"  POWER8 \n"}, "POWER8"},
      {{"POWER+11", "POWER-3"}, "POWER11"},
      {{"POWER99999999999999999999", "POWER7"}, "POWER7"},
      {{"POWER"}, ""},
  };
  // Numbers are compared as integers, so POWER10 beats POWER9 although it sorts before it as text.
  // The number with twenty nines does not fit an int64_t; its mode is skipped, not clamped, and
  // POWER7 wins. Printing the list tells which row failed, as the rows share one expectation.
  for (const Case& c : cases) {
    EXPECT_EQ(highestPowerMode(c.modes), c.want) << testing::PrintToString(c.modes);
  }
}

// Two systems: the first in the default namespace with a serial number nested
// in an I/O adapter before the system's own; the second with prefixes, text
// split by a comment and CDATA, and no modes.
constexpr char kFeed[] = R"(<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <id>feed-id</id>
  <entry>
    <id>
      aaaa-1111
    </id>
    <content type="application/vnd.ibm.powervm.uom+xml; type=ManagedSystem">
      <ManagedSystem:ManagedSystem xmlns:ManagedSystem="urn:uom" xmlns="urn:uom" schemaVersion="V1_0">
        <AssociatedSystemIOConfiguration>
          <IOAdapter><SerialNumber kb="ROO">ADAPTER-SN</SerialNumber><State>broken</State></IOAdapter>
        </AssociatedSystemIOConfiguration>
        <SystemName kb="CUR" kxe="false"> sys-one </SystemName>
        <State>operating</State>
        <MachineTypeModelAndSerialNumber kb="ROR">
          <Metadata><Atom/></Metadata>
          <MachineType>9009</MachineType>
          <Model>42A</Model>
          <SerialNumber>21F64EV</SerialNumber>
        </MachineTypeModelAndSerialNumber>
        <AssociatedSystemProcessorConfiguration>
          <SupportedPartitionProcessorCompatibilityModes>default</SupportedPartitionProcessorCompatibilityModes>
          <SupportedPartitionProcessorCompatibilityModes>POWER8</SupportedPartitionProcessorCompatibilityModes>
          <SupportedPartitionProcessorCompatibilityModes>POWER9_Base</SupportedPartitionProcessorCompatibilityModes>
          <SupportedPartitionProcessorCompatibilityModes>POWER9</SupportedPartitionProcessorCompatibilityModes>
        </AssociatedSystemProcessorConfiguration>
        <SystemFirmware>VL950_045 (39)</SystemFirmware>
      </ManagedSystem:ManagedSystem>
    </content>
  </entry>
  <atom:entry xmlns:atom="http://www.w3.org/2005/Atom">
    <atom:id>bbbb-2222</atom:id>
    <atom:content>
      <ms:ManagedSystem xmlns:ms="urn:uom">
        <ms:SystemName>sys<!-- a comment -->-two<![CDATA[ & more]]></ms:SystemName>
        <ms:SystemFirmware>FW &amp; 1</ms:SystemFirmware>
      </ms:ManagedSystem>
    </atom:content>
  </atom:entry>
  <entry><id>cccc-3333</id></entry>
  <entry><id>aaaa-1111</id></entry>
</feed>)";

TEST(ParseManagedSystemFeed, ReadsDirectChildrenByLocalName) {
  Result<std::vector<ManagedSystem>> r = parseManagedSystemFeed(kFeed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The feed's own id makes no record, while the prefixed atom:entry counts like the plain ones.
  // The assertion also guards the indexing up to 3 below.
  ASSERT_EQ(r->size(), 4u);
  const ManagedSystem& a = (*r)[0];
  EXPECT_EQ(a.UUID, "aaaa-1111");
  EXPECT_EQ(a.Name, "sys-one");
  // The adapter's State, "broken", comes earlier in the text but lies deeper; a search through all
  // descendants would return it here.
  EXPECT_EQ(a.State, "operating");
  EXPECT_EQ(a.MachineType, "9009");
  EXPECT_EQ(a.Model, "42A");
  EXPECT_EQ(a.SerialNumber, "21F64EV");
  // Of the four modes, "default" lacks the prefix and "POWER9_Base" has an underscore, which
  // leaves 8 and 9.
  EXPECT_EQ(a.ProcessorMode, "POWER9");
  EXPECT_EQ(a.FirmwareLevel, "VL950_045 (39)");

  const ManagedSystem& b = (*r)[1];
  EXPECT_EQ(b.UUID, "bbbb-2222");
  // Three pieces are joined: "sys" before the comment, "-two" after it, and " & more" from the
  // CDATA section, whose inner blank survives the trimming.
  EXPECT_EQ(b.Name, "sys-two & more");
  EXPECT_EQ(b.FirmwareLevel, "FW & 1");
  // This system has no MachineTypeModelAndSerialNumber at all: looking below the absent element
  // gives an empty text, not an error.
  EXPECT_EQ(b.SerialNumber, "");
  EXPECT_EQ(b.ProcessorMode, "");

  // An entry without content: its UUID and nothing else. Duplicates stay.
  EXPECT_EQ((*r)[2].UUID, "cccc-3333");
  EXPECT_EQ((*r)[2].Name, "");
  EXPECT_EQ((*r)[3].UUID, "aaaa-1111");
  // The first record with this id is named "sys-one"; the empty name shows that the two are
  // neither merged nor filled from each other.
  EXPECT_EQ((*r)[3].Name, "");
}

// A feed without entries is a success with an empty list, so a caller can tell "no systems" from a
// failed parse.
TEST(ParseManagedSystemFeed, EmptyFeedIsNoError) {
  Result<std::vector<ManagedSystem>> r =
      parseManagedSystemFeed(R"(<feed xmlns="http://www.w3.org/2005/Atom"><id>x</id></feed>)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST(ParseManagedSystemFeed, BadBodiesFail) {
  // The cut leaves the root element open, as a body that ended early would.
  const std::string cut = std::string(kFeed).substr(0, 700);
  for (std::string_view body : {std::string_view(""), std::string_view("   "),
                                std::string_view("not xml"), std::string_view(cut),
                                std::string_view("<ManagedSystem/>"),
                                std::string_view("<feed><entry></feed>")}) {
    Result<std::vector<ManagedSystem>> r = parseManagedSystemFeed(body);
    ASSERT_FALSE(r.ok()) << body;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("parsing the ManagedSystem Atom feed: ", 0), 0u)
        << r.error().message();
    // The underlying error must stay attached as the cause, besides the text of the message.
    ASSERT_NE(r.error().cause(), nullptr);
  }
  // The XML reader's message in our form.
  Result<std::vector<ManagedSystem>> r = parseManagedSystemFeed("<feed><entry></feed>");
  ASSERT_FALSE(r.ok());
  // Offset 15 is the name in the closing tag: "<feed>" takes bytes 0 to 5, "<entry>" 6 to 12, and
  // "</" 13 and 14.
  EXPECT_EQ(r.error().message(), "parsing the ManagedSystem Atom feed: start-end tags mismatch at offset 15");
}

}  // namespace
}  // namespace vantrel::hmc
