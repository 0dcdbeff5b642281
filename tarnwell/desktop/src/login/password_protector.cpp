/*
 * Encrypts and decrypts a password with AES-256-GCM under a random key kept apart from the sealed
 * data, in the desktop keyring or in a private file. AesGcmProtector walks its stores_ in order:
 * find_key gives a key, an empty optional when there is none yet, or an error, and protect calls
 * create_key only after the empty answer. unprotect tries the stores' keys until one verifies. The
 * Base64 helpers carry the key through the keyring, which takes text.
 */
#include "tarnwell/login/password_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <libsecret/secret.h>

namespace tarnwell {

namespace fs = std::filesystem;
using oxa::helper::Report;
using oxa::helper::Result;

// --- Base64 ------------------------------------------------------------------

std::string base64_encode(const Bytes& data) {
  // Every started group of 3 bytes becomes 4 characters, so 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding only in the last two places, and nothing after it but padding.
    const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && !pad) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are taken off again: 44 characters
  // ending in one "=" decode to 33 bytes, of which 32 remain.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// --- AES-256-GCM ---------------------------------------------------------------

namespace {

// A version byte, the nonce, the ciphertext and the tag.
constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// Binds a value to its use, so it cannot be moved into another field.
constexpr std::string_view kPurpose = "oxa_mass_importer/credentials/password";

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Builds the whole layout in one buffer. GCM adds no padding, so an 8-byte secret gives 1 + 12 + 8
// + 16 = 37 bytes.
std::optional<Bytes> seal(const AesKey& key, std::string_view secret) {
  Bytes out(1 + kNonce + secret.size() + kTag);
  out[0] = kFormat;
  // A fresh nonce for each call: repeating one under the same key would break both the secrecy and
  // the authentication of GCM.
  if (RAND_bytes(out.data() + 1, static_cast<int>(kNonce)) != 1) return std::nullopt;
  CipherCtx c;
  int len = 0;
  // The order is fixed: key and nonce, then kPurpose with a null output so that it is
  // authenticated but not encrypted, then the secret, and the tag only after the final step.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data() + 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPurpose.data()),
                        static_cast<int>(kPurpose.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + 1 + kNonce, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + 1 + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                          out.data() + out.size() - kTag) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open_sealed(const AesKey& key, const Bytes& data) {
  // The length is tested first, since the subtraction below would wrap around for fewer than 29
  // bytes. Exactly 29 means an empty secret.
  if (data.size() < 1 + kNonce + kTag || data[0] != kFormat) return std::nullopt;
  const std::size_t body = data.size() - 1 - kNonce - kTag;
  std::string out(body, '\0');
  Bytes tag(data.end() - kTag, data.end());
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), data.data() + 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPurpose.data()),
                        static_cast<int>(kPurpose.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, data.data() + 1 + kNonce,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    // Decrypted bytes are written before the final step checks the tag, so on failure this
    // unverified text is wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<Bytes> AesGcmProtector::protect(std::string_view secret) {
  Report last = Report::msg("no place to keep the password key");
  // The first store that has or can make a key: a keyring that refuses
  // leaves the key file.
  for (auto& store : stores_) {
    auto found = store->find_key();
    // An error does not mean "no key yet". create_key is skipped, because a new key in place of an
    // unreadable one could not open values sealed earlier.
    if (!found) {
      last = found.error();
      continue;
    }
    AesKey key{};
    if (*found) {
      key = **found;
    } else {
      auto made = store->create_key();
      if (!made) {
        last = made.error();
        continue;
      }
      key = *made;
    }
    auto sealed = seal(key, secret);
    OPENSSL_cleanse(key.data(), key.size());
    if (!sealed) return std::unexpected(Report::msg("the password could not be encrypted"));
    return std::move(*sealed);
  }
  return std::unexpected(std::move(last));
}

bool AesGcmProtector::is_protected_form(const Bytes& data) const {
  return data.size() >= 1 + kNonce + kTag && data[0] == kFormat;
}

// The sealed data does not say which store's key was used, so a key that fails the tag check just
// leads to the next store. No key is created here; without a match the result is none.
std::optional<std::string> AesGcmProtector::unprotect(const Bytes& data) {
  for (auto& store : stores_) {
    auto found = store->find_key();
    if (!found || !*found) continue;
    AesKey key = **found;
    auto clear = open_sealed(key, data);
    OPENSSL_cleanse(key.data(), key.size());
    if (clear) return clear;
  }
  return std::nullopt;
}

// --- key file ------------------------------------------------------------------

namespace {

// The folder and the file must be the user's own and closed to everybody else.
Result<void> check_private(const fs::path& path, bool folder) {
  // lstat does not follow links, so a symbolic link fails the kind test below even if its target
  // would pass.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(Report::msg(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
  const bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  // 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and fails.
  if (!right_kind || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(Report::msg(fmt::format("{} is not private to this user ({} needed)", path.string(),
                                                   folder ? "a folder of mode 0700" : "a file of mode 0600")));
  }
  return {};
}

Result<AesKey> read_key(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(Report::msg(fmt::format("{}: {}", file.string(), std::strerror(errno))));
  AesKey key{};
  std::uint8_t extra = 0;
  const ssize_t n = ::read(fd, key.data(), key.size());
  // One more byte is requested to notice a file that is too long: only a full key followed by end
  // of file (0) is accepted.
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || more != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(Report::msg(fmt::format("{} does not hold a key", file.string())));
  }
  return key;
}

}  // namespace

Result<std::optional<AesKey>> KeyFileStore::find_key() {
  const fs::path folder = file_.parent_path();
  struct stat st {};
  // A missing folder or file means that no key was made yet, and the empty optional lets protect
  // go on to create_key. Other lstat failures fall through to check_private, which reports them.
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return std::optional<AesKey>{};
  if (auto ok = check_private(folder, true); !ok) return std::unexpected(ok.error());
  if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) return std::optional<AesKey>{};
  if (auto ok = check_private(file_, false); !ok) return std::unexpected(ok.error());
  auto key = read_key(file_);
  if (!key) return std::unexpected(key.error());
  return std::optional<AesKey>(*key);
}

Result<AesKey> KeyFileStore::create_key() {
  const fs::path folder = file_.parent_path();
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Report::msg(fmt::format("{}: {}", current.string(), std::strerror(errno))));
    }
  }
  if (auto ok = check_private(folder, true); !ok) return std::unexpected(ok.error());

  AesKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(Report::msg("no random bytes for the password key"));
  }
  // Written whole under a temporary name, then linked in place: the key file
  // never exists half written, and a key another process made first wins.
  std::string temp = (folder / ".password.key.XXXXXX").string();
  // mkostemp creates the file with mode 0600, which check_private later demands. It sits in the
  // target folder because a hard link cannot cross file systems.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Report::msg(fmt::format("{}: {}", folder.string(), std::strerror(errno))));
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link fails with EEXIST if the name is taken, where rename would replace the file. The fsync
  // above comes first so that the final name does not point to bytes not yet on disk.
  const bool linked = written && ::link(temp.c_str(), file_.c_str()) == 0;
  // Saved before unlink can change errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked) return key;
  OPENSSL_cleanse(key.data(), key.size());
  // Another process was faster: its key is read through the usual checks, so that both seal under
  // the same key.
  if (written && link_errno == EEXIST) {
    auto existing = find_key();
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return **existing;
  }
  return std::unexpected(Report::msg(fmt::format("{}: the key could not be written", file_.string())));
}

// An XDG_DATA_HOME that is unset or not absolute is passed over. With only HOME=/home/u the result
// is /home/u/.local/share/oxa_mass_importer/password.key.
std::optional<fs::path> default_key_file_path() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "oxa_mass_importer" / "password.key";
}

// --- Secret Service ------------------------------------------------------------

namespace {

// The schema name and the "application" attribute identify the stored item, so changing either
// would leave existing keys unfound. The null name ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.oxa.Tarnwell.PasswordKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// Tells whether a secret service already runs on the session bus. The name query waits at most
// 2000 ms, and a failure counts as not available.
bool SecretServiceKeyStore::available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    take_error(error);
    return false;
  }
  // Asks for the name's owner only: this never starts a keyring.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has != FALSE;
    g_variant_unref(reply);
  } else {
    take_error(error);
  }
  g_object_unref(connection);
  return owned;
}

Result<std::optional<AesKey>> SecretServiceKeyStore::find_key() {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "application", "oxa_mass_importer", nullptr);
  // Lookup returns null both on failure and when nothing is stored, so the error is tested first.
  if (error != nullptr) return std::unexpected(Report::msg("keyring: " + take_error(error)));
  if (stored == nullptr) return std::optional<AesKey>{};
  auto bytes = base64_decode(stored);
  secret_password_free(stored);
  if (!bytes || bytes->size() != AesKey{}.size()) {
    return std::unexpected(Report::msg("keyring: the stored password key is damaged"));
  }
  AesKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return std::optional<AesKey>(key);
}

Result<AesKey> SecretServiceKeyStore::create_key() {
  AesKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(Report::msg("no random bytes for the password key"));
  }
  // Sent as text, since the call takes a NUL-terminated string and raw key bytes may contain
  // zeros.
  std::string text = base64_encode(Bytes(key.begin(), key.end()));
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "OXA Tarnwell password key",
                                                 text.c_str(), nullptr, &error, "application", "oxa_mass_importer",
                                                 nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(Report::msg("keyring: " + take_error(error)));
  }
  return key;
}

// The order decides where a new key goes: into the keyring if one is running now, otherwise into
// the file. With neither, the protector is still built, but protect returns an error.
std::unique_ptr<PasswordProtector> make_default_password_protector() {
  std::vector<std::unique_ptr<KeyStore>> stores;
  if (SecretServiceKeyStore::available()) stores.push_back(std::make_unique<SecretServiceKeyStore>());
  if (auto file = default_key_file_path()) stores.push_back(std::make_unique<KeyFileStore>(*file));
  return std::make_unique<AesGcmProtector>(std::move(stores));
}

}  // namespace tarnwell
