// Basic authentication against the bcrypt hashes of basic_auth_users.
// bcrypt is slow on purpose (tens of milliseconds at cost 10), so a
// successful verification is remembered and the next scrape of the same
// user with the same password is checked with one HMAC instead.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::webconfig {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic base64(user:password)"
// header value; nullopt when the value is not of that form or longer than
// kMaxAuthorization.
inline constexpr size_t kMaxAuthorization = 4096;
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

class Users {
 public:
  // User name to bcrypt hash, as checked by ParseWebConfig.
  explicit Users(std::map<std::string, std::string> hashes);

  // Whether these credentials passed Verify before, against the same hash.
  // Costs one HMAC; safe from any thread.
  bool Remembered(const Credentials& c) const;

  // The full bcrypt check, in constant time in the password; remembers a
  // success. An unknown user costs the same as a known one. Safe from any
  // thread.
  bool Verify(const Credentials& c);

 private:
  using digest = std::array<unsigned char, 32>;
  // HMAC under a key made at start of hash and password: what a success is
  // remembered by. Keyed by the hash too, so a changed hash for a user can
  // never meet a success of the old one; the password is not kept.
  static digest fingerprint(std::string_view hash, std::string_view password);

  const std::map<std::string, std::string> hashes_;
  mutable std::mutex mu_;
  std::map<std::string, digest> remembered_;  // user → last password verified
};

}  // namespace vantrel::webconfig
