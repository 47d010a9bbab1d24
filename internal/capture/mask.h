// Masking of a capture: the values that name a site (systems, partitions,
// the HMC and its user, serial numbers, host and domain names, addresses,
// MACs, WWPNs) replaced by the same replacement wherever they occur, in a
// shape that parsers and labels still take. UUIDs, machine types, models,
// firmware levels, figures and times are kept.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/capture/capture.h"

namespace vantrel::capture {

enum class Kind { kSystem, kLPAR, kVIOS, kHMC, kUser, kSerial, kHost, kDomain, kIPv4, kIPv6, kMAC, kWWPN };

class Masker {
 public:
  // A value known from elsewhere (the configured user and HMC host).
  void Learn(Kind kind, std::string_view value);
  // The values an exchange's body and path show, by the elements and keys
  // that hold them and by their patterns.
  void LearnFrom(const Exchange& e);
  // Replaces every learned value in the path and the body.
  void Apply(Exchange& e) const;
  // Each original value and its replacement.
  const std::map<std::string, std::string>& Map() const { return map_; }

  // `text` with every learned value replaced where it stands as a whole
  // (between characters that are no letters, digits or '_'); UUIDs are
  // left as they are.
  std::string Replace(std::string_view text) const;

 private:
  std::string replacementFor(Kind kind, std::string_view value);
  void add(std::string_view from, std::string to);
  void learnXML(std::string_view body);
  void learnJSON(std::string_view body);
  void learnPatterns(std::string_view text);
  void learnURLHost(std::string_view url);

  std::map<std::string, std::string> map_;
  // Originals by their first byte, longest first.
  std::array<std::vector<std::string>, 256> byFirst_;
  std::map<Kind, int> counts_;
  // MACs and WWPNs by their digits alone, so that every spelling of one
  // gets the same digits.
  std::map<std::string, int> hexIDs_;
};

}  // namespace vantrel::capture
