// log_in and connected_clients over a scripted connector.
#include "tarnwell/login/login.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "tarnwell/login/login_state.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

// Keeps the value readable but marked, so the test can read the file back.
class MarkingProtector final : public PasswordProtector {
 public:
  oxa::helper::Result<Bytes> protect(std::string_view secret) override {
    Bytes out = {'M'};
    out.insert(out.end(), secret.begin(), secret.end());
    return out;
  }
  std::optional<std::string> unprotect(const Bytes& data) override {
    // The emptiness check comes first, so the mark is not read from empty data. "pw" is stored as
    // "Mpw", and data without the mark gives no password.
    if (data.empty() || data[0] != 'M') return std::nullopt;
    return std::string(data.begin() + 1, data.end());
  }
};

// A key store that cannot be used, as a damaged key file.
class BrokenProtector final : public PasswordProtector {
 public:
  oxa::helper::Result<Bytes> protect(std::string_view) override {
    return std::unexpected(oxa::helper::Report::msg("the password key file is damaged"));
  }
  std::optional<std::string> unprotect(const Bytes&) override { return std::nullopt; }
};

// The flag decides whether the password goes into the file; the tests compare whole records, so
// the other fields stay fixed.
Credentials sample(bool store_password) {
  return Credentials{"oxa.example", 443, "ada", "s3cret", "/tmp/ca.pem", store_password};
}

class LogIn : public testing::TempHome {
 protected:
  // Reads the file back with the marking protector, also after a login that used the broken one.
  // That works because such a login leaves no password in the file.
  CommandResult<Credentials> saved() {
    return load_credentials_file(kCredentialsApplication, kCredentialsConfiguration, protector_);
  }
  testing::FakeConnector connector_;
  AppState app_;
  MarkingProtector protector_;
};

TEST_F(LogIn, SuccessRemembersTheWholeRecordAndSavesItWithoutAnUnsavedPassword) {
  EXPECT_FALSE(is_logged_in(app_));
  ASSERT_TRUE(log_in(sample(false), app_, connector_, protector_));
  EXPECT_TRUE(is_logged_in(app_));
  EXPECT_EQ(stored_credentials(app_).value(), sample(false));
  EXPECT_EQ(connector_.last_credentials, sample(false));

  // The file differs from the remembered login only in its empty password; the connector and the
  // app state had the full record.
  Credentials expected = sample(false);
  expected.password.clear();
  EXPECT_EQ(saved().value(), expected);
}

TEST_F(LogIn, FailedConnectionForgetsTheLoginAndKeepsTheFile) {
  ASSERT_TRUE(log_in(sample(true), app_, connector_, protector_));

  // From here the connector refuses, and its text has to reach the caller unchanged.
  connector_.refuse = "Oxa-Api requires feature level 3.18.0 but server only supports level 3.17.2";
  Credentials other = sample(true);
  other.user = "bob";
  auto answer = log_in(other, app_, connector_, protector_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), *connector_.refuse);
  EXPECT_FALSE(is_logged_in(app_));
  // The file still holds ada with her password, so a failed connection must not save what was
  // typed for bob.
  EXPECT_EQ(saved().value(), sample(true));
}

TEST_F(LogIn, FailedSaveAnswersTheFileTextAndKeepsWhatAppStateHeld) {
  ASSERT_TRUE(log_in(sample(true), app_, connector_, protector_));
  // A file where the configuration folder belongs: no user can save there.
  std::filesystem::remove_all(config_file().parent_path());
  testing::write_text(config_file().parent_path(), "in the way");

  Credentials other = sample(true);
  other.user = "bob";
  auto answer = log_in(other, app_, connector_, protector_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to create directory");
  // Unlike a failed connection, a failed save leaves the earlier login in place: ada is still the
  // user although the connection for bob succeeded.
  EXPECT_EQ(stored_credentials(app_).value().user, "ada");
}

TEST_F(LogIn, PasswordThatCannotBeProtectedKeepsTheLoginAndSaysSo) {
  BrokenProtector broken;
  auto answer = log_in(sample(true), app_, connector_, broken);
  ASSERT_TRUE(answer) << answer.error();
  // A successful answer may carry a note for the user, and no value means there is nothing to
  // tell. A password that cannot be protected is such a note, not a failure.
  EXPECT_EQ(*answer, "The password was not saved: the password key file is damaged");
  EXPECT_EQ(stored_credentials(app_).value(), sample(true));
  // Everything but the password is kept for the next start.
  Credentials expected = sample(true);
  expected.password.clear();
  EXPECT_EQ(saved().value(), expected);
  // Nothing to say when it was saved, or not asked to be.
  EXPECT_EQ(log_in(sample(true), app_, connector_, protector_).value(), std::nullopt);
  // The broken protector causes no note here, since the password was not to be stored.
  EXPECT_EQ(log_in(sample(false), app_, connector_, broken).value(), std::nullopt);
}

TEST_F(LogIn, UnsavedPasswordIsStillUsedForLaterConnectionsButNotAfterARestart) {
  ASSERT_TRUE(log_in(sample(false), app_, connector_, protector_));
  ASSERT_TRUE(connected_clients(app_, connector_));
  EXPECT_EQ(connector_.last_credentials->password, "s3cret");

  // A new run starts logged out, with the form filled in without the password.
  AppState restarted;
  EXPECT_FALSE(is_logged_in(restarted));
  Credentials form = sample(false);
  form.password.clear();
  EXPECT_EQ(get_stored_credentials(protector_).value(), credentials_to_json(form).dump());
}

TEST_F(LogIn, EmptyCertificatePathFailsWithTheLoaderTextWhateverTheRest) {
  ASSERT_TRUE(log_in(sample(true), app_, connector_, protector_));
  auto real = make_oxa_connector();
  // The second record is empty throughout, yet the text is the same, so the certificate path is
  // judged before host, port or user. Each failure also ends the login made above.
  for (Credentials c : {Credentials{"localhost", 1, "ada", "pw", "", true}, Credentials{"", 0, "", "", "", false}}) {
    auto answer = log_in(c, app_, *real, protector_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No extension");
    EXPECT_FALSE(is_logged_in(app_));
  }
  EXPECT_EQ(saved().value(), sample(true));
}

// The answer is all the login view shows: a CA file that cannot be used says
// why, after the file's path.
TEST_F(LogIn, UnusableCertificateOrPortAnswersWhatWentWrong) {
  auto real = make_oxa_connector();
  const std::string missing = (dir_.path() / "missing.pem").string();
  const std::string text = (dir_.path() / "notes.crt").string();
  testing::write_text(text, "ask the administrator for the CA file\n");
  // One path has no file behind it; the other has an accepted extension but plain text inside.
  // Both fail while the certificate is loaded, so no server has to listen on port 1.
  for (const auto& [path, answer] :
       {std::pair<std::string, std::string>{missing, "Could not read certificate: " + missing + ": no such file or directory"},
        {text, "Could not read certificate: " + text + ": not a certificate in PEM or DER"}}) {
    auto answered = log_in(Credentials{"127.0.0.1", 1, "ada", "pw", path, false}, app_, *real, protector_);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), answer);
    EXPECT_FALSE(is_logged_in(app_));
  }
}

TEST(ConnectedClients, WithoutLoginAnswersNoCredentialsAndDoesNotConnect) {
  testing::FakeConnector connector;
  AppState app;
  auto session = connected_clients(app, connector);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "No credentials available");
  // The missing login is noticed before the connector is asked, so the count stays at zero.
  EXPECT_EQ(connector.connects, 0);
}

}  // namespace
}  // namespace tarnwell
