// Reads a system's energy feed. The energy document is small and read with a
// walk of its own, as strict as the processed-metrics walk: a known key
// holding the wrong JSON type fails the document.
#include "internal/hmc/energy.h"

#include <simdjson.h>

#include "internal/base/parse.h"
#include "internal/base/text.h"
#include "internal/hmc/client.h"

namespace vantrel::hmc {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The most array entries a document may hold: a real one has a dozen sensors,
// and a hostile one of "{}," would make every three bytes a record.
constexpr size_t kMaxEnergyEntries = 100000;

// The walk: the first type error found ends it.
struct EnergyWalk {
  std::string err;
  size_t entries = 0;

  bool fail(std::string_view key, std::string_view want) {
    err = "key \"" + std::string(key) + "\": expected " + std::string(want);
    return false;
  }
  // Calls field(key, value) for each member; null is an absent object.
  template <class F>
  bool object(std::string_view key, element el, F&& field) {
    if (el.type() == element_type::NULL_VALUE) return true;
    if (el.type() != element_type::OBJECT) return fail(key, "object");
    simdjson::dom::object members = el.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : members) {
      if (!field(kv.key, kv.value)) return false;
    }
    return true;
  }
  // Calls entry(value) for each element of an array of objects; null is none.
  template <class F>
  bool objects(std::string_view key, element el, F&& entry) {
    if (el.type() == element_type::NULL_VALUE) return true;
    if (el.type() != element_type::ARRAY) return fail(key, "array of objects");
    simdjson::dom::array items = el.get_array().value_unsafe();
    for (element v : items) {
      if (v.type() != element_type::OBJECT && v.type() != element_type::NULL_VALUE) {
        return fail(key, "array of objects");
      }
      if (++entries > kMaxEnergyEntries) {
        err = "more than " + std::to_string(kMaxEnergyEntries) + " entries in the document";
        return false;
      }
      if (!entry(v)) return false;
    }
    return true;
  }
  bool text(std::string_view key, element el, std::string& out) {
    if (el.type() == element_type::NULL_VALUE) return true;
    if (el.type() != element_type::STRING) return fail(key, "string");
    out.assign(el.get_string().value_unsafe());
    return true;
  }
  // The first element of an array of numbers, as every PCM figure is read:
  // a present key gives a value, 0 when the array is empty or null.
  bool figure(std::string_view key, element el, Figure& out) {
    out = 0;
    if (el.type() == element_type::NULL_VALUE) return true;
    if (el.type() != element_type::ARRAY) return fail(key, "array of numbers");
    bool head = true;
    simdjson::dom::array items = el.get_array().value_unsafe();
    for (element v : items) {
      switch (v.type()) {
        case element_type::INT64: if (head) out = double(v.get_int64().value_unsafe()); break;
        case element_type::UINT64: if (head) out = double(v.get_uint64().value_unsafe()); break;
        case element_type::DOUBLE: if (head) out = v.get_double().value_unsafe(); break;
        case element_type::NULL_VALUE: break;
        default: return fail(key, "array of numbers");
      }
      head = false;
    }
    return true;
  }
};

bool sensors(EnergyWalk& w, std::string_view key, element arr, const char* kind,
             std::vector<TemperatureReading>& out) {
  return w.objects(key, arr, [&](element e) {
    TemperatureReading t;
    t.Kind = kind;
    if (!w.object(key, e, [&](std::string_view k, element v) {
          if (k == "entityId") return w.text(k, v, t.Sensor);
          if (k == "entityInstance") return w.text(k, v, t.Instance);
          if (k == "temperatureReading") return w.figure(k, v, t.Celsius);
          return true;
        })) {
      return false;
    }
    out.push_back(std::move(t));
    return true;
  });
}

bool energySample(EnergyWalk& w, element el, EnergyMetrics& m) {
  // The arrays are gathered apart so that the kinds come out in one order
  // whatever the document's.
  std::vector<TemperatureReading> inlet, cpu, baseboard;
  bool ok = w.object("utilSamples", el, [&](std::string_view k, element v) {
    if (k == "sampleInfo") {
      return w.object(k, v, [&](std::string_view sk, element sv) {
        return sk != "timeStamp" || w.text(sk, sv, m.Timestamp);
      });
    }
    if (k != "energyUtil") return true;
    return w.object(k, v, [&](std::string_view ek, element ev) {
      if (ek == "powerUtil") {
        return w.object(ek, ev, [&](std::string_view pk, element pv) {
          return pk != "powerReading" || w.figure(pk, pv, m.PowerWatts);
        });
      }
      if (ek != "thermalUtil") return true;
      return w.object(ek, ev, [&](std::string_view tk, element tv) {
        if (tk == "inletTemperatures") return sensors(w, tk, tv, "inlet", inlet);
        if (tk == "cpuTemperatures") return sensors(w, tk, tv, "cpu", cpu);
        if (tk == "baseboardTemperatures") return sensors(w, tk, tv, "baseboard", baseboard);
        return true;
      });
    });
  });
  for (auto* part : {&inlet, &cpu, &baseboard}) {
    for (TemperatureReading& t : *part) m.Temperatures.push_back(std::move(t));
  }
  return ok;
}

}  // namespace

Result<std::optional<EnergyMetrics>> parseEnergyMetrics(std::string_view data) {
  const std::string context = "parsing the energy JSON document";
  simdjson::dom::parser parser;
  element root;
  if (auto code = parser.parse(data.data(), data.size()).get(root); code) {
    return Error::Wrap(context, Error(simdjson::error_message(code)));
  }
  // Every sample is read for its types; the last becomes the record.
  EnergyWalk w;
  std::optional<EnergyMetrics> last;
  bool ok = w.object("document", root, [&](std::string_view k, element v) {
    if (k != "systemUtil") return true;
    return w.object(k, v, [&](std::string_view sk, element sv) {
      if (sk != "utilSamples") return true;
      return w.objects(sk, sv, [&](element e) { return energySample(w, e, last.emplace()); });
    });
  });
  if (!ok) return Error::Wrap(context, Error(w.err));
  return last;
}

Result<std::optional<std::string>> RawSystemEnergyMetrics(Client& client, const Context& ctx,
                                                          const std::string& systemUUID) {
  Result<std::string> feed = client.get(
      ctx, "/rest/api/pcm/ManagedSystem/" + systemUUID + "/ProcessedMetrics?Type=Energy&NoOfSamples=1",
      "application/atom+xml");
  if (!feed) {
    if (isNoDataStatus(feed.error())) return std::optional<std::string>();
    return feed.error();
  }
  Result<std::string> link = latestJSONLink(*feed);
  if (!link) return link.error();
  if (link->empty()) return std::optional<std::string>();
  Result<std::string> doc = getJSONDocument(client, ctx, *link);
  if (!doc) return doc.error();
  return std::optional<std::string>(std::move(*doc));
}

Result<std::optional<EnergyMetrics>> SystemEnergyMetrics(Client& client, const Context& ctx,
                                                         const std::string& systemUUID) {
  Result<std::optional<std::string>> raw = RawSystemEnergyMetrics(client, ctx, systemUUID);
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<EnergyMetrics>();
  return parseEnergyMetrics(**raw);
}

}  // namespace vantrel::hmc
