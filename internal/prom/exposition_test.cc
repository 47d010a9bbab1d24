// Text exposition of the metrics core: format, escaping, order, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/prom/exposition.h"
#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

// A failed gather marks the test failed but does not stop it, so the caller still compares
// whatever text was appended.
std::string Scrape(Registry& r) {
  std::string out;
  Status st = r.Gather(out);
  EXPECT_TRUE(st.ok());
  return out;
}

TEST(FormatValue, ShortestRoundTripAndSpecials) {
  // These are the hard cases for shortest output: a repeating fraction, integers beyond the 53
  // bits a double holds exactly, the smallest denormal and negative zero.
  const double cases[] = {0,     1,      -2.5,  0.1,    1e21,  1.5e-7, 123456789012345678.0,
                          2.0 / 3, 1e308, -0.0,   5e-324, 18446744073709551615.0};
  for (double v : cases) {
    const std::string s = FormatValue(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // An n or N occurs only in "Inf" and "NaN", so finding either would mean that a finite number
    // was written as a special value.
    EXPECT_EQ(s.find_first_of("nN"), std::string::npos) << s;
  }
  EXPECT_EQ(FormatValue(2), "2");
  EXPECT_EQ(FormatValue(0.1), "0.1");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
  // A NaN may carry a sign bit, which must not reach the text as "-NaN".
  EXPECT_EQ(FormatValue(-std::nan("")), "NaN");
}

TEST(Exposition, EscapesHelpAndLabelValues) {
  Registry r;
  GaugeVec v("esc", "back\\slash \"quoted\"\nsecond line", {"a"});
  ASSERT_TRUE(r.Register(v).ok());
  v.Set({"x\\y \"q\"\nz"}, 1);
  // Double quotes stay bare in the help line but are escaped inside the label value. Each
  // backslash is doubled once by the format and once more by the C++ literal, hence four in a row
  // here.
  EXPECT_EQ(Scrape(r),
            "# HELP esc back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE esc gauge\n"
            "esc{a=\"x\\\\y \\\"q\\\"\\nz\"} 1\n");
}

TEST(Exposition, SortsFamiliesAndSeriesAndSkipsEmptyVectors) {
  Registry r;
  GaugeVec b("b_metric", "B.", {"system", "lpar"});
  CounterVec a("a_total", "A.", {"op"});
  GaugeVec empty("c_empty", "never set", {"x"});
  Gauge plain("d_plain", "Plain.");
  // The braced list registers from left to right, b_metric before a_total, so the order expected
  // below can only come from sorting.
  for (Status st : {r.Register(b), r.Register(a), r.Register(empty), r.Register(plain)}) {
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // Tuple order, not text order: "s" < "s b" although '"' > ' '.
  b.Set({"s b", "l1"}, 3);
  b.Set({"s", "l2"}, 2);
  b.Set({"s", "l1"}, 1);
  // Setting replaces the value, so 1 becomes 1.5 and the size stays at 3.
  b.Set({"s", "l1"}, 1.5);  // the same series again
  a.Inc({"logon"});
  a.Inc({"logon"});
  // Adding 0 still creates the series, which is how a counter can be shown before its first event.
  a.Add({"list_systems"}, 0);
  empty.Set({"gone"}, 1);
  // The family stays registered but has no series left, and then its HELP and TYPE lines are left
  // out too.
  empty.Reset();
  EXPECT_EQ(Scrape(r),
            "# HELP a_total A.\n# TYPE a_total counter\n"
            "a_total{op=\"list_systems\"} 0\n"
            "a_total{op=\"logon\"} 2\n"
            "# HELP b_metric B.\n# TYPE b_metric gauge\n"
            "b_metric{system=\"s\",lpar=\"l1\"} 1.5\n"
            "b_metric{system=\"s\",lpar=\"l2\"} 2\n"
            "b_metric{system=\"s b\",lpar=\"l1\"} 3\n"
            "# HELP d_plain Plain.\n# TYPE d_plain gauge\n"
            "d_plain 0\n");
  EXPECT_EQ(b.Size(), 3u);
  EXPECT_EQ(b.Get({"s", "l1"}), 1.5);
  EXPECT_EQ(b.Get({"s", "l3"}), std::nullopt);
}

TEST(Exposition, RepairsInvalidUTF8LabelValues) {
  Registry r;
  GaugeVec v("u", "U.", {"a", "b"});
  ASSERT_TRUE(r.Register(v).ok());
  // The lone byte ff is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd; the valid
  // two-byte character in the second value passes unchanged.
  v.Set({"ok\xff", "caf\xc3\xa9"}, 1);
  v.Set({"ok\xfe", "caf\xc3\xa9"}, 2);  // repairs to the same series
  EXPECT_EQ(Scrape(r),
            "# HELP u U.\n# TYPE u gauge\n"
            "u{a=\"ok\xef\xbf\xbd\",b=\"caf\xc3\xa9\"} 2\n");
}

// A gather reserves its buffer from these bounds, so a line longer than
// its family's bound would make the buffer grow.
TEST(Exposition, WriteBoundCoversTheLongestLines) {
  GaugeVec v("bound", "B.", {"a", "b"});
  GaugeVec none("bound_none", "No labels.", {});
  Gauge plain("bound_plain", "Plain.");
  // Without series nothing is written, so the bound is exactly 0.
  EXPECT_EQ(v.family().WriteBound(), 0u);
  // This value takes 24 characters, about the longest a double needs, and the quote, backslash and
  // line feed in the labels each grow to two bytes when escaped.
  v.Set({"esc\"aped\\", "\n"}, -2.2250738585072014e-308);
  v.Set({"x", "y"}, -1.7976931348623157e308);
  // Repair makes a label longer as well: the one bad byte turns into three.
  v.Set({"caf\xc3\xa9", "bad\xff"}, std::nan(""));
  none.Set({}, -1.2345678901234567e-300);
  plain.Set(-4.9406564584124654e-324);
  for (detail::Family* f : {&v.family(), &none.family(), &plain.family()}) {
    std::string out;
    f->Write(out);
    EXPECT_GE(f->WriteBound(), out.size()) << out;
    // The bound must also stay tight: a loose one would pass the check above yet reserve at least
    // twice the memory needed.
    EXPECT_LT(f->WriteBound(), out.size() * 2) << out;
  }
}

TEST(Exposition, WrongNumberOfLabelValuesIsDropped) {
  Registry r;
  GaugeVec v("w", "W.", {"a", "b"});
  ASSERT_TRUE(r.Register(v).ok());
  // One value too few, then one too many; neither call may create a series or cut or pad the list
  // to fit.
  v.Set({"only-one"}, 1);
  v.Set({"1", "2", "3"}, 1);
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(Scrape(r), "");
}

TEST(Exposition, ChildAndCurrentTime) {
  Registry r;
  GaugeVec v("t", "T.", {"a"});
  Gauge g("g", "G.");
  ASSERT_TRUE(r.Register(v).ok());
  // The child must keep working after the vector is emptied. It stands at 4 + 1 = 5 before the
  // reset, and the increment after it has to give 1, not 6.
  auto child = v.WithLabelValues({"x"});
  child.Set(4);
  child.Add(1);
  v.Reset();
  child.Inc();  // after emptying the child starts a fresh series
  EXPECT_EQ(v.Get({"x"}), 1);
  g.SetToCurrentTime();
  // Read after the gauge was set, so the gauge can be at most this value; taking the time first
  // would turn the comparison round.
  const double now = detail::NowUnixSeconds();
  EXPECT_GT(g.Value(), 1.7e9);
  EXPECT_LE(g.Value(), now);
}

TEST(Registry, RefusesInvalidNamesAndClashes) {
  Registry r;
  GaugeVec ok("vantrel_ok", "Help.", {"system"});
  ASSERT_TRUE(r.Register(ok).ok());

  // The first three share the name with `ok`, and so does the gauge below: an identical
  // description is reported as a duplicate, while one that differs in labels, help or kind gets
  // the other message.
  GaugeVec same("vantrel_ok", "Help.", {"system"});
  GaugeVec other_labels("vantrel_ok", "Help.", {"lpar"});
  GaugeVec other_help("vantrel_ok", "Other.", {"system"});
  Gauge other_kind("vantrel_ok", "Help.");
  Gauge bad_name("1bad", "x");
  Gauge bad_name2("bad-name", "x");
  GaugeVec bad_label("vantrel_l", "x", {"ok", "bad-label"});
  GaugeVec reserved_label("vantrel_r", "x", {"__name"});
  GaugeVec repeated_label("vantrel_d", "x", {"a", "a"});
  // The registrations run in the order written while the array is built, all of them after `ok`
  // has taken its name.
  struct Case {
    Status st;
    std::string want;
  } cases[] = {
      {r.Register(same), "duplicate metrics registration: \"vantrel_ok\""},
      {r.Register(other_labels), "\"vantrel_ok\" is already registered with other"},
      {r.Register(other_help), "\"vantrel_ok\" is already registered with other"},
      {r.Register(other_kind), "\"vantrel_ok\" is already registered with other"},
      {r.Register(bad_name), "invalid metric name \"1bad\""},
      {r.Register(bad_name2), "invalid metric name \"bad-name\""},
      {r.Register(bad_label), "invalid label name \"bad-label\""},
      {r.Register(reserved_label), "invalid label name \"__name\""},
      {r.Register(repeated_label), "duplicate label name \"a\""},
  };
  for (const auto& c : cases) {
    // This has to stop the test, because the next line reads the error, which exists only when the
    // registration was refused.
    ASSERT_FALSE(c.st.ok()) << c.want;
    EXPECT_NE(c.st.error().message().find(c.want), std::string::npos) << c.st.error().message();
  }
  // The refused ones left nothing behind.
  ok.Set({"s"}, 1);
  // The whole text is compared because a plain gauge shows as 0 without ever being set, so a
  // refused gauge that had been kept would appear here.
  EXPECT_EQ(Scrape(r), "# HELP vantrel_ok Help.\n# TYPE vantrel_ok gauge\nvantrel_ok{system=\"s\"} 1\n");
}

TEST(Registry, FailingHookFailsTheGather) {
  Registry r;
  // The hook's message must come back unchanged; the "error gathering metrics: " prefix is added
  // by the HTTP handler, not by Gather.
  r.AddGatherHook([] { return Status(Error("reading /proc/self/stat: cannot open")); });
  std::string out;
  Status st = r.Gather(out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "reading /proc/self/stat: cannot open");
}

}  // namespace
}  // namespace vantrel::prom
