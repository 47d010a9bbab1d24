// Feeds whose texts (names, states, serials, ids) carry invalid UTF-8, quotes,
// backslashes and line breaks: the running exporter publishes label values
// that are valid UTF-8 and a scrape that promtool reads without error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/text.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kPassword[] = "utf8-test-pw";

TEST(InvalidUTF8, LabelValuesArePublishedAsValidUTF8) {
  hmcsim::InventorySize size;
  size.systems = 2;
  size.vios_per_system = 1;
  size.lpars_per_system = 2;
  size.samples = 1;
  auto inventory = std::make_shared<hmcsim::Inventory>(hmcsim::GenerateModel(3, size));
  // Every kind of broken sequence: a stray byte, a cut sequence, a surrogate,
  // an overlong form, a code point past U+10FFFF; and the characters the
  // exposition must escape.
  inventory->Update([](hmcsim::HMCModel& m) {
    int i = 0;
    for (hmcsim::SimSystem& s : m.Systems) {
      const std::string n = std::to_string(i++);
      s.Name = "sys\xff" + n;
      s.State = "oper\xc3" "ating";
      s.MachineType = "\xed\xa0\x80" "9080";
      s.Model = "M\xc0\xaf" "9S";
      s.SerialNumber = "\xf4\x90\x80\x80" "78" + n;
      s.FirmwareLevel = "FW\"9\\50\n1";
      for (hmcsim::SimVIOS& v : s.VIOS) {
        v.Name = "vios\xfe" + n;
        v.State = "running\x80";
      }
      for (hmcsim::SimLPAR& l : s.LPARs) {
        l.Name = l.Name + "\xe2\x82";
        l.SystemName = s.Name;
        l.State = "not \"activated\"\\\x9f";
        l.OSType = "AIX\xc3\x28";
        l.OSVersion = "7.3\n\xff";
        l.LogicalSerial = "\xf8\x88\x80\x80\x80";
        l.Type = "AIX/Linux\xa0";
      }
    }
    // An id with a broken byte: it goes into request paths too.
    m.Systems[1].LPARs[1].UUID += "\xff";
  });

  hmcsim::SimulatorOptions o;
  o.password = kPassword;
  hmcsim::Simulator sim(o);
  sim.SetHandler(hmcsim::MakeInventoryHandler(inventory));
  ASSERT_TRUE(sim.Start().ok());
  const uint16_t port = e2e::FreePort();
  auto p = e2e::Process::Start(e2e::ProgramPath("cmd/vantrel/vantrel"), {},
                               {"VTRL_HMC_HOST=localhost", "VTRL_HMC_PORT=" + std::to_string(sim.Port()),
                                "VTRL_HMC_USER=hscroot", std::string("VTRL_HMC_PASSWORD=") + kPassword,
                                "VTRL_HMC_CA_FILE=" + sim.CAFile(),
                                "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port), "VTRL_POLL_INTERVAL=1h"});
  ASSERT_TRUE(p.ok()) << p.error().message();

  std::string body;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    auto got = e2e::HttpDo(port, "GET", "/metrics");
    if (got.ok() && got->body.find("vantrel_lpar_info{") != std::string::npos) {
      body = got->body;
      break;
    }
  }
  ASSERT_FALSE(body.empty()) << (*p)->Stdout();

  EXPECT_TRUE(IsValidUTF8(body));
  // The broken bytes became U+FFFD; the rest of each text is kept.
  EXPECT_THAT(body, HasSubstr("vantrel_managed_system_info{name=\"sys\xEF\xBF\xBD" "0\""));
  EXPECT_THAT(body, HasSubstr("firmware_level=\"FW\\\"9\\\\50\\n1\""));
  EXPECT_THAT(body, HasSubstr("state=\"not \\\"activated\\\"\\\\\xEF\xBF\xBD\""));
  EXPECT_THAT(body, HasSubstr("vantrel_lpar_info{system=\"sys\xEF\xBF\xBD" "1\""));

  const auto [status, out] = e2e::Promtool(body);
  ASSERT_TRUE(status == 0 || status == 3) << out;
  std::istringstream findings(out);
  for (std::string line; std::getline(findings, line);) {
    // Only lint about names the catalogue fixes, never a parse error.
    if (line.empty()) continue;
    EXPECT_TRUE(line.find("suffix") != std::string::npos || line.find("base unit") != std::string::npos) << line;
  }

  ASSERT_TRUE((*p)->Signal(SIGTERM).ok());
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace vantrel
