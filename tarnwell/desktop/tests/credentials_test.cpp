/*
 * Checks how a login record is written to its TOML file and read back under a temporary home, and
 * how the login state and the page's JSON use it. The file tests go through load() and store() of
 * the fixture, which share one fake protector, so a test can make that fail or refuse between two
 * calls. Besides the loaded record, tests inspect the disk itself: the text, the mode bits and the
 * entries of the folder. A table of file texts marks the border between records that are read and
 * those refused.
 */
#include "tarnwell/login/credentials.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tarnwell/login/login_state.hpp"
#include "tarnwell/login/password_protector.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::write_text;

// Marks what it protects so a test can tell a protected value from clear text.
class FakeProtector final : public PasswordProtector {
 public:
  // Puts the two marker bytes before the secret and XORs its bytes with 0x55, so 's' (0x73) is
  // stored as 0x26. With fail set it returns an error, which store() must survive.
  oxa::helper::Result<Bytes> protect(std::string_view secret) override {
    if (fail) return std::unexpected(oxa::helper::Report::msg("keyring locked"));
    Bytes out = {'F', 'K'};
    for (char c : secret) out.push_back(static_cast<std::uint8_t>(c ^ 0x55));
    return out;
  }
  // XOR with the same 0x55 undoes protect(), and the loop starts at 2 to skip the marker. Data
  // without the marker gives nullopt, as does a set refuse.
  std::optional<std::string> unprotect(const Bytes& data) override {
    if (refuse || !is_protected_form(data)) return std::nullopt;
    std::string out;
    for (std::size_t i = 2; i < data.size(); ++i) out.push_back(static_cast<char>(data[i] ^ 0x55));
    return out;
  }
  // The size is tested before the two bytes are read. refuse plays no part here, so a test can
  // have data that is recognised as protected but does not open.
  bool is_protected_form(const Bytes& data) const override {
    return data.size() >= 2 && data[0] == 'F' && data[1] == 'K';
  }
  bool fail = false;
  bool refuse = false;  // as a key that is not this user's
};

class CredentialsFile : public testing::TempHome {
 protected:
  CommandResult<Credentials> load() { return load_credentials_file("oxa_mass_importer", "credentials", protector_); }
  CommandResult<std::optional<std::string>> store(const Credentials& c) {
    return store_credentials_file("oxa_mass_importer", "credentials", c, protector_);
  }
  FakeProtector protector_;
};

// store_password is true because a record without it loses its password on store. The quotes in
// the password have to survive storing and JSON escaping.
const Credentials kSample{"oxa.example", 50051, "anna", "s3cret \"pw\"", "/etc/ca.crt", true};

TEST_F(CredentialsFile, MissingFileIsCreatedWithTheDefaultRecordAndReadBack) {
  auto first = load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Credentials{});
  ASSERT_TRUE(std::filesystem::exists(config_file()));
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Credentials{});
}

TEST_F(CredentialsFile, StoredRecordReadsBackAndThePasswordIsNeverInClear) {
  ASSERT_TRUE(store(kSample));
  const std::string text = read_text(config_file());
  // Searches for a part of the password that has no quotes, so escaping could not hide a clear
  // copy from the test.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("host = \"oxa.example\""), std::string::npos);
  // Keys in field order.
  EXPECT_LT(text.find("host"), text.find("port"));
  EXPECT_LT(text.find("cert_path"), text.find("store_password"));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, kSample);
  // Nothing left behind from the replacement.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CredentialsFile, WithoutStorePasswordThePasswordIsEmpty) {
  Credentials c = kSample;
  c.store_password = false;
  ASSERT_TRUE(store(c));  // even when the caller left the password in
  // The empty string itself is written, not the protected form of an empty secret.
  EXPECT_NE(read_text(config_file()).find("password = \"\""), std::string::npos);
  c.password.clear();
  EXPECT_EQ(*load(), c);
}

TEST_F(CredentialsFile, LoginStateCommands) {
  AppState app;
  EXPECT_FALSE(is_logged_in(app));
  EXPECT_EQ(stored_credentials(app).error(), "No credentials available");
  app.lock()->login_credentials = kSample;
  EXPECT_TRUE(is_logged_in(app));
  EXPECT_EQ(*stored_credentials(app), kSample);

  // From here on the default protector and the login code's own file names are used; the check on
  // config_file() shows that they lead to the same file as the fixture's names.
  auto protector = make_default_password_protector();
  EXPECT_EQ(*get_stored_credentials(*protector),
            R"({"host":"","port":0,"user":"","password":"","cert_path":"","store_password":false})");
  EXPECT_TRUE(std::filesystem::exists(config_file()));
  ASSERT_TRUE(store_credentials_file(kCredentialsApplication, kCredentialsConfiguration, kSample, *protector));
  EXPECT_EQ(*get_stored_credentials(*protector), credentials_to_json(kSample).dump());
}

TEST_F(CredentialsFile, ProtectionFailureStoresTheRecordWithoutThePasswordAndSaysSo) {
  protector_.fail = true;
  auto stored = store(kSample);
  // The outer result is still a success; the optional text inside it carries the warning, and
  // nullopt there means nothing to report.
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "The password was not saved: keyring locked");
  Credentials expected = kSample;
  expected.password.clear();
  EXPECT_EQ(load().value(), expected);
  protector_.fail = false;
  EXPECT_EQ(store(kSample).value(), std::nullopt);
}

TEST_F(CredentialsFile, ProtectedPasswordThatDoesNotOpenIsNoPassword) {
  ASSERT_TRUE(store(kSample));
  protector_.refuse = true;
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  // The password must be empty and not the stored text: treating that as clear text, as for an
  // unmarked value, would hand out the sealed form as the password.
  EXPECT_EQ(loaded->password, "");
  EXPECT_EQ(loaded->user, "anna");
  // The next save then holds no password rather than the sealed bytes.
  protector_.refuse = false;
  ASSERT_TRUE(store(*loaded));
  EXPECT_EQ(load()->password, "");
}

TEST_F(CredentialsFile, ClearTextPasswordOfAnOlderFileIsUsedUnchangedUntilTheNextStore) {
  write_text(config_file(),
             "host = \"h\"\nport = 1\nuser = \"u\"\npassword = \"plain-old\"\ncert_path = \"c\"\nstore_password = true\n");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->password, "plain-old");
  // Base64 that is not ours is clear text too.
  write_text(config_file(),
             "host = \"h\"\nport = 1\nuser = \"u\"\npassword = \"QUJD\"\ncert_path = \"c\"\nstore_password = true\n");
  EXPECT_EQ(load()->password, "QUJD");
  // Storing what was just loaded seals the password, so the file no longer contains the text while
  // load() still returns it.
  ASSERT_TRUE(store(*load()));
  EXPECT_EQ(read_text(config_file()).find("QUJD"), std::string::npos);
  EXPECT_EQ(load()->password, "QUJD");
}

struct FileCase {
  const char* name;
  const char* text;
  bool ok;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }


class CredentialsFileContent : public CredentialsFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CredentialsFileContent, IsReadOrRefused) {
  write_text(config_file(), GetParam().text);
  auto loaded = load();
  if (GetParam().ok) {
    ASSERT_TRUE(loaded) << loaded.error();
  } else {
    // Broken syntax, a missing key and a value of the wrong type or range share this one text.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Bad TOML data");
  }
}

// A string literal, so it joins the literals next to it into one file text. It has the other five
// keys, which lets a row vary port alone and place it before or after them.
#define FIELDS_BUT_PORT "host = \"h\"\nuser = \"u\"\npassword = \"\"\ncert_path = \"c\"\nstore_password = false\n"
INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsFileContent,
    ::testing::Values(
        FileCase{"several_keys_missing",
                 "store_password = false\nextra = [1, {a = 2}]\ncert_path = \"c\"\nport = 7\n"
                 "[more]\nx = 1\n",
                 false},
        FileCase{"extra_keys_of_any_type", "zz = 1.5\n" FIELDS_BUT_PORT "port = 7\nwhen = 1979-05-27\n", true},
        FileCase{"reordered", "port = 65535\n" FIELDS_BUT_PORT, true},
        FileCase{"empty_file", "", false},
        FileCase{"not_toml", "host = \n", false},
        FileCase{"missing_store_password", "host = \"h\"\nport = 1\nuser = \"u\"\npassword = \"\"\ncert_path = \"c\"\n",
                 false},
        FileCase{"missing_host", "port = 1\nuser = \"u\"\npassword = \"\"\ncert_path = \"c\"\nstore_password = false\n",
                 false},
        FileCase{"key_case_counts", "Port = 1\n" FIELDS_BUT_PORT, false},
        FileCase{"port_too_big", "port = 65536\n" FIELDS_BUT_PORT, false},
        FileCase{"port_negative", "port = -1\n" FIELDS_BUT_PORT, false},
        FileCase{"port_float", "port = 50051.0\n" FIELDS_BUT_PORT, false},
        FileCase{"port_string", "port = \"50051\"\n" FIELDS_BUT_PORT, false},
        FileCase{"store_password_not_bool",
                 "port = 1\nhost = \"h\"\nuser = \"u\"\npassword = \"\"\ncert_path = \"c\"\nstore_password = 1\n", false},
        FileCase{"user_not_string",
                 "port = 1\nhost = \"h\"\nuser = 5\npassword = \"\"\ncert_path = \"c\"\nstore_password = true\n",
                 false}),
    [](const ::testing::TestParamInfo<FileCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(CredentialsFile, FileErrorsHaveTheirTexts) {
  // Not UTF-8.
  write_text(config_file(), "host = \"\xff\"\n");
  EXPECT_EQ(load().error(), "Failed to read configuration file");
  // A folder where the file should be.
  std::filesystem::remove(config_file());
  std::filesystem::create_directories(config_file());
  EXPECT_EQ(load().error(), "Failed to read configuration file");
  // The folder in the file's place cannot be opened as the file.
  EXPECT_EQ(store(kSample).error(), "Failed to open configuration file");
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CredentialsFile, UnreachableFolderAndFileHaveTheirTexts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Mode 0500 lets store() enter this folder but not create the application's folder in it. The
  // mode goes back to 0700 because write_text() needs to create the file below it.
  std::filesystem::create_directories(dir_.path() / "config");
  ::chmod((dir_.path() / "config").c_str(), 0500);
  EXPECT_EQ(store(kSample).error(), "Failed to create directory");
  ::chmod((dir_.path() / "config").c_str(), 0700);
  // An empty file that can be opened gives the bad TOML text; with mode 0 the opening itself
  // fails, which has its own text.
  write_text(config_file(), "");
  ::chmod(config_file().c_str(), 0);
  EXPECT_EQ(load().error(), "Failed to load configuration file");
}

TEST_F(CredentialsFile, AFileInTheFoldersPlaceFailsTheStore) {
  write_text(dir_.path() / "config" / "oxa_mass_importer", "x");
  EXPECT_EQ(store(kSample).error(), "Failed to create directory");
  // The folder is made before the password is protected.
  protector_.fail = true;
  EXPECT_EQ(store(kSample).error(), "Failed to create directory");
}

TEST_F(CredentialsFile, LooseFolderIsClosedOnStore) {
  // chmod sets the starting mode exactly, whatever the umask made of the new folder. store() must
  // tighten a folder it finds, not just one it creates.
  std::filesystem::create_directories(config_file().parent_path());
  ::chmod(config_file().parent_path().c_str(), 0755);
  ASSERT_TRUE(store(kSample));
  EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
}

TEST_F(CredentialsFile, LocationFollowsTheXdgRules) {
  EXPECT_EQ(*credentials_file_path("oxa_mass_importer", "credentials"), config_file());
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // The XDG rules have a relative XDG_CONFIG_HOME ignored, so the path falls back to .config below
  // the home folder.
  EXPECT_EQ(*credentials_file_path("oxa_mass_importer", "credentials"),
            dir_.path() / "home" / ".config" / "oxa_mass_importer" / "credentials.toml");
}

TEST_F(CredentialsFile, NoHomeFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // The password database still knows a home for this user; only check the
  // text when it does not.
  auto path = credentials_file_path("oxa_mass_importer", "credentials");
  if (!path) {
    EXPECT_EQ(path.error(),
              "Bad configuration directory: could not determine home directory path: could not locate home directory");
  }
}

// The password is in clear here, unlike in the file, with its quotes escaped. Comparing the dumped
// text instead of parsed values pins the key order too.
TEST(CredentialsJson, SixKeysInFieldOrderWithThePasswordForTheForm) {
  EXPECT_EQ(credentials_to_json(kSample).dump(),
            R"({"host":"oxa.example","port":50051,"user":"anna","password":"s3cret \"pw\"","cert_path":"/etc/ca.crt",)"
            R"("store_password":true})");
}

}  // namespace
}  // namespace tarnwell
