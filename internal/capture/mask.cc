// The replacements and their application: each original gets one
// replacement of its kind's shape when first learned, and is replaced in
// the texts of a body (XML text and attribute values, JSON string values;
// never element names or keys) and in paths.
#include "internal/capture/mask.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/text.h"

namespace vantrel::capture {
namespace {

bool isWord(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A UUID (8-4-4-4-12 hex digits) at `at`: its length, else 0.
size_t uuidAt(std::string_view s, size_t at) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (s.size() - at < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '-' ? s[at + i] != '-' : !isHex(s[at + i])) return 0;
  }
  return shape.size();
}

bool isName(Kind k) {
  return k == Kind::kSystem || k == Kind::kLPAR || k == Kind::kVIOS || k == Kind::kHMC || k == Kind::kUser ||
         k == Kind::kHost;
}

const char* namePrefix(Kind k) {
  switch (k) {
    case Kind::kSystem: return "system";
    case Kind::kLPAR: return "lpar";
    case Kind::kVIOS: return "vios";
    case Kind::kHMC: return "hmc";
    case Kind::kUser: return "user";
    default: return "host";
  }
}

// `like` with its digits and letters counted up from `n`, each keeping its
// class and case: the same length and shape as the serial it stands for.
std::string shapedLike(std::string_view like, int n) {
  std::string out(like);
  for (size_t i = out.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (std::isdigit(c)) {
      out[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    } else if (std::isupper(c)) {
      out[i] = static_cast<char>('A' + n % 26);
      n /= 26;
    } else if (std::islower(c)) {
      out[i] = static_cast<char>('a' + n % 26);
      n /= 26;
    }
  }
  return out;
}

// The n-th address of the documentation ranges, then of the benchmarking
// range 198.18.0.0/15 for captures with more than 762 addresses.
std::string ipv4Replacement(int n) {
  if (n <= 254) return fmt::format("192.0.2.{}", n);
  if (n <= 508) return fmt::format("198.51.100.{}", n - 254);
  if (n <= 762) return fmt::format("203.0.113.{}", n - 508);
  const int m = n - 762;
  return fmt::format("198.{}.{}.{}", 18 + m / 65536 % 2, m / 256 % 256, m % 256);
}

// `like` (a MAC or WWPN in any spelling) with its hex digits replaced by
// `digits`, keeping separators and case.
std::string hexLike(std::string_view like, std::string_view digits) {
  const bool upper = std::any_of(like.begin(), like.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  std::string out;
  size_t d = 0;
  for (char c : like) {
    if (!isHex(c) || d >= digits.size()) {
      out += c;
      continue;
    }
    const char r = digits[d++];
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(r))) : r;
  }
  return out;
}

std::string hexDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isHex(c)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool looksIPv4(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos &&
         std::count(s.begin(), s.end(), '.') == 3;
}

// An XML text as written in a document: a value holding markup characters
// appears escaped there.
std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void Masker::add(std::string_view from, std::string to) {
  auto [it, added] = map_.emplace(std::string(from), std::move(to));
  if (!added) return;
  auto& list = byFirst_[static_cast<unsigned char>(from[0])];
  list.push_back(it->first);
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
}

std::string Masker::replacementFor(Kind kind, std::string_view value) {
  switch (kind) {
    case Kind::kSerial: return shapedLike(value, ++counts_[kind]);
    case Kind::kDomain: return fmt::format("domain-{}.example", ++counts_[kind]);
    case Kind::kIPv4: return ipv4Replacement(++counts_[kind]);
    case Kind::kIPv6: return fmt::format("2001:db8::{:x}", ++counts_[kind]);
    case Kind::kMAC:
    case Kind::kWWPN: {
      const std::string digits = hexDigits(value);
      auto [it, added] = hexIDs_.emplace(digits, 0);
      if (added) it->second = ++counts_[kind];
      // A locally administered MAC; a WWPN of the IEEE extended format.
      const std::string_view lead = kind == Kind::kMAC ? "02" : "2";
      const size_t width = std::max(digits.size(), lead.size()) - lead.size();
      return hexLike(value, fmt::format("{}{:0{}x}", lead, it->second, width));
    }
    default: return fmt::format("{}-{}", namePrefix(kind), ++counts_[kind]);
  }
}

void Masker::Learn(Kind kind, std::string_view raw) {
  const std::string_view v = TrimSpace(raw);
  if (v.size() < 2 || map_.contains(std::string(v))) return;
  // A name made of digits alone could not be told from a figure.
  if (isName(kind) && v.find_first_not_of("0123456789") == std::string_view::npos) return;
  if (kind == Kind::kHost) {
    if (looksIPv4(v)) return Learn(Kind::kIPv4, v);
    if (v.find(':') != std::string_view::npos) return Learn(Kind::kIPv6, v);
    // A fully qualified name: its host and its domain each keep their own
    // replacement wherever they stand alone.
    if (const size_t dot = v.find('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < v.size()) {
      const std::string_view host = v.substr(0, dot), domain = v.substr(dot + 1);
      Learn(Kind::kHost, host);
      Learn(Kind::kDomain, domain);
      const auto h = map_.find(std::string(host)), d = map_.find(std::string(domain));
      add(v, fmt::format("{}.{}", h != map_.end() ? h->second : std::string(host),
                         d != map_.end() ? d->second : std::string(domain)));
      return;
    }
  }
  std::string to = replacementFor(kind, v);
  if (const std::string escaped = xmlEscaped(v); escaped != v) add(escaped, to);
  add(v, std::move(to));
}

std::string Masker::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (i == 0 || !isWord(text[i - 1])) {
      if (const size_t n = uuidAt(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      const std::string* hit = nullptr;
      for (const std::string& o : byFirst_[static_cast<unsigned char>(text[i])]) {
        const size_t end = i + o.size();
        if (text.substr(i).starts_with(o) && (end == text.size() || !isWord(text[end]))) {
          hit = &o;
          break;
        }
      }
      if (hit != nullptr) {
        out += map_.at(*hit);
        i += hit->size();
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace {

// The body with `replace` applied to the texts of an XML document: text,
// attribute values, comments and CDATA; element and attribute names stay.
template <typename F>
std::string replaceInXML(std::string_view s, const F& replace) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto section = [&](std::string_view open, std::string_view close) {
    const size_t end = s.find(close, i + open.size());
    const size_t stop = end == std::string_view::npos ? s.size() : end;
    out.append(open);
    out += replace(s.substr(i + open.size(), stop - i - open.size()));
    if (end != std::string_view::npos) out.append(close);
    i = end == std::string_view::npos ? s.size() : end + close.size();
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      const size_t next = std::min(s.find('<', i), s.size());
      out += replace(s.substr(i, next - i));
      i = next;
    } else if (s.substr(i).starts_with("<!--")) {
      section("<!--", "-->");
    } else if (s.substr(i).starts_with("<![CDATA[")) {
      section("<![CDATA[", "]]>");
    } else {
      // A tag: its quoted values are texts.
      while (i < s.size() && s[i] != '>') {
        const char c = s[i];
        if (c != '"' && c != '\'') {
          out += s[i++];
          continue;
        }
        const size_t end = std::min(s.find(c, i + 1), s.size());
        out += c;
        out += replace(s.substr(i + 1, end - i - 1));
        if (end < s.size()) out += c;
        i = end + 1;
      }
      if (i < s.size()) out += s[i++];
    }
  }
  return out;
}

// The same for a JSON document: string values; keys stay.
template <typename F>
std::string replaceInJSON(std::string_view s, const F& replace) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    end = std::min(end, s.size());
    const std::string_view inner = s.substr(i + 1, end - i - 1);
    const size_t after = s.find_first_not_of(" \t\r\n", end + 1);
    const bool key = after != std::string_view::npos && s[after] == ':';
    out += '"';
    out += key ? std::string(inner) : replace(inner);
    if (end < s.size()) out += '"';
    i = end + 1;
  }
  return out;
}

}  // namespace

void Masker::Apply(Exchange& e) const {
  auto replace = [this](std::string_view t) { return Replace(t); };
  e.path = Replace(e.path);
  const size_t first = e.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return;
  if (e.body[first] == '<') {
    e.body = replaceInXML(e.body, replace);
  } else if (e.body[first] == '{' || e.body[first] == '[') {
    e.body = replaceInJSON(e.body, replace);
  } else {
    e.body = Replace(e.body);
  }
}

}  // namespace vantrel::capture
