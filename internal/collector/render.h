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
// The same for a cycle its caller is done with. Its LPAR records, the bulk
// of a cycle, are freed once the LPAR families are rendered, so that they
// are not held beside the whole new text: the previous exposition is still
// published meanwhile.
std::vector<prom::FamilyText> renderCycle(std::vector<systemData>&& systems, SEAVLANTable& seaVLANs,
                                          const std::optional<hmc::ManagementConsole>& console = {});

namespace detail {

// Repairs `values` (one label tuple per record) to valid UTF-8 and returns
// the records that make series, in label-value order: of records with equal
// values only the later one counts, as a later write replaces a series.
std::vector<size_t> seriesOrder(std::vector<std::vector<std::string>>& values);
// `{a="x",b="y"} `, values escaped.
std::string labelText(std::span<const std::string_view> names, const std::vector<std::string>& values);
void appendLabelText(std::string& out, std::span<const std::string_view> names,
                     const std::vector<std::string>& values);

// One family's text, allocated at its exact size: the header, then for
// series k the name, the labels labels[labelEnds[k-1], labelEnds[k]), the
// value values[valueEnds[k-1], valueEnds[k]) and a line feed. A series with
// an empty value is left out.
std::string familyText(std::string_view name, std::string_view help, std::string_view labels,
                       const std::vector<size_t>& labelEnds, std::string_view values,
                       const std::vector<size_t>& valueEnds);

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
  // The label texts of all series, one after the other: the table's rows
  // share them.
  std::string labels;
  std::vector<size_t> labelEnds;
  labelEnds.reserve(order.size());
  for (size_t i : order) {
    detail::appendLabelText(labels, t.labelNames, values[i]);
    labelEnds.push_back(labels.size());
  }
  values.clear();
  values.shrink_to_fit();
  // Each row's values are formatted first, so that its text is allocated
  // once at its size: the texts are kept until the next cycle, and no
  // growing or shrinking copies them on the way.
  std::string formatted;
  std::vector<size_t> valueEnds;
  valueEnds.reserve(order.size());
  for (const metricRow<R>& row : t.rows) {
    formatted.clear();
    valueEnds.clear();
    for (size_t k : order) {
      const R& r = *kept[k];
      if (row.figure == nullptr) {
        prom::AppendValue(formatted, row.value(r));
      } else if (hmc::Figure f = row.figure(r)) {
        prom::AppendValue(formatted, *f);
      }  // else left out by the HMC: an empty value, no series
      valueEnds.push_back(formatted.size());
    }
    if (formatted.empty()) continue;  // every figure was left out
    out.push_back({std::string(row.name),
                   detail::familyText(row.name, row.help, labels, labelEnds, formatted, valueEnds)});
  }
}

}  // namespace vantrel::collector
