/*
 * Checks the command-line pieces that need no HMC: flag parsing, the choice of the reported
 * version and the completeness of the help text. The first two are tables of inputs and wanted
 * results, with the failing row named in the output. The help test walks the settings table
 * itself, so a newly added setting is checked without a change here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vantrel/flags.h"
#include "cmd/vantrel/usage.h"
#include "cmd/vantrel/version.h"
#include "internal/config/settings.h"

namespace vantrel::cli {
namespace {

struct Parsed {
  std::string config;
  bool help = false;
  bool version = false;
  std::vector<std::string> rest;
  std::string err;
};

// Registers a small flag set over the fields of one Parsed and runs it. The flag set keeps
// pointers into p, so p has to stay in place until Parse is done.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs;
  fs.String("config", &p.config, "");
  fs.Bool("help", &p.help, "");
  fs.Bool("h", &p.help, "");
  fs.Bool("version", &p.version, "");
  Status st = fs.Parse(args);
  if (!st) p.err = st.error().message();
  p.rest = fs.Args();
  return p;
}

TEST(FlagSetTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool help, version;
    std::vector<std::string> rest;
    std::string err;
  };
  const Case cases[] = {
      {{}, "", false, false, {}, ""},
      {{"-config", "a.env"}, "a.env", false, false, {}, ""},
      {{"--config=b.env"}, "b.env", false, false, {}, ""},
      {{"-config=x=y"}, "x=y", false, false, {}, ""},
      {{"-config="}, "", false, false, {}, ""},
      {{"-config", "-h"}, "-h", false, false, {}, ""},  // a text flag takes the next argument as is
      {{"-h"}, "", true, false, {}, ""},
      {{"--help"}, "", true, false, {}, ""},
      {{"-h", "-version"}, "", true, true, {}, ""},
      {{"-version=1"}, "", false, true, {}, ""},
      {{"-h=false", "-version=T"}, "", false, true, {}, ""},
      {{"-version", "true"}, "", false, true, {"true"}, ""},  // a switch takes no separate value
      {{"-version", "extra", "-nope"}, "", false, true, {"extra", "-nope"}, ""},
      {{"--", "-nope"}, "", false, false, {"-nope"}, ""},
      {{"-", "-h"}, "", false, false, {"-", "-h"}, ""},
      {{"-nope"}, "", false, false, {}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "", false, false, {}, "flag provided but not defined: -nope"},
      {{"-config"}, "", false, false, {}, "flag needs an argument: -config"},
      {{"-h=maybe"}, "", false, false, {}, "invalid boolean value \"maybe\" for -h: parse error"},
      {{"---h"}, "", false, false, {}, "bad flag syntax: ---h"},
      {{"-=x"}, "", false, false, {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, c.err);
    // After an error just the message counts: flags ahead of the bad one have already written
    // their targets, and the remaining arguments are not filled in.
    if (!c.err.empty()) continue;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.help, c.help);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// A version other than empty or dev wins. Otherwise the revision is used, cut to 12 characters
// (0123456789abcdef0123 becomes 0123456789ab) or whole if shorter, and dev remains when there is
// no revision either.
TEST(VersionTest, Resolve) {
  struct Case {
    const char* version;
    const char* revision;
    const char* want;
  };
  const Case cases[] = {
      {"1.4.2", "0123456789abcdef0123", "1.4.2"},
      {"dev", "0123456789abcdef0123", "0123456789ab"},
      {"", "0123456789abcdef0123", "0123456789ab"},
      {"", "abc123", "abc123"},
      {"dev", "", "dev"},
      {"", "", "dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveVersion(c.version, c.revision), c.want) << c.version << " " << c.revision;
  }
}

// A setting added to the table but to neither the fixed lines nor the
// generated ones would be missing from the help.
TEST(UsageTest, DescribesEveryKnownSetting) {
  std::ostringstream out;
  usage(out);
  for (const config::Setting& s : config::KnownSettings()) {
    // The newline, indent and trailing space pin a whole name at the start of a line, so the
    // VTRL_HMC_PASSWORD_FILE line cannot pass for VTRL_HMC_PASSWORD.
    EXPECT_NE(out.str().find("\n  VTRL_" + std::string(s.key) + " "), std::string::npos) << s.key << "\n" << out.str();
  }
}

}  // namespace
}  // namespace vantrel::cli
