/*
 * Builds the JSON form of a snapshot, with keys in a fixed order and null for each figure that is
 * not known. Small helpers settle how a value is written: optional values become the value or
 * null, floating-point figures must also be finite, and names are made valid UTF-8 first. The code
 * keeps no state and does no measuring.
 */
#include "src/system_monitor/snapshot.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json/value.h"

namespace tessarix::system_monitor {
using OV = json::OrderedValue;

namespace {

template <class T>
OV opt(const std::optional<T>& v) {
  // Both branches are wrapped explicitly because the conditional operator needs one common type.
  return v ? OV(*v) : OV(nullptr);
}

// JSON has no way to write infinity or NaN, so these become null as well.
OV real(const std::optional<double>& v) { return v && std::isfinite(*v) ? OV(*v) : OV(nullptr); }

// A 32-bit figure goes out in its own shortest form (12.3, not
// 12.300000190734863): through its shortest text to the double it names.
OV real32(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  char buf[64];
  // One byte is held back because to_chars writes no terminator, and strtod below needs one.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, *v);
  // Falls back to plain widening, which keeps the value but may show the extra digits.
  if (ec != std::errc()) return static_cast<double>(*v);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// Names come from the system and from outside programs.
std::string text(const std::string& s) { return json::to_utf8_lossy(s); }

}  // namespace

OV to_json(const SystemSnapshot& s) {
  OV cpu = {{"brand", text(s.cpu.brand)},
            {"utilization", real32(s.cpu.utilization)},
            {"logical_cores", s.cpu.logical_cores},
            {"physical_cores", opt(s.cpu.physical_cores)},
            {"frequency_mhz", opt(s.cpu.frequency_mhz)}};
  const auto& m = s.memory;
  // The swap figures are plain numbers and never null. The commit pair becomes a two-element
  // array, so (5, 9) is written as [5,9].
  OV memory = {{"total", opt(m.total)},
               {"used", opt(m.used)},
               {"available", opt(m.available)},
               {"swap_total", m.swap_total},
               {"swap_used", m.swap_used},
               {"commit", m.commit ? OV::array({m.commit->first, m.commit->second}) : OV(nullptr)},
               {"cache", opt(m.cache)}};
  // Created as an array up front, so a machine without volumes gives [] and not null; interfaces
  // and GPUs are treated the same way.
  OV disks = OV::array();
  for (const auto& d : s.disks)
    disks.push_back({{"mount", text(d.mount)},
                     {"label", text(d.label)},
                     {"kind", opt(d.kind)},
                     {"total", d.total},
                     {"available", d.available},
                     {"active", real(d.active)},
                     {"read", real(d.read)},
                     {"write", real(d.write)}});
  OV networks = OV::array();
  for (const auto& n : s.networks)
    networks.push_back({{"name", text(n.name)}, {"receive", real(n.receive)}, {"send", real(n.send)}});
  OV gpus = OV::array();
  for (const auto& g : s.gpus)
    gpus.push_back({{"id", text(g.id)},
                    {"label", text(g.label)},
                    {"utilization", real(g.utilization)},
                    {"memory_used", opt(g.memory_used)},
                    {"memory_total", opt(g.memory_total)},
                    {"shared_used", opt(g.shared_used)},
                    {"temperature_c", real(g.temperature_c)}});
  return {{"timestamp_ms", s.timestamp_ms}, {"cpu", std::move(cpu)},         {"memory", std::move(memory)},
          {"disks", std::move(disks)},      {"networks", std::move(networks)}, {"gpus", std::move(gpus)}};
}

}  // namespace tessarix::system_monitor
