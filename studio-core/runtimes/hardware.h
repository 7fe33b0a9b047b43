// The studio's view of the machine for the owner and for the build choice:
// processor, memory, display adapters, the NVIDIA driver's GPU list, free
// space; and the Tela GPU preflight. Neither ever fails: what cannot be
// learnt is null.
#pragma once

#include <optional>
#include <string>

#include "core/json/value.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// Keys in ascending order: arch, cpu, free_disk, gpu, nvidia, os, ram.
json::Value probe_hardware(Studio& studio);

struct TelaPreflight {
  bool supported = false;
  bool platform_ok = true;
  bool gpu_ok = false;
  bool driver_ok = false;
  std::optional<std::string> gpu_name;
  std::optional<std::string> compute_cap;
  std::optional<std::string> driver_cuda;
  std::string recommended_cuda = "cu128";
  std::optional<std::string> reason;
  bool operator==(const TelaPreflight&) const = default;
};

// Runs nvidia-smi twice, each with a time limit.
TelaPreflight check_tela_gpu();
// The verdict from nvidia-smi's banner and its name,compute_cap listing.
TelaPreflight tela_preflight_from(const std::string& banner, const std::string& gpus);
// Keys in the record's order.
json::OrderedValue tela_preflight_json(const TelaPreflight& p);
inline constexpr const char* kTelaUnsupportedPlatform = "当前平台不支持 Tela";

}  // namespace tessarix::studio
