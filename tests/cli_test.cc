// The exporter's command line and start-up errors, on the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/exporter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the program's output, so spaces and line breaks count, and a changed
// flag or setting text must be changed here too. The escapes in the first line are the UTF-8 bytes
// of the dash.
const std::string kUsage =
    "vantrel \xE2\x80\x94 Prometheus exporter for IBM Power HMC\n"
    "\n"
    "Usage:\n"
    "  vantrel [flags]\n"
    "\n"
    "Flags:\n"
    "  -config string   Path to a KEY=VALUE configuration file (systemd\n"
    "                   EnvironmentFile syntax). Variables already set in the\n"
    "                   environment take precedence over the file.\n"
    "  -version         Print version (VCS revision) and exit.\n"
    "  -h, -help        Show this help and exit.\n"
    "\n"
    "Configuration (environment variables, prefix VTRL_):\n"
    "  VTRL_HMC_HOST              (required)  HMC hostname or IP.\n"
    "  VTRL_HMC_USER              (required)  HMC user (typically hscroot).\n"
    "  VTRL_HMC_PASSWORD          (required*) HMC user password.\n"
    "  VTRL_HMC_PASSWORD_FILE     (*)         File holding the password (preferred).\n"
    "  VTRL_HMC_PORT                          HMC REST API port (default 12443).\n"
    "  VTRL_INSECURE_SKIP_VERIFY              Skip TLS verification (default false).\n"
    "  VTRL_LISTEN_ADDR                       HTTP listen address (default :9876).\n"
    "  VTRL_POLL_INTERVAL                     Interval between poll cycles (default 60s).\n"
    "  VTRL_REQUEST_TIMEOUT                   Per-API-call timeout (default 30s).\n"
    "  VTRL_MAX_CONCURRENCY                   Max concurrent HMC requests per cycle (default 6).\n"
    "\n"
    "  * Either VTRL_HMC_PASSWORD or VTRL_HMC_PASSWORD_FILE is required.\n"
    "\n"
    "HTTP endpoints:\n"
    "  GET /metrics   Prometheus metrics\n"
    "  GET /healthz   liveness probe\n"
    "\n"
    "Reporting a problem (see the README):\n"
    "  -capture DIR        Run one poll cycle, write its requests and the HMC's\n"
    "                      answers into the new directory DIR with the site's\n"
    "                      names and addresses masked (the map of them beside\n"
    "                      DIR), log off and exit.\n"
    "  -capture-unmasked   With -capture: keep the names and addresses.\n"
    "\n"
    "More settings (environment variables, prefix VTRL_):\n"
    "  VTRL_HMC_CA_FILE                       PEM file trusted for the HMC's certificate (its own or its CA).\n"
    "  VTRL_WEB_CONFIG_FILE                   Web configuration file (YAML): TLS and basic auth of the endpoints.\n"
    "  VTRL_LOG_LEVEL                         Lowest level logged: debug, info, warn, error (default info).\n"
    "  VTRL_SYSTEM_INCLUDE                    Managed systems to poll: RE2 regex of whole names (default all).\n"
    "  VTRL_SYSTEM_EXCLUDE                    Managed systems to leave out: RE2 regex of whole names (default none).\n"
    "  VTRL_LPAR_INCLUDE                      LPARs to report: RE2 regex of whole names (default all).\n"
    "  VTRL_LPAR_EXCLUDE                      LPARs to leave out: RE2 regex of whole names (default none).\n"
    "\n"
    "  * VTRL_HMC_HOST also takes a comma-separated list of HMCs that manage the\n"
    "    same systems (host or host:port each); the exporter fails over in order.\n";

// The streams stay apart because the tests check which one a text goes to: usage and log lines to
// standard output, flag errors to standard error.
struct RunResult {
  ExitStatus status;
  std::string out, err;
};

// Runs the exporter to its end; it must end within 20 s.
RunResult runVantrel(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto p = Process::Start(ProgramPath("cmd/vantrel/vantrel"), args, env);
  // EXPECT with a return, not ASSERT, which gtest allows only in functions that return void. The
  // message is built only on failure, when there is an error to read.
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  auto st = (*p)->Wait(20s);
  EXPECT_TRUE(st.has_value()) << "still running";
  if (!st) return {};
  EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
  return RunResult{*st, (*p)->Stdout(), (*p)->Stderr()};
}

TEST(CommandLineTest, HelpPrintsUsageOnly) {
  // Help wins over -version in either order, and over a -config whose file does not exist: that
  // file would otherwise stop the start with status 1.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"-h", "-version"}, {"-version", "-h"}, {"-h=true", "-config", "/nonexistent"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " (" + std::to_string(args.size()) + " args)");
    RunResult r = runVantrel(args);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// The version the build in the build tree reports: the one given to CMake,
// else the recorded revision, else "dev".
std::string expectedVersion() {
  const std::string version = BuildSetting("VANTREL_VERSION");
  // A setting of "dev" counts as not given and falls through to the revision recorded in the
  // generated header.
  if (!version.empty() && version != "dev") return version;
  const std::string header = ReadFile(ProgramPath("cmd/vantrel/generated/build_revision.h"));
  std::smatch r;
  const std::regex rre("VANTREL_BUILD_REVISION \"([^\"]*)\"");
  EXPECT_TRUE(std::regex_search(header, r, rre)) << header;
  // Without a match there is no group 1 to read; the expectation above has already recorded the
  // failure.
  if (r.size() < 2) return "";
  const std::string revision = r[1];
  // Only the first 12 characters are reported; a shorter revision is taken whole.
  if (!revision.empty()) return revision.substr(0, 12);
  return "dev";
}

TEST(CommandLineTest, VersionIsOneLine) {
  const std::string want = expectedVersion();
  // The second case shows that flags end at the first plain argument: -nope after `ignored` is not
  // refused, though it is when it comes first, as in the next test.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-version"}, {"--version=true", "ignored", "-nope"}}) {
    RunResult r = runVantrel(args);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, want + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineTest, BadFlagsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown flag, a flag without its value, and a value that is not a boolean.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The required settings are all given, so a failure can only come from the flags.
    RunResult r = runVantrel(c.args, {"VTRL_HMC_HOST=h", "VTRL_HMC_USER=u", "VTRL_HMC_PASSWORD=p"});
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kUsage);
  }
}

// One ERROR line (time first), the whole output.
void expectOneErrorLine(const RunResult& r, const std::string& rest) {
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "");
  // The dot does not match a line break, so a second line anywhere in the output fails the match.
  // Group 1 is the zone, either Z or an offset, and group 2 the rest of the line.
  const std::regex line("time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) (.*)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  EXPECT_EQ(m[2].str(), rest);
}

TEST(StartupErrorTest, OneErrorLineAndStatus1) {
  // All missing settings are named at once, so one run is enough to learn them. This needs a
  // program that sees no VTRL_HMC_ settings from elsewhere.
  expectOneErrorLine(runVantrel({}),
                     "level=ERROR msg=\"invalid configuration\" err=\"missing required environment variables: "
                     "VTRL_HMC_HOST, VTRL_HMC_USER, VTRL_HMC_PASSWORD (or VTRL_HMC_PASSWORD_FILE)\"");

  // The file is loaded before the settings are checked: none of the required ones is given here,
  // yet only the file's error is reported.
  expectOneErrorLine(
      runVantrel({"-config", "/nonexistent/vantrel.env"}),
      "level=ERROR msg=\"failed to load config file\" err=\"opening config file: open /nonexistent/vantrel.env: "
      "no such file or directory\"");

  // A password file that holds nothing names itself, not a missing setting.
  TempDir dir("vantrel-empty-password");
  ASSERT_FALSE(dir.path.empty());
  // A lone line break counts as no password.
  const std::string empty = dir.Write("password", "\n");
  expectOneErrorLine(runVantrel({}, {"VTRL_HMC_HOST=h", "VTRL_HMC_USER=u", "VTRL_HMC_PASSWORD_FILE=" + empty}),
                     "level=ERROR msg=\"invalid configuration\" err=\"VTRL_HMC_PASSWORD_FILE " + empty +
                         " holds no password: write the HMC user's password into it\"");

  // The password is in no output line, whatever fails.
  const std::string secret = "S3cr3t-pw-value";
  RunResult bad = runVantrel({}, {"VTRL_HMC_HOST=h", "VTRL_HMC_USER=u", "VTRL_HMC_PASSWORD=" + secret, "VTRL_HMC_PORT=x"});
  // The quotes around x are escaped in the log, since the value of err is itself quoted.
  expectOneErrorLine(bad, "level=ERROR msg=\"invalid configuration\" err=\"invalid VTRL_HMC_PORT: parsing "
                          "\\\"x\\\": invalid syntax\"");
  EXPECT_EQ(bad.out.find(secret), std::string::npos) << bad.out;
  // Here the user is missing, so the start fails on a different check while the password is set.
  // Only the status and the absence of the password are tested, not the wording.
  RunResult badFile = runVantrel({}, {"VTRL_HMC_HOST=h", "VTRL_HMC_PASSWORD=" + secret});
  EXPECT_EQ(badFile.out.find(secret), std::string::npos) << badFile.out;
  EXPECT_EQ(badFile.status.code, 1);
}

// A misspelt required setting: its correction comes before the failure it
// causes, and the two lines are the whole output.
TEST(StartupErrorTest, MisspeltRequiredSettingShowsItsCorrectionFirst) {
  // Two letters are swapped in the host's setting, so it is unknown and the required one is
  // missing at the same time.
  RunResult r = runVantrel({}, {"VTRL_HMC_HSOT=h", "VTRL_HMC_USER=u", "VTRL_HMC_PASSWORD=p"});
  EXPECT_EQ(r.status.code, 1);
  // Matches the whole output, so the WARN line has to come first and nothing may follow the ERROR
  // line.
  const std::regex lines(
      "time=\\S+ level=WARN msg=\"unknown setting\" name=VTRL_HMC_HSOT did_you_mean=VTRL_HMC_HOST\n"
      "time=\\S+ level=ERROR msg=\"invalid configuration\" err=\"missing required environment variables: "
      "VTRL_HMC_HOST\"\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
}

// A filter pattern that does not compile stops the start like any bad
// setting, naming the setting and what RE2 found wrong.
TEST(StartupErrorTest, FilterPatternThatDoesNotCompile) {
  // The parenthesis in the pattern is never closed. All the required settings are given, so the
  // pattern is the only thing that can stop the start.
  expectOneErrorLine(runVantrel({}, {"VTRL_HMC_HOST=h", "VTRL_HMC_USER=u", "VTRL_HMC_PASSWORD=p",
                                     "VTRL_LPAR_INCLUDE=prod-(db"}),
                     "level=ERROR msg=\"invalid configuration\" err=\"invalid VTRL_LPAR_INCLUDE: missing ): prod-(db\"");
}

// One INFO line at start says what is polled, how, and how it is served.
TEST(StartupInfoTest, OneLineSaysWhatIsPolledAndHow) {
  // Closed loopback ports: the logons fail at once, no traffic leaves.
  const std::vector<std::string> base = {"VTRL_HMC_USER=svc-monitor", "VTRL_HMC_PASSWORD=pw"};
  struct Case {
    std::vector<std::string> env;
    std::string attrs;  // after the version
  };
  // The first case shows the defaults, with 60s printed as 1m0s. In the second, each HMC carries
  // its own port and the space after the comma is gone from the output, 90s becomes 1m30s, and the
  // filters appear with the system one first although the environment names the LPAR one first.
  // They are quoted because they contain a space.
  const Case cases[] = {
      {{"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1"},
       "hmc=127.0.0.1:1 user=svc-monitor interval=1m0s filters=none hmc_tls_verify=on tls=off basic_auth=off "
       "log_level=info"},
      {{"VTRL_HMC_HOST=127.0.0.1:1, [::1]:2", "VTRL_POLL_INTERVAL=90s", "VTRL_LPAR_INCLUDE=prod-.*",
        "VTRL_SYSTEM_EXCLUDE=test", "VTRL_INSECURE_SKIP_VERIFY=true", "VTRL_LOG_LEVEL=debug"},
       "hmc=127.0.0.1:1,[::1]:2 user=svc-monitor interval=1m30s filters=\"VTRL_SYSTEM_EXCLUDE=test "
       "VTRL_LPAR_INCLUDE=prod-.*\" hmc_tls_verify=off tls=off basic_auth=off log_level=debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    std::vector<std::string> env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Exporter e = StartExporter(env, {});
    ASSERT_TRUE(e.proc);
    // Waits for a line that comes after the starting line, so the latter is already among the
    // lines read below.
    ASSERT_TRUE(e.proc->WaitForLine("msg=\"HTTP server started\"", 10s).has_value()) << e.proc->Stdout();
    const std::regex line("time=\\S+ level=INFO msg=starting version=\\S+ (.*)");
    std::vector<std::string> got;
    for (const std::string& l : e.proc->StdoutLines()) {
      std::smatch m;
      // Keeps what follows the version, which differs between builds. The copy is needed because
      // the match refers to the line.
      if (std::regex_match(l, m, line)) got.push_back(m[1].str());
    }
    // Exactly one element: a second starting line would fail as much as a missing one.
    EXPECT_THAT(got, ::testing::ElementsAre(c.attrs)) << e.proc->Stdout();
    StopExporter(e);
  }
}

// Settings that are probably mistakes give one WARN line each, in this
// order, and the exporter starts all the same.
TEST(StartupWarningTest, OneLineEachAndTheExporterStarts) {
  TempDir dir("vantrel-warnings");
  ASSERT_FALSE(dir.path.empty());
  // The name has one L too many. It lies in a file to show that settings read through -config are
  // checked like those of the environment.
  const std::string file = dir.Write("vantrel.env", "VTRL_POLL_INTERVALL=10s\n");
  // A closed loopback port: the logon fails at once, no traffic leaves.
  const std::vector<std::string> base = {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=u",
                                         "VTRL_HMC_PASSWORD=pw"};
  struct Case {
    const char* name;
    // `want` is the complete list of warnings, in order; an empty one means that none may appear.
    std::vector<std::string> env, args, want;
  };
  // An interval of 30s gives no warning and 29.5s does, so the limit itself is allowed. A
  // suggestion appears only when a known name is close: VTRL_HMC_PASWORD gets one,
  // VTRL_METRICS_PATH does not. In the last case the unknown names come out sorted, AAA before ZZZ
  // although given the other way round, then the certificate warning and last the interval.
  const Case cases[] = {
      {"none, with the interval at the HMC's", {"VTRL_POLL_INTERVAL=30s", "VTRL_INSECURE_SKIP_VERIFY=false"}, {}, {}},
      {"unknown name near a known one",
       {"VTRL_HMC_PASWORD=x"},
       {},
       {"level=WARN msg=\"unknown setting\" name=VTRL_HMC_PASWORD did_you_mean=VTRL_HMC_PASSWORD"}},
      {"unknown name from the file",
       {},
       {"-config", file},
       {"level=WARN msg=\"unknown setting\" name=VTRL_POLL_INTERVALL did_you_mean=VTRL_POLL_INTERVAL"}},
      {"unknown name near none", {"VTRL_METRICS_PATH=/m"}, {}, {"level=WARN msg=\"unknown setting\" name=VTRL_METRICS_PATH"}},
      {"verification off", {"VTRL_INSECURE_SKIP_VERIFY=true"}, {}, {"level=WARN msg=\"HMC certificate verification is off\""}},
      {"a file named without -config",
       {"VTRL_POLL_INTERVAL=30s"},
       {"/etc/vantrel/vantrel.env"},
       {"level=WARN msg=\"command-line argument ignored\" arg=/etc/vantrel/vantrel.env hint=\"settings come from "
        "VTRL_ variables; name a file of them with -config FILE\""}},
      {"short interval",
       {"VTRL_POLL_INTERVAL=29.5s"},
       {},
       {"level=WARN msg=\"poll interval shorter than the HMC's sample interval\" interval=29.5s"}},
      {"all of them, in order",
       {"VTRL_POLL_INTERVAL=10s", "VTRL_INSECURE_SKIP_VERIFY=1", "VTRL_ZZZ=1", "VTRL_AAA=1"},
       {},
       {"level=WARN msg=\"unknown setting\" name=VTRL_AAA", "level=WARN msg=\"unknown setting\" name=VTRL_ZZZ",
        "level=WARN msg=\"HMC certificate verification is off\"",
        "level=WARN msg=\"poll interval shorter than the HMC's sample interval\" interval=10s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Exporter e = StartExporter(env, c.args);
    ASSERT_TRUE(e.proc);
    // The warnings are expected to be out by the time the server reports its start, so the lines
    // collected after this are compared at once.
    ASSERT_TRUE(e.proc->WaitForLine("msg=\"HTTP server started\"", 10s).has_value()) << e.proc->Stdout();
    // Every WARN line but the collector's about the failed logon, without
    // its time.
    std::vector<std::string> got;
    for (const std::string& line : e.proc->StdoutLines()) {
      const size_t level = line.find("level=WARN ");
      // Whether the failed logon has been logged by now depends on timing, so its line is left
      // out; kept, it would make the comparison vary from run to run.
      if (level == std::string::npos || line.find("msg=\"vHMC session setup failed\"") != std::string::npos) continue;
      // Cutting at the level drops the time, the one part of the line that changes with each run.
      got.push_back(line.substr(level));
    }
    // Compares the whole list, so an extra warning, a missing one or a different order fails.
    EXPECT_EQ(got, c.want) << e.proc->Stdout();
    StopExporter(e);
  }
}

}  // namespace
}  // namespace vantrel::e2e
