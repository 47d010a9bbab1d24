// Masking keeps shapes and is consistent; UUIDs, figures, times and element
// names stay as they are.
#include "internal/capture/mask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::capture {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A managed-system listing and a PCM document in the HMC's shapes, with a
// value of every kind.
const std::string kXML = R"(<?xml version="1.0"?>
<feed><link rel="SELF" href="https://hmc7.corp.example.org:12443/rest/api/uom/ManagedSystem"/>
<entry><content><ManagedSystem:ManagedSystem>
<SystemName>prod-frame-a</SystemName>
<MachineTypeModelAndSerialNumber><MachineType>9009</MachineType><Model>42A</Model><SerialNumber>21F64EV</SerialNumber></MachineTypeModelAndSerialNumber>
<PrimaryIPAddress>10.20.30.40</PrimaryIPAddress>
<Hostname>fsp-a</Hostname>
<MACAddress>0A1B2C3D4E5F</MACAddress>
<LocationCode>U78D2.001.WZS0B5H-P1-C7</LocationCode>
<Description>backup 10.20.30.41, fe80::1:2, 2001:470:1:2::9, 0a:1b:2c:3d:4e:60</Description>
<UUID>6a5b3c2d-1e0f-4a9b-8c7d-21f64e000001</UUID>
<CurrentProcessors>12</CurrentProcessors>
</ManagedSystem:ManagedSystem></content></entry></feed>
)";

// The value "1000001090000001" is digits alone, so only its key can mark it as a WWPN. The serial
// of the XML listing returns here inside "mtms" and the location, to show that one replacement
// serves all three places.
const std::string kJSON = R"({"systemUtil":{"utilInfo":{"name":"prod-frame-a","mtms":"9009-42A*21F64EV",
"timeStamp":"2024-05-01T12:00:00+0000"},"utilSamples":[{"lparsUtil":[{"name":"db01","uuid":"6a5b3c2d-1e0f-4a9b-8c7d-21f64e000002",
"storage":{"virtualFiberChannelAdapters":[{"wwpn":"c050760b1d100240","physicalPortWWPN":"1000001090000001",
"physicalLocation":"U9009.42A.21F64EV-V11-C3"}]}}],"viosUtil":[{"name":"vio-east"}]}]}})";

TEST(Masker, ReplacesEveryKindConsistentlyInItsShape) {
  Masker m;
  // No element or key teaches a user name, so it is given directly, as a caller with a configured
  // user would.
  m.Learn(Kind::kUser, "monitor");
  Exchange xml{.method = "GET", .path = "/rest/api/uom/ManagedSystem", .status = 200, .body = kXML};
  Exchange json{.method = "GET", .path = "/rest/api/pcm/x.json", .status = 200, .body = kJSON};
  // Both documents are learned before either is changed, so that values found in one are also
  // replaced in the other.
  m.LearnFrom(xml);
  m.LearnFrom(json);
  const auto& map = m.Map();
  struct want {
    std::string original, replacement;
  };
  // The numbers follow the order of learning within each kind. "21F64EV" is serial 1: counted from
  // the right, V becomes B, the other letters A and the digits 0, giving "00A00AB". "WZS0B5H" is
  // serial 2 and so ends in C. The two MACs share one counter but keep their own spelling, with
  // and without colons.
  for (const want& w : std::vector<want>{
           {"prod-frame-a", "system-1"},
           {"db01", "lpar-1"},
           {"vio-east", "vios-1"},
           {"monitor", "user-1"},
           {"21F64EV", "00A00AB"},
           {"WZS0B5H", "AAA0A0C"},
           {"10.20.30.40", "192.0.2.1"},
           {"hmc7.corp.example.org", "host-1.domain-1.example"},
           {"0A1B2C3D4E5F", "020000000001"},
           {"0a:1b:2c:3d:4e:60", "02:00:00:00:00:02"},
           {"c050760b1d100240", "2000000000000001"},
           {"1000001090000001", "2000000000000002"},
       }) {
    // ASSERT stops the test here when the value was not learned; at() would throw on the missing
    // key.
    ASSERT_TRUE(map.contains(w.original)) << w.original;
    EXPECT_EQ(map.at(w.original), w.replacement) << w.original;
  }
  EXPECT_THAT(map.at("10.20.30.41"), testing::StartsWith("192.0.2."));
  EXPECT_THAT(map.at("fe80::1:2"), testing::StartsWith("2001:db8::"));
  EXPECT_THAT(map.at("2001:470:1:2::9"), testing::StartsWith("2001:db8::"));

  m.Apply(xml);
  m.Apply(json);
  for (const Exchange* e : {&xml, &json}) {
    // Checks each original against both bodies, including the host and domain parts that were
    // learned from the qualified name.
    for (const auto& [original, replacement] : map) EXPECT_THAT(e->body, Not(HasSubstr(original)));
    // The last digit is left off, as the UUIDs of the two documents differ only there.
    EXPECT_THAT(e->body, HasSubstr("6a5b3c2d-1e0f-4a9b-8c7d-21f64e00000"));
  }
  // Element names, types, models, figures and times are kept.
  EXPECT_THAT(xml.body, HasSubstr("<MachineType>9009</MachineType><Model>42A</Model><SerialNumber>00A00AB<"));
  EXPECT_THAT(xml.body, HasSubstr("<CurrentProcessors>12</CurrentProcessors>"));
  EXPECT_THAT(xml.body, HasSubstr("<ManagedSystem:ManagedSystem>"));
  // Only the serial within the location code changes; the type and model before it and the slot
  // after it remain.
  EXPECT_THAT(xml.body, HasSubstr("U78D2.001.AAA0A0C-P1-C7"));
  EXPECT_THAT(xml.body, HasSubstr("href=\"https://host-1.domain-1.example:12443/rest"));
  EXPECT_THAT(json.body, HasSubstr(R"("mtms":"9009-42A*00A00AB")"));
  EXPECT_THAT(json.body, HasSubstr(R"("timeStamp":"2024-05-01T12:00:00+0000")"));
  EXPECT_THAT(json.body, HasSubstr(R"("physicalLocation":"U9009.42A.00A00AB-V11-C3")"));
}

TEST(Masker, ReplacesWholeValuesOnly) {
  Masker m;
  // The longer name is learned first and takes lpar-1, so the numbers show the order of learning,
  // while Replace tries longer originals first in any case.
  m.Learn(Kind::kLPAR, "db01");
  m.Learn(Kind::kLPAR, "db");
  m.Learn(Kind::kLPAR, "1234");  // digits alone: kept
  // "db010" stays because a word character follows both "db01" and "db" in it, and "xdb" because
  // one precedes "db". A dash is no word character, so "db01-x" is replaced up to the dash.
  EXPECT_EQ(m.Replace("db01 db db010 db01-x xdb 1234"), "lpar-1 lpar-2 db010 lpar-1-x xdb 1234");
  // A UUID holding a name's letters stays whole.
  EXPECT_EQ(m.Replace("0000db01-0000-0000-0000-000000000000"), "0000db01-0000-0000-0000-000000000000");
  m.Learn(Kind::kLPAR, "0000");
  // This UUID begins after a slash, so it must be recognised in the middle of a text too.
  EXPECT_EQ(m.Replace("/x/12345678-0000-0000-0000-0000000000ab/y"), "/x/12345678-0000-0000-0000-0000000000ab/y");
}

}  // namespace
}  // namespace vantrel::capture
