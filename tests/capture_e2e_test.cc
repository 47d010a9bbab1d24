// vantrel -capture end to end: a capture of the simulated HMC holds none of
// the site's values (nor the password, the user or a token), their map lies
// beside it for its owner only, a replay of it through vantrel-hmcsim makes
// the exporter publish the captured cycle's series under the masked names,
// and a failed capture leaves nothing that looks like one.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

namespace vantrel {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// This and the user name are searched for as plain substrings of the whole capture, so they must
// be strings that cannot turn up there by chance.
constexpr const char* kPassword = "capture-secret-pw";
constexpr const char* kUser = "monitor7";

// A second network interface of the HMC, with an address of every kind.
const std::string kInterface =
    "<ManagementConsoleNetworkInterface schemaVersion=\"V1_0\"><InterfaceName>eth1</InterfaceName>"
    "<NetworkAddress>10.77.88.99 fd00:1234::77</NetworkAddress><Hostname>hmcprod7.corp.example.net</Hostname>"
    "<MACAddress>0A1B2C3D4E5F</MACAddress><WWPN>1000001090000001</WWPN>"
    "<Description>gateway 172.16.5.1, peer 0a:1b:2c:3d:4e:60</Description></ManagementConsoleNetworkInterface>\n";
// The first seven stand in kInterface as written. The last two are the first label and the domain
// of its host name, which the map must also hold as entries of their own.
const std::vector<std::string> kPlaced = {"10.77.88.99",      "fd00:1234::77", "hmcprod7.corp.example.net",
                                          "0A1B2C3D4E5F",     "1000001090000001", "172.16.5.1",
                                          "0a:1b:2c:3d:4e:60", "hmcprod7",        "corp.example.net"};

// A simulator with a small generated site behind it. The model is kept so that siteValues can list
// what was generated; the test itself calls Start.
struct simulatedHMC {
  hmcsim::HMCModel model;
  std::shared_ptr<hmcsim::Inventory> inventory;
  std::unique_ptr<hmcsim::Simulator> sim;

  simulatedHMC() {
    hmcsim::InventorySize size;
    size.systems = 2;
    size.vios_per_system = 1;
    size.lpars_per_system = 2;
    size.fcs_per_vios = 1;
    size.vfc_per_lpar = 1;
    size.samples = 1;
    model = hmcsim::GenerateModel(7, size);
    inventory = std::make_shared<hmcsim::Inventory>(model);
    // The sample time takes whole seconds, so the current time is cut to them.
    inventory->SetSampleTime(time_point_cast<seconds>(system_clock::now()));
    hmcsim::SimulatorOptions o;
    o.user = kUser;
    o.password = kPassword;
    sim = std::make_unique<hmcsim::Simulator>(o);
    sim->SetHandler(hmcsim::MakeInventoryHandler(inventory));
    std::string console = inventory->ManagementConsole();
    const std::string after = "</ManagementConsoleNetworkInterface>\n";
    // Puts the extra interface straight after the first one. The marker has to occur in the
    // generated feed: npos plus its length would wrap round to a small offset and split the XML
    // there.
    console.insert(console.find(after) + after.size(), kInterface);
    // The body is fixed text made once here; later changes to the inventory do not reach it.
    sim->SetRoute("/rest/api/uom/ManagementConsole", {.status = 200, .content_type = "application/atom+xml", .body = console});
  }

  // The model's names and serials.
  std::vector<std::string> siteValues() const {
    // Begins with the values placed by hand, so that they and the generated ones pass through the
    // same checks. Systems give a name and a serial number, VIOS and LPARs only a name.
    std::vector<std::string> out = kPlaced;
    out.push_back(model.Console.Name);
    out.push_back(model.Console.SerialNumber);
    for (const auto& s : model.Systems) {
      out.push_back(s.Name);
      out.push_back(s.SerialNumber);
      for (const auto& v : s.VIOS) out.push_back(v.Name);
      for (const auto& l : s.LPARs) out.push_back(l.Name);
    }
    return out;
  }
};

// Call it after Start, as both tests do, since it reads the simulator's port. The port must stay
// the second entry: the failure test overwrites it by index. With an hour between polls, no second
// cycle falls within a test.
std::vector<std::string> envFor(const hmcsim::Simulator& sim, const std::string& password = kPassword) {
  return {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + std::to_string(sim.Port()), std::string("VTRL_HMC_USER=") + kUser,
          "VTRL_HMC_PASSWORD=" + password, "VTRL_HMC_CA_FILE=" + sim.CAFile(), "VTRL_POLL_INTERVAL=1h"};
}

struct runResult {
  // Stays -1 when the program did not start or did not end in time, so it matches neither the
  // status 0 nor the 1 that the tests expect.
  int code = -1;
  std::string out;
};

runResult runCapture(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  auto p = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), args, env);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {};
  auto st = (*p)->Wait(seconds(30));
  EXPECT_TRUE(st.has_value() && st->exited);
  if (!st) return {};
  // Both streams are joined, so a message is found whichever of them it was written to.
  return {st->code, (*p)->Stdout() + (*p)->Stderr()};
}

// Every file of the capture, one after the other.
std::string allBytes(const std::string& dir) {
  std::string out;
  // Does not descend into folders, and the order of the files is unspecified, which is enough for
  // substring searches. The map lies beside the folder, so the originals it holds are not read
  // here.
  for (const auto& f : fs::directory_iterator(dir)) out += e2e::ReadFile(f.path());
  return out;
}

std::map<std::string, std::string> readMap(const std::string& path) {
  std::map<std::string, std::string> out;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  const std::string text = e2e::ReadFile(path);
  // A text that is not a JSON object gives an empty map, and the test then fails on the first
  // value it looks for.
  if (parser.parse(text).get(obj)) return out;
  // Keys and values are views into the parser's document, which ends with this function, hence the
  // copies.
  for (auto [k, v] : obj) out[std::string(k)] = std::string(v.get_string().value_unsafe());
  return out;
}

// The exposition's series but those of times, durations, requests and the
// active HMC's address (the replay listens on another port).
std::string comparable(const std::string& exposition) {
  // regex_match has to cover the whole line, hence the closing `.*`. The names act as prefixes:
  // `hmc_request` drops every series whose name continues from there.
  static const std::regex varying(
      "^vantrel_(poll_duration|last_poll|last_successful_poll|system_last_successful_poll|hmc_request|hmc_active|"
      "exporter_build_info|system_pcm_sample_age|scrape).*");
  std::istringstream in(exposition);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Also drops the # HELP and # TYPE lines and series of other prefixes. The order of the rest
    // is kept, so comparing two results compares order too.
    if (line.starts_with("vantrel_") && !std::regex_match(line, varying)) out += line + "\n";
  }
  return out;
}

// `text` with each original of the map replaced where it stands whole,
// longest first.
std::string throughMap(std::string text, const std::map<std::string, std::string>& map) {
  std::vector<std::pair<std::string, std::string>> byLength(map.begin(), map.end());
  // Length matters because `-` and `.` end a word: with originals db and db-2, trying db first
  // would match inside db-2 and leave the -2 behind.
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    // Looks at the character before in the source text, not in the output. In mydb the y rules out
    // a match of db; in db2 the 2 after it does.
    if (i == 0 || !word(text[i - 1])) {
      for (const auto& [from, to] : byLength) {
        const size_t end = i + from.size();
        // compare clamps at the end of the text, so an original longer than what is left is
        // unequal, and text[end] is read only within range.
        if (text.compare(i, from.size(), from) == 0 && (end == text.size() || !word(text[end]))) {
          out += to;
          // Continues after the original, so a replacement is not itself searched and cannot be
          // replaced a second time.
          i = end;
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

std::string scrapeFirstPublication(uint16_t port) {
  for (auto until = steady_clock::now() + seconds(20); steady_clock::now() < until;) {
    auto got = e2e::HttpDo(port, "GET", "/metrics");
    // The endpoint can answer before the first poll cycle is published, so a 200 alone is not
    // enough: a system's series must be there. After 20 s the result is empty, which fails the
    // caller's comparison.
    if (got.ok() && got->status == 200 && got->body.find("vantrel_managed_system_info{") != std::string::npos) {
      return got->body;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return "";
}

TEST(CaptureE2E, MasksTheSiteAndReplaysToTheSameSeries) {
  simulatedHMC hmc;
  ASSERT_TRUE(hmc.sim->Start().ok());
  e2e::TempDir tmp;
  const std::string dir = tmp.path + "/cap";
  const runResult r = runCapture(envFor(*hmc.sim), {"-capture", dir});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("capture written: "));
  EXPECT_THAT(r.out, HasSubstr("map of masked values: " + dir + ".map.json"));
  // Checked before the live exporter starts, as that one opens a session of its own.
  EXPECT_EQ(hmc.sim->GetCounters().live_sessions, 0);

  struct stat st {};
  ASSERT_EQ(stat((dir + ".map.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::map<std::string, std::string> map = readMap(dir + ".map.json");
  const std::string bytes = allBytes(dir);
  // Without this, an empty capture would pass all the searches below that expect to find nothing.
  ASSERT_THAT(bytes, HasSubstr("\"exchanges\""));
  for (const std::string& v : hmc.siteValues()) {
    EXPECT_TRUE(map.contains(v)) << v << " is not in the map";
    EXPECT_EQ(bytes.find(v), std::string::npos) << v << " is in the capture";
  }
  EXPECT_EQ(map.at(kUser), "user-1");
  // The tokens issued so far are those of the capture run, since no other client has logged on
  // yet.
  for (const std::string& secret : hmc.sim->IssuedTokens()) EXPECT_EQ(bytes.find(secret), std::string::npos);
  for (const std::string& secret : {std::string(kPassword), std::string(kUser)}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // The same value, wherever it stood, got one replacement.
  EXPECT_EQ(map.at("0A1B2C3D4E5F"), "020000000001");
  EXPECT_EQ(map.at("0a:1b:2c:3d:4e:60"), "02:00:00:00:00:02");
  // The full host name is masked as its label and domain joined by a dot, so the short and the
  // long form still belong together after masking.
  EXPECT_EQ(map.at("hmcprod7.corp.example.net"), map.at("hmcprod7") + "." + map.at("corp.example.net"));

  // What the exporter publishes polling the HMC, and polling the replay.
  e2e::Exporter live = e2e::StartExporter(envFor(*hmc.sim));
  const std::string original = comparable(scrapeFirstPublication(live.port));
  e2e::StopExporter(live);
  ASSERT_THAT(original, HasSubstr("vantrel_lpar_info{"));

  // Port 0 lets the system choose, so the port and the CA file are taken from the line that the
  // simulator prints once it is up.
  auto replay = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel-hmcsim/vantrel-hmcsim"),
                                    {"-listen", "127.0.0.1:0", "-replay", dir}, {});
  ASSERT_TRUE(replay.ok());
  auto started = (*replay)->WaitForLine("HMC simulator started", seconds(10));
  ASSERT_TRUE(started.has_value()) << (*replay)->Stdout() << (*replay)->Stderr();
  std::smatch m;
  // The matches point into the text held by `started`, which must stay alive while m is used.
  ASSERT_TRUE(std::regex_search(*started, m, std::regex("addr=127\\.0\\.0\\.1:(\\d+) ca_file=(\\S+)")));
  // Credentials differ on purpose from the captured ones: the replay has to accept any, as the
  // capture does not hold the real ones.
  e2e::Exporter onReplay = e2e::StartExporter({"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=" + m[1].str(),
                                               "VTRL_HMC_USER=anyone", "VTRL_HMC_PASSWORD=anything",
                                               "VTRL_HMC_CA_FILE=" + m[2].str(), "VTRL_POLL_INTERVAL=1h"});
  const std::string replayed = comparable(scrapeFirstPublication(onReplay.port));
  e2e::StopExporter(onReplay);
  // The two sides reach the masked names by different ways: the replayed exporter polled masked
  // answers, while this rewrites what was published from the unmasked ones.
  const std::string masked = throughMap(original, map);
  // Shows that the map changed something, so that the equality below is not one of untouched
  // texts.
  EXPECT_NE(masked, original);
  EXPECT_THAT(masked, HasSubstr("lpar=\"lpar-"));
  EXPECT_EQ(replayed, masked);
}

TEST(CaptureE2E, AFailedCaptureLeavesNoCapture) {
  simulatedHMC hmc;
  ASSERT_TRUE(hmc.sim->Start().ok());
  e2e::TempDir tmp;
  struct failure {
    std::string name;
    std::vector<std::string> env;
    bool occupied;
    std::string message;
  };
  std::vector<std::string> unreachable = envFor(*hmc.sim);
  // Entry 1 of envFor is the port; it is replaced by one on which nothing listens.
  unreachable[1] = "VTRL_HMC_PORT=" + std::to_string(e2e::FreePort());
  for (const failure& f : std::vector<failure>{
           {"refused logon", envFor(*hmc.sim, "wrong"), false, "vHMC session setup failed"},
           {"unreachable HMC", unreachable, false, "vHMC session setup failed"},
           {"occupied directory", envFor(*hmc.sim), true, "exists and is not empty"},
       }) {
    SCOPED_TRACE(f.name);
    const std::string dir = tmp.path + "/" + f.name;
    if (f.occupied) {
      fs::create_directory(dir);
      // The temporary stream closes at the end of the statement, so the file is complete on disk
      // before the program runs.
      std::ofstream(dir + "/mine") << "keep";
    }
    const runResult r = runCapture(f.env, {"-capture", dir});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr(f.message));
    EXPECT_THAT(r.out, HasSubstr("capture failed, nothing written"));
    EXPECT_FALSE(fs::exists(dir + "/index.json"));
    EXPECT_FALSE(fs::exists(dir + ".map.json"));
    // For the occupied directory, the file that was there must be unchanged; for the others this
    // compares two empty strings.
    EXPECT_EQ(f.occupied ? e2e::ReadFile(dir + "/mine") : "", f.occupied ? "keep" : "");
  }
  // Nothing else beside them, half-written or not.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path)) ++entries;
  // The one entry is the occupied directory made by the test. The two failed logons must leave
  // neither their directory nor a temporary one.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vantrel
