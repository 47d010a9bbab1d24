/*
 * Builds one client per configured HMC, in the configured order. Address and entry differ from
 * client to client; credentials, TLS settings and timeout are the same for all.
 */
#include "cmd/vantrel/hmc_clients.h"

#include "internal/collector/hmc_requests.h"
#include "internal/config/config.h"

namespace vantrel::cli {

std::vector<collector::PooledHMC> HMCClients(const config::Config& cfg, const log::Logger& logger,
                                             hmc::ExchangeRecorder recorder) {
  std::vector<collector::PooledHMC> hmcs;
  for (const config::HMCAddress& a : cfg.HMCs) {
    hmc::Options hmcOptions;
    hmcOptions.Host = a.Host;
    hmcOptions.Port = a.Port;
    hmcOptions.User = cfg.HMCUser;
    hmcOptions.Password = cfg.HMCPassword;
    hmcOptions.PasswordSource = config::PasswordSource(cfg);
    hmcOptions.InsecureSkipVerify = cfg.InsecureSkipVerify;
    hmcOptions.CAFile = cfg.HMCCAFile;
    hmcOptions.Timeout = cfg.RequestTimeout;
    hmcOptions.Logger = logger;
    hmcOptions.Observer = collector::ObserveHMCRequest;
    // Copied, not moved, because each later client of the loop needs it too; by default it is
    // empty.
    hmcOptions.Recorder = recorder;
    hmcs.push_back({a.Entry, hmc::NewClient(std::move(hmcOptions))});
  }
  return hmcs;
}

}  // namespace vantrel::cli
