#pragma once
// Logging in, and the fresh connection every server command builds from the
// remembered login. No connection outlives the command that built it.
#include <memory>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/login/password_protector.hpp"
#include "tarnwell/server/server_api.hpp"

namespace tarnwell {

// Connects with what the user typed; on success saves the record (without
// the password unless `store_password`) and remembers it, password included.
// A failed connection forgets an earlier login and leaves the file alone; a
// failed save leaves AppState as it was. Answers the text to show when the
// password could not be saved although the login succeeded.
CommandResult<std::optional<std::string>> log_in(const Credentials& credentials, AppState& app,
                                                 ServerConnector& connector, PasswordProtector& protector);

// A session for the remembered login, or "No credentials available" without
// touching the network.
CommandResult<std::unique_ptr<ServerSession>> connected_clients(AppState& app, ServerConnector& connector);

}  // namespace tarnwell
