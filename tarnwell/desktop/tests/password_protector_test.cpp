/*
 * Seals passwords with AES-GCM under a key taken from a key store and checks when they can be
 * opened again. The key comes from a private file or from the session's keyring, and the first
 * protect call creates it if there is none. Sealed bytes travel as Base64 text in the credentials
 * file, so some tests go through storing and loading that file as well. Most of the refusals need
 * a successful protect first, because without a key there would be nothing to damage, loosen or
 * link to.
 */
#include "tarnwell/login/password_protector.hpp"

#include <gtest/gtest.h>

#include "tarnwell/login/credentials.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

using testing::mode_of;
using testing::TempDir;

// Uses a key file as the only store, so these tests do not depend on whether a keyring is running.
// Two protectors made for the same path share the key.
std::unique_ptr<PasswordProtector> file_protector(const std::filesystem::path& key_file) {
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(std::make_unique<KeyFileStore>(key_file));
  return std::make_unique<AesGcmProtector>(std::move(stores));
}

TEST(Base64, StandardPaddedFormOnly) {
  const Bytes abc = {'a', 'b', 'c', 'd'};
  // Three bytes become "YWJj"; the fourth stands alone and is padded to "ZA==".
  EXPECT_EQ(base64_encode(abc), "YWJjZA==");
  EXPECT_EQ(base64_decode("YWJjZA=="), abc);
  EXPECT_EQ(base64_decode("YWJj"), (Bytes{'a', 'b', 'c'}));
  // Missing, misplaced or surplus padding, blanks and the URL-safe letters are all refused, and so
  // is ordinary text such as "plain-old". A lenient decoder could take a clear password for a
  // sealed one.
  for (const char* bad : {"", "YWJjZA", "YWJjZA=", "YW=jZA==", "YWJj ZA==", "YWJjZA-_", "plain-old", "====", "Y==="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(KeyFileProtector, RoundTripWithAPrivateKeyFile) {
  TempDir dir;
  // Neither folder exists yet: protect has to create the path as well as the key.
  const auto key_file = dir.path() / "data" / "app" / "password.key";
  auto protector = file_protector(key_file);
  auto sealed = protector->protect("hunter2 ünï");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  // 32 bytes are the key length of AES-256.
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(protector->unprotect(*sealed), "hunter2 ünï");
  // A fresh nonce each time.
  EXPECT_NE(*protector->protect("hunter2 ünï"), *sealed);
  // The same key file in another process.
  EXPECT_EQ(file_protector(key_file)->unprotect(*sealed), "hunter2 ünï");
  EXPECT_EQ(protector->unprotect(*protector->protect("")), "");
}

TEST(KeyFileProtector, ValuesOfAnotherKeyOrDamagedAreNotOurs) {
  TempDir dir;
  auto mine = file_protector(dir.path() / "a" / "password.key");
  auto theirs = file_protector(dir.path() / "b" / "password.key");
  auto sealed = *theirs->protect("secret");
  // Makes the key of mine. Without this call the next check could fail for want of a key and would
  // prove nothing about a foreign one.
  ASSERT_TRUE(mine->protect("x"));
  EXPECT_FALSE(mine->unprotect(sealed));
  Bytes damaged = *mine->protect("secret");
  // Flips one bit in the middle. GCM authenticates the whole message, so a single changed bit is
  // enough for a refusal.
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_FALSE(mine->unprotect(damaged));
  EXPECT_FALSE(mine->unprotect(Bytes{}));
  EXPECT_FALSE(mine->unprotect(Bytes(40, 0)));
  // Their value still has our form; text that only decodes as Base64 has not.
  EXPECT_TRUE(mine->is_protected_form(sealed));
  EXPECT_FALSE(mine->is_protected_form(*base64_decode("QUJD")));
  EXPECT_FALSE(mine->is_protected_form(Bytes(40, 0)));
}

class AnotherUsersFile : public testing::TempHome {};

// The other fields are stored in the clear and must survive: a password that cannot be opened
// costs only the password, not the whole record.
TEST_F(AnotherUsersFile, PasswordSealedUnderAnotherKeyLoadsAsNone) {
  auto theirs = file_protector(dir_.path() / "theirs" / "password.key");
  const Credentials record{"h", 1, "u", "their secret", "/ca.crt", true};
  ASSERT_TRUE(store_credentials_file(kCredentialsApplication, kCredentialsConfiguration, record, *theirs));
  auto mine = file_protector(dir_.path() / "mine" / "password.key");
  auto loaded = load_credentials_file(kCredentialsApplication, kCredentialsConfiguration, *mine);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->password, "");
  EXPECT_EQ(loaded->user, "u");
}

TEST(KeyFileProtector, LooserPermissionsAreRefused) {
  struct Case {
    unsigned folder_mode;
    unsigned file_mode;
  };
  // In each case just one of the two modes is too loose and the other is right, so both the folder
  // and the file must be checked. 0640 shows that reading by the group alone is already too much.
  for (const Case c : {Case{0755, 0600}, Case{0700, 0644}, Case{0700, 0640}, Case{0770, 0600}}) {
    TempDir dir;
    const auto key_file = dir.path() / "k" / "password.key";
    auto protector = file_protector(key_file);
    // The key is made with the right modes first and loosened afterwards, as might happen to an
    // existing installation.
    auto sealed = protector->protect("secret");
    ASSERT_TRUE(sealed);
    ::chmod(key_file.c_str(), c.file_mode);
    ::chmod(key_file.parent_path().c_str(), c.folder_mode);
    EXPECT_FALSE(protector->protect("x")) << std::oct << c.folder_mode << " " << c.file_mode;
    // Opening is refused as well, although the key itself is still the right one.
    EXPECT_FALSE(protector->unprotect(*sealed));
  }
}

TEST(KeyFileProtector, SymlinkedKeyFileIsRefused) {
  TempDir dir;
  const auto real = dir.path() / "real" / "password.key";
  // Makes a valid key behind the link. The link's folder gets 0700 below, so the symlink is the
  // only thing left to refuse.
  ASSERT_TRUE(file_protector(real)->protect("x"));
  std::filesystem::create_directories(dir.path() / "link");
  ::chmod((dir.path() / "link").c_str(), 0700);
  std::filesystem::create_symlink(real, dir.path() / "link" / "password.key");
  EXPECT_FALSE(file_protector(dir.path() / "link" / "password.key")->protect("x"));
}

TEST(KeyFileProtector, WrongSizedKeyFileIsRefused) {
  TempDir dir;
  const auto key_file = dir.path() / "k" / "password.key";
  ASSERT_TRUE(file_protector(key_file)->protect("x"));
  // One byte short. The file must be refused and not quietly replaced, since a new key could not
  // open what the old one sealed.
  std::filesystem::resize_file(key_file, 31);
  EXPECT_FALSE(file_protector(key_file)->protect("x"));
}

class CredentialsWithKeyFile : public testing::TempHome {};

TEST_F(CredentialsWithKeyFile, AFileFromAnotherAccountIsReadAsClearText) {
  const Credentials c{"h", 1, "u", "pw", "c", true};
  auto other = file_protector(dir_.path() / "other" / "password.key");
  ASSERT_TRUE(store_credentials_file("oxa_mass_importer", "credentials", c, *other));
  const std::string text = testing::read_text(config_file());
  // The password was sealed before it was written, so its quoted clear text may not appear in the
  // file.
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);

  auto mine = make_default_password_protector();
  auto loaded = load_credentials_file("oxa_mass_importer", "credentials", *mine);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE(loaded->password, "pw");
  EXPECT_NE(text.find(loaded->password), std::string::npos);

  // Saved again by this account: its own key, under XDG_DATA_HOME.
  loaded->password = "pw";
  ASSERT_TRUE(store_credentials_file("oxa_mass_importer", "credentials", *loaded, *mine));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "oxa_mass_importer" / "password.key"));
  EXPECT_EQ(load_credentials_file("oxa_mass_importer", "credentials", *mine)->password, "pw");
}

TEST(SecretService, NotAvailableWithoutASessionBus) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(SecretServiceKeyStore::available());
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// Runs only inside a session with a keyring (the keyring ctest entry starts
// one); elsewhere there is nothing to test against.
TEST(SecretService, KeyIsMadeOnceAndKeptInTheKeyring) {
  if (!SecretServiceKeyStore::available()) GTEST_SKIP() << "no Secret Service on the session bus";
  testing::TempDir dir;
  // The keyring is the only store here, so a failure cannot be hidden by falling back to a key
  // file.
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(std::make_unique<SecretServiceKeyStore>());
  AesGcmProtector protector(std::move(stores));
  auto sealed = protector.protect("from the keyring");
  ASSERT_TRUE(sealed) << sealed.error().message();
  // The answer has two layers: an error when the keyring cannot be asked, and an empty value when
  // it holds no key. Both are checked.
  auto found = SecretServiceKeyStore().find_key();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  // A second protector finds the same key.
  std::vector<std::unique_ptr<KeyStore>> again;
  again.push_back(std::make_unique<SecretServiceKeyStore>());
  EXPECT_EQ(AesGcmProtector(std::move(again)).unprotect(*sealed), "from the keyring");
  // The default protector prefers the keyring and makes no key file.
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // XDG_DATA_HOME points to an empty folder by now, so a key file made by the default protector
  // would show up there.
  auto chosen = make_default_password_protector();
  EXPECT_EQ(chosen->unprotect(*chosen->protect("x")), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "oxa_mass_importer" / "password.key"));
}

}  // namespace
}  // namespace tarnwell
