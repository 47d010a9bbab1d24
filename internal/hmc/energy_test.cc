// Tests of the strict reading of energy documents.
#include "internal/hmc/energy.h"

#include <gtest/gtest.h>

namespace vantrel::hmc {
namespace {

// The first sample differs from the second in every value that is read, so anything carried over
// would show. The second lists its arrays as baseboard, cpu, inlet, the reverse of the record's
// order, and its cpu instances as 2 then 1, which must stay unsorted. Keys such as "utilInfo" and
// "sampleType" are ones the walk passes over.
constexpr char kEnergyDoc[] = R"json({"systemUtil": {"utilInfo": {"version": "1.3.0"}, "utilSamples": [
  {"sampleInfo": {"timeStamp": "early"}, "energyUtil": {"powerUtil": {"powerReading": [1]},
   "thermalUtil": {"inletTemperatures": [{"entityId": "old", "entityInstance": "1", "temperatureReading": [1]}]}}},
  {"sampleType": "ManagedSystem", "sampleInfo": {"timeStamp": "2022-11-22T17:17:30+0100", "status": 0},
   "energyUtil": {
     "powerUtil": {"powerReading": [542.5]},
     "thermalUtil": {
       "baseboardTemperatures": [{"entityId": "Baseboard temperature sensors(42h)", "entityInstance": "1",
                                  "temperatureReading": [45.0]}],
       "cpuTemperatures": [{"entityId": "CPU temperature sensors(41h)", "entityInstance": "2",
                            "temperatureReading": [54.0]},
                           {"entityId": "CPU temperature sensors(41h)", "entityInstance": "1",
                            "temperatureReading": []}],
       "inletTemperatures": [{"entityId": "Inlet air temperature(40h)", "entityInstance": "1",
                              "temperatureReading": [26.0, 27.0]},
                             {"entityId": "Inlet air temperature(40h)", "entityInstance": "2"}]}}}
]}})json";

TEST(ParseEnergyMetrics, ReadsTheLastSample) {
  Result<std::optional<EnergyMetrics>> r = parseEnergyMetrics(kEnergyDoc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const EnergyMetrics& m = **r;
  // The time is kept as text, so its offset stays "+0100" as written.
  EXPECT_EQ(m.Timestamp, "2022-11-22T17:17:30+0100");
  EXPECT_EQ(m.PowerWatts, 542.5);
  struct Want {
    const char* kind;
    const char* sensor;
    const char* instance;
    // Absent and empty differ: without the key figure() is never called and the value stays unset,
    // while [] sets it to 0. Of [26.0, 27.0] only the first number is taken.
    std::optional<double> celsius;
  } want[] = {
      {"inlet", "Inlet air temperature(40h)", "1", 26.0},
      {"inlet", "Inlet air temperature(40h)", "2", std::nullopt},  // no reading: no value
      {"cpu", "CPU temperature sensors(41h)", "2", 54.0},
      {"cpu", "CPU temperature sensors(41h)", "1", 0.0},  // [] reads as 0
      {"baseboard", "Baseboard temperature sensors(42h)", "1", 45.0},
  };
  // The loop below indexes by the wanted size, so a shorter result has to end the test here.
  ASSERT_EQ(m.Temperatures.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(m.Temperatures[i].Kind, want[i].kind) << i;
    EXPECT_EQ(m.Temperatures[i].Sensor, want[i].sensor) << i;
    EXPECT_EQ(m.Temperatures[i].Instance, want[i].instance) << i;
    EXPECT_EQ(m.Temperatures[i].Celsius, want[i].celsius) << i;
  }
}

TEST(ParseEnergyMetrics, NoSampleOrNoReadings) {
  // An empty array, a null object and a missing key each end the walk without an error before a
  // sample is reached, so no record is made.
  for (const char* doc : {R"({"systemUtil": {"utilSamples": []}})", R"({"systemUtil": null})", "{}"}) {
    Result<std::optional<EnergyMetrics>> r = parseEnergyMetrics(doc);
    ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << doc;
  }
  // A sample makes a record as soon as it is met, before its members are read; one without
  // readings therefore gives a record with nothing set.
  Result<std::optional<EnergyMetrics>> bare =
      parseEnergyMetrics(R"({"systemUtil": {"utilSamples": [{"energyUtil": {}}]}})");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ((*bare)->PowerWatts, std::nullopt);
  EXPECT_TRUE((*bare)->Temperatures.empty());
}

TEST(ParseEnergyMetrics, WrongTypesFail) {
  // Each sample has one value of the wrong type, at a different place in the walk. A bare 542
  // fails because a figure must be an array, and [] fails where an object is due, even though it
  // is empty. Null is not listed, since the walk accepts it as absent.
  const char* samples[] = {
      R"({"energyUtil": {"powerUtil": {"powerReading": 542}}})",
      R"({"energyUtil": {"powerUtil": {"powerReading": ["542"]}}})",
      R"({"energyUtil": {"powerUtil": []}})",
      R"({"energyUtil": {"thermalUtil": {"cpuTemperatures": {"entityId": "x"}}}})",
      R"({"energyUtil": {"thermalUtil": {"inletTemperatures": [{"entityInstance": 1}]}}})",
      R"({"energyUtil": {"thermalUtil": {"baseboardTemperatures": [{"entityId": ["x"]}]}}})",
      R"({"energyUtil": {"thermalUtil": {"inletTemperatures": [7]}}})",
      R"({"sampleInfo": {"timeStamp": 5}})",
      R"([])",
  };
  for (const char* s : samples) {
    // The bad sample comes first: earlier samples are checked too.
    std::string doc = std::string(R"({"systemUtil": {"utilSamples": [)") + s +
                      R"(, {"energyUtil": {"powerUtil": {"powerReading": [1]}}}]}})";
    Result<std::optional<EnergyMetrics>> r = parseEnergyMetrics(doc);
    ASSERT_FALSE(r.ok()) << s;
    // The prefix is the context that parseEnergyMetrics wraps around the walk's own message.
    EXPECT_EQ(r.error().message().rfind("parsing the energy JSON document: ", 0), 0u)
        << r.error().message();
  }
  // These fail in simdjson before the walk starts: no input, an unclosed object, and a string
  // holding the byte 0xff, which UTF-8 never contains.
  for (std::string doc : {std::string(""), std::string("{"), std::string("{\"a\": \"\xff\"}")}) {
    EXPECT_FALSE(parseEnergyMetrics(doc).ok()) << doc;
  }
}

}  // namespace
}  // namespace vantrel::hmc
