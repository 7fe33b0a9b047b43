// The installation record (install.json, install-next.json) and the
// desktop's own binding note (desktop-binding.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "src/wire/id.h"
#include "src/wire/url.h"

namespace tessarix::wire {

struct InstallConfig {
  std::string base_url;
  Id tenant_id;
  std::string ticket;
  std::string comfy_url = std::string(kDefaultComfyUrl);
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> application_id;
};

struct BindingRecord {
  std::string application_id;
  std::optional<std::int64_t> expires_at;
};

// Reads `data` of the binding reply (object or array form) or install.json
// (object only). A missing tenant_id reads as the empty identifier: the
// worker leaves it out when it has none.
Result<InstallConfig> read_install_config_value(const Value& v);
Result<BindingRecord> read_binding_record_value(const Value& v);

// Compact JSON in field order; ticket, expires_at and application_id only
// when present.
std::string serialize_install_config(const InstallConfig& config);
std::string serialize_binding_record(const BindingRecord& record);

// Atomic writes; the serialised bytes are wiped afterwards.
Status write_install_config(const std::filesystem::path& target, const InstallConfig& config);
Status write_binding_record(const std::filesystem::path& target, const BindingRecord& record);

}  // namespace tessarix::wire
