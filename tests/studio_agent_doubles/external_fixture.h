// The outside assistant programs as the tests meet them: stand-ins written
// in Node (tests/clients), installed under their real names as small shell
// shims in a scratch bin folder, found and started by the real code with a
// scratch PATH and HOME. Each scenario scripts what the program does; the
// stand-in records what it was given.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "platform/process/process.h"
#include "src/studio_agent/external.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio_agent::testing {

namespace fs = std::filesystem;

inline const fs::path kClientsDir = TESSARIX_CLIENTS_DIR;

struct StandIns {
  StandIns() {
    fs::create_directories(bin());
    fs::create_directories(home());
    saved_times = external_times();
  }
  ~StandIns() { external_times() = saved_times; }

  fs::path bin() const { return dir / "bin"; }
  fs::path home() const { return dir / "home"; }
  fs::path record_path() const { return dir / "record.json"; }

  // `name` in `folder` (the bin folder by default) runs `script` with the scenario.
  fs::path install(const std::string& name, const std::string& script = "assistant_standin.mjs",
                   std::optional<fs::path> folder = std::nullopt) {
    static const std::string node = platform::find_program("node");
    fs::path target = folder.value_or(bin()) / name;
    fs::create_directories(target.parent_path());
    testkit::write_file(target, "#!/bin/sh\nexec '" + node + "' '" + (kClientsDir / script).string() + "' '" +
                                    (dir / "scenario.json").string() + "' \"$@\"\n");
    ::chmod(target.c_str(), 0755);
    return target;
  }
  void scenario(json::Value s) {
    s["record"] = record_path().string();
    testkit::write_file(dir / "scenario.json", json::write(s));
  }
  json::Value record() const {
    std::error_code ec;
    if (!fs::exists(record_path(), ec)) return json::Value();
    auto parsed = json::parse(testkit::read_file(record_path()));
    return parsed.ok() ? *parsed : json::Value();
  }
  EnvLookup env() const {
    std::map<std::string, std::string> vars{{"PATH", bin().string()}, {"HOME", home().string()}};
    for (auto& [k, v] : extra) vars[k] = v;
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  testkit::TempDir dir;
  std::map<std::string, std::string> extra;
  ExternalTimes saved_times;
};

}  // namespace tessarix::studio_agent::testing
