// Protects secrets at rest for the current user, in place of the Windows
// data-protection API: a blob made here opens only with this user's key
// (kept 0600 under the user's configuration folder, away from the data
// folder). Tampered, foreign or unknown-version blobs are refused; there is
// never a clear-text fallback.
//
//   auto blob  = tessarix::platform::protect_secret(token);        // Result<std::string>
//   auto plain = tessarix::platform::unprotect_secret(*blob);      // Result<SecretString>
//   LocalKeyProtector p(tmp / "secret.key");  // a key file of its own, for tests
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::platform {

// Overwrites the whole allocation of `s` (up to its capacity) with zeros,
// then empties it.
void secure_wipe(std::string& s);

// A string that is wiped when it goes away, moved from or reassigned.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  ~SecretString() { secure_wipe(value_); }
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  std::string_view view() const { return value_; }
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  std::string value_;
};

// The seam: the desktop and the worker take one of these so tests can hand
// in a double (platform/secret/fake_secret.h).
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The protected blob of `plain` (which may be empty).
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // The plain bytes of a blob that protect() made with this user's key.
  // Bytes that are no blob of this protector's form fail with
  // kNotProtectedKind (core/errors/kinds.h); a blob that does not open (a
  // damaged or foreign key) fails without a kind.
  virtual Result<SecretString> unprotect(std::string_view blob) = 0;
};

// AES-256-GCM under a per-user key file. Blob: "TXS" + version 1, a 12-byte
// random nonce, the ciphertext, the 16-byte tag (the 4-byte header is
// authenticated too). The key file is made on first protect(), atomically,
// mode 0600 in a 0700 folder; an existing key that cannot be read is an
// error, never replaced.
class LocalKeyProtector final : public SecretProtector {
 public:
  explicit LocalKeyProtector(std::filesystem::path key_file);
  Result<std::string> protect(std::string_view plain) override;
  Result<SecretString> unprotect(std::string_view blob) override;
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// The user's key file: user_config_dir()/tessarix/secret.key.
Result<std::filesystem::path> default_secret_key_path();

// The process's protector: a LocalKeyProtector on the default key path
// unless a test installed another.
SecretProtector& default_secret_protector();
void set_default_secret_protector(std::shared_ptr<SecretProtector> protector);  // nullptr: back to the real one

Result<std::string> protect_secret(std::string_view plain);
Result<SecretString> unprotect_secret(std::string_view blob);

}  // namespace tessarix::platform
