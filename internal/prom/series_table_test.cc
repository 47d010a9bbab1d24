// The compact series store against a plain map of label-value tuples.
#include "internal/prom/series_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vantrel::prom {
namespace {

using Tuple = std::vector<std::string>;

std::vector<std::string_view> Views(const Tuple& t) { return {t.begin(), t.end()}; }

Tuple Row(SeriesTable& t, uint32_t s, size_t labels) {
  Tuple row;
  for (size_t i = 0; i < labels; ++i) row.emplace_back(t.text(s, i));
  return row;
}

// Thousands of series written in random order, with shared and prefix-related
// values, so that both indexes grow and the order needs a sort; after
// emptying, a refill with other values must not find anything of before.
TEST(SeriesTable, AgreesWithAMapAcrossGrowthAndEmptying) {
  std::mt19937 rng(7);
  const std::vector<std::string> systems = {"s", "s b", "s\xc3\xa9", "", "s-longer-name"};
  SeriesTable table(3);
  for (int round = 0; round < 2; ++round) {
    std::map<Tuple, double> model;
    std::vector<Tuple> writes;
    for (int i = 0; i < 3000; ++i) {
      writes.push_back({systems[rng() % systems.size()],
                        "lpar" + std::to_string(rng() % 700) + (round ? "x" : ""),
                        std::to_string(rng() % 3)});
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      double* v = table.FindOrInsert(Views(writes[i]));
      ASSERT_NE(v, nullptr);
      *v = static_cast<double>(i);
      model[writes[i]] = static_cast<double>(i);
    }
    ASSERT_EQ(table.size(), model.size());
    const auto& sorted = table.Sorted();
    auto it = model.begin();
    for (uint32_t s : sorted) {
      ASSERT_EQ(Row(table, s, 3), it->first);
      EXPECT_EQ(table.value(s), it->second);
      ++it;
    }
    for (const auto& [tuple, value] : model) {
      const double* v = table.Find(Views(tuple));
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, value);
    }
    const Tuple absent = {"s", "lpar-none", "0"};
    EXPECT_EQ(table.Find(Views(absent)), nullptr);
    table.Clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.Find(Views(writes.front())), nullptr);
  }
}

TEST(SeriesTable, StoresEscapedTextBesideRawValue) {
  SeriesTable table(2);
  const Tuple quoted = {"a\"b", "x\\y\nz"};
  *table.FindOrInsert(Views(quoted)) = 1;
  const Tuple plain = {"a\"b", "plain"};
  *table.FindOrInsert(Views(plain)) = 2;
  // Lookups go by the raw value, the text is escaped.
  EXPECT_EQ(*table.Find(Views(quoted)), 1);
  const auto& sorted = table.Sorted();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(Row(table, sorted[0], 2), (Tuple{"a\\\"b", "plain"}));
  EXPECT_EQ(Row(table, sorted[1], 2), (Tuple{"a\\\"b", "x\\\\y\\nz"}));
}

TEST(SeriesTable, NewValueRepeatedWithinASeries) {
  SeriesTable table(3);
  const Tuple twice = {"s", "", ""};
  *table.FindOrInsert(Views(twice)) = 5;
  const double* v = table.Find(Views(twice));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 5);
}

TEST(SeriesTable, NoLabelsIsOneSeries) {
  SeriesTable table(0);
  *table.FindOrInsert({}) += 1;
  *table.FindOrInsert({}) += 1;
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.Find({}), 2);
}

}  // namespace
}  // namespace vantrel::prom
