// Rendering a cycle's records into the published families: each entity
// table's records are ordered by their label values once, and every row of
// the table writes its family's lines from that order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/catalogue.h"
#include "internal/collector/cycle.h"
#include "internal/collector/metrics_update.h"
#include "internal/prom/exposition.h"
#include "internal/prom/rendered.h"

namespace vantrel::collector {

// The families of one cycle, each with its whole text. The only state it
// touches is `seaVLANs`, the VLAN ids seen per SEA, which grow with every
// rendering.
// `console` is the HMC itself, when the cycle could read it.
std::vector<prom::FamilyText> renderCycle(const std::vector<systemData>& systems,
                                          SEAVLANTable& seaVLANs,
                                          const std::optional<hmc::ManagementConsole>& console = {});

namespace detail {

// Repairs `values` (one label tuple per record) to valid UTF-8 and returns
// the records that make series, in label-value order: of records with equal
// values only the later one counts, as a later write replaces a series.
std::vector<size_t> seriesOrder(std::vector<std::vector<std::string>>& values);
// `{a="x",b="y"} `, values escaped.
std::string labelText(std::span<const std::string_view> names, const std::vector<std::string>& values);

}  // namespace detail

// Appends one family per row of `t`, its series read from `records`; a row
// without series appends nothing.
template <class R>
void renderTable(const entityTable<R>& t, const std::vector<R>& records,
                 std::vector<prom::FamilyText>& out) {
  std::vector<const R*> kept;
  kept.reserve(records.size());
  for (const R& r : records) {
    if (t.present == nullptr || t.present(r)) kept.push_back(&r);
  }
  if (kept.empty()) return;
  std::vector<std::vector<std::string>> values;
  values.reserve(kept.size());
  for (const R* r : kept) values.push_back(t.labelValues(*r));
  const std::vector<size_t> order = detail::seriesOrder(values);
  std::vector<std::string> labels;
  labels.reserve(order.size());
  size_t labelBytes = 0;
  for (size_t i : order) {
    labels.push_back(detail::labelText(t.labelNames, values[i]));
    labelBytes += labels.back().size();
  }
  values.clear();
  values.shrink_to_fit();
  // The longest number AppendValue writes, and the line feed.
  constexpr size_t kValueBound = 25;
  for (const metricRow<R>& row : t.rows) {
    std::string text = prom::FamilyHeader(row.name, row.help, prom::Kind::kGauge);
    const size_t header = text.size();
    text.reserve(text.size() + labelBytes + order.size() * (row.name.size() + kValueBound));
    for (size_t k = 0; k < order.size(); ++k) {
      const R& r = *kept[order[k]];
      double v;
      if (row.figure == nullptr) {
        v = row.value(r);
      } else if (hmc::Figure f = row.figure(r)) {
        v = *f;
      } else {
        continue;  // left out by the HMC: no series
      }
      text += row.name;
      text += labels[k];
      prom::AppendValue(text, v);
      text.push_back('\n');
    }
    if (text.size() == header) continue;  // every figure was left out
    text.shrink_to_fit();  // the bound above is generous; the text is kept until the next cycle
    out.push_back({std::string(row.name), std::move(text)});
  }
}

}  // namespace vantrel::collector
