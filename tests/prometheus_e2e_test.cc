// The exporter with a real Prometheus in the loop: the built vantrel program
// against a simulated HMC, scraped every second by Debian's prometheus with
// the shipped alert rules loaded. Through Prometheus's HTTP API: the target
// is up, the rules load and evaluate, and every expression of the shipped
// dashboard and alert rules is valid PromQL that (but for the panels meant to
// be empty on a healthy HMC) returns data.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <simdjson.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vantrel {
namespace {

using namespace std::chrono;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPassword = "prom-e2e-secret";
// What Grafana's $__rate_interval becomes: four scrapes of 1 s and more, so
// that rate() has at least two samples in every window.
constexpr const char* kRateInterval = "10s";

// A query parameter's value, form-encoded.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An instant query's outcome: the API's status and error, and the number of
// results (vector elements, or 1 for a scalar) with their first value.
struct queryResult {
  bool success = false;
  std::string error;  // the API's error, or what went wrong on the way
  size_t results = 0;
  double first_value = 0;
  std::vector<std::map<std::string, std::string>> labels;  // of each vector element
};

queryResult query(uint16_t port, const std::string& expr) {
  queryResult q;
  const e2e::HttpGetResult r = e2e::HttpGet(port, "/api/v1/query?query=" + escape(expr));
  if (r.status == 0) {
    q.error = r.error;
    return q;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(r.body).get(doc) != simdjson::SUCCESS) {
    q.error = "HTTP " + std::to_string(r.status) + ", not JSON: " + r.body.substr(0, 200);
    return q;
  }
  std::string_view status, error;
  if (doc["status"].get(status) == simdjson::SUCCESS) q.success = status == "success";
  if (doc["error"].get(error) == simdjson::SUCCESS) q.error = std::string(error);
  if (!q.success) return q;
  std::string_view type;
  simdjson::dom::element result;
  if (doc["data"]["resultType"].get(type) != simdjson::SUCCESS ||
      doc["data"]["result"].get(result) != simdjson::SUCCESS) {
    q.success = false;
    q.error = "no data in " + r.body.substr(0, 200);
    return q;
  }
  const auto valueOf = [](simdjson::dom::element pair) {
    std::string_view v;
    if (pair.at(1).get(v) != simdjson::SUCCESS) return 0.0;
    return std::strtod(std::string(v).c_str(), nullptr);
  };
  if (type == "scalar") {
    q.results = 1;
    q.first_value = valueOf(result);
    return q;
  }
  for (simdjson::dom::element e : result.get_array()) {
    if (q.results++ == 0) q.first_value = valueOf(e["value"]);
    std::map<std::string, std::string> labels;
    simdjson::dom::object metric;
    if (e["metric"].get(metric) == simdjson::SUCCESS) {
      for (auto [k, v] : metric) labels[std::string(k)] = std::string(v.get_string().value_unsafe());
    }
    q.labels.push_back(std::move(labels));
  }
  return q;
}

// The string member `key` of an object, or `def` when absent.
std::string member(simdjson::dom::element e, const char* key, std::string def = "") {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return def;
  return std::string(v);
}

// A label value as a regular expression matching only itself, written for a
// PromQL double-quoted string (a backslash doubled).
std::string regexQuote(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += "\\\\";
    out += c;
  }
  return out;
}

// The Prometheus configuration: one job scraping the exporter every second
// and the shipped alert rules evaluated every second.
std::string prometheusConfig(uint16_t exporter_port, const std::string& rules) {
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "rule_files:\n"
         "  - " + rules + "\n"
         "scrape_configs:\n"
         "  - job_name: vantrel\n"
         "    static_configs:\n"
         "      - targets: [\"127.0.0.1:" + std::to_string(exporter_port) + "\"]\n";
}

struct dashboardExpr {
  std::string panel;
  std::string expr;
  bool empty_when_healthy = false;
  std::string unit;  // of the query's series: its override by refId, or the panel's
  std::string panel_datasource, datasource;  // the uids the panel and the query name
};

// The unit a panel gives the series of the query `ref_id`.
std::string unitOf(simdjson::dom::element panel, const std::string& ref_id) {
  std::string unit = member(panel["fieldConfig"]["defaults"], "unit");
  simdjson::dom::array overrides;
  if (panel["fieldConfig"]["overrides"].get(overrides) != simdjson::SUCCESS) return unit;
  for (simdjson::dom::element o : overrides) {
    if (member(o["matcher"], "id") != "byFrameRefID" || member(o["matcher"], "options") != ref_id) continue;
    for (simdjson::dom::element prop : o["properties"].get_array()) {
      if (member(prop, "id") == "unit") unit = member(prop, "value");
    }
  }
  return unit;
}

// Every panel's query, rows' nested panels included, and every panel's id.
// A panel whose description says it is empty on a healthy HMC is marked so:
// its query need not return data here.
void collectPanels(simdjson::dom::array panels, std::vector<dashboardExpr>& out, std::vector<int64_t>& ids) {
  for (simdjson::dom::element p : panels) {
    int64_t id = 0;
    if (p["id"].get(id) == simdjson::SUCCESS) ids.push_back(id);
    const std::string title = member(p, "title");
    const bool empty = member(p, "description").find("Empty on a healthy HMC") != std::string::npos;
    simdjson::dom::array targets;
    if (p["targets"].get(targets) == simdjson::SUCCESS) {
      for (simdjson::dom::element t : targets) {
        std::string_view expr;
        if (t["expr"].get(expr) == simdjson::SUCCESS) {
          out.push_back({title, std::string(expr), empty, unitOf(p, member(t, "refId")),
                         member(p["datasource"], "uid"), member(t["datasource"], "uid")});
        }
      }
    }
    simdjson::dom::array nested;
    if (p["panels"].get(nested) == simdjson::SUCCESS) collectPanels(nested, out, ids);
  }
}

struct dashboard {
  std::vector<dashboardExpr> exprs;
  std::vector<int64_t> panel_ids;
  bool has_inputs = false;  // "__inputs": data sources asked for at import
  std::map<std::string, std::string> variables;  // name → value for "All"
  std::vector<std::pair<std::string, std::string>> variable_queries;  // name, query
};

dashboard readDashboard(const std::string& json) {
  dashboard d;
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(json);
  collectPanels(doc["panels"].get_array(), d.exprs, d.panel_ids);
  simdjson::dom::element inputs;
  d.has_inputs = doc["__inputs"].get(inputs) == simdjson::SUCCESS;
  for (simdjson::dom::element v : doc["templating"]["list"].get_array()) {
    const std::string name = member(v, "name");
    d.variables[name] = member(v, "allValue", ".*");
    if (member(v, "type") != "query") continue;
    std::string_view q;
    if (v["query"]["query"].get(q) == simdjson::SUCCESS || v["query"].get(q) == simdjson::SUCCESS) {
      d.variable_queries.emplace_back(name, std::string(q));
    }
  }
  return d;
}

// The expression as Grafana sends it with every selector on "All": its
// variables replaced by their "All" value and the interval macros by
// durations that suit 1 s scrapes. Anything left behind a '$' is a variable
// the dashboard does not define.
std::string substitute(std::string expr, const std::map<std::string, std::string>& variables) {
  std::map<std::string, std::string> values = variables;
  values["__rate_interval"] = kRateInterval;
  values["__interval"] = kRateInterval;
  values["__range"] = "1m";
  std::string out;
  static const std::regex var(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?)");
  auto it = std::sregex_iterator(expr.begin(), expr.end(), var);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(expr, last, static_cast<size_t>(m.position()) - last);
    const auto v = values.find(m[1].str());
    out += v != values.end() ? v->second : m.str();
    last = static_cast<size_t>(m.position() + m.length());
  }
  out.append(expr, last);
  return out;
}

// The dashboard's form, without Prometheus: every panel and query reads the
// one data-source selector (no import input beside it that nothing uses),
// panel ids are unique, and each query's series are shown in the unit of
// their family: megabytes of the HMC (binary) as such, the adapters' bytes
// (per-second averages over the sample) as bytes per second, the process's
// bytes as bytes, and nothing else on a byte axis.
TEST(Dashboard, OneDataSourceUniqueIdsAndUnitsOfTheSeries) {
  const dashboard dash =
      readDashboard(e2e::ReadFile(e2e::SourceDir() + "/deploy/grafana/vantrel-dashboard.json"));
  ASSERT_FALSE(dash.exprs.empty());
  EXPECT_FALSE(dash.has_inputs);
  EXPECT_TRUE(dash.variables.contains("datasource"));
  const std::set<int64_t> ids(dash.panel_ids.begin(), dash.panel_ids.end());
  EXPECT_EQ(ids.size(), dash.panel_ids.size()) << "panel ids repeat";
  static const std::regex megabytes(R"(\b\w+_megabytes\b)"), rates(R"(\bvantrel_\w+_bytes\b)"),
      bytes(R"(\b\w+_bytes(_total)?\b)");
  const std::set<std::string> byteUnits = {"bytes", "decbytes", "mbytes", "decmbytes", "kbytes",
                                           "deckbytes", "Bps", "binBps"};
  for (const dashboardExpr& e : dash.exprs) {
    EXPECT_EQ(e.panel_datasource, "${datasource}") << e.panel;
    EXPECT_EQ(e.datasource, "${datasource}") << e.panel << ": " << e.expr;
    if (std::regex_search(e.expr, megabytes)) {
      EXPECT_EQ(e.unit, "mbytes") << e.panel << ": " << e.expr;
    } else if (std::regex_search(e.expr, rates)) {
      EXPECT_EQ(e.unit, "Bps") << e.panel << ": " << e.expr;
    } else if (std::regex_search(e.expr, bytes)) {
      EXPECT_TRUE(e.unit == "bytes" || e.unit == "decbytes") << e.panel << ": " << e.expr << " in " << e.unit;
    } else {
      EXPECT_FALSE(byteUnits.contains(e.unit)) << e.panel << ": " << e.expr << " in " << e.unit;
    }
  }
}

TEST(PrometheusE2E, ScrapesTheExporterAndRunsTheDashboardAndAlertQueries) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
  }
  const std::string src = e2e::SourceDir();
  const std::string rules = src + "/deploy/prometheus/vantrel-alerts.yml";
  const dashboard dash = readDashboard(e2e::ReadFile(src + "/deploy/grafana/vantrel-dashboard.json"));
  ASSERT_FALSE(dash.exprs.empty());

  // The simulated HMC with a small inventory, every kind of adapter present.
  hmcsim::InventorySize size;
  size.systems = 2;
  size.lpars_per_system = 3;
  auto inventory = hmcsim::GenerateInventory(7, size);
  hmcsim::SimulatorOptions o;
  o.password = kPassword;
  hmcsim::Simulator sim(o);
  sim.SetHandler(hmcsim::MakeInventoryHandler(inventory));
  ASSERT_TRUE(sim.Start().ok());

  const uint16_t exporter_port = e2e::FreePort();
  auto exporter = e2e::Process::Start(
      e2e::ProgramPath("cmd/vantrel/vantrel"), {},
      {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(sim.Port()), "VTRL_HMC_USER=hscroot",
       std::string("VTRL_HMC_PASSWORD=") + kPassword, "VTRL_HMC_CA_FILE=" + sim.CAFile(),
       "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(exporter_port), "VTRL_POLL_INTERVAL=1s"});
  ASSERT_TRUE(exporter.ok()) << exporter.error().message();

  e2e::TempDir dir("vantrel-prom-e2e");
  ASSERT_FALSE(dir.path.empty());
  const std::string config = dir.path + "/prometheus.yml";
  std::ofstream(config) << prometheusConfig(exporter_port, rules);
  const uint16_t prom_port = e2e::FreePort();
  auto prom = e2e::Process::Start(
      kPrometheus,
      {"--config.file=" + config, "--storage.tsdb.path=" + dir.path + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
      {"HOME=" + dir.path});
  ASSERT_TRUE(prom.ok()) << prom.error().message();
  const auto diagnostics = [&] {
    return "prometheus stderr:\n" + (*prom)->Stderr() + "\nvantrel stdout:\n" + (*exporter)->Stdout();
  };

  // Prometheus has scraped at least two complete publications. It ends at
  // once when its configuration or a rule file does not load.
  bool prometheus_ended = false;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        prometheus_ended = (*prom)->Wait(milliseconds(0)).has_value();
        const queryResult q = query(prom_port, "min(count_over_time(vantrel_lpar_info[1m]))");
        return prometheus_ended || (q.success && q.results == 1 && q.first_value >= 2);
      },
      seconds(40), milliseconds(200)))
      << diagnostics();
  ASSERT_FALSE(prometheus_ended) << diagnostics();

  // The one target is up.
  {
    const e2e::HttpGetResult r = e2e::HttpGet(prom_port, "/api/v1/targets?state=active");
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    simdjson::dom::parser parser;
    simdjson::dom::array targets = parser.parse(r.body)["data"]["activeTargets"].get_array();
    ASSERT_EQ(targets.size(), 1u) << r.body;
    std::string_view health, job, last_error;
    simdjson::dom::element t = targets.at(0);
    ASSERT_EQ(t["health"].get(health), simdjson::SUCCESS);
    ASSERT_EQ(t["labels"]["job"].get(job), simdjson::SUCCESS);
    ASSERT_EQ(t["lastError"].get(last_error), simdjson::SUCCESS);
    EXPECT_EQ(health, "up") << r.body;
    EXPECT_EQ(job, "vantrel");
    EXPECT_EQ(last_error, "");
  }

  // The configured interval (VTRL_POLL_INTERVAL=1s), which the poll-slow
  // alert and the dashboard compare the cycles with.
  {
    const queryResult q = query(prom_port, "vantrel_poll_interval_seconds");
    ASSERT_TRUE(q.success) << q.error;
    EXPECT_EQ(q.results, 1u);
    EXPECT_EQ(q.first_value, 1.0);
  }

  // Every alert rule of the file is loaded and evaluates without error
  // (health "unknown" until its first evaluation).
  const std::string rules_text = e2e::ReadFile(rules);
  static const std::regex alert(R"(\n\s*- alert:)");
  const auto declared =
      std::distance(std::sregex_iterator(rules_text.begin(), rules_text.end(), alert), std::sregex_iterator());
  ASSERT_GT(declared, 0);
  struct loadedRule {
    std::string name, query, health, error;
  };
  std::vector<loadedRule> loaded;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        loaded.clear();
        const e2e::HttpGetResult r = e2e::HttpGet(prom_port, "/api/v1/rules");
        simdjson::dom::parser parser;
        simdjson::dom::array groups;
        if (r.status != 200 || parser.parse(r.body)["data"]["groups"].get(groups) != simdjson::SUCCESS) {
          return false;
        }
        bool evaluated = true;
        for (simdjson::dom::element g : groups) {
          for (simdjson::dom::element rule : g["rules"].get_array()) {
            loaded.push_back({member(rule, "name"), member(rule, "query"), member(rule, "health"),
                              member(rule, "lastError")});
            if (loaded.back().health == "unknown") evaluated = false;
          }
        }
        return evaluated && !loaded.empty();
      },
      seconds(15), milliseconds(200)))
      << diagnostics();
  EXPECT_EQ(static_cast<long>(loaded.size()), declared);
  for (const loadedRule& rule : loaded) {
    EXPECT_EQ(rule.health, "ok") << rule.name << ": " << rule.error;
    const queryResult q = query(prom_port, rule.query);
    EXPECT_TRUE(q.success) << "alert " << rule.name << ": " << rule.query << ": " << q.error;
  }

  // The selectors' label_values(selector, label) queries, in the order
  // Grafana resolves them: the selector returns series carrying the label.
  // Besides "All", one value of each selector is chosen from its own query
  // (the first, sorted), as a user picking one system, LPAR and VIOS would.
  std::map<std::string, std::string> one = dash.variables;
  static const std::regex label_values(R"(^\s*label_values\((.+),\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)\s*$)");
  for (const auto& [name, text] : dash.variable_queries) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, label_values)) << name << ": " << text;
    const std::string label = m[2].str();
    for (const auto* values : std::array<const std::map<std::string, std::string>*, 2>{&dash.variables, &one}) {
      const std::string selector = substitute(m[1].str(), *values);
      const queryResult q = query(prom_port, selector);
      ASSERT_TRUE(q.success) << name << ": " << selector << ": " << q.error;
      EXPECT_GT(q.results, 0u) << name << ": no series for " << selector;
      std::set<std::string> found;
      for (const auto& labels : q.labels) {
        if (const auto l = labels.find(label); l != labels.end()) found.insert(l->second);
      }
      EXPECT_FALSE(found.empty()) << name << ": no series of " << selector << " has the label " << label;
      if (values == &one && !found.empty()) one[name] = regexQuote(*found.begin());
    }
  }

  // Every dashboard query is valid, uses only defined variables and, but for
  // the panels documented as empty on a healthy HMC, returns data: with
  // every selector on "All" and with one value chosen in each.
  size_t expected_empty = 0;
  for (const dashboardExpr& e : dash.exprs) {
    for (const auto* values : std::array<const std::map<std::string, std::string>*, 2>{&dash.variables, &one}) {
      const std::string expr = substitute(e.expr, *values);
      EXPECT_EQ(expr.find('$'), std::string::npos) << e.panel << ": undefined variable in " << e.expr;
      const queryResult q = query(prom_port, expr);
      EXPECT_TRUE(q.success) << e.panel << ": " << expr << ": " << q.error;
      if (!e.empty_when_healthy) {
        EXPECT_GT(q.results, 0u) << e.panel << ": no data for " << expr;
      }
    }
    expected_empty += e.empty_when_healthy;
  }
  // The errors panel is the one documented as empty; if its description
  // changed, every panel would be required to return data and this would
  // show why.
  EXPECT_GE(expected_empty, 1u);

  ASSERT_TRUE((*prom)->Signal(SIGTERM).ok());
  EXPECT_TRUE((*prom)->Wait(seconds(15)).has_value()) << "prometheus did not stop on SIGTERM";
  ASSERT_TRUE((*exporter)->Signal(SIGTERM).ok());
  const auto st = (*exporter)->Wait(seconds(15));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace vantrel
