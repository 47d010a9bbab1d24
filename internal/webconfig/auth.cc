/*
 * Turns an Authorization header into a user and password and checks them against a fixed map of
 * stored hashes. The cheap path, Remembered, compares a keyed digest with the one the last
 * successful Verify stored for that user, so it answers false until Verify has succeeded once.
 * Verify runs crypt_r and replaces that digest. The digest map is the only state that changes
 * after construction and is guarded by the mutex; the slow hashing runs outside it.
 */
#include "internal/webconfig/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace vantrel::webconfig {

namespace {

bool caseFoldEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock tolerates whitespace around its input, so the alphabet is checked here first.
  if (in.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string_view::npos) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off: "Ym9iOg==" decodes to 6
  // bytes, and dropping 2 leaves the 4 of "bob:".
  const size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  if (in.substr(0, in.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

const std::array<unsigned char, 32>& processKey() {
  // A local static is initialised once even when threads race to it, so all fingerprints in the
  // process share one key and stay comparable.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    return k;
  }();
  return key;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  // Checked before any decoding, which also keeps the later casts to int in range.
  if (header.size() > kMaxAuthorization) return std::nullopt;
  const size_t sp = header.find(' ');
  if (sp == std::string_view::npos || !caseFoldEquals(header.substr(0, sp), "basic")) return std::nullopt;
  std::string_view encoded = header.substr(sp + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::optional<std::string> plain = decodeBase64(encoded);
  if (!plain) return std::nullopt;
  const size_t colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{plain->substr(0, colon), plain->substr(colon + 1)};
}

Users::Users(std::map<std::string, std::string> hashes) : hashes_(std::move(hashes)) {}

Users::digest Users::fingerprint(std::string_view hash, std::string_view password) {
  std::string data;
  // Reserving the exact size keeps the appends from reallocating and leaving a copy of the
  // password in freed memory that the cleanse below would not reach.
  data.reserve(hash.size() + 1 + password.size());
  // The NUL marks the boundary: without it "ab" with "c" and "a" with "bc" would give the same
  // digest.
  data.append(hash).push_back('\0');
  data.append(password);
  digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), processKey().data(), static_cast<int>(processKey().size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

bool Users::Remembered(const Credentials& c) const {
  const auto h = hashes_.find(c.user);
  if (h == hashes_.end()) return false;
  digest known;
  {
    std::lock_guard lock(mu_);
    const auto r = remembered_.find(c.user);
    if (r == remembered_.end()) return false;
    known = r->second;
  }
  const digest given = fingerprint(h->second, c.password);
  return CRYPTO_memcmp(known.data(), given.data(), known.size()) == 0;
}

bool Users::Verify(const Credentials& c) {
  // With no users there is no first entry for the fallback hash below to borrow.
  if (hashes_.empty()) return false;
  const auto h = hashes_.find(c.user);
  // An unknown user is checked against another user's hash and then refused,
  // so that it costs what a known one does: the time tells no names.
  const std::string& hash = h != hashes_.end() ? h->second : hashes_.begin()->second;
  // crypt_data is large (tens of KiB): not for the stack of a worker.
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_r reads the salt and cost from it, so the right
  // password reproduces the whole string.
  const char* out = crypt_r(c.password.c_str(), hash.c_str(), data.get());
  // A password with a NUL would be cut short by crypt_r: never equal.
  const bool match = out != nullptr && c.password.find('\0') == std::string::npos &&
                     std::string_view(out).size() == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (!match || h == hashes_.end()) return false;
  const digest d = fingerprint(hash, c.password);
  std::lock_guard lock(mu_);
  remembered_[c.user] = d;
  return true;
}

}  // namespace vantrel::webconfig
