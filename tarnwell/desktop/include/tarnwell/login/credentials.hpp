#pragma once
// The login record and the per-user file that keeps the last successful one.
//
// The file is `${XDG_CONFIG_HOME:-~/.config}/<application>/<configuration>.toml`,
// private to the user (file 0600 in a 0700 folder) and replaced as a whole
// through a temporary file, so a crash never leaves half a file. A saved
// password is stored only in the form a `PasswordProtector` gives it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"

namespace tarnwell {

class PasswordProtector;

struct Credentials {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string cert_path;
  bool store_password = false;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

inline constexpr std::string_view kCredentialsApplication = "oxa_mass_importer";
inline constexpr std::string_view kCredentialsConfiguration = "credentials";

// The JSON form that `get_stored_credentials` answers: the six keys in field
// order, the password in clear for the login form.
nlohmann::ordered_json credentials_to_json(const Credentials& c);

// The file's path, or "Bad configuration directory: ..." when the user has
// no home folder.
CommandResult<std::filesystem::path> credentials_file_path(std::string_view application,
                                                           std::string_view configuration);

// Reads the record; a missing file is first written with the default record.
// Error texts are the store's fixed texts ("Bad TOML data", ...). A password
// in the protected form that this user's key does not open counts as none;
// any other value is clear text an older version wrote.
CommandResult<Credentials> load_credentials_file(std::string_view application, std::string_view configuration,
                                                 PasswordProtector& protector);

// Writes the record. The password is written only when `store_password` is
// set, and then only protected. When it cannot be protected the record is
// written without it, and the answer is the text that says so.
CommandResult<std::optional<std::string>> store_credentials_file(std::string_view application, std::string_view configuration,
                                           const Credentials& record, PasswordProtector& protector);

}  // namespace tarnwell
