// The assistant's local engine in the real-window tests: the llama-server
// stand-in, laid out with its settings, started by the studio on a GGUF
// file of the library, as the owner starts it on the 模型运行 page.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/desktop/webdriver_harness.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::road {

// One chunk of a streamed chat answer; `finish` ends its choice.
inline json::Value stream_chunk(const json::Value& delta, const char* finish = nullptr) {
  json::Value choice = {{"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return json::Value{{"choices", json::Value::array({choice})}};
}

// A chunk calling tool `name` with `arguments` (JSON text).
inline json::Value tool_call_chunk(const std::string& name, const std::string& arguments) {
  return stream_chunk({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", name}, {"arguments", arguments}}}}}}},
                      "tool_calls");
}

// Lays out the stand-in under `folder` with `settings` and has the studio
// start it; `studio(action, args)` is the fixture's studio call.
inline void start_local_engine(const std::function<json::Value(const std::string&, const json::Value&)>& studio, const std::filesystem::path& folder, const json::Value& settings) {
  std::filesystem::path program = fakes::lay_out_fake_program(folder / "llama", "llama-server");
  std::ofstream(program.string() + ".json") << settings.dump();
  studio("runtime", {{"kind", "llama"}, {"path", program.string()}});
  std::filesystem::path gguf = folder / "picked" / "qwen.gguf";
  std::filesystem::create_directories(gguf.parent_path());
  std::ofstream(gguf, std::ios::binary) << testkit::tiny_gguf();
  json::Value model = studio("import_model", {{"path", gguf.string()}, {"role", "gguf"}});
  studio("start_llama", {{"id", model.value("id", "")}, {"context", 4096}, {"cpu", true}});
}

}  // namespace tessarix::road
