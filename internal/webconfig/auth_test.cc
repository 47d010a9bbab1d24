#include "internal/webconfig/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vantrel::webconfig {
namespace {

// A bcrypt hash of `password` at the lowest cost, as libxcrypt makes it.
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

std::string basic(const std::string& userPassword) {
  std::string out(4 * ((userPassword.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(userPassword.data()), static_cast<int>(userPassword.size()));
  return "Basic " + out;
}

TEST(ParseBasicAuthorization, Forms) {
  auto c = ParseBasicAuthorization(basic("alice:pa:ss word"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->password, "pa:ss word");  // split at the first colon
  c = ParseBasicAuthorization("bAsIc " + basic("bob:").substr(6));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->password, "");

  for (const std::string& bad :
       {std::string(""), std::string("Basic"), std::string("Basic "), std::string("Bearer abc"),
        "Digest " + basic("a:b").substr(6), basic("no-colon"), std::string("Basic YWxpY2U6cHc"),  // unpadded
        std::string("Basic YW=xpY2U6"), std::string("Basic !!!!"),
        "Basic " + std::string(kMaxAuthorization, 'A')}) {
    EXPECT_FALSE(ParseBasicAuthorization(bad).has_value()) << bad.substr(0, 40);
  }
}

TEST(Users, VerifiesAndRemembersOnlyTheRightPassword) {
  Users users({{"alice", bcrypt("right")}, {"bob", bcrypt("other", "$2y$")}});
  const Credentials right{"alice", "right"};
  EXPECT_FALSE(users.Remembered(right));  // nothing verified yet
  EXPECT_FALSE(users.Verify({"alice", "wrong"}));
  EXPECT_FALSE(users.Verify({"alice", "righ"}));
  EXPECT_FALSE(users.Verify({"alice", std::string("right\0x", 7)}));
  EXPECT_FALSE(users.Verify({"carol", "right"}));  // unknown user
  EXPECT_FALSE(users.Verify({"bob", "right"}));    // another user's password
  EXPECT_TRUE(users.Verify({"bob", "other"}));
  EXPECT_TRUE(users.Verify(right));
  EXPECT_TRUE(users.Remembered(right));
  // The memory holds the one password verified: no other gets in through it.
  EXPECT_FALSE(users.Remembered({"alice", "wrong"}));
  EXPECT_FALSE(users.Remembered({"bob", "right"}));
  EXPECT_FALSE(users.Remembered({"carol", "right"}));
}

// A new file with a changed hash gives a new Users; a success against the
// old hash is not carried over even for the same user and password.
TEST(Users, ChangedHashForgetsTheOldSuccess) {
  Users before({{"alice", bcrypt("old")}});
  ASSERT_TRUE(before.Verify({"alice", "old"}));
  Users after({{"alice", bcrypt("new")}});
  EXPECT_FALSE(after.Remembered({"alice", "old"}));
  EXPECT_FALSE(after.Verify({"alice", "old"}));
  EXPECT_TRUE(after.Verify({"alice", "new"}));
}

}  // namespace
}  // namespace vantrel::webconfig
