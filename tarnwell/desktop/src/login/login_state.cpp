/*
 * Answers login questions from two sources: the credentials held in AppState, read under its lock,
 * and the credentials file, which is loaded on request and returned as JSON text.
 */
#include "tarnwell/login/login_state.hpp"

#include "tarnwell/helper/records_json.hpp"

namespace tarnwell {

bool is_logged_in(AppState& app) { return app.lock()->login_credentials.has_value(); }

CommandResult<Credentials> stored_credentials(AppState& app) {
  auto state = app.lock();
  if (!state->login_credentials) return command_error("No credentials available");
  // Returned as a copy, so the caller can connect without holding the lock.
  return *state->login_credentials;
}

CommandResult<std::string> get_stored_credentials(PasswordProtector& protector) {
  auto record = load_credentials_file(kCredentialsApplication, kCredentialsConfiguration, protector);
  if (!record) return std::unexpected(record.error());
  return dump_json(credentials_to_json(*record));
}

}  // namespace tarnwell
