/*
 * Turns a collected HardwareInventory into ordered JSON and a digest, and cleans the raw text that
 * collection yields. to_json is the single source of the record, and signature hashes that same
 * record after blanking two values, so a field added to to_json also enters the digest. known_text
 * decides which strings count as real information; hardware_vendor and machine_kind look for their
 * own marks first and fall back on it. system_serial_sha256 stands apart with its own trimming and
 * placeholder list. The functions keep no changing state, so they need no call order.
 */
#include "agent/hardware.h"
#include "agent/text.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/json/value.h"
#include "core/util/sha256.h"

namespace tessarix::agent {

namespace {

// An absent value becomes an explicit null, so its key stays in the record and readers see the
// same set of keys on each machine.
template <class T>
json::OrderedValue opt(const std::optional<T>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}



std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

json::OrderedValue HardwareInventory::to_json() const {
  // Starting from an array rather than a default value keeps the key an empty list when no
  // accelerator was found.
  json::OrderedValue accel = json::OrderedValue::array();
  for (const auto& a : accelerators) {
    accel.push_back(json::OrderedValue{{"vendor", opt(a.vendor)},
                                       {"model", opt(a.model)},
                                       {"kind", a.kind},
                                       {"integrated", opt(a.integrated)},
                                       {"memory_type", opt(a.memory_type)},
                                       {"dedicated_memory_bytes", opt(a.dedicated_memory_bytes)},
                                       {"shared_memory_bytes", opt(a.shared_memory_bytes)},
                                       {"compute_units", opt(a.compute_units)},
                                       {"driver", opt(a.driver)},
                                       {"driver_version", opt(a.driver_version)},
                                       {"pci_address", opt(a.pci_address)},
                                       {"api", opt(a.api)},
                                       {"source", a.source}});
  }
  return json::OrderedValue{{"schema_version", 1},
                            {"environment", {{"kind", environment.kind}, {"source", opt(environment.source)}}},
                            {"os",
               {{"name", os.name},
                {"version", opt(os.version)},
                {"build", opt(os.build)},
                {"arch", os.arch},
                {"execution_arch", os.execution_arch},
                {"source", os.source}}},
              {"machine",
               {{"manufacturer", opt(machine.manufacturer)},
                {"model", opt(machine.model)},
                {"source", opt(machine.source)}}},
              {"cpu",
               {{"model", opt(cpu.model)},
                {"architecture", cpu.architecture},
                {"logical_cores", opt(cpu.logical_cores)},
                {"physical_cores", opt(cpu.physical_cores)},
                {"source", cpu.source}}},
              {"memory",
               {{"total_bytes", opt(memory.total_bytes)},
                {"available_bytes", opt(memory.available_bytes)},
                {"source", opt(memory.source)}}},
              {"accelerators", std::move(accel)},
              {"storage",
               {{"available_bytes", opt(storage.available_bytes)},
                {"total_bytes", opt(storage.total_bytes)},
                {"source", opt(storage.source)}}}};
}

std::array<uint8_t, 32> HardwareInventory::signature() const {
  json::OrderedValue j = to_json();
  // The keys stay and only their values become null, so records that differ just in free memory,
  // say 8 GB against 7 GB, hash alike.
  j["memory"]["available_bytes"] = nullptr;
  j["storage"]["available_bytes"] = nullptr;
  util::Sha256 h;
  // Outside text may hold any bytes; the toolkit's writer never throws.
  h.update(json::write(j));
  return h.finish();
}

std::optional<std::string> known_text(const std::string& text) {
  std::string t = trim(text);
  static const char* kPlaceholders[] = {"",        "n/a",           "none",          "[n/a]",
                                        "unknown", "not specified", "default string", "to be filled by o.e.m."};
  // Only the comparison uses lower case; the caller gets the trimmed text in its original case.
  // The whole text must match, so "None" is dropped but "None Such 200" is kept.
  std::string l = lower(t);
  for (const char* p : kPlaceholders)
    if (l == p) return std::nullopt;
  return t;
}

// Matches substrings, in names as well as in the bare ids that fill_drm reads from sysfs: "NVIDIA
// Corporation" and "10de" both give "NVIDIA". The first matching row wins, so row order matters
// for text naming two vendors. Unmatched text comes back trimmed, not as nothing.
std::optional<std::string> hardware_vendor(const std::string& text) {
  struct Row {
    std::vector<const char*> parts;
    const char* vendor;
  };
  static const Row kRows[] = {
      {{"apple", "106b"}, "Apple"},
      {{"nvidia", "10de"}, "NVIDIA"},
      {{"amd", "advanced micro devices", "radeon", "1002"}, "AMD"},
      {{"intel", "8086"}, "Intel"},
      {{"qualcomm", "qcom", "17cb"}, "Qualcomm"},
  };
  std::string l = lower(text);
  for (const auto& row : kRows)
    for (const char* p : row.parts)
      if (l.find(p) != std::string::npos) return std::string(row.vendor);
  return known_text(text);
}

std::string machine_kind(const std::string& model) {
  // Virtual machine marks are tested before the fallback: "VMware Virtual Platform" gives
  // "virtual_machine", a placeholder gives "unknown", and other text gives "host".
  std::string l = lower(model);
  for (const char* p : {"virtual machine", "virtualbox", "vmware", "qemu", "kvm", "parallels",
                        "virtualization", "xen"})
    if (l.find(p) != std::string::npos) return "virtual_machine";
  return known_text(model) ? "host" : "unknown";
}

std::string system_serial_sha256(const std::string& raw) {
  // The explicit length 6 is needed to include the NUL, where a plain C string would end.
  static const std::string kEdges(" \t\n\r\v\0", 6);
  auto b = raw.find_first_not_of(kEdges);
  std::string serial = b == std::string::npos ? "" : raw.substr(b, raw.find_last_not_of(kEdges) - b + 1);
  // Allows 1 to 96 characters and no inner spaces, so "Default string" already fails here; the
  // list below catches the spellings without spaces.
  static const std::regex kPattern("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,95}$");
  if (!std::regex_match(serial, kPattern)) return "";
  if (serial.find_first_not_of('0') == std::string::npos) return "";
  // Upper-casing before hashing makes "ab12" and "AB12" give the same digest.
  std::string up = upper(serial);
  for (const char* p : {"N/A", "NONE", "UNKNOWN", "DEFAULTSTRING", "SYSTEMSERIALNUMBER", "TOBEFILLEDBYO.E.M."})
    if (up == p) return "";
  return util::sha256_hex(up);
}

}  // namespace tessarix::agent
