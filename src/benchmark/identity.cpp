/*
 * Gathers the machine's hash, host name, first display adapter and system name from two small
 * files and system calls, leaving a part empty when its source gives nothing.
 */
#include "src/benchmark/identity.h"

#include <unistd.h>

#include "core/fs/read_file.h"
#include "core/util/sha256.h"
#include "platform/machine/machine.h"
#include "src/wire/url.h"

namespace tessarix::benchmark {

namespace {

std::string read_small(const std::filesystem::path& path) {
  auto r = fs::read_file_prefix(path, 64 * 1024);
  return r.ok() && *r ? **r : std::string();
}

// PRETTY_NAME of os-release, its quotes removed.
std::string release_name(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Quotes go only as a matching pair: "\"Debian\"" gives "Debian", while a lone quote stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

MachineIdentity derive_machine_identity(const std::filesystem::path& machine_id_file,
                                        const std::filesystem::path& os_release_file) {
  MachineIdentity id;
  std::string machine_id(wire::trim_space(read_small(machine_id_file)));
  // An empty id is not hashed, or all machines without one would share a hash. The prefix makes
  // the result differ from a plain hash of the id.
  if (!machine_id.empty()) id.machine_hash = util::sha256_hex("tessarix-benchmark:" + machine_id);
  char host[256] = {};
  // One byte less than the zeroed buffer, so a cut name still ends in NUL.
  if (::gethostname(host, sizeof host - 1) == 0) id.device_name = host;
  if (auto adapters = platform::machine().display_adapters(); adapters && !adapters->empty())
    id.gpu_name = adapters->front();
  id.os = release_name(read_small(os_release_file));
  if (id.os.empty()) id.os = platform::machine().os_name();
  return id;
}

}  // namespace tessarix::benchmark
