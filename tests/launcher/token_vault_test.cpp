/*
 * Tests the Linux token vault. Covered are round trips of any token, the exact stored format,
 * creating and sharing the key file, and refusing damaged, foreign or malformed values. Base64 and
 * Unbase64 use OpenSSL's block coder so that the expected text does not depend on the vault's own
 * encoding. The fixture vault points at a configuration folder that does not exist yet, so the
 * first protect has to create both the folder and its key. The blob checked throughout is a
 * version byte, a 12-byte nonce, ciphertext as long as the token, and a 16-byte tag.
 */
#include "platform/linux/token_vault.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using platform::TokenVault;

// Standard base64, computed with OpenSSL's block coder independently of the vault.
std::string Base64(const std::string& data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
  // NUL that the resize drops. For example, 33 bytes need 44 characters and a buffer of 45.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& text) {
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding positions as
  // zero bytes. The trailing '=' signs are therefore subtracted: 48 characters ending in "=="
  // return 36 bytes, of which 34 are kept.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock returns -1 for text that is not base64.
  EXPECT_GE(n, 0) << text;
  size_t pad = 0;
  while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class TokenVaultTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // This folder does not exist yet. Initializing dir before vault matters because the vault's
  // callback reads it.
  std::string dir = tmp.sub("config/MorvikLauncher");
  TokenVault vault{[this] { return dir; }};
};

TEST_F(TokenVaultTest, RoundTripsAnyToken) {
  // The tokens include an empty one, one with an embedded NUL byte and a 10000-byte one.
  const std::vector<std::string> tokens = {
      "eyJhbGciOiJIUzI1NiJ9.payload.signature",
      "",
      " ",
      "x",
      "токен-Привет-ёЁ",
      std::string("nul\0inside", 10),
      std::string(10000, 'q'),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(testing::Message() << "token of " << token.size() << " bytes");
    auto stored = vault.protect(token);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    if (token.size() >= 8) {  // a shorter one may well turn up in any base64 text
      EXPECT_EQ(stored->find(token), std::string::npos);
    }
    auto back = vault.unprotect(*stored);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, token);
  }
}

TEST_F(TokenVaultTest, StoredTextIsPaddedBase64OfVersionNonceCiphertextTag) {
  // For "abcd" the blob has 33 bytes, so the text has exactly 44 characters with no padding. For
  // "abcde" the blob has 34 bytes, so the text has 48 characters, the last two being "=".
  const std::string token = "abcd";    // 1 + 12 + 4 + 16 = 33 bytes, a multiple of 3
  const std::string token2 = "abcde";  // 34 bytes: the text ends in "=="
  for (const std::string& t : {token, token2}) {
    auto stored = vault.protect(t);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->size() % 4, 0u) << *stored;
    EXPECT_EQ(stored->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    std::string blob = Unbase64(*stored);
    ASSERT_EQ(blob.size(), 1 + 12 + t.size() + 16);
    EXPECT_EQ(blob[0], '\x01');
    // Re-encoding gives the same text, so the vault uses the standard alphabet with padding and no
    // line breaks.
    EXPECT_EQ(Base64(blob), *stored);
  }
  EXPECT_EQ(vault.protect(token)->find('='), std::string::npos);
  // The 48-character text for "abcde" ends in two padding characters from position 46 onward.
  EXPECT_EQ(vault.protect(token2)->substr(46), "==");

  // A fresh nonce every time: the same token never gives the same text.
  auto a = vault.protect(token);
  auto b = vault.protect(token);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Bytes 1 to 12 of the blob are the nonce.
  EXPECT_NE(Unbase64(*a).substr(1, 12), Unbase64(*b).substr(1, 12));
}

TEST_F(TokenVaultTest, KeyFileIsPrivateMadeOnceAndReused) {
  // Neither the key file nor its folder exists before the first protect.
  EXPECT_FALSE(test::Exists(vault.keyPath()));  // the folder does not exist yet either
  auto first = vault.protect("one");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(vault.keyPath(), dir + "/token.key");

  struct stat st {};
  ASSERT_EQ(::stat(vault.keyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the key, and it holds exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string key = test::ReadFile(vault.keyPath());

  ASSERT_TRUE(vault.protect("two").ok());
  // A second protect reuses the key instead of making a new one.
  EXPECT_EQ(test::ReadFile(vault.keyPath()), key);

  // Another vault (another process) over the same folder shares the key.
  TokenVault again([this] { return dir; });
  auto back = again.unprotect(*first);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "one");
  EXPECT_EQ(test::ListTree(dir), std::vector<std::string>{"token.key"});  // no temporary files left
}

TEST_F(TokenVaultTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  std::vector<std::thread> threads;
  // All eight vaults meet an empty folder at the same time. They must settle on one key, or the
  // fixture vault could not open every value below.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      TokenVault own([this] { return dir; });  // one vault per thread, like separate processes
      auto r = own.protect("token-" + std::to_string(i));
      if (r.ok()) stored[i] = *r;
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(stored[i].empty()) << "protect failed in thread " << i;
    auto back = vault.unprotect(stored[i]);
    ASSERT_TRUE(back.ok()) << "thread " << i << ": " << back.error().message();
    EXPECT_EQ(*back, "token-" + std::to_string(i));
  }
  // Any temporary files made while racing are gone.
  EXPECT_EQ(test::ListTree(dir), std::vector<std::string>{"token.key"});
}

TEST_F(TokenVaultTest, KeyFileOfWrongSizeIsNeverReplaced) {
  // The key files tried are empty, 31 bytes and 33 bytes, one on each side of the required 32.
  for (const std::string& bad : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    SCOPED_TRACE(bad.size());
    test::WriteFile(vault.keyPath(), bad);
    auto stored = vault.protect("secret-token");
    EXPECT_FALSE(stored.ok());
    // The error message must not contain the token.
    EXPECT_EQ(stored.error().message().find("secret-token"), std::string::npos);
    EXPECT_EQ(test::ReadFile(vault.keyPath()), bad);

    // A good blob made under some other key does not open against it either.
    TokenVault other([&] { return tmp.sub("other"); });
    auto foreign = other.protect("t");
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(vault.unprotect(*foreign).ok());
  }
}

TEST_F(TokenVaultTest, UnprotectNeedsTheKeyAndNeverMakesOne) {
  TokenVault other([&] { return tmp.sub("other"); });
  auto stored = other.protect("t");
  ASSERT_TRUE(stored.ok());
  // Opening a value needs an existing key. Failing here must not create one, or the folder.
  EXPECT_FALSE(vault.unprotect(*stored).ok());
  EXPECT_FALSE(test::Exists(vault.keyPath()));
  EXPECT_FALSE(test::Exists(dir));
}

TEST_F(TokenVaultTest, FailsWhenTheFolderCannotBeMade) {
  test::WriteFile(tmp.sub("file"), "not a folder");
  // The vault's folder would have to be made under a regular file.
  TokenVault blocked([&] { return tmp.sub("file/MorvikLauncher"); });
  EXPECT_FALSE(blocked.protect("t").ok());
}

TEST_F(TokenVaultTest, AnotherUsersValueDoesNotOpen) {
  TokenVault other([&] { return tmp.sub("other-user"); });
  auto theirs = other.protect("their-token");
  ASSERT_TRUE(theirs.ok());
  // Both keys now exist and differ, so the failure comes from the check on the value itself.
  ASSERT_TRUE(vault.protect("mine").ok());  // our own key exists, and differs
  auto r = vault.unprotect(*theirs);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("their-token"), std::string::npos);
}

TEST_F(TokenVaultTest, DamagedValuesDoNotOpen) {
  const std::string token = "session-0123456789";
  auto stored = vault.protect(token);
  ASSERT_TRUE(stored.ok());
  const std::string blob = Unbase64(*stored);
  // The 18-byte token gives a 47-byte blob whose tag starts at byte 31.
  const size_t tagStart = blob.size() - 16;

  struct Case {
    const char* name;
    size_t at;
  };
  // A flip in any part of the blob must be caught: the version byte, each end of the nonce, the
  // ciphertext and the tag.
  for (const Case& c : std::vector<Case>{{"version", 0},
                                         {"nonce first", 1},
                                         {"nonce last", 12},
                                         {"ciphertext first", 13},
                                         {"ciphertext last", tagStart - 1},
                                         {"tag first", tagStart},
                                         {"tag last", blob.size() - 1}}) {
    SCOPED_TRACE(c.name);
    std::string bad = blob;
    // Flipping the lowest bit changes exactly one bit.
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x01);
    EXPECT_FALSE(vault.unprotect(Base64(bad)).ok());
  }

  // A value of a later version with an otherwise good layout.
  std::string v2 = blob;
  // Only version 1 is accepted, even with a layout that is otherwise good.
  v2[0] = 2;
  EXPECT_FALSE(vault.unprotect(Base64(v2)).ok());
  // Cut short: without the tag, and below the smallest possible blob.
  EXPECT_FALSE(vault.unprotect(Base64(blob.substr(0, tagStart))).ok());
  // 28 bytes is one short of the 29-byte blob of an empty token.
  EXPECT_FALSE(vault.unprotect(Base64(blob.substr(0, 28))).ok());
  // Extra bytes at the end move the tag.
  EXPECT_FALSE(vault.unprotect(Base64(blob + "x")).ok());

  // The untouched value still opens.
  auto back = vault.unprotect(*stored);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, token);
}

TEST_F(TokenVaultTest, TextThatIsNotAStoredValueFails) {
  // The two-byte token gives 1 + 12 + 2 + 16 = 31 bytes, which encode to 44 characters ending in
  // "==".
  auto stored = vault.protect("tt");  // 31 bytes: the text ends in "=="
  ASSERT_TRUE(stored.ok());
  const std::string good = *stored;
  ASSERT_EQ(good.substr(good.size() - 2), "==");
  const std::string urlSafe = [&] {
    std::string s = Base64(std::string(40, '\xfb'));  // "+" and "/" throughout
    for (char& ch : s) {
      if (ch == '+') ch = '-';
      if (ch == '/') ch = '_';
    }
    return s;
  }();

  // Each of these texts must fail as stored text. Accepted text has a length that is a multiple of
  // four, padding only at the end, no white space, only the standard alphabet, and a blob long
  // enough for the layout.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"plain token", "plain-session-token"},
      {"short base64", "abcd"},
      {"length not a multiple of four", good.substr(0, good.size() - 1)},
      {"without padding", good.substr(0, good.find('='))},
      {"padding in the middle", "ab==" + good},
      {"white space", " " + good.substr(1)},
      {"URL alphabet", urlSafe},
      {"non-ASCII", "токен"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(vault.unprotect(text).ok()) << text;
  }
}

}  // namespace
