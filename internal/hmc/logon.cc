// The logon documents: the request the client sends and the response it reads.
#include "internal/hmc/logon.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "internal/base/text.h"

namespace vantrel::hmc {
namespace {

// IBM's HMC web-services namespace of the logon documents.
constexpr std::string_view kWebNamespace =
    "http://www.ibm.com/xmlns/systems/power/firmware/web/mc/2012_10/";

std::string_view localName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether XML 1.0 can carry the code point at all.
bool xmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Element text with the markup characters escaped; tabs and line breaks as
// character references so that a parser hands them back unchanged.
Result<std::string> escapeText(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if ((d.rune == kRuneError && d.size == 1) || !xmlChar(d.rune)) {
      return Error(fmt::format("the {} holds a character XML cannot carry", what));
    }
    switch (d.rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

Result<std::string> marshalLogonRequest(std::string_view user, std::string_view password) {
  auto u = escapeText(user, "user");
  if (!u) return u.error();
  auto p = escapeText(password, "password");
  if (!p) return p.error();
  std::string doc = fmt::format(
      R"(<LogonRequest xmlns="{}" schemaVersion="V1_0"><UserID>{}</UserID><Password>{}</Password></LogonRequest>)",
      kWebNamespace, *u, *p);
  Wipe(*p);
  return doc;
}

// The token of a LogonResponse, verbatim; empty when the element is missing.
Result<std::string> parseLogonResponse(const std::string& body) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) return Error(fmt::format("{} at offset {}", LibraryMessage(res.description()), res.offset));
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "LogonResponse") {
    return Error(fmt::format("expected element LogonResponse but have {}", root.name()));
  }
  std::string token;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element || localName(child.name()) != "X-API-Session") continue;
    for (pugi::xml_node part : child.children()) {
      if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) token += part.value();
    }
    break;
  }
  return token;
}

}  // namespace vantrel::hmc
