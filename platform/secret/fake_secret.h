// A test double of SecretProtector: reversible, key-free, and able to fail
// on demand, so callers can test their own texts for a failed protection.
//
//   auto fake = std::make_shared<tessarix::platform::FakeSecretProtector>();
//   fake->fail_unprotect = true;
//   tessarix::platform::set_default_secret_protector(fake);
#pragma once

#include <string>

#include "core/errors/kinds.h"
#include "platform/secret/secret.h"

namespace tessarix::platform {

class FakeSecretProtector final : public SecretProtector {
 public:
  bool fail_protect = false;
  bool fail_unprotect = false;

  Result<std::string> protect(std::string_view plain) override {
    if (fail_protect) return Error("fake protection failed");
    return std::string(kPrefix) + std::string(plain);
  }
  Result<SecretString> unprotect(std::string_view blob) override {
    if (blob.substr(0, kPrefix.size()) != kPrefix) return Error("not a fake blob").with_kind(kNotProtectedKind);
    if (fail_unprotect) return Error("fake unprotection failed");
    return SecretString(std::string(blob.substr(kPrefix.size())));
  }

  static constexpr std::string_view kPrefix = "fake-protected:";
};

}  // namespace tessarix::platform
