#include "src/wire/install.h"

#include "core/fs/atomic_write.h"
#include "core/json/writer.h"

namespace tessarix::wire {

namespace {
Result<std::optional<std::int64_t>> optional_i64(const Value* v, std::string_view key) {
  if (absent(v)) return std::optional<std::int64_t>();
  TX_ASSIGN_OR_RETURN(auto n, read_i64(v, key));
  return std::optional<std::int64_t>(n);
}
}  // namespace

Result<InstallConfig> read_install_config_value(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"base_url", "tenant_id", "ticket", "comfy_url", "expires_at",
                                             "application_id"}));
  InstallConfig c;
  TX_ASSIGN_OR_RETURN(c.base_url, read_text(f.get("base_url"), "base_url"));
  if (const Value* t = f.get("tenant_id")) {
    TX_ASSIGN_OR_RETURN(c.tenant_id, Id::read(*t));
  }
  if (const Value* t = f.get("ticket")) {
    TX_ASSIGN_OR_RETURN(c.ticket, read_text(t, "ticket"));
  }
  if (const Value* u = f.get("comfy_url")) {
    TX_ASSIGN_OR_RETURN(c.comfy_url, read_text(u, "comfy_url"));
  }
  TX_ASSIGN_OR_RETURN(c.expires_at, optional_i64(f.get("expires_at"), "expires_at"));
  if (!absent(f.get("application_id"))) {
    TX_ASSIGN_OR_RETURN(auto a, read_text(f.get("application_id"), "application_id"));
    c.application_id = std::move(a);
  }
  return c;
}

Result<BindingRecord> read_binding_record_value(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"application_id", "expires_at"}));
  BindingRecord r;
  TX_ASSIGN_OR_RETURN(r.application_id, read_text(f.get("application_id"), "application_id"));
  TX_ASSIGN_OR_RETURN(r.expires_at, optional_i64(f.get("expires_at"), "expires_at"));
  return r;
}

std::string serialize_install_config(const InstallConfig& c) {
  json::Writer w;
  w.begin_object();
  w.key("base_url");
  w.string(c.base_url);
  w.key("tenant_id");
  w.value(c.tenant_id.to_json());
  if (!c.ticket.empty()) {
    w.key("ticket");
    w.string(c.ticket);
  }
  w.key("comfy_url");
  w.string(c.comfy_url);
  if (c.expires_at) {
    w.key("expires_at");
    w.number(*c.expires_at);
  }
  if (c.application_id) {
    w.key("application_id");
    w.string(*c.application_id);
  }
  w.end_object();
  return w.take();
}

std::string serialize_binding_record(const BindingRecord& r) {
  json::Writer w;
  w.begin_object();
  w.key("application_id");
  w.string(r.application_id);
  w.key("expires_at");
  if (r.expires_at) {
    w.number(*r.expires_at);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

namespace {
Status write_wiped(const std::filesystem::path& target, std::string bytes) {
  Status written = fs::write_file_atomic(target, bytes);
  wipe(bytes);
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
