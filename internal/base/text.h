// Text helpers shared by the log, the parsers and the HMC client: UTF-8
// decoding, Unicode white space and printability, quoting with escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed; 1 for an invalid sequence
};

// Decodes the UTF-8 sequence at the front of `s` (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// Unicode white space: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the
// space separators.
bool IsSpaceRune(char32_t r);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Controls, format characters, non-ASCII spaces, private use and
// non-characters are not.
bool IsPrintRune(char32_t r);

// `s` in double quotes with backslash escapes (\n, \t, \", \\, \xNN for
// invalid bytes, \uNNNN for other non-printable characters); valid printable
// UTF-8 such as "é" stays as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// A message from a library or the system in our errors' form: its first
// letter lower-case (unless it starts an acronym such as "SSL"), without a
// closing full stop.
std::string LibraryMessage(std::string_view s);

// The system's text for an errno value, as LibraryMessage gives it.
std::string SystemMessage(int err);

// Overwrites the bytes of a secret (a password, a request carrying one)
// before the string lets them go, and empties it.
void Wipe(std::string& secret);

}  // namespace vantrel
