#include "tarnwell/login/login.hpp"

#include "tarnwell/login/login_state.hpp"

namespace tarnwell {

CommandResult<std::optional<std::string>> log_in(const Credentials& credentials, AppState& app,
                                                 ServerConnector& connector, PasswordProtector& protector) {
  // No lock while connecting: the handshake may take long.
  auto session = connector.connect(credentials);
  auto state = app.lock();
  if (!session) {
    state->login_credentials.reset();
    return std::unexpected(session.error());
  }
  session->reset();

  Credentials saved = credentials;
  if (!saved.store_password) saved.password.clear();
  auto stored = store_credentials_file(kCredentialsApplication, kCredentialsConfiguration, saved, protector);
  if (!stored) return std::unexpected(stored.error());
  // A password that could not be protected was left out of the file; the
  // login itself stands.
  state->login_credentials = credentials;
  return std::move(*stored);
}

CommandResult<std::unique_ptr<ServerSession>> connected_clients(AppState& app, ServerConnector& connector) {
  auto credentials = stored_credentials(app);
  if (!credentials) return std::unexpected(credentials.error());
  return connector.connect(*credentials);
}

}  // namespace tarnwell
