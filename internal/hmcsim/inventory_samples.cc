// The figures of one PCM sample. The model holds the newest sample's; an
// older sample keeps every configured figure (entitlements, sizes, speeds)
// and moves the use and the traffic by a factor of its own (by its age, or
// by its time of day for the demo), within the relations of a real server:
// a capped partition within its entitlement, capped plus uncapped use equal
// to the whole use, a dedicated partition's entitlement reported as capped
// use, no use at all by a partition that is not running.
//
// Traffic and I/O figures are what the HMC computes for a sample: a count over
// the 30 s interval, given per second with three decimals (2 packets read
// 0.067). Bytes are a whole number of packets or blocks of a size the adapter
// keeps from sample to sample.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include "internal/hmcsim/inventory.h"
#include "internal/hmcsim/rng.h"

namespace vantrel::hmcsim {

namespace {

constexpr double kIntervalSeconds = 30;
constexpr int64_t kMinFrame = 60;    // bytes of the smallest Ethernet frame counted
constexpr int64_t kMaxFrame = 1500;
constexpr int64_t kBlock = 512;      // bytes of the smallest disk transfer

int64_t whole(double v) { return int64_t(std::llround(v)); }

int64_t intervalCount(double perSecond) { return whole(perSecond * kIntervalSeconds); }

// `scaledItems` of the size `total` / `items` had, else `total` scaled as it
// stands.
int64_t sizedLike(int64_t total, int64_t items, int64_t scaledItems, double f) {
  if (items > 0) return whole(double(total) / double(items) * double(scaledItems));
  return whole(double(total) * f);
}

}  // namespace

double round3(double v) { return std::round(v * 1000) / 1000; }

double perInterval(int64_t count) { return round3(double(count) / kIntervalSeconds); }

bool isDedicated(const SimProcessor& p) { return p.Mode != "uncap" && p.Mode != "cap"; }

double processorCapacity(const SimProcessor& p) {
  if (p.Mode != "uncap") return p.Units.EntitledUnits;
  return std::max(p.Units.EntitledUnits, std::min(p.CurrentVirtualProcessors, p.Units.MaxUnits));
}

void setProcessorUse(SimProcessor& p, double utilized, double idle, double donated) {
  const double cap = processorCapacity(p);
  p.Units.UtilizedUnits = std::clamp(round3(utilized), 0.0, cap);
  if (isDedicated(p)) {
    // The whole entitlement counts as capped use; what the partition lends
    // out while idle is donated, and the rest is idle.
    const bool lends = p.Mode.starts_with("share_idle_procs");
    const double spare = round3(cap - p.Units.UtilizedUnits);
    p.DonatedUnits = lends ? std::clamp(round3(donated), 0.0, spare) : 0;
    p.Units.UtilizedCappedUnits = round3(cap - p.DonatedUnits);
    p.Units.UtilizedUncappedUnits = 0;
    p.Units.IdleUnits = round3(p.Units.UtilizedCappedUnits - p.Units.UtilizedUnits);
    return;
  }
  p.DonatedUnits = 0;
  p.Units.UtilizedCappedUnits = std::min(p.Units.UtilizedUnits, p.Units.EntitledUnits);
  p.Units.UtilizedUncappedUnits = round3(p.Units.UtilizedUnits - p.Units.UtilizedCappedUnits);
  p.Units.IdleUnits = std::clamp(round3(idle), 0.0, round3(cap - p.Units.UtilizedUnits));
}

SimTraffic newTraffic(double received, double sent, double receivedSize, double sentSize,
                      double dropped) {
  const int64_t rp = whole(received), sp = whole(sent);
  const int64_t rSize = kMinFrame + whole(receivedSize) % (kMaxFrame - kMinFrame + 1);
  const int64_t sSize = kMinFrame + whole(sentSize) % (kMaxFrame - kMinFrame + 1);
  return {perInterval(rp), perInterval(sp), perInterval(rp * rSize), perInterval(sp * sSize),
          perInterval(std::min(whole(dropped), rp))};
}

SimIO newIO(double reads, double writes, double readSize, double writeSize) {
  const int64_t r = whole(reads), w = whole(writes);
  // Transfers of 512 bytes to 64 KiB.
  const int64_t rSize = kBlock * (1 + whole(readSize) % 128);
  const int64_t wSize = kBlock * (1 + whole(writeSize) % 128);
  SimIO io{perInterval(r), perInterval(w), perInterval(r * rSize), perInterval(w * wSize), 0};
  io.TransmittedBytes = round3(io.ReadBytes + io.WriteBytes);
  return io;
}

double sampleFactor(uint64_t salt, int age) {
  if (age == 0) return 1;
  Rng r{salt ^ (uint64_t(age) * 0x9e3779b97f4a7c15ULL)};
  r.next();
  // Between 0.6 and 1.4, never within 5 % of the newest sample's figures, so
  // a reader that takes an older sample for the newest one is caught.
  double f = 0.6 + double(r.next() % 801) / 1000.0;
  if (std::abs(f - 1) < 0.05) f += 0.1;
  return f;
}

double dailyFactor(uint64_t salt, std::chrono::system_clock::time_point t) {
  constexpr int64_t kDay = 86400;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const int64_t shift = int64_t(salt % 7201) - 3600;
  const int64_t ofDay = ((secs + shift) % kDay + kDay) % kDay;
  const double curve = 1 - 0.3 * std::cos(2 * std::numbers::pi * double(ofDay) / double(kDay));
  const int64_t k = secs / int64_t(kIntervalSeconds);
  Rng r{salt ^ (uint64_t(k) * 0x9e3779b97f4a7c15ULL)};
  r.next();
  const double noise = 0.04 + 0.08 * double(r.next() % 1001) / 1000.0;
  return curve * (k % 2 == 0 ? 1 + noise : 1 - noise);
}

double entityFactor(const SimSystem& s, std::string_view uuid,
                    std::chrono::system_clock::time_point t, int age) {
  const uint64_t salt = sampleSalt(uuid);
  return s.DailyPattern ? dailyFactor(salt, t) : sampleFactor(salt, age);
}

bool isRunning(const SimLPAR& l) { return l.State == "running"; }

double lparFactor(const SimSystem& s, const SimLPAR& l, std::chrono::system_clock::time_point t,
                  int age) {
  return isRunning(l) ? entityFactor(s, l.UUID, t, age) : 0;
}

hmc::LPARMemoryMetrics lparMemory(const SimLPAR& l) {
  return isRunning(l) ? l.Memory : hmc::LPARMemoryMetrics{};
}

void stopLPAR(SimLPAR& l, std::string state) {
  l.State = std::move(state);
  l.UptimeSeconds = 0;
}

double memorySample(double utilized, double assigned, double f) {
  if (f == 1) return utilized;
  return std::min(std::round(utilized * (1 + (f - 1) / 10)), assigned);
}

size_t poolOf(const SimSystem& s, int64_t partitionID, bool vios) {
  if (vios || s.SharedPools.empty()) return 0;
  return size_t(partitionID) % s.SharedPools.size();
}

uint64_t sampleSalt(std::string_view id) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a: the same on every platform
  for (char c : id) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
  return h;
}

SimProcessor processorSample(const SimProcessor& p, double f) {
  SimProcessor out = p;
  if (f == 0) {  // not running: no use at all, not even idle
    out.Units.UtilizedUnits = out.Units.UtilizedCappedUnits = out.Units.UtilizedUncappedUnits = 0;
    out.Units.IdleUnits = out.DonatedUnits = 0;
    return out;
  }
  if (f == 1 || p.Saturated) return p;
  setProcessorUse(out, p.Units.UtilizedUnits * f, p.Units.IdleUnits * f, p.DonatedUnits);
  return out;
}

SimTraffic trafficSample(const SimTraffic& t, double f) {
  if (f == 1) return t;
  const int64_t rp = intervalCount(t.ReceivedPackets), sp = intervalCount(t.SentPackets);
  const int64_t rp2 = whole(double(rp) * f), sp2 = whole(double(sp) * f);
  return {perInterval(rp2), perInterval(sp2),
          perInterval(sizedLike(intervalCount(t.ReceivedBytes), rp, rp2, f)),
          perInterval(sizedLike(intervalCount(t.SentBytes), sp, sp2, f)),
          perInterval(std::min(whole(double(intervalCount(t.DroppedPackets)) * f), rp2))};
}

SimIO ioSample(const SimIO& io, double f) {
  if (f == 1) return io;
  const int64_t r = intervalCount(io.NumOfReads), w = intervalCount(io.NumOfWrites);
  const int64_t r2 = whole(double(r) * f), w2 = whole(double(w) * f);
  SimIO out{perInterval(r2), perInterval(w2),
            perInterval(sizedLike(intervalCount(io.ReadBytes), r, r2, f)),
            perInterval(sizedLike(intervalCount(io.WriteBytes), w, w2, f)), 0};
  out.TransmittedBytes = round3(out.ReadBytes + out.WriteBytes);
  return out;
}

double errorSample(double errors, double packets, double f) {
  if (f == 1) return errors;
  return std::min(perInterval(whole(double(intervalCount(errors)) * f)), packets);
}

}  // namespace vantrel::hmcsim
