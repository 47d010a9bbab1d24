// The README kept true to the code: its count of families and its metrics
// reference name exactly the families of the catalogue's tables and of a
// real scrape of the exporter, with their types and label names in order,
// and its configuration table names exactly the VTRL_ variables the
// configuration code reads; each of them is also a known setting of the
// start-up check.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/collector/catalogue.h"
#include "internal/config/settings.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

struct family {
  std::string type;                 // "gauge", "counter"
  std::vector<std::string> labels;  // in order; empty for none
  bool operator==(const family&) const = default;
};

std::ostream& operator<<(std::ostream& os, const family& f) {
  os << f.type << " {";
  for (size_t i = 0; i < f.labels.size(); ++i) os << (i ? ", " : "") << f.labels[i];
  return os << "}";
}

// The lines of the README section that starts with `heading` (a "## " or
// "### " line), up to the next heading of the same or a higher level.
// Lines in code blocks are never headings.
std::vector<std::string> section(const std::string& readme, const std::string& heading) {
  const size_t level = heading.find(' ');
  std::vector<std::string> out;
  std::istringstream in(readme);
  bool inside = false, code = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) code = !code;
    if (code || line.starts_with("```")) {
      if (inside) out.push_back(line);
      continue;
    }
    if (line == heading) {
      inside = true;
      continue;
    }
    if (inside && line.starts_with("#")) {
      const size_t l = line.find(' ');
      if (l != std::string::npos && l <= level && line.find_first_not_of('#') == l) break;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// The cells of a Markdown table row, trimmed.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      const size_t b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
      out.push_back(b == std::string::npos ? "" : cur.substr(b, e - b + 1));
      cur.clear();
    } else {
      cur += row[i];
    }
  }
  return out;
}

std::string unquote(const std::string& cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
  return cell;
}

// The metrics reference: every table row of the "## Metrics" section whose
// first cell is a metric name in backticks.
std::map<std::string, family> readmeMetrics(const std::string& readme) {
  std::map<std::string, family> out;
  static const std::regex name("^`[a-zA-Z_:][a-zA-Z0-9_:]*`$");
  for (const std::string& line : section(readme, "## Metrics")) {
    if (!line.starts_with("|")) continue;
    const auto c = cells(line);
    if (c.size() < 4 || !std::regex_match(c[0], name)) continue;
    family f{c[1], {}};
    if (c[2] != "—" && !c[2].empty()) {
      std::istringstream labels(c[2]);
      for (std::string l; std::getline(labels, l, ',');) {
        const size_t b = l.find_first_not_of(' '), e = l.find_last_not_of(' ');
        f.labels.push_back(l.substr(b, e - b + 1));
      }
    }
    EXPECT_TRUE(out.emplace(unquote(c[0]), f).second) << "listed twice: " << c[0];
  }
  return out;
}

// The label names of a sample line, in order.
std::vector<std::string> labelNames(const std::string& sample) {
  std::vector<std::string> out;
  size_t i = sample.find('{');
  if (i == std::string::npos || sample.find(' ') < i) return out;
  ++i;
  while (i < sample.size() && sample[i] != '}') {
    const size_t eq = sample.find('=', i);
    if (eq == std::string::npos) break;
    out.push_back(sample.substr(i, eq - i));
    i = eq + 2;  // past ="
    for (; i < sample.size() && sample[i] != '"'; ++i) {
      if (sample[i] == '\\') ++i;
    }
    i += 1;                                      // past the closing quote
    if (i < sample.size() && sample[i] == ',') ++i;
  }
  return out;
}

// The families of a text exposition, with the label names of their first
// sample.
std::map<std::string, family> scrapedFamilies(const std::string& exposition) {
  std::map<std::string, family> out;
  std::istringstream in(exposition);
  std::string current;
  bool first_sample = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream f(line.substr(7));
      std::string type;
      f >> current >> type;
      out[current].type = type;
      first_sample = true;
    } else if (!line.empty() && line[0] != '#' && first_sample) {
      out[current].labels = labelNames(line);
      // A histogram's first sample is a bucket; "le" is the format's own.
      if (out[current].type == "histogram" && !out[current].labels.empty() &&
          out[current].labels.back() == "le") {
        out[current].labels.pop_back();
      }
      first_sample = false;
    }
  }
  return out;
}

// The catalogue's families, from its tables.
std::map<std::string, family> catalogueFamilies() {
  std::map<std::string, family> out;
  for (const collector::familyDescription& f : collector::catalogue()) {
    out[std::string(f.name)] = family{std::string(f.type), {f.labelNames.begin(), f.labelNames.end()}};
  }
  return out;
}

// What differs between the README's families and the catalogue's.
std::vector<std::string> disagreements(const std::map<std::string, family>& documented,
                                       const std::map<std::string, family>& catalogue) {
  std::vector<std::string> out;
  for (const auto& [name, f] : catalogue) {
    const auto d = documented.find(name);
    if (d == documented.end()) {
      out.push_back("in the catalogue but not in the README: " + name);
    } else if (!(d->second == f)) {
      std::ostringstream msg;
      msg << name << ": README lists " << d->second << ", the catalogue " << f;
      out.push_back(msg.str());
    }
  }
  // The README also lists the process and handler metrics, which are not
  // the catalogue's.
  for (const auto& [name, f] : documented) {
    if (name.starts_with("vantrel_") && !catalogue.contains(name)) {
      out.push_back("in the README but not in the catalogue: " + name);
    }
  }
  return out;
}

// A scrape of the real exporter after a complete publication against a
// simulated HMC on which one LPAR's performance data fails, so that the
// error counter has a series too.
std::string scrapeWholeCatalogue(std::string* diagnostics) {
  hmcsim::InventorySize size;
  size.systems = 1;
  size.lpars_per_system = 2;
  const hmcsim::HMCModel model = hmcsim::GenerateModel(3, size);
  auto inventory = std::make_shared<hmcsim::Inventory>(model);
  inventory->SetFault(model.Systems[0].LPARs[0].UUID, hmcsim::Resource::kPCMFeed,
                      hmcsim::FaultKind::kServerError);
  hmcsim::SimulatorOptions o;
  o.password = "readme-secret";
  hmcsim::Simulator sim(o);
  sim.SetHandler(hmcsim::MakeInventoryHandler(inventory));
  if (!sim.Start().ok()) return "";
  const uint16_t port = e2e::FreePort();
  auto proc = e2e::Process::Start(
      e2e::ProgramPath("cmd/vantrel/vantrel"), {},
      {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(sim.Port()), "VTRL_HMC_USER=hscroot",
       "VTRL_HMC_PASSWORD=readme-secret", "VTRL_HMC_CA_FILE=" + sim.CAFile(),
       "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port), "VTRL_POLL_INTERVAL=1h"});
  if (!proc.ok()) {
    *diagnostics = proc.error().message();
    return "";
  }
  std::string body;
  const auto give_up = steady_clock::now() + seconds(20);
  while (steady_clock::now() < give_up) {
    auto got = e2e::HttpDo(port, "GET", "/metrics");
    if (got.ok() && got->status == 200 && got->body.find("vantrel_managed_system_info{") != std::string::npos &&
        got->body.find("vantrel_errors_total{") != std::string::npos &&
        got->body.find("\nvantrel_last_successful_poll_timestamp_seconds ") != std::string::npos &&
        got->body.find("promhttp_metric_handler_requests_total{") != std::string::npos) {
      body = got->body;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  (void)(*proc)->Signal(SIGTERM);
  (void)(*proc)->Wait(seconds(15));
  *diagnostics = (*proc)->Stdout();
  return body;
}

TEST(Readme, MetricsReferenceMatchesTheScrapedFamilies) {
  const auto documented = readmeMetrics(e2e::ReadFile(fs::path(e2e::SourceDir()) / "README.md"));
  ASSERT_FALSE(documented.empty());

  std::string diagnostics;
  const std::string exposition = scrapeWholeCatalogue(&diagnostics);
  ASSERT_FALSE(exposition.empty()) << diagnostics;
  const auto scraped = scrapedFamilies(exposition);

  // The scrape shows the whole catalogue, not only the families that
  // happened to have series.
  size_t ours = 0;
  for (const auto& [name, f] : scraped) ours += name.starts_with("vantrel_");
  EXPECT_EQ(ours, catalogueFamilies().size());

  for (const auto& [name, f] : scraped) {
    const auto d = documented.find(name);
    if (d == documented.end()) {
      ADD_FAILURE() << "served but not in the README: " << name << " " << f;
    } else {
      EXPECT_EQ(d->second, f) << name << ": README lists " << d->second << ", served " << f;
    }
  }
  for (const auto& [name, f] : documented) {
    EXPECT_TRUE(scraped.contains(name)) << "in the README but not served: " << name;
  }
}

// The VTRL_ names the configuration code reads: the keys it passes to its
// readers (prefixed with VTRL_) and any full VTRL_ name in its sources.
std::set<std::string> variablesInCode() {
  std::set<std::string> out;
  static const std::regex key(R"re(\b(?:env|parseSetting)\(\s*"([A-Z0-9_]+)")re");
  static const std::regex full(R"(\bVTRL_[A-Z0-9_]+)");
  for (const auto& entry : fs::directory_iterator(fs::path(e2e::SourceDir()) / "internal/config")) {
    const std::string file = entry.path().filename().string();
    if (!(file.ends_with(".cc") || file.ends_with(".h")) || file.ends_with("_test.cc")) continue;
    const std::string text = e2e::ReadFile(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
      out.insert("VTRL_" + (*it)[1].str());
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), full); it != std::sregex_iterator(); ++it) {
      out.insert(it->str());
    }
  }
  return out;
}

TEST(Readme, MetricsReferenceMatchesTheCatalogueTables) {
  const std::string readme = e2e::ReadFile(fs::path(e2e::SourceDir()) / "README.md");
  const auto catalogue = catalogueFamilies();
  // The families of the HMC and the exporter, and the two of the HMC list.
  ASSERT_EQ(catalogue.size(), 137u);
  for (const std::string& d : disagreements(readmeMetrics(readme), catalogue)) ADD_FAILURE() << d;
  // The introduction's count is the catalogue's.
  static const std::regex serves(R"(serves (\d+) metric families)");
  std::smatch count;
  ASSERT_TRUE(std::regex_search(readme, count, serves)) << "the introduction gives no count";
  EXPECT_EQ(std::stoul(count[1].str()), catalogue.size());

  // The check sees a family missing from the README, and a label out of
  // order.
  std::string missing = readme;
  const size_t row = missing.find("\n| `vantrel_lpar_vfc_reads` |");
  ASSERT_NE(row, std::string::npos);
  missing.erase(row, missing.find('\n', row + 1) - row);
  EXPECT_EQ(disagreements(readmeMetrics(missing), catalogue),
            std::vector<std::string>{"in the catalogue but not in the README: vantrel_lpar_vfc_reads"});
  auto swapped = catalogue;
  std::swap(swapped["vantrel_up"].type, swapped["vantrel_errors_total"].type);
  EXPECT_EQ(disagreements(readmeMetrics(readme), swapped).size(), 2u);
}

TEST(Readme, ConfigurationTableNamesExactlyTheVariablesTheCodeReads) {
  std::set<std::string> documented;
  for (const std::string& line : section(e2e::ReadFile(fs::path(e2e::SourceDir()) / "README.md"), "## Configuration")) {
    if (!line.starts_with("| `VTRL_")) continue;
    documented.insert(unquote(cells(line)[0]));
  }
  const std::set<std::string> read = variablesInCode();
  // The scan found the settings at all.
  ASSERT_TRUE(read.contains("VTRL_HMC_HOST") && read.contains("VTRL_POLL_INTERVAL")) << read.size();
  for (const std::string& v : read) EXPECT_TRUE(documented.contains(v)) << "read but not in the README: " << v;
  for (const std::string& v : documented) EXPECT_TRUE(read.contains(v)) << "in the README but not read: " << v;
}

// Every variable the configuration code reads is in the table of known
// settings, or the exporter would warn about it as unknown.
TEST(Readme, EveryVariableTheCodeReadsIsAKnownSetting) {
  std::set<std::string> known;
  for (const config::Setting& s : config::KnownSettings()) known.insert("VTRL_" + std::string(s.key));
  for (const std::string& v : variablesInCode()) EXPECT_TRUE(known.contains(v)) << "not in settings.cc: " << v;
}

}  // namespace
}  // namespace vantrel
