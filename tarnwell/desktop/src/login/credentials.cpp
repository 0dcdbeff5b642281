/*
 * Keeps a login record in a TOML file in the user's configuration folder. Storing prepares the
 * folder, seals the password, builds the text and puts the file in place by a rename; loading
 * reads the whole file, parses it and turns the stored password back into clear text. The caller's
 * PasswordProtector does the sealing, and the sealed bytes are kept as base64 so that they fit in
 * a TOML string. If no file exists yet, loading stores a default record and returns it.
 */
#include "tarnwell/login/credentials.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "tarnwell/helper/text.hpp"
#include "tarnwell/login/password_protector.hpp"

namespace tarnwell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadToml = "Bad TOML data";
constexpr std::string_view kCreateDirFailed = "Failed to create directory";
constexpr std::string_view kLoadFailed = "Failed to load configuration file";
constexpr std::string_view kSerializeFailed = "Failed to serialize configuration data into TOML";
constexpr std::string_view kWriteFailed = "Failed to write configuration file";
constexpr std::string_view kReadFailed = "Failed to read configuration file";
constexpr std::string_view kOpenFailed = "Failed to open configuration file";

std::optional<fs::path> home_folder() {
  // An empty HOME counts as unset, and the lookup falls back to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means that the user has no entry. The strings of entry
  // live in buffer, so the path is copied out before buffer goes away.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// Makes every missing folder on the way, each private to the user, and
// keeps the application's own folder at 0700.
bool make_private_folders(const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    // Each prefix is tried in turn, for /a/b that is /, /a and /a/b. EEXIST counts as success, so
    // no separate existence test is needed.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST does not tell what is standing there, so the last folder must prove to be a directory
  // owned by the effective user.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // Acts only when group or others have some access: 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// A TOML basic string.
std::optional<std::string> toml_string(std::string_view text) {
  // A TOML document must be UTF-8, so other bytes give no string and to_toml reports a failure.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Control characters without a short escape are written as four hex digits, so 0x1B ends
        // in 001B. Bytes from 0x80 up belong to checked UTF-8 sequences and are copied unchanged.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

CommandResult<std::string> to_toml(const Credentials& record, const std::string& stored_password) {
  auto host = toml_string(record.host);
  auto user = toml_string(record.user);
  auto password = toml_string(stored_password);
  auto cert = toml_string(record.cert_path);
  if (!host || !user || !password || !cert) return command_error(std::string(kSerializeFailed));
  // All six keys are written, even for empty values, because from_toml refuses a file that lacks
  // one.
  return fmt::format("host = {}\nport = {}\nuser = {}\npassword = {}\ncert_path = {}\nstore_password = {}\n", *host,
                     record.port, *user, *password, *cert, record.store_password ? "true" : "false");
}

// The folders come first, before the password is protected, so a folder
// that cannot be made is reported as such whatever else would fail.
CommandResult<void> prepare_folder(const fs::path& file) {
  if (!file.has_parent_path()) {
    return command_error(fmt::format("Bad configuration directory: {} is a root or prefix", file.string()));
  }
  if (!make_private_folders(file.parent_path())) return command_error(std::string(kCreateDirFailed));
  return {};
}

CommandResult<void> write_file(const fs::path& file, const std::string& text) {
  const fs::path folder = file.parent_path();
  // The temporary file sits in the target's own folder, since rename cannot cross file systems.
  // mkostemp replaces the six X in place, so temp holds the real name afterwards.
  std::string temp = (folder / fmt::format(".{}.XXXXXX", file.filename().string())).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return command_error(std::string(kOpenFailed));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    // write may take fewer bytes than offered, so the loop continues from done; a call interrupted
    // by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the old file is not replaced by content that failed to
  // reach the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failure, and its own error counts as
  // well.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return command_error(std::string(kWriteFailed));
  }
  // The file's own place refusing the new content (a folder standing there,
  // say) is the file not opening for writing.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return command_error(std::string(kOpenFailed));
  }
  return {};
}

std::string resolve_password(const std::string& stored, PasswordProtector& protector) {
  if (stored.empty()) return {};
  // Decoding alone proves nothing, since a clear password such as "abcd" is also valid base64.
  // Only if unprotect succeeds, or the bytes have the protected form, is the text not taken as it
  // stands.
  if (auto bytes = base64_decode(stored)) {
    if (auto clear = protector.unprotect(*bytes)) return std::move(*clear);
    // Ours, but under a key this user no longer has (another account's, a
    // damaged key file): no password rather than the sealed bytes as one.
    if (protector.is_protected_form(*bytes)) return {};
  }
  // Written in clear by an older version: used as it stands.
  return stored;
}

CommandResult<Credentials> from_toml(const std::string& text, PasswordProtector& protector) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return command_error(std::string(kBadToml));
  }
  // value_exact does no conversion, so port = "22" or store_password = 1 counts as missing and the
  // file is refused.
  const auto host = table["host"].value_exact<std::string>();
  const auto port = table["port"].value_exact<std::int64_t>();
  const auto user = table["user"].value_exact<std::string>();
  const auto password = table["password"].value_exact<std::string>();
  const auto cert = table["cert_path"].value_exact<std::string>();
  const auto store = table["store_password"].value_exact<bool>();
  // The range is checked before the cast to 16 bits, where 65536 would become 0. The tests for
  // missing values come first, so port is not dereferenced when empty.
  if (!host || !port || !user || !password || !cert || !store || *port < 0 || *port > 65535) {
    return command_error(std::string(kBadToml));
  }
  Credentials record;
  record.host = *host;
  record.port = static_cast<std::uint16_t>(*port);
  record.user = *user;
  record.password = resolve_password(*password, protector);
  record.cert_path = *cert;
  record.store_password = *store;
  return record;
}

}  // namespace

nlohmann::ordered_json credentials_to_json(const Credentials& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = c.host;
  out["port"] = c.port;
  out["user"] = c.user;
  // The password goes out as the record holds it, unlike in to_toml, which is given the sealed
  // form.
  out["password"] = c.password;
  out["cert_path"] = c.cert_path;
  out["store_password"] = c.store_password;
  return out;
}

CommandResult<fs::path> credentials_file_path(std::string_view application, std::string_view configuration) {
  fs::path base;
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (auto home = home_folder()) {
    base = *home / ".config";
  } else {
    return command_error(
        "Bad configuration directory: could not determine home directory path: could not locate home directory");
  }
  // For /home/u/.config, "app" and "main" this gives /home/u/.config/app/main.toml. Neither name
  // may be an absolute path, as the / operator would then discard base.
  return base / std::string(application) / (std::string(configuration) + ".toml");
}

CommandResult<std::optional<std::string>> store_credentials_file(std::string_view application,
                                                                 std::string_view configuration,
                                                                 const Credentials& record,
                                                                 PasswordProtector& protector) {
  auto file = credentials_file_path(application, configuration);
  if (!file) return std::unexpected(file.error());
  if (auto ready = prepare_folder(*file); !ready) return std::unexpected(ready.error());
  std::string stored_password;
  // Set when sealing fails. The rest of the record is still written, with an empty password, and
  // the note tells the caller about it.
  std::optional<std::string> note;
  // A password the user did not ask to save is never written, whatever the
  // caller left in the record.
  if (record.store_password && !record.password.empty()) {
    if (auto sealed = protector.protect(record.password)) {
      stored_password = base64_encode(*sealed);
    } else {
      note = "The password was not saved: " + sealed.error().message();
    }
  }
  auto text = to_toml(record, stored_password);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_file(*file, *text); !written) return std::unexpected(written.error());
  return note;
}

CommandResult<Credentials> load_credentials_file(std::string_view application, std::string_view configuration,
                                                 PasswordProtector& protector) {
  auto file = credentials_file_path(application, configuration);
  if (!file) return std::unexpected(file.error());
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to defaults. One that exists but cannot be opened, for lack of
    // permission for example, is reported and left alone.
    if (errno != ENOENT) return command_error(std::string(kLoadFailed));
    Credentials defaults;
    // The defaults must reach the disk for the load to succeed, so a folder that cannot be made
    // surfaces here.
    if (auto stored = store_credentials_file(application, configuration, defaults, protector); !stored) {
      return std::unexpected(stored.error());
    }
    return defaults;
  }
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 is the end of the file and leaves ok true; a negative count also ends the loop
    // but marks the text as incomplete.
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Text from a failed read is not parsed, since a cut-off file could still be valid TOML.
  if (!ok || !is_valid_utf8(text)) return command_error(std::string(kReadFailed));
  return from_toml(text, protector);
}

}  // namespace tarnwell
