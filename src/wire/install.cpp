/*
 * Converts the installation record and the binding note to and from JSON and saves them to disk.
 * Each type has one static record used for both reading and writing, so the two stay in step.
 * Saving serialises the value first, then passes the text to write_wiped, which writes it
 * atomically and clears it.
 */
#include "src/wire/install.h"
#include "platform/secret/secret.h"

#include "core/fs/atomic_write.h"
#include "core/json/record.h"

namespace tessarix::wire {

namespace {
const json::Record<InstallConfig>& install_config_record() {
  // omit_when_default binds to the field just before it. comfy_url has none, so a missing key
  // reads as the default address set in the struct, and the field is written even when it still
  // holds that address.
  static const auto r = json::Record<InstallConfig>("InstallConfig")
                            .required("base_url", &InstallConfig::base_url)
                            .defaulted("tenant_id", &InstallConfig::tenant_id)
                            .defaulted("ticket", &InstallConfig::ticket)
                            .omit_when_default()
                            .defaulted("comfy_url", &InstallConfig::comfy_url)
                            .optional("expires_at", &InstallConfig::expires_at)
                            .omit_when_default()
                            .optional("application_id", &InstallConfig::application_id)
                            .omit_when_default();
  return r;
}

const json::Record<BindingRecord>& binding_record() {
  // Unlike in the installation record, expires_at is not marked for omission, so its key is
  // written even when there is no value.
  static const auto r = json::Record<BindingRecord>("BindingRecord")
                            .required("application_id", &BindingRecord::application_id)
                            .optional("expires_at", &BindingRecord::expires_at);
  return r;
}

using InstallCodec = json::RecordCodec<InstallConfig, &install_config_record>;
using BindingCodec = json::RecordCodec<BindingRecord, &binding_record>;
}  // namespace

Result<InstallConfig> read_install_config_value(const Value& v) {
  return json::read_json<InstallConfig>(v, InstallCodec{});
}

Result<BindingRecord> read_binding_record_value(const Value& v) {
  return json::read_json<BindingRecord>(v, BindingCodec{});
}

std::string serialize_install_config(const InstallConfig& c) { return json::write_text(c, InstallCodec{}); }

std::string serialize_binding_record(const BindingRecord& r) { return json::write_text(r, BindingCodec{}); }

namespace {
// bytes is taken by value so that this function owns the text it wipes; the callers pass a
// temporary, which leaves them no second copy. The status is kept first, so the wipe runs whether
// or not the write succeeded.
Status write_wiped(const std::filesystem::path& target, std::string bytes) {
  Status written = fs::write_file_atomic(target, bytes);
  platform::secure_wipe(bytes);
  return written;
}
}  // namespace

Status write_install_config(const std::filesystem::path& target, const InstallConfig& config) {
  return write_wiped(target, serialize_install_config(config));
}

Status write_binding_record(const std::filesystem::path& target, const BindingRecord& record) {
  return write_wiped(target, serialize_binding_record(record));
}

}  // namespace tessarix::wire
