// The catalogue's tables: 137 well-formed families with unique names, and a
// family added by one row of a table shows in a rendered cycle with its
// table's labels.
#include "internal/collector/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/collector/render.h"
#include "internal/collector/series_reader.h"
#include "internal/prom/registry.h"

namespace vantrel::collector {
namespace {

TEST(CatalogueTables, WellFormedFamiliesWithUniqueNames) {
  const std::vector<familyDescription> all = catalogue();
  EXPECT_EQ(all.size(), 137u);
  std::set<std::string_view> names;
  for (const familyDescription& f : all) {
    EXPECT_TRUE(names.insert(f.name).second) << "twice: " << f.name;
    EXPECT_TRUE(f.name.starts_with("vantrel_") && prom::ValidMetricName(f.name)) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    EXPECT_TRUE(f.type == "gauge" || f.type == "counter" || f.type == "histogram") << f.name;
    std::set<std::string_view> labels;
    for (std::string_view l : f.labelNames) {
      EXPECT_TRUE(prom::ValidLabelName(l)) << f.name << " " << l;
      EXPECT_TRUE(labels.insert(l).second) << f.name << " repeats " << l;
    }
  }
  EXPECT_EQ(liveFamilies().size(), 12u);
}

// A family a later version might add: one row in a table of its own that
// borrows the LPAR table's labels.
const entityTable<lparRecord>& testOnlyTable() {
  static const entityTable<lparRecord> t = {
      lparTable.labelNames,
      lparTable.labelValues,
      {
          {"vantrel_lpar_test_entitled_twice", "Twice the entitled units (test only).",
           [](const lparRecord& r) -> double {
             return 2 * r.sample->Processor.Units.EntitledUnits;
           }},
      },
      lparTable.present,
  };
  return t;
}

TEST(CatalogueTables, OneRowAddsAFamilyWithItsLabels) {
  const std::string system = "sys \"A\"";
  hmc::LogicalPartition withSample, without;
  withSample.Name = "lp1";
  without.Name = "lp2";
  hmc::LPARMetrics m;
  m.Processor.Units.EntitledUnits = 1.25;
  const std::vector<lparRecord> records = {{&system, &withSample, &m, nullptr, nullptr},
                                           {&system, &without, nullptr, nullptr, nullptr}};
  std::vector<prom::FamilyText> out;
  renderTable(testOnlyTable(), records, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "vantrel_lpar_test_entitled_twice");
  EXPECT_EQ(out[0].text,
            "# HELP vantrel_lpar_test_entitled_twice Twice the entitled units (test only).\n"
            "# TYPE vantrel_lpar_test_entitled_twice gauge\n"
            "vantrel_lpar_test_entitled_twice{system=\"sys \\\"A\\\"\",lpar=\"lp1\"} 2.5\n");
}

// Records with equal label values make one series, the later one's; series
// come in label-value order, compared value by value, whatever the
// escaping does to the text.
TEST(CatalogueTables, SeriesOrderedByLabelValuesLaterRecordWins) {
  const std::string a = "a", aSpace = "a b";
  hmc::LogicalPartition z, c, first, later;
  z.Name = "z";
  c.Name = "c";
  first.Name = later.Name = "same";
  first.UptimeSeconds = 1;
  later.UptimeSeconds = 2;
  z.UptimeSeconds = c.UptimeSeconds = 3;
  const std::vector<lparRecord> records = {{&aSpace, &c, nullptr, nullptr, nullptr},
                                           {&a, &first, nullptr, nullptr, nullptr},
                                           {&a, &z, nullptr, nullptr, nullptr},
                                           {&a, &later, nullptr, nullptr, nullptr}};
  std::vector<prom::FamilyText> out;
  renderTable(lparUptimeTable, records, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0].text, ::testing::EndsWith("gauge\n"
                                               "vantrel_lpar_uptime_seconds{system=\"a\",lpar=\"same\"} 2\n"
                                               "vantrel_lpar_uptime_seconds{system=\"a\",lpar=\"z\"} 3\n"
                                               "vantrel_lpar_uptime_seconds{system=\"a b\",lpar=\"c\"} 3\n"));
}

}  // namespace
}  // namespace vantrel::collector
