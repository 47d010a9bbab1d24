/*
 * Checks the line format with a fixed instant in several time zones, and the logger's filtering
 * and locking with a writer that collects lines in a vector. The format tests change TZ for the
 * whole process, so they share a fixture that restores it. The logger tests take their time from
 * the real clock and therefore match only the text after it.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace vantrel::log {
namespace {

using std::chrono::system_clock;

// 2024-05-01T10:00:00.123Z
system_clock::time_point fixedTime() {
  return system_clock::time_point(std::chrono::milliseconds(1714557600123));
}

class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    // Tells an unset TZ from an empty one, which saved_ alone cannot, so that TearDown can restore
    // either.
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  // localtime_r need not look at TZ again by itself, so tzset has to follow each change.
  static void setTZ(const char* tz) { setenv("TZ", tz, 1); tzset(); }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LogFormatTest, LineLayoutAndZones) {
  setTZ("Europe/Berlin");
  EXPECT_EQ(FormatLine(fixedTime(), Level::kInfo, "HTTP server started", {{"addr", ":9876"}, {"hmc", "hmc01"}}),
            "time=2024-05-01T12:00:00.123+02:00 level=INFO msg=\"HTTP server started\" addr=:9876 hmc=hmc01\n");
  setTZ("UTC");
  EXPECT_EQ(FormatLine(fixedTime(), Level::kWarn, "x", {}), "time=2024-05-01T10:00:00.123Z level=WARN msg=x\n");
  setTZ("America/St_Johns");  // a half-hour zone
  // The first 35 characters are "time=" (5), the date and time with milliseconds (23), the offset
  // (6) and the space after it. 10:00 UTC less 2:30 is 07:30.
  EXPECT_EQ(FormatLine(fixedTime(), Level::kError, "x", {}).substr(0, 35),
            "time=2024-05-01T07:30:00.123-02:30 ");
}

TEST_F(LogFormatTest, ValueQuoting) {
  setTZ("UTC");
  struct Case { std::string value; std::string written; };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", R"("bad\xff")"},
      {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    const std::string line = FormatLine(fixedTime(), Level::kInfo, "m", {{"k", c.value}});
    const std::string want = " k=" + c.written + "\n";
    // Comparing the end of the line, from the space before the key to the line feed, also catches
    // stray text after the value.
    EXPECT_EQ(line.substr(line.size() - want.size()), want) << c.value;
  }
  const std::string line = FormatLine(fixedTime(), Level::kInfo, "m",
                                      {{"n", 5}, {"big", int64_t{-9}}, {"f", 0.25}, {"b", true},
                                       {"err", Error("dial: refused")}});
  EXPECT_NE(line.find(" n=5 big=-9 f=0.25 b=true err=\"dial: refused\"\n"), std::string::npos) << line;
}

TEST(LoggerTest, LevelDropsLowerLinesInEveryCopy) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  // The copy is made before any SetLevel call, so the later changes reach it only through the
  // shared state.
  const Logger copy = logger;
  copy.Debug("hidden at the default level");
  logger.Info("shown");
  logger.SetLevel(Level::kDebug);
  copy.Debug("now shown");
  logger.SetLevel(Level::kError);
  copy.Warn("hidden");
  copy.Error("shown too");
  // Of the five calls, the first Debug and the Warn are dropped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" level=INFO msg=shown"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=DEBUG msg=\"now shown\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" level=ERROR msg=\"shown too\""), std::string::npos) << lines[2];
}

TEST(LoggerTest, ParseLevel) {
  for (auto [text, want] : {std::pair{"debug", Level::kDebug}, std::pair{"info", Level::kInfo},
                            std::pair{"warn", Level::kWarn}, std::pair{"error", Level::kError}}) {
    auto got = ParseLevel(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want);
  }
  // "INFO" is how a line writes the level, not how the setting spells it.
  for (const char* bad : {"", "INFO", "warning", " info"}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.error().message().find("(debug, info, warn or error)"), std::string::npos);
  }
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // reading it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Warn("concurrent", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 200 lines each. The vector has no lock of its own, so its integrity rests on the
  // logger calling the writer under its mutex.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    // The first line feed is also the last character, so no two lines were joined in one call.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_NE(l.find(" level=WARN msg=concurrent thread="), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::log
