// Tests of the PCM preferences reader: flags read by local name among the
// preference's direct children, anything else left empty.
#include "internal/hmc/preferences.h"

#include <gtest/gtest.h>

namespace vantrel::hmc {
namespace {

// The preference element carries a prefix while the flags inside use the default namespace, so a
// lookup that compared the full name "ManagedSystemPcmPreference" would miss it. `inner` is pasted
// in unescaped and must be well-formed XML.
std::string prefsFeed(const std::string& inner) {
  return R"(<feed xmlns="http://www.w3.org/2005/Atom"><id>s</id><entry><id>e</id>)"
         R"(<content type="application/xml"><p:ManagedSystemPcmPreference xmlns:p="urn:pcm" xmlns="urn:pcm">)" +
         inner + "</p:ManagedSystemPcmPreference></content></entry></feed>";
}

// Besides plain values, the cases pin down that an attribute on a flag is ignored, that "\n
// false\n" reads as false, and that "yes" is left empty while "1" is true.
TEST(ParsePCMPreferences, Flags) {
  struct Case {
    const char* name;
    std::string feed;
    std::optional<bool> capable, enabled;
  } cases[] = {
      {"both set",
       prefsFeed("<EnergyMonitoringCapable kb=\"ROO\">true</EnergyMonitoringCapable>"
                 "<LongTermMonitorEnabled>true</LongTermMonitorEnabled>"
                 "<EnergyMonitorEnabled>\n  false\n</EnergyMonitorEnabled>"),
       true, false},
      {"left out", prefsFeed("<SystemName>s</SystemName>"), std::nullopt, std::nullopt},
      {"no boolean", prefsFeed("<EnergyMonitoringCapable>yes</EnergyMonitoringCapable>"
                               "<EnergyMonitorEnabled>1</EnergyMonitorEnabled>"),
       std::nullopt, true},
      {"nested look-alike does not count",
       prefsFeed("<Other><EnergyMonitorEnabled>true</EnergyMonitorEnabled></Other>"), std::nullopt,
       std::nullopt},
      {"no entry", R"(<feed xmlns="http://www.w3.org/2005/Atom"><id>s</id></feed>)", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<PCMPreferences> r = parsePCMPreferences(c.feed);
    // Asserted, not expected: the lines below dereference the result, which holds no preferences
    // after an error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // The optionals are compared whole, so an empty flag does not pass for false.
    EXPECT_EQ(r->EnergyMonitoringCapable, c.capable) << c.name;
    EXPECT_EQ(r->EnergyMonitorEnabled, c.enabled) << c.name;
  }

  // The monitors, each read on its own: one off, one left out.
  Result<PCMPreferences> m = parsePCMPreferences(
      prefsFeed("<LongTermMonitorEnabled kb=\"UOD\">false</LongTermMonitorEnabled>"
                "<AggregationEnabled>true</AggregationEnabled>"
                "<ShortTermMonitorEnabled>true</ShortTermMonitorEnabled>"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->LongTermMonitorEnabled, false);
  EXPECT_EQ(m->ShortTermMonitorEnabled, true);
  EXPECT_EQ(m->AggregationEnabled, true);
  // Neither this flag nor the next is in the feed: they must stay empty, not take a neighbour's
  // value or default to false.
  EXPECT_EQ(m->ComputeLTMEnabled, std::nullopt);
  EXPECT_EQ(m->EnergyMonitorEnabled, std::nullopt);

  // Nothing at all, a root that is never closed, and well-formed XML whose root is an entry
  // instead of a feed.
  for (const char* bad : {"", "<feed>", "<entry/>"}) {
    Result<PCMPreferences> r = parsePCMPreferences(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
    // parser's own wording after it free.
    EXPECT_EQ(r.error().message().rfind("parsing the PCM preferences Atom feed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vantrel::hmc
