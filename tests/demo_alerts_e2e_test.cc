// The shipped alert rules against the demo: the real simulator program with
// its defaults and the real exporter polling it fire no alert, and each
// -show-alert option (or fault) fires its alert. promtool evaluates the rules
// over the exporter's real scrapes held for hours of rule time: the first
// scrape for an hour, then the scrape of the next cycle for two, so that
// every "for:" has passed and a state change between the cycles shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFirstSteps = 60;    // minutes of rule time the first scrape holds
constexpr int kSecondSteps = 120;  // and the second one

// A scrape's samples: series (name and labels, as written) to value.
std::map<std::string, std::string> samples(const std::string& exposition) {
  std::map<std::string, std::string> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    const double v = std::strtod(line.c_str() + sp + 1, nullptr);
    if (!std::isfinite(v)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", v);  // no exponent: "+" means a step in promtool
    out[line.substr(0, sp)] = text;
  }
  return out;
}

// The series with the scrape job's labels, quoted for YAML.
std::string seriesSelector(const std::string& series) {
  const std::string job = "job=\"vantrel\",instance=\"demo\"";
  std::string s = series.find('{') == std::string::npos ? series + "{" + job + "}"
                                                        : series.substr(0, series.size() - 1) + "," + job + "}";
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string segment(const std::map<std::string, std::string>& scrape, const std::string& series, int steps) {
  const auto it = scrape.find(series);
  if (it == scrape.end()) return "_x" + std::to_string(steps);
  return it->second + "+0x" + std::to_string(steps - 1);
}

// A promtool rule test asserting that exactly `firing` fire (and nothing is
// pending) at the end of the two scrapes.
std::string ruleTest(const std::string& rules, const std::string& first, const std::string& second,
                     const std::set<std::string>& firing) {
  const auto a = samples(first), b = samples(second);
  std::set<std::string> all;
  for (const auto& [s, v] : a) all.insert(s);
  for (const auto& [s, v] : b) all.insert(s);
  std::ostringstream y;
  y << "rule_files: ['" << rules << "']\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
    << "    input_series:\n";
  for (const std::string& s : all) {
    y << "      - series: " << seriesSelector(s) << "\n        values: '" << segment(a, s, kFirstSteps) << " "
      << segment(b, s, kSecondSteps) << "'\n";
  }
  y << "    promql_expr_test:\n      - expr: group by (alertname, alertstate) (ALERTS)\n"
    << "        eval_time: " << kFirstSteps + kSecondSteps - 5 << "m\n        exp_samples:";
  if (firing.empty()) y << " []";
  y << "\n";
  for (const std::string& name : firing) {
    y << "          - labels: '{alertname=\"" << name << "\", alertstate=\"firing\"}'\n            value: 1\n";
  }
  return y.str();
}

std::pair<int, std::string> promtoolTestRules(const std::string& file) {
  FILE* p = popen(("promtool test rules " + file + " 2>&1").c_str(), "r");
  if (!p) return {-1, "cannot run promtool"};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {pclose(p), out};
}

std::string valueOf(const std::string& exposition, const std::string& series) {
  const size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + series.size() + 2;
  return exposition.substr(from, exposition.find('\n', from) - from);
}

struct Case {
  const char* name;
  std::vector<std::string> simulatorArgs;
  std::string ready;  // in the first scrape
  std::set<std::string> firing;
};

std::vector<Case> cases() {
  std::string every;
  std::set<std::string> shown;
  for (std::string_view n : hmcsim::ShowableAlerts()) {
    every += (every.empty() ? "" : ",") + std::string(n);
    shown.insert(std::string(n));
  }
  return {
      {"the demo's defaults", {}, "vantrel_lpar_info{", {}},
      {"every -show-alert", {"-show-alert", every}, "vantrel_lpar_info{", shown},
      {"the managed systems refused", {"-fault", "/rest/api/uom/ManagedSystem,status=500"}, "\nvantrel_up 0",
       {"VantrelHMCUnreachable"}},
  };
}

TEST(DemoAlertsE2E, FireOnlyWhenTheSimulatorIsToldToShowThem) {
  const std::string rules = e2e::SourceDir() + "/deploy/prometheus/vantrel-alerts.yml";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir("vantrel-demo-alerts");
    const std::string password = dir.Write("password", "demo-password");
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-password-file", password};
    args.insert(args.end(), c.simulatorArgs.begin(), c.simulatorArgs.end());
    auto sim = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel-hmcsim/vantrel-hmcsim"), args, {});
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    auto started = (*sim)->WaitForLine("HMC simulator started", seconds(10));
    ASSERT_TRUE(started.has_value()) << (*sim)->Stderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*started, m, std::regex("addr=127\\.0\\.0\\.1:(\\d+) ca_file=(\\S+)")));
    e2e::Exporter exporter = e2e::StartExporter(
        {"VTRL_HMC_HOST=localhost", "VTRL_HMC_PORT=" + m[1].str(), "VTRL_HMC_USER=hscroot",
         "VTRL_HMC_PASSWORD_FILE=" + password, "VTRL_HMC_CA_FILE=" + m[2].str(), "VTRL_POLL_INTERVAL=5s"});
    ASSERT_TRUE(exporter.proc);

    // The first cycle's scrape, then one of the next cycle.
    std::string first, second;
    ASSERT_TRUE(e2e::WaitUntil([&] {
      first = e2e::HttpGet(exporter.port, "/metrics").body;
      return first.find(c.ready) != std::string::npos;
    }, seconds(30), milliseconds(100))) << first;
    const std::string cycle = valueOf(first, "vantrel_last_poll_timestamp_seconds");
    ASSERT_TRUE(e2e::WaitUntil([&] {
      second = e2e::HttpGet(exporter.port, "/metrics").body;
      const std::string now = valueOf(second, "vantrel_last_poll_timestamp_seconds");
      return !now.empty() && now != cycle;
    }, seconds(30), milliseconds(100))) << second;
    e2e::StopExporter(exporter);

    const std::string test = dir.Write("demo_test.yml", ruleTest(rules, first, second, c.firing));
    const auto [status, out] = promtoolTestRules(test);
    EXPECT_EQ(status, 0) << out;
  }
}

}  // namespace
}  // namespace vantrel
