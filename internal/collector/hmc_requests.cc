/*
 * Sorts HMC requests under a small set of operation names and records how long each took.
 * ObserveHMCRequest passes a request's method and target to requestOperation, and the answer
 * becomes the one label of the duration histogram. The classification is plain text matching on
 * the path; the query is consulted only to tell a system's energy feed from its ordinary PCM feed.
 * Whatever matches nothing becomes "other", so the label keeps few values however varied the
 * targets are.
 */
#include "internal/collector/hmc_requests.h"

#include <chrono>

#include "internal/collector/metrics.h"

namespace vantrel::collector {

std::string_view requestOperation(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  // Without a '?' the find gives npos, so path is the whole target and query is empty; otherwise
  // query keeps its leading '?'.
  const std::string_view query = target.substr(path.size());
  if (path == "/rest/api/web/Logon") {
    if (method == "PUT") return "logon";
    if (method == "DELETE") return "logoff";
    return "other";
  }
  // Logon is settled above because it uses PUT and DELETE; from here on only a GET can have a
  // name.
  if (method != "GET") return "other";
  if (path == "/rest/api/uom/ManagedSystem") return "list_systems";
  if (path == "/rest/api/uom/ManagementConsole") return "hmc_info";
  constexpr std::string_view uom = "/rest/api/uom/ManagedSystem/";
  if (path.starts_with(uom) && path.ends_with("/LogicalPartition")) return "list_lpars";
  constexpr std::string_view pcm = "/rest/api/pcm/";
  if (!path.starts_with(pcm)) return "other";
  // The feeds: ManagedSystem/{uuid}/ProcessedMetrics and
  // ManagedSystem/{uuid}/LogicalPartition/{uuid}/ProcessedMetrics; the
  // documents they link to are named after their subject:
  // ProcessedMetrics/ManagedSystem_... and ProcessedMetrics/LogicalPartition_...
  const std::string_view rest = path.substr(pcm.size());
  const std::string_view file = path.substr(path.rfind('/') + 1);
  // A system's PCM preferences and its energy feed and documents
  // (ProcessedMetrics?Type=Energy, EnergyMetrics_ManagedSystem_...) are
  // read for its energy series.
  if (rest.starts_with("ManagedSystem/") && rest.ends_with("/preferences")) return "system_energy";
  if (file.starts_with("EnergyMetrics_")) return "system_energy";
  if (rest.starts_with("ManagedSystem/") && rest.ends_with("/ProcessedMetrics")) {
    // The LPAR check comes first, so an LPAR's feed stays "lpar_pcm" even with Type=Energy in its
    // query.
    if (rest.find("/LogicalPartition/") != std::string_view::npos) return "lpar_pcm";
    return query.find("Type=Energy") != std::string_view::npos ? "system_energy" : "system_pcm";
  }
  if (file.starts_with("LogicalPartition_")) return "lpar_pcm";
  if (file.starts_with("ManagedSystem_")) return "system_pcm";
  return "other";
}

void ObserveHMCRequest(const hmc::RequestFacts& facts) {
  hmcRequestDuration.Observe({requestOperation(facts.Method, facts.Path)},
                             std::chrono::duration<double>(facts.Elapsed).count());
}

}  // namespace vantrel::collector
