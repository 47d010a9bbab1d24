/*
 * Checks the base helpers against fixed inputs and exact expected results: wrapped errors, the
 * setting parsers, duration text, name filters, text cleaning, contexts and clock arithmetic.
 * Several messages are compared in full, so rewording an error in those helpers fails tests here.
 * In the parser tables an ASSERT on ok() comes before the value or the error is read, since only
 * one of the two is there. The context tests run in real time, with a second thread that sleeps
 * briefly and then cancels.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/name_filter.h"
#include "internal/base/parse.h"
#include "internal/base/text.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Only the innermost error carries a Status; Find follows the cause links from the outer error
// down two levels to reach it. Each Wrap puts its context in front, so the outermost text is read
// first.
TEST(ErrorTest, WrapKeepsCauseAndDetailReachable) {
  struct Status { int code; };
  const Error inner = Error::WithDetail("boom", Status{503});
  const Error outer = Error::Wrap("reading GET /x response", Error::Wrap("middle", inner));
  EXPECT_EQ(outer.message(), "reading GET /x response: middle: boom");
  ASSERT_NE(outer.Find<Status>(), nullptr);
  EXPECT_EQ(outer.Find<Status>()->code, 503);
  EXPECT_EQ(Error("plain").Find<Status>(), nullptr);
}

// The two ends of int64_t are the last values accepted: 9223372036854775807 parses, and one more
// is reported as out of range, not as bad syntax. Spaces, a sign without digits, a hex prefix and
// digit separators are bad syntax.
TEST(ParseIntTest, Table) {
  // A null err marks an input that must parse; want is compared only for those rows, so the zeros
  // in the failing rows carry no meaning.
  struct Case { const char* in; int64_t want; const char* err; };
  const Case cases[] = {
      {"0", 0, nullptr}, {"+42", 42, nullptr}, {"-7", -7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999", 0, "parsing \"-99999999999999999999\": value out of range"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"12 ", 0, "parsing \"12 \": invalid syntax"},
      {" 12", 0, "parsing \" 12\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseBoolTest, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Case is not simply ignored: "tRUE" fails although "TRUE", "True" and "true" pass, and
  // surrounding space is not trimmed.
  for (const char* bad : {"yes", "tRUE", "", " true", "2"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "parsing " + Quote(bad) + ": invalid syntax");
  }
}

// The largest row is INT64_MAX nanoseconds, and the negative side reaches one nanosecond further,
// so the same digits ending in 808 pass with a minus and fail without. A unit is required except
// for zero: "0" parses, "60" does not. Both UTF-8 characters used for micro, C2 B5 and CE BC, are
// accepted.
TEST(ParseDurationTest, Table) {
  struct Case { const char* in; int64_t ns; bool ok; };
  const Case cases[] = {
      {"0", 0, true}, {"-0", 0, true}, {"+0", 0, true}, {"60s", 60'000'000'000, true},
      {"1m30s", 90'000'000'000, true}, {"1.5h", 5'400'000'000'000, true},
      {"-1.5h", -5'400'000'000'000, true}, {"+5s", 5'000'000'000, true},
      {"300ms", 300'000'000, true}, {"10us", 10'000, true},
      {"10\xC2\xB5s", 10'000, true}, {"10\xCE\xBCs", 10'000, true}, {"7ns", 7, true},
      {".5s", 500'000'000, true}, {"1.s", 1'000'000'000, true}, {"1h1m1s1ms1us1ns", 3'661'001'001'001, true},
      {"2562047h47m16.854775807s", INT64_MAX, true},
      {"-2562047h47m16.854775808s", INT64_MIN, true},
      {"2562047h47m16.854775808s", 0, false}, {"3000000h", 0, false},
      {"", 0, false}, {"60", 0, false}, {"1x", 0, false}, {"s", 0, false}, {".s", 0, false},
      {"1.5", 0, false}, {" 1s", 0, false}, {"1s ", 0, false}, {"-", 0, false}, {"1S", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->count(), c.ns) << c.in;
    } else {
      // A failing row has only to quote its input somewhere in the message; the two exact
      // wordings, out of range and bad syntax, are checked after the loop.
      EXPECT_NE(r.error().message().find(Quote(c.in)), std::string::npos) << r.error().message();
    }
  }
  EXPECT_EQ(ParseDuration("3000000h").error().message(), "parsing duration \"3000000h\": value out of range");
  EXPECT_EQ(ParseDuration("abc").error().message(), "parsing duration \"abc\": invalid syntax");
}

// From a second up, the smaller units are written even when zero, as in "-2h0m0s"; under a second
// one smaller unit is chosen, so 1500 ns becomes 1.5 with the micro sign C2 B5.
TEST(FormatDurationTest, Table) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(-2h), "-2h0m0s");
  EXPECT_EQ(FormatDuration(1500ns), "1.5\xC2\xB5s");
}

// Patterns match whole names, as Prometheus's relabelling does; a name is
// kept when it matches the include (if any) and not the exclude (if any).
TEST(NameFilterTest, Table) {
  // A null pattern leaves that side of the filter unset. An empty include is still a pattern, so
  // AllowsAll must be false for that row even though its empty name passes.
  struct Case { const char* include; const char* exclude; const char* name; bool allowed; };
  const Case cases[] = {
      {nullptr, nullptr, "anything", true},
      {"prod-.*", nullptr, "prod-db1", true},
      {"prod-.*", nullptr, "test-db1", false},
      {"prod", nullptr, "prod-db1", false},       // anchored at the end
      {"db1", nullptr, "prod-db1", false},        // and at the start
      {"a|b", nullptr, "b", true},                // the alternation is anchored as a whole
      {"a|b", nullptr, "ab", false},
      {nullptr, "test-.*", "test-db1", false},
      {nullptr, "test", "test-db1", true},
      {"prod-.*", ".*-tmp", "prod-db1", true},
      {"prod-.*", ".*-tmp", "prod-db1-tmp", false},  // the exclude wins
      {"", nullptr, "", true},
      {"(?i)PROD-.*", nullptr, "prod-db1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.include ? c.include : "-") + " / " + (c.exclude ? c.exclude : "-") + " / " + c.name);
    NameFilter f;
    // The compile result is dereferenced without a check, so this table may hold only patterns
    // that compile; the failing ones are tried after the loop.
    if (c.include != nullptr) f.Include = *NamePattern::Compile(c.include);
    if (c.exclude != nullptr) f.Exclude = *NamePattern::Compile(c.exclude);
    EXPECT_EQ(f.Allows(c.name), c.allowed);
    EXPECT_EQ(f.AllowsAll(), c.include == nullptr && c.exclude == nullptr);
  }

  // A pattern that does not compile gives RE2's own message; so does one
  // with a Perl form RE2 refuses (no look-ahead: matching stays linear).
  Result<NamePattern> open = NamePattern::Compile("prod-(db");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "missing ): prod-(db");
  EXPECT_FALSE(NamePattern::Compile("(?!test).*").ok());
}

TEST(TextTest, QuoteAndTrim) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and "a" is one.
  EXPECT_EQ(Quote("\xFF" "a\x01"), R"("\xffa\x01")");
  EXPECT_EQ(Quote("\xC2\xA0"), R"("\u00a0")");
  // Trimming goes beyond ASCII: the no-break space (C2 A0) and the ideographic space (E3 80 80)
  // are removed, while the stray byte FF in the next check is no space and stays.
  EXPECT_EQ(TrimSpace("\t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xFF"), "\xFF");
  // A run of mixed white space is one separator, and space at the ends gives no empty field, so
  // three words remain.
  auto f = Fields("  a\tb\n\n c  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
  // Each bad byte gets a replacement character of its own: FF and the C3 that lacks its second
  // byte give two, and the valid euro sign passes unchanged.
  EXPECT_EQ(ToValidUTF8("a\xFF\xC3" "b\xE2\x82\xAC"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xE2\x82\xAC");
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_TRUE(IsValidUTF8("\xF0\x9F\x98\x80"));
}

// Messages of libraries and the system in our form: lower-case start, no
// closing full stop, acronyms kept.
TEST(TextTest, LibraryMessages) {
  EXPECT_EQ(LibraryMessage("The input is not valid UTF-8"), "the input is not valid UTF-8");
  EXPECT_EQ(LibraryMessage("Start-end tags mismatch."), "start-end tags mismatch");
  // A leading acronym keeps its capitals, while a single capital letter, as in the next check, is
  // lowered.
  EXPECT_EQ(LibraryMessage("SSL routines failed."), "SSL routines failed");
  EXPECT_EQ(LibraryMessage("A"), "a");
  EXPECT_EQ(LibraryMessage(""), "");
  EXPECT_EQ(SystemMessage(ECONNREFUSED), "connection refused");
}

// Since b is derived before the cancel, it must be reached through a, while root, being above a,
// must stay live.
TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  Context root = Context::Background();
  Context a = Context::WithCancel(root);
  Context b = Context::WithCancel(a);
  EXPECT_FALSE(b.Done());
  a.Cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(b.Err()->message(), "context canceled");
  EXPECT_FALSE(root.Done());
  // A context derived from a cancelled one starts cancelled.
  EXPECT_TRUE(Context::WithCancel(a).Done());
}

// The one-hour child keeps its parent's 20 ms deadline because the earlier one wins, so
// WaitFor(10s) returns true long before its own limit.
TEST(ContextTest, DeadlineInheritedAndWaitWakesOnCancel) {
  Context root = Context::Background();
  Context d = Context::WithTimeout(root, 20ms);
  Context later = Context::WithTimeout(d, 1h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *d.Deadline());
  EXPECT_TRUE(later.WaitFor(10s));
  ASSERT_TRUE(later.Err().has_value());
  EXPECT_EQ(later.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(later.Err()->Find<ContextError>()->deadline_exceeded);

  // With no deadline on c, Wait can end only through the thread's cancel of root, passed down to
  // c. The join is needed because destroying a joinable std::thread terminates the program.
  Context c = Context::WithCancel(root);
  std::thread t([&] { std::this_thread::sleep_for(20ms); root.Cancel(); });
  c.Wait();
  EXPECT_TRUE(c.Done());
  t.join();
}

TEST(ClockTest, SumsAndProductsSaturate) {
  constexpr auto kMax = Clock::duration::max();
  constexpr auto kMin = Clock::duration::min();
  // The duration parser's largest values, times the cycle's three intervals.
  const Clock::duration huge = 2562047h + 30min;
  // At about 9.22e18 ns, huge lies just under the 64-bit limit, so tripling it cannot fit and the
  // result is the end that matches the product's sign.
  EXPECT_EQ(SaturatingMul(huge, 3), kMax);
  EXPECT_EQ(SaturatingMul(huge, -3), kMin);
  EXPECT_EQ(SaturatingMul(-huge, 3), kMin);
  EXPECT_EQ(SaturatingMul(-huge, -3), kMax);
  EXPECT_EQ(SaturatingMul(huge, 1), huge);
  EXPECT_EQ(SaturatingMul(60s, 3), 180s);
  EXPECT_EQ(SaturatingMul(kMax, 0), Clock::duration::zero());

  const Clock::time_point now = Clock::now();
  EXPECT_EQ(SaturatingAdd(now, 5s), now + 5s);
  EXPECT_EQ(SaturatingAdd(now, -5s), now - 5s);
  EXPECT_EQ(SaturatingAdd(now, kMax), kNever);
  // Fixed time points make the overflow independent of the clock's current reading: one second
  // past the epoch plus the maximum is one second too many.
  EXPECT_EQ(SaturatingAdd(Clock::time_point(1s), kMax), kNever);
  EXPECT_EQ(SaturatingAdd(Clock::time_point(-1s), kMin), Clock::time_point::min());
  // Saturation does not stick: a negative step from kNever gives an ordinary time again.
  EXPECT_EQ(SaturatingAdd(kNever, -1ns), kNever - 1ns);
}

TEST(ClockTest, SecondsBetweenFarOffCalendarTimes) {
  using namespace std::chrono;
  // Microseconds are used because 64 bits of nanoseconds cannot hold the years 1 and 9999.
  const sys_time<microseconds> last = sys_days(9999y / December / 31) + 23h + 59min + 59s;
  const sys_time<microseconds> first = sys_days(1y / January / 1);
  const system_clock::time_point now = sys_days(2024y / May / 1) + 12h;
  // From 2024-05-01 noon to 9999-12-31 23:59:59: whole days and 11:59:59.
  const double ahead = (sys_days(9999y / December / 31) - sys_days(2024y / May / 1)).count() * 86400.0 + 43199;
  // Near 2.5e11 a double still resolves about 3e-5 seconds, so a tolerance of 1e-3 leaves room for
  // rounding and would still show a difference of one second.
  EXPECT_NEAR(SecondsBetween(now, last), ahead, 1e-3);
  EXPECT_NEAR(SecondsBetween(last, now), -ahead, 1e-3);
  EXPECT_GT(SecondsBetween(now, last), 2.5e11);
  const double behind = (sys_days(2024y / May / 1) - sys_days(1y / January / 1)).count() * 86400.0 + 43200;
  EXPECT_NEAR(SecondsBetween(first, now), behind, 1e-3);
  EXPECT_GT(SecondsBetween(first, now), 6.3e10);
  EXPECT_DOUBLE_EQ(SecondsBetween(now - 10s, now), 10.0);
  EXPECT_DOUBLE_EQ(SecondsBetween(now, now - 250ms), -0.25);
}

TEST(ContextTest, TimeoutsPastTheClockNeverExpire) {
  Context root = Context::Background();
  // A deadline past the clock's range is none, not one long past.
  Context never = Context::WithTimeout(root, Clock::duration::max());
  EXPECT_FALSE(never.Deadline().has_value());
  EXPECT_FALSE(never.Remaining().has_value());
  EXPECT_FALSE(never.Done());
  Context d = Context::WithTimeout(root, 1h);
  Context under = Context::WithTimeout(d, Clock::duration::max());
  EXPECT_EQ(under.Deadline(), d.Deadline());  // the parent's stays
  // A near-limit timeout that still fits is kept as it is.
  const Context far = Context::WithTimeout(root, 100000h);
  // 100000h is 3.6e17 ns, a small part of the 9.2e18 the clock can count, so the sum is a real
  // deadline and not kNever.
  ASSERT_TRUE(far.Deadline().has_value());
  EXPECT_GT(*far.Deadline(), Clock::now() + 99999h);
  EXPECT_FALSE(far.Done());

  // Waiting that long ends on the cancellation, not at once.
  Context c = Context::WithCancel(root);
  std::thread t([&] { std::this_thread::sleep_for(50ms); c.Cancel(); });
  const auto start = Clock::now();
  EXPECT_TRUE(c.WaitFor(Clock::duration::max()));
  // The bound is below the 50 ms sleep because the thread starts before the start time is read and
  // may already have slept a little.
  EXPECT_GE(Clock::now() - start, 40ms);
  t.join();
  Context c2 = Context::WithCancel(root);
  std::thread t2([&] { std::this_thread::sleep_for(50ms); c2.Cancel(); });
  // Here kNever is passed directly, where WaitFor above reaches it through a saturated sum.
  EXPECT_TRUE(c2.WaitUntil(kNever));
  EXPECT_TRUE(c2.Done());
  t2.join();
}

}  // namespace
}  // namespace vantrel
