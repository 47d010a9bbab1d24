// Finding the values to mask: by the XML elements and JSON keys the
// exporter reads names, serials and addresses from, and by the patterns of
// addresses, MACs, WWPNs, location codes and type-model-serial strings over
// every body and path.
#include <re2/re2.h>
#include <simdjson.h>

#include <pugixml.hpp>

#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/capture/mask.h"

namespace vantrel::capture {
namespace {

// Elements by local name; "address" elements hold IPv4 or IPv6 addresses or
// host names, told apart by their text.
enum class Holds { kKind, kAddress, kMTMS };
// kind is read only for Holds::kKind entries. An address is learned as Kind::kHost and a
// type-model-serial string as Kind::kSerial, whatever the entry says.
struct ElementRule {
  Holds holds;
  Kind kind;
};

// The lookup is exact and case-sensitive, on names already stripped of their namespace prefix. The
// keys are views of string literals, so they stay valid as long as the static map.
const std::map<std::string_view, ElementRule>& elementRules() {
  static const std::map<std::string_view, ElementRule> rules = {
      {"SystemName", {Holds::kKind, Kind::kSystem}},
      {"PartitionName", {Holds::kKind, Kind::kLPAR}},
      {"ManagementConsoleName", {Holds::kKind, Kind::kHMC}},
      {"SerialNumber", {Holds::kKind, Kind::kSerial}},
      {"LogicalSerialNumber", {Holds::kKind, Kind::kSerial}},
      {"MachineTypeModelSerialNumber", {Holds::kMTMS, Kind::kSerial}},
      {"Hostname", {Holds::kAddress, Kind::kHost}},
      {"HostName", {Holds::kAddress, Kind::kHost}},
      {"DomainName", {Holds::kKind, Kind::kDomain}},
      {"IPAddress", {Holds::kAddress, Kind::kHost}},
      {"PrimaryIPAddress", {Holds::kAddress, Kind::kHost}},
      {"NetworkAddress", {Holds::kAddress, Kind::kHost}},
      {"ResourceMonitoringIPAddress", {Holds::kAddress, Kind::kHost}},
      {"MACAddress", {Holds::kKind, Kind::kMAC}},
      {"MacAddressValue", {Holds::kKind, Kind::kMAC}},
      {"WWPN", {Holds::kKind, Kind::kWWPN}},
      {"WWPNs", {Holds::kKind, Kind::kWWPN}},
      {"PrimaryWWPN", {Holds::kKind, Kind::kWWPN}},
      {"AlternateWWPN", {Holds::kKind, Kind::kWWPN}},
  };
  return rules;
}

// "ManagedSystem:ManagedSystem" gives "ManagedSystem"; a name without a colon is returned whole.
std::string_view localName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Starts at `n` itself and climbs until parent() gives the null node above the document root,
// which ends the loop.
bool insideVIOS(pugi::xml_node n) {
  for (; n; n = n.parent()) {
    if (localName(n.name()) == "VirtualIOServer") return true;
  }
  return false;
}

// The serial of "TTTT-MMM*SERIAL".
std::string_view mtmsSerial(std::string_view mtms) {
  // "9009-42A*21F64EV" gives "21F64EV". Without a star the result is empty, and Learn drops it
  // because it ignores values shorter than two characters.
  const size_t star = mtms.find('*');
  return star == std::string_view::npos ? std::string_view() : mtms.substr(star + 1);
}

// The pieces of a list of values, split at blanks and commas.
std::vector<std::string_view> listItems(std::string_view s) {
  // The items are views into `s`, so they live only as long as the text they were cut from. Runs
  // of separators yield no empty items.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = s.find_first_not_of(" \t\r\n,", i);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(s.find_first_of(" \t\r\n,", start), s.size());
    out.push_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

// A position past the end counts as a boundary, so a match may close the text.
bool boundaryAt(std::string_view text, size_t at, std::string_view word) {
  return at >= text.size() || word.find(text[at]) == std::string_view::npos;
}

// Every match of `re` in `text` whose neighbours are not in `word`: its
// first group, or the whole match when it has none.
template <typename F>
void eachMatch(const RE2& re, std::string_view text, std::string_view word, const F& f) {
  size_t pos = 0;
  re2::StringPiece m[2];
  // One slot for the whole match and, if the pattern has a group, one for the first group.
  // m[groups - 1] is then the part handed to `f`, while the neighbours are checked around the
  // whole match m[0].
  const int groups = std::min(re.NumberOfCapturingGroups() + 1, 2);
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, groups)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    // An empty match would leave `pos` where it is and the loop would not end.
    if (m[0].empty()) break;
    if ((start == 0 || boundaryAt(text, start - 1, word)) && boundaryAt(text, end, word)) {
      f(std::string_view(m[groups - 1].data(), m[groups - 1].size()));
      pos = end;
    } else {
      // A rejected match moves on by one byte only, since a good match may begin inside it. In
      // "1234.5.6.7" the tries from "234", "34" and "4" each fail because a digit stands before
      // them, so nothing is reported.
      pos = start + 1;
    }
  }
}

constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Expects digits and dots only, as the pattern in learnPatterns delivers them. Its groups have at
// most three digits, so `v` stays below 1000 and cannot overflow. The pattern also fixes the count
// of four groups, which is not checked here.
bool validIPv4(std::string_view s) {
  size_t i = 0;
  while (i <= s.size()) {
    const size_t dot = std::min(s.find('.', i), s.size());
    int v = 0;
    for (size_t k = i; k < dot; ++k) v = v * 10 + (s[k] - '0');
    if (dot == i || v > 255) return false;
    i = dot + 1;
  }
  return true;
}

// An IPv6 address, told from times ("12:00:00") and colon-separated MACs
// and WWPNs by its "::" or its eight groups.
bool validIPv6(std::string_view s) {
  // "12:00:00" has two colons and a MAC five, so both fail without a "::". A WWPN written in
  // colon-separated pairs has seven and passes, which is why learnPatterns must learn WWPNs before
  // it looks for IPv6.
  const auto colons = std::count(s.begin(), s.end(), ':');
  if (s.find("::") == std::string_view::npos && colons != 7) return false;
  if (s.find(":::") != std::string_view::npos) return false;
  // A bare "::" holds no digits and is not taken as an address.
  return std::any_of(s.begin(), s.end(), [](char c) { return c != ':'; });
}

}  // namespace

void Masker::learnURLHost(std::string_view url) {
  static const RE2 re(R"(https?://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+))");
  re2::StringPiece host;
  if (RE2::PartialMatch(url, re, &host)) {
    std::string_view h(host.data(), host.size());
    // The brackets belong to the URL syntax; without them Learn sees the colons of a plain IPv6
    // address.
    if (h.starts_with('[')) h = h.substr(1, h.size() - 2);
    Learn(Kind::kHost, h);
  }
}

void Masker::learnXML(std::string_view body) {
  pugi::xml_document doc;
  // A body that does not parse teaches nothing by its elements; LearnFrom still runs the patterns
  // over it.
  if (!doc.load_buffer(body.data(), body.size())) return;
  struct walker : pugi::xml_tree_walker {
    Masker* m;
    bool for_each(pugi::xml_node& n) override {
      // Returning true keeps the traversal going; false would end it for the whole document.
      if (n.type() != pugi::node_element) return true;
      if (pugi::xml_attribute href = n.attribute("href")) m->learnURLHost(href.value());
      const auto rule = elementRules().find(localName(n.name()));
      if (rule == elementRules().end()) return true;
      const std::string_view text = TrimSpace(n.child_value());
      switch (rule->second.holds) {
        case Holds::kMTMS: m->Learn(Kind::kSerial, mtmsSerial(text)); break;
        case Holds::kAddress:
          for (std::string_view item : listItems(text)) m->Learn(Kind::kHost, item);
          break;
        case Holds::kKind: {
          Kind k = rule->second.kind;
          // PartitionName is used for both kinds of partition, so the enclosing element decides
          // whether the replacement reads "lpar-N" or "vios-N".
          if (k == Kind::kLPAR && insideVIOS(n)) k = Kind::kVIOS;
          if (k == Kind::kMAC || k == Kind::kWWPN) {
            // Each item becomes an original of its own, because a list learned as one string would
            // not match an item standing alone.
            for (std::string_view item : listItems(text)) m->Learn(k, item);
          } else {
            m->Learn(k, text);
          }
        }
      }
      return true;
    }
  } w;
  // The walker's pointer has no initial value, so it must be set before traverse calls for_each.
  w.m = this;
  doc.traverse(w);
}

void Masker::learnJSON(std::string_view body) {
  // The parser owns the parsed document, and the elements and string views taken from it are valid
  // only while it lives. It must therefore outlast the walk.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) return;
  // `within` is the key of the object or array the element sits in.
  auto walk = [this](auto& self, simdjson::dom::element el, std::string_view within) -> void {
    simdjson::dom::array list;
    if (!el.get(list)) {
      // Items keep the key of their array, so the name in "lparsUtil":[{"name":"db01"}] is still
      // seen within "lparsUtil".
      for (simdjson::dom::element item : list) self(self, item, within);
      return;
    }
    simdjson::dom::object members;
    // Neither array nor object: a plain value ends the descent here.
    if (el.get(members)) return;
    for (auto [key, value] : members) {
      std::string_view text;
      // get returns an error code, so a true result means the member is no string and is searched
      // as a nested value under its own key.
      if (value.get(text)) {
        self(self, value, key);
        continue;
      }
      if (key == "name") {
        // "name" is a common key, so the enclosing key picks the kind, and a name under another
        // key is not learned here.
        if (within == "lparsUtil") Learn(Kind::kLPAR, text);
        if (within == "viosUtil") Learn(Kind::kVIOS, text);
        if (within == "utilInfo") Learn(Kind::kSystem, text);
      } else if (key == "mtms") {
        Learn(Kind::kSerial, mtmsSerial(text));
      } else if (key == "serialNumber" || key == "virtualSerialNumber") {
        Learn(Kind::kSerial, text);
      } else if (key.find("wwpn") != std::string_view::npos || key.find("WWPN") != std::string_view::npos) {
        Learn(Kind::kWWPN, text);
      } else if (key == "href") {
        learnURLHost(text);
      }
    }
  };
  // A lambda cannot name itself, so it is passed in as `self`. The root has no key and gets an
  // empty one.
  walk(walk, root, "");
}

void Masker::learnPatterns(std::string_view text) {
  static const RE2 ipv4(R"(\d{1,3}(?:\.\d{1,3}){3})");
  static const RE2 ipv6(R"([0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7})");
  static const RE2 mac(R"((?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2})");
  static const RE2 wwpnColons(R"((?:[0-9A-Fa-f]{2}:){7}[0-9A-Fa-f]{2})");
  static const RE2 wwpn(R"([0-9A-Fa-f]{16})");
  static const RE2 location(R"(U[0-9A-Z]{4}\.[0-9A-Z]{3}\.([0-9A-Z]{5,8}))");
  static const RE2 mtms(R"([0-9A-Z]{4}-[0-9A-Z]{3}\*([0-9A-Z]{5,8}))");
  const std::string dotted = std::string(kAlnum) + ".";
  const std::string coloned = std::string(kAlnum) + ":";
  const std::string dashed = std::string(kAlnum) + "-";
  eachMatch(ipv4, text, dotted, [this](std::string_view v) {
    if (validIPv4(v)) Learn(Kind::kIPv4, v);
  });
  // Runs before the IPv6 pattern, which matches the same text. Learn keeps the first replacement
  // of a value, so the order decides the kind.
  eachMatch(wwpnColons, text, coloned, [this](std::string_view v) { Learn(Kind::kWWPN, v); });
  // The first six pairs of a colon-separated WWPN look like a MAC, but the colon after them
  // rejects the match.
  eachMatch(mac, text, coloned + "-", [this](std::string_view v) { Learn(Kind::kMAC, v); });
  eachMatch(ipv6, text, coloned + ".", [this](std::string_view v) {
    if (validIPv6(v) && !map_.contains(std::string(v))) Learn(Kind::kIPv6, v);
  });
  // Sixteen hex digits with a letter among them: a run of digits alone may
  // be a figure (the elements and keys of WWPNs find those).
  eachMatch(wwpn, text, dashed, [this](std::string_view v) {
    if (v.find_first_not_of("0123456789") != std::string_view::npos) Learn(Kind::kWWPN, v);
  });
  // Only letters and digits count as neighbours here, so a location suffix may follow:
  // "U78D2.001.WZS0B5H-P1-C7" teaches "WZS0B5H".
  eachMatch(location, text, kAlnum, [this](std::string_view v) { Learn(Kind::kSerial, v); });
  eachMatch(mtms, text, kAlnum, [this](std::string_view v) { Learn(Kind::kSerial, v); });
}

// Elements and keys go before the patterns over the body, since they know a value's kind and the
// first kind learned stays. For one set of replacements over a capture, learn from all its
// exchanges before applying to the first; a name may show up in a later one.
void Masker::LearnFrom(const Exchange& e) {
  learnPatterns(e.path);
  const size_t first = e.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return;
  if (e.body[first] == '<') learnXML(e.body);
  if (e.body[first] == '{' || e.body[first] == '[') learnJSON(e.body);
  learnPatterns(e.body);
}

}  // namespace vantrel::capture
