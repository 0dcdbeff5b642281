#pragma once
// The login commands that need no server: what AppState remembers of this
// run's login, and the saved record for the login form.
#include <string>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/login/password_protector.hpp"

namespace tarnwell {

// Whether a login succeeded earlier in this run; the server is not asked.
bool is_logged_in(AppState& app);

// A copy of the remembered record, or "No credentials available".
CommandResult<Credentials> stored_credentials(AppState& app);

// The saved record as JSON text (the page decodes it a second time); a
// missing file is first written with the default record.
CommandResult<std::string> get_stored_credentials(PasswordProtector& protector);

}  // namespace tarnwell
