#pragma once
// Protection of the saved password, standing in for the platform's per-user
// data protection: AES-256-GCM under a random per-user key that lives in the
// Secret Service keyring when one runs, else in a key file only the user can
// read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"

namespace tarnwell {

using Bytes = std::vector<std::uint8_t>;

class PasswordProtector {
 public:
  virtual ~PasswordProtector() = default;
  virtual oxa::helper::Result<Bytes> protect(std::string_view secret) = 0;
  // The secret, or nothing when the bytes are not a value this user protected.
  virtual std::optional<std::string> unprotect(const Bytes& data) = 0;
  // Whether the bytes have the form of a protected value, whether or not
  // this user's key opens them.
  virtual bool is_protected_form(const Bytes&) const { return false; }
};

using AesKey = std::array<std::uint8_t, 32>;

// Where the per-user key is kept.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key, or nothing when none has been made yet; an error when the place
  // cannot be used (for a key file: looser permissions, another owner).
  virtual oxa::helper::Result<std::optional<AesKey>> find_key() = 0;
  // Makes and keeps a new random key, or returns the one another process
  // made meanwhile.
  virtual oxa::helper::Result<AesKey> create_key() = 0;
};

// A 0600 key file in a 0700 folder owned by the user; refused otherwise.
class KeyFileStore final : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}
  oxa::helper::Result<std::optional<AesKey>> find_key() override;
  oxa::helper::Result<AesKey> create_key() override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The key as a secret of the Secret Service keyring (libsecret).
class SecretServiceKeyStore final : public KeyStore {
 public:
  // Whether a session bus names a running Secret Service. Never starts one.
  static bool available();
  oxa::helper::Result<std::optional<AesKey>> find_key() override;
  oxa::helper::Result<AesKey> create_key() override;
};

// `${XDG_DATA_HOME:-~/.local/share}/oxa_mass_importer/password.key`: kept
// apart from the credentials file, so a copy of that file alone reveals nothing.
std::optional<std::filesystem::path> default_key_file_path();

// AES-256-GCM with a fresh 96-bit nonce per value. Protects with the first
// store's key (made there when missing) and unprotects with any store's key.
class AesGcmProtector final : public PasswordProtector {
 public:
  explicit AesGcmProtector(std::vector<std::unique_ptr<KeyStore>> stores) : stores_(std::move(stores)) {}
  oxa::helper::Result<Bytes> protect(std::string_view secret) override;
  std::optional<std::string> unprotect(const Bytes& data) override;
  bool is_protected_form(const Bytes& data) const override;

 private:
  std::vector<std::unique_ptr<KeyStore>> stores_;
};

// The keyring when one runs (the key file still read as a fallback), else the
// key file alone.
std::unique_ptr<PasswordProtector> make_default_password_protector();

// Standard Base64 with padding; decoding refuses anything else.
std::string base64_encode(const Bytes& data);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace tarnwell
