// What the end-to-end tests share beside the process helpers: the checkout's
// files, promtool's verdict on an exposition, and the built exporter started
// on a free loopback port and stopped with SIGTERM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace vantrel::e2e {

// The checkout: VANTREL_SOURCE_DIR, or the one this file was compiled from.
std::string SourceDir();

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The value of a CMake cache variable of the build under test (from its
// CMakeCache.txt); empty when it is not set.
std::string BuildSetting(const std::string& name);

// promtool's verdict on an exposition: its exit status and output.
std::pair<int, std::string> Promtool(const std::string& exposition);

struct Exporter {
  std::unique_ptr<Process> proc;  // null when it could not be started
  uint16_t port = 0;
};

// Starts the built exporter with exactly `env`, VTRL_LISTEN_ADDR on a free
// loopback port added, and `args`; waits up to 10 s until /healthz answers.
// A failure to start is recorded as a test failure.
Exporter StartExporter(const std::vector<std::string>& env, const std::vector<std::string>& args = {});

// SIGTERM (and SIGINT right after it when `twice`: it must be absorbed),
// then asserts an exit with status 0 within 20 s.
void StopExporter(Exporter& e, bool twice = false);

}  // namespace vantrel::e2e
