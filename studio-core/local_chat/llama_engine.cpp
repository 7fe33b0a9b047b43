/*
 * Starts a server process for a GGUF model and records it in the studio's llama_process slot.
 * start_llama_server looks up the model, the runtime and the file first, then stops the engines in
 * the way, spawns the new one and waits until it is healthy. The API key reaches the child through
 * a short-lived file and afterwards stays in the slot, next to the stats that describe the running
 * server. The slot is filled last, so a start that fails on the way puts no engine there.
 */
#include "studio-core/local_chat/llama_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/fs/atomic_write.h"
#include "core/json/reader.h"
#include "core/util/random.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/processes/engine_process.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/gguf.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "platform/machine/machine.h"

namespace tessarix::studio {

namespace {

constexpr std::uint32_t kMinContext = 512;
constexpr std::uint32_t kMaxContext = 32768;

// The server's API key reaches it only through this file, which lives no
// longer than the start: readable by the owner alone, removed on every path.
class KeyFile {
 public:
  static Result<KeyFile> create(const fs::path& state_dir, const std::string& key) {
    TX_TRY(create_dirs(state_dir));
    // A name already taken leads to another random one eight times; the ninth collision is
    // returned as the failure.
    for (int attempt = 0;; ++attempt) {
      fs::path path = state_dir / (".tmp" + util::random_alnum(6));
      // O_EXCL refuses a name that exists instead of opening what is there, and the mode holds
      // from the file's creation, before the key is written.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST && attempt < 8) continue;
      if (fd < 0) return tessarix::fs::system_failure("create", path, errno);
      // The guard takes the path before the write, so a failed write removes the partial file on
      // return.
      KeyFile file(path);
      const std::string line = key + "\n";
      const int err = tessarix::fs::write_fully(fd, line);
      ::close(fd);
      if (err) return tessarix::fs::system_failure("write", path, err);
      return file;
    }
  }
  // Empties the source path, so the moved-from guard deletes nothing; otherwise the file could be
  // gone before the server reads it.
  KeyFile(KeyFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  KeyFile& operator=(KeyFile&&) = delete;
  ~KeyFile() { remove(); }
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }

 private:
  explicit KeyFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A UUID's 36 characters less its four hyphens leave a key of 32 hex digits.
std::string new_api_key() {
  std::string key;
  for (char c : util::uuid_v4())
    if (c != '-') key += c;
  return key;
}

std::vector<std::string> llama_args(const fs::path& model, const std::string& alias, const fs::path& key_file,
                                    std::uint16_t port, std::uint32_t context, bool cpu) {
  return {"--model",    model.string(),  "--alias",    alias,
          "--api-key-file", key_file.string(), "--host", "127.0.0.1",
          "--port",     std::to_string(port), "--ctx-size", std::to_string(context),
          "--parallel", "1",             "--n-gpu-layers", cpu ? "0" : "auto"};
}

// The context the server runs with, as its /props reports it: a context
// beyond the model's training context is cut to it. None when it does not say.
std::optional<std::uint32_t> served_context(const http::Client& client, const std::string& base, const std::string& key) {
  http::Request req;
  req.url = base + "/props";
  req.headers.add("Authorization", "Bearer " + key);
  auto res = client.send(req);
  if (!res.ok() || res->status != 200) return std::nullopt;
  auto props = json::parse(res->body);
  if (!props.ok() || !props->is_object()) return std::nullopt;
  auto settings = props->find("default_generation_settings");
  if (settings == props->end() || !settings->is_object()) return std::nullopt;
  auto n_ctx = settings->find("n_ctx");
  // The range is checked at 64 bits, before the cast: 4294969344 would otherwise narrow to 2048. A
  // refused value makes the caller fall back to the context it put on the command line.
  if (n_ctx == settings->end() || !n_ctx->is_number_unsigned() || n_ctx->get<std::uint64_t>() == 0 ||
      n_ctx->get<std::uint64_t>() > kMaxContext)
    return std::nullopt;
  return static_cast<std::uint32_t>(n_ctx->get<std::uint64_t>());
}

}  // namespace

LlamaLaunchSettings& llama_launch_settings() {
  static LlamaLaunchSettings settings;
  return settings;
}

std::optional<std::string> llama_model_alias(std::string_view sha) {
  if (sha.size() < 16) return std::nullopt;
  return "gguf-" + std::string(sha.substr(0, 16));
}

Result<json::Value> start_llama_server(Studio& studio, const std::string& id, std::optional<std::uint32_t> asked,
                                       bool cpu) {
  // Held to the end of the health wait, so a second start waits its turn and clear_chat_history,
  // which only tries this lock, refuses meanwhile.
  std::lock_guard operation(studio.operation_lock);
  TX_ASSIGN_OR_RETURN(bool busy, has_active_jobs(studio.store()));
  if (busy) return Error("请先等待本地工作流结束");
  if (asked && (*asked < kMinContext || *asked > kMaxContext)) return Error("上下文需在 512–32768 范围");

  TX_ASSIGN_OR_RETURN(std::optional<Model> model, get_record<Model>(studio.store(), "model", id, read_model));
  if (!model) return Error("找不到这个模型");
  if (model->role != "gguf") return Error("对话需要 GGUF 模型");
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineLlama));
  if (!runtime) return Error("请先安装 llama.cpp");
  // A start that cannot succeed must not cost the owner the engines that run.
  std::optional<std::string> alias = llama_model_alias(model->sha);
  if (!alias) return Error("模型校验值无效");
  TX_ASSIGN_OR_RETURN(fs::path model_file, model_file_path(studio, *model));
  const GgufFacts facts = read_gguf_facts(model_file);
  // A context asked for goes to the server unchanged, even beyond the model's trained context;
  // served_context later finds out what became of it.
  const std::uint32_t context = asked ? *asked : default_llama_context(facts, platform::machine().ram_bytes());

  // From here on a failure costs the engines that ran: they stay stopped. Tela is spared on the
  // CPU, where the model puts no layers on the GPU.
  stop_slot_engine(studio.llama_process);
  stop_slot_engine(studio.comfy_process);
  if (!cpu) stop_tela_process(studio);

  TX_ASSIGN_OR_RETURN(std::uint16_t port, pick_free_port());
  const std::string instance_id = util::uuid_v4();
  const std::string key = new_api_key();
  TX_ASSIGN_OR_RETURN(KeyFile key_file, KeyFile::create(studio.data_dir() / "state", key));

  platform::ProcessOptions command;
  command.program = runtime->program;
  command.cwd = runtime->root;
  command.args = llama_args(model_file, *alias, key_file.path(), port, context, cpu);
  TX_TRY(create_dirs(studio.data_dir() / "logs"));
  TX_ASSIGN_OR_RETURN(EngineProcess engine, spawn_engine_process(std::move(command), studio.data_dir(), "llama",
                                                                 instance_id, port, runtime->root));
  // A failed wait returns and so drops the engine, ending its tree.
  Status healthy =
      wait_engine_health(engine, studio.engine_client(), "/health", llama_launch_settings().health_seconds,
                         nullptr, &studio.stopping);
  // The wait is over either way, so the file goes before the status is looked at.
  key_file.remove();
  TX_TRY(healthy);

  json::Value info = json::Value::object();
  // Read once per start; the assistant budgets every step by it.
  info["context"] = served_context(studio.engine_client(), engine.base_url, key).value_or(context);
  info["cpu"] = cpu;
  info["model_id"] = *alias;
  // What the assistant may advise: no start runs the model at more.
  if (facts.context_length) info["trained_context"] = *facts.context_length;
  // The slot and the caller get the same object; local_chat_endpoint later takes the model id and
  // the context from the slot's stats.
  engine.stats = info;
  engine.api_key = key;
  // Taken only after the health wait, so readers of the slot are not held up by this function for
  // as long as a model loads.
  std::lock_guard slot(studio.llama_process.lock);
  studio.llama_process.process = std::move(engine);  // any engine still there is ended
  return info;
}

}  // namespace tessarix::studio
