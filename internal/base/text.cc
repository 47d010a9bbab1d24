/*
 * Decodes UTF-8 one rune at a time and builds quoting, trimming, splitting, validation and repair
 * on that step. An invalid sequence comes back from DecodeRune as kRuneError with size 1, while a
 * genuine U+FFFD in the text has size 3, so code that must tell them apart tests both fields.
 * Since the size is at least 1, loops over a text keep moving, byte by byte through bad input.
 * Separate helpers reword library and errno messages and wipe secrets.
 */
#include "internal/base/text.h"

#include <string.h>

#include <system_error>

namespace vantrel {

DecodedRune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and ends with 3 << 6 | 0x29 =
    // 0xE9, which is é.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // min is the lowest value that needs n bytes, so E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (IsSpaceRune(r)) return false;
  // Format characters (Cf).
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
      r == 0x70F || r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD ||
      r == 0x110CD || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  // Private use, surrogates, non-characters.
  if ((r >= 0xD800 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask matches the last two code points of a plane, such as U+1FFFE and U+1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) {
      const auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits = 4;
          if (r < 0x80) {
            out += "\\x";
            digits = 2;
          } else if (r > 0xFFFF) {
            out += "\\U";
            digits = 8;
          } else {
            out += "\\u";
          }
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kHex[(r >> shift) & 15]);
          }
        }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Length of the white-space rune at the front of `s`, or 0.
size_t spaceAt(std::string_view s) {
  const DecodedRune d = DecodeRune(s);
  return (d.rune != kRuneError && IsSpaceRune(d.rune)) ? d.size : 0;
}

// Length of the white-space rune that ends `s`, or 0.
size_t spaceBefore(std::string_view s) {
  // Steps back over continuation bytes to the lead byte, at most four bytes from the end. For a
  // text ending in C2 A0, n = 1 finds the continuation A0, and n = 2 decodes U+00A0 with size 2.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;  // mid-sequence
    const DecodedRune d = DecodeRune(tail);
    // The size must equal n: a shorter rune would leave stray bytes after it at the end of s, and
    // those are not white space.
    return (d.size == n && d.rune != kRuneError && IsSpaceRune(d.rune)) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no piece is open. The pieces are views into s, so its bytes must outlive the
  // result.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = spaceAt(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i += DecodeRune(s.substr(i)).size;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // One U+FFFD for each refused byte, not for each run: a text cut off after E2 82 gets two.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string LibraryMessage(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  std::string out(s);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The second character decides: "I/O error" becomes "i/o error", as the slash is no capital.
  if (!out.empty() && upper(out[0]) && (out.size() == 1 || !upper(out[1]))) out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string SystemMessage(int err) { return LibraryMessage(std::error_code(err, std::generic_category()).message()); }

void Wipe(std::string& secret) {
  // explicit_bzero: a plain fill of memory about to be freed may be left out
  // by the compiler.
  explicit_bzero(secret.data(), secret.size());
  // Cleared last: after clear() the size is 0 and there would be nothing to overwrite.
  secret.clear();
}

}  // namespace vantrel
