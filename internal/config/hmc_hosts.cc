#include "internal/config/hmc_hosts.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace vantrel::config {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A DNS name (letters, digits, hyphens and underscores in dot-separated
// labels) or, when it is made of digits and dots only, an IPv4 address.
bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  bool numeric = true;
  size_t label = 0;
  for (char c : h) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!alnum && c != '-' && c != '_') return false;
    if (!(c >= '0' && c <= '9')) numeric = false;
    if (++label > 63) return false;
  }
  if (numeric) {
    in_addr a{};
    return inet_pton(AF_INET, std::string(h).c_str(), &a) == 1;
  }
  return true;
}

Result<HMCAddress> parseEntry(std::string_view entry, int64_t defaultPort) {
  const auto bad = [&](std::string_view why) {
    return Error(fmt::format("entry {}: {}", Quote(entry), why));
  };
  if (entry.find("://") != std::string_view::npos) return bad("a host, not a URL");
  HMCAddress a{std::string(entry), "", defaultPort};
  std::string_view rest;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return bad("missing ] after the IPv6 address");
    const std::string inside(entry.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inside.c_str(), &a6) != 1) return bad("not an IPv6 address in brackets");
    a.Host = "[" + inside + "]";
    rest = entry.substr(close + 1);
  } else {
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) != std::string_view::npos) {
      return bad("an IPv6 address goes in brackets, as [2001:db8::1]");
    }
    const std::string_view host = entry.substr(0, colon);
    if (!validHostName(host)) return bad("not a host name, IPv4 address or [IPv6] address");
    a.Host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : entry.substr(colon);
  }
  if (rest.empty()) return a;
  if (rest.front() != ':') return bad("unexpected text after the address");
  const std::string_view port = rest.substr(1);
  if (!isDigits(port) || port.size() > 5) return bad("invalid port");
  a.Port = std::stoll(std::string(port));
  if (a.Port < 1 || a.Port > 65535) return bad("port out of range");
  return a;
}

}  // namespace

Result<std::vector<HMCAddress>> ParseHMCHosts(std::string_view list, int64_t defaultPort) {
  std::vector<HMCAddress> out;
  size_t n = 0;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view entry = TrimSpace(list.substr(0, comma));
    ++n;
    if (entry.empty()) return Error(fmt::format("entry {} is empty", n));
    auto a = parseEntry(entry, defaultPort);
    if (!a) return a.error();
    for (const HMCAddress& seen : out) {
      if (seen.Host == a->Host && seen.Port == a->Port) {
        return Error(fmt::format("entry {} names the same HMC as {}", Quote(entry), Quote(seen.Entry)));
      }
    }
    out.push_back(std::move(*a));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vantrel::config
