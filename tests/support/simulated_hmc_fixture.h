// For tests that read through the real client: a simulated HMC serving a
// generated inventory over TLS on loopback, and a client logged on to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/base/context.h"
#include "internal/hmc/client.h"
#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::hmc {

class SimulatedHMCTest : public ::testing::Test {
 protected:
  // Called from a fixture's SetUp; a failure ends the test there.
  void StartHMC(uint64_t seed, const hmcsim::InventorySize& size) {
    using namespace std::chrono_literals;
    inv = hmcsim::GenerateInventory(seed, size);
    hmcsim::SimulatorOptions so;
    so.user = "hscroot";
    so.password = "pw";
    sim = std::make_unique<hmcsim::Simulator>(so);
    auto port = sim->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    sim->SetHandler(hmcsim::MakeInventoryHandler(inv));
    Options o;
    o.Host = "localhost";
    o.Port = sim->Port();
    o.User = "hscroot";
    o.Password = "pw";
    o.CAFile = sim->CAFile();
    o.Timeout = 20s;
    client = NewClient(o);
    Status st = client->Logon(ctx);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(25));
  std::shared_ptr<hmcsim::Inventory> inv;
  std::unique_ptr<hmcsim::Simulator> sim;
  std::shared_ptr<Client> client;
};

}  // namespace vantrel::hmc
