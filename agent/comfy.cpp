/*
 * Talks to a ComfyUI server over HTTP: checks what it can run, queues prompts, follows them
 * through queue and history, and fetches or uploads media. Replies are read through small record
 * types with mostly defaulted fields, and the client's methods then decide what an empty field
 * means. preflight turns the server's stats and node metadata into a back end name and a
 * signature, and stores the model aliases that submit later uses to rewrite prompts, so it has to
 * run before submit for renames to happen. After submit, the caller's prompt id ties the queue,
 * history and withdraw calls together.
 */
#include "agent/comfy.h"
#include "agent/text.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/text/text.h"
#include "core/util/sha256.h"

namespace tessarix::agent {

namespace {

using Text = json::OrNull<std::string>;
template <class C>
using ListOf = json::NullAsDefault<json::SequenceOf<C>>;
// The record function is a template argument, so the codec is a plain type that can be nested
// inside ListOf or a map codec and created with {}.
template <class T, const json::Record<T>& (*Declared)()>
using Rec = json::RecordCodec<T, Declared>;

// The replies read here; keys not listed are skipped.

struct QueueReply {
  // Kept optional so that a missing list can be told from an empty one: an empty list means
  // nothing is queued, a missing one makes the reply invalid.
  std::optional<std::vector<json::Value>> running;
  std::optional<std::vector<json::Value>> pending;
};
// The function-local static is built on first use, with thread-safe initialisation guaranteed by
// C++11, and the returned reference stays valid afterwards. The other record functions here follow
// the same pattern.
const json::Record<QueueReply>& queue_record() {
  static const auto r = json::Record<QueueReply>("queue reply")
                            .keyed_only()
                            .optional("queue_running", &QueueReply::running)
                            .optional("queue_pending", &QueueReply::pending);
  return r;
}

struct StatsSystem {
  std::string comfyui_version;
  std::string python_version;
  std::string pytorch_version;
  // Read only to find the DirectML switch; it does not enter the signature.
  std::vector<std::string> argv;
};
struct StatsDevice {
  std::string name;
  std::string type;
  int64_t vram_total = 0;
  bool operator==(const StatsDevice&) const = default;
};
struct SystemStats {
  // Both parts default, so a reply without them still parses; preflight then refuses it because no
  // device yields a back end.
  StatsSystem system;
  std::vector<StatsDevice> devices;
};
const json::Record<StatsSystem>& stats_system_record() {
  static const auto r = json::Record<StatsSystem>("system")
                            .keyed_only()
                            .defaulted("comfyui_version", &StatsSystem::comfyui_version, Text{})
                            .defaulted("python_version", &StatsSystem::python_version, Text{})
                            .defaulted("pytorch_version", &StatsSystem::pytorch_version, Text{})
                            .defaulted("argv", &StatsSystem::argv, json::NullAsDefault<json::SequenceOf<Text>>{});
  return r;
}
const json::Record<StatsDevice>& stats_device_record() {
  static const auto r = json::Record<StatsDevice>("device")
                            .keyed_only()
                            .defaulted("name", &StatsDevice::name, Text{})
                            .defaulted("type", &StatsDevice::type, Text{})
                            .defaulted("vram_total", &StatsDevice::vram_total, json::OrNull<int64_t>{});
  return r;
}


const json::Record<SystemStats>& system_stats_record() {
  static const auto r = json::Record<SystemStats>("system stats")
                            .keyed_only()
                            .defaulted("system", &SystemStats::system, json::NullAsDefault<Rec<StatsSystem, &stats_system_record>>{})
                            .defaulted("devices", &SystemStats::devices, ListOf<Rec<StatsDevice, &stats_device_record>>{});
  return r;
}

// One input spec of a node class: an array whose element 0 may list
// options and whose element 1 may carry more of them under `options`.
struct ClassDefinition {
  // Section name, then input name, then the elements of the spec. Elements stay raw JSON text
  // because they differ in type: element 0 may be a list or a type name, element 1 an object.
  // preflight reads each one separately, so an odd element does not spoil the rest.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> input;
};
const json::Record<ClassDefinition>& class_definition_record() {
  using Spec = json::SequenceOf<json::RawJson>;
  static const auto r =
      json::Record<ClassDefinition>("class definition")
          .keyed_only()
          .defaulted("input", &ClassDefinition::input,
                     json::NullAsDefault<json::MapOf<json::NullAsDefault<json::MapOf<json::NullAsDefault<Spec>>>>>{});
  return r;
}
struct SpecOptions {
  std::vector<std::string> options;
};
const json::Record<SpecOptions>& spec_options_record() {
  static const auto r = json::Record<SpecOptions>("input options")
                            .keyed_only()
                            .defaulted("options", &SpecOptions::options, ListOf<json::Codec<std::string>>{});
  return r;
}

// Member order matters: ComfyClient::result unpacks this struct by position as filename,
// subfolder, type.
struct OutputItem {
  std::string filename;
  std::string subfolder;
  std::string type;
  bool operator==(const OutputItem&) const = default;
};
const json::Record<OutputItem>& output_item_record() {
  static const auto r = json::Record<OutputItem>("comfyOutputItem")
                            .keyed_only()
                            .defaulted("filename", &OutputItem::filename, Text{})
                            .defaulted("subfolder", &OutputItem::subfolder, Text{})
                            .defaulted("type", &OutputItem::type, Text{});
  return r;
}


struct NodeOutput {
  // A node may fill several of these; ComfyClient::result takes the first non-empty one in the
  // order images, audio, videos, gifs.
  std::vector<OutputItem> images, audio, gifs, videos;
  bool operator==(const NodeOutput&) const = default;
};
const json::Record<NodeOutput>& node_output_record() {
  static const auto r = json::Record<NodeOutput>("node output")
                            .keyed_only()
                            .defaulted("images", &NodeOutput::images, ListOf<Rec<OutputItem, &output_item_record>>{})
                            .defaulted("audio", &NodeOutput::audio, ListOf<Rec<OutputItem, &output_item_record>>{})
                            .defaulted("gifs", &NodeOutput::gifs, ListOf<Rec<OutputItem, &output_item_record>>{})
                            .defaulted("videos", &NodeOutput::videos, ListOf<Rec<OutputItem, &output_item_record>>{});
  return r;
}

using Messages = std::vector<std::vector<std::string>>;  // each element raw JSON
using MessagesCodec = json::NullAsDefault<json::SequenceOf<json::NullAsDefault<json::SequenceOf<json::RawJson>>>>;

struct HistoryStatus {
  std::string status_str;
  bool completed = false;
  // Each message is kept as its raw elements: element 0 is the type as a JSON string, element 1
  // the data object. Their data differ by type, so they are decoded only when a message of the
  // wanted type is looked for.
  Messages messages;
};
const json::Record<HistoryStatus>& history_status_record() {
  static const auto r = json::Record<HistoryStatus>("history status")
                            .keyed_only()
                            .defaulted("status_str", &HistoryStatus::status_str, Text{})
                            .defaulted("completed", &HistoryStatus::completed, json::OrNull<bool>{})
                            .defaulted("messages", &HistoryStatus::messages, MessagesCodec{});
  return r;
}


// One prompt's record in the history reply, which is an object keyed by prompt id; outputs is
// keyed by node id.
struct HistoryEntry {
  HistoryStatus status;
  std::map<std::string, NodeOutput> outputs;
};
const json::Record<HistoryEntry>& history_entry_record() {
  static const auto r =
      json::Record<HistoryEntry>("history entry")
          .keyed_only()
          .defaulted("status", &HistoryEntry::status, json::NullAsDefault<Rec<HistoryStatus, &history_status_record>>{})
          .defaulted("outputs", &HistoryEntry::outputs, json::NullAsDefault<json::MapOf<Rec<NodeOutput, &node_output_record>>>{});
  return r;
}


using History = std::map<std::string, HistoryEntry>;
using HistoryCodec = json::MapOf<Rec<HistoryEntry, &history_entry_record>>;

struct ExecutionError {
  std::string node_id, node_type, exception_type, exception_message;
};
const json::Record<ExecutionError>& execution_error_record() {
  static const auto r = json::Record<ExecutionError>("execution error")
                            .keyed_only()
                            .defaulted("node_id", &ExecutionError::node_id, Text{})
                            .defaulted("node_type", &ExecutionError::node_type, Text{})
                            .defaulted("exception_type", &ExecutionError::exception_type, Text{})
                            .defaulted("exception_message", &ExecutionError::exception_message, Text{});
  return r;
}

// The replies of /prompt and /upload/image.
struct PromptReply {
  // Stays empty when the reply leaves it out, which submit takes as an unconfirmed prompt.
  std::string prompt_id;
};
const json::Record<PromptReply>& prompt_reply_record() {
  static const auto r = json::Record<PromptReply>("prompt reply")
                            .keyed_only()
                            .defaulted("prompt_id", &PromptReply::prompt_id, Text{});
  return r;
}
struct UploadReply {
  std::string name, subfolder;
};
const json::Record<UploadReply>& upload_reply_record() {
  static const auto r = json::Record<UploadReply>("upload reply")
                            .keyed_only()
                            .defaulted("name", &UploadReply::name, Text{})
                            .defaulted("subfolder", &UploadReply::subfolder, Text{});
  return r;
}

// A reply read by `record`; its parse errors carry `what`.
template <class T, class R>
Result<T> read_reply(const std::string& body, const R& record, const char* what) {
  auto r = json::read_text<T>(body, record);
  if (!r.ok()) return Error(std::string("invalid ComfyUI ") + what).because(r.error());
  return r;
}

// Queue entries are arrays whose element 1 is a prompt id.
Result<std::vector<json::Value>> queue_entries(const std::string& body) {
  // Joins both lists, running entries first. busy needs only to know whether the result is empty,
  // so the shape of each entry is not checked here.
  auto q = json::read_text<QueueReply>(body, queue_record());
  if (!q.ok()) return Error(kBadQueue).because(q.error());
  if (!q->running || !q->pending) return Error(kBadQueue);
  std::vector<json::Value> out = std::move(*q->running);
  for (auto& e : *q->pending) out.push_back(std::move(e));
  return out;
}

// Gives model paths one form for comparison: "SDXL\Base.ckpt" becomes "sdxl/base.ckpt". The result
// is for matching, not for sending back, since the server's own spelling is lost.
std::string slash_lower(const std::string& s) {
  std::string out = s;
  std::replace(out.begin(), out.end(), '\\', '/');
  return lower(out);
}

// Expects forward slashes: "sdxl/base.ckpt" gives "base.ckpt", and a name without a slash comes
// back whole.
std::string last_element(const std::string& slashed) {
  auto pos = slashed.rfind('/');
  return pos == std::string::npos ? slashed : slashed.substr(pos + 1);
}

// A clean relative path: no empty, "." or ".." elements, no trailing "/".
bool safe_subfolder(const std::string& raw) {
  // Backslashes count as separators for the check only; the caller still sends the raw text. "a/b"
  // passes, while "a//b", "a\..\b", "/a" and "c:a" are refused. An empty subfolder passes, as it
  // names the output folder itself.
  std::string s = raw;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.find(':') != std::string::npos || (!s.empty() && s[0] == '/')) return false;
  if (s.empty()) return true;
  if (s == "." || s == ".." || s.rfind("../", 0) == 0 || s.back() == '/') return false;
  size_t start = 0;
  while (true) {
    auto end = s.find('/', start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// An upload input (LoadImage's `image`, marked "image_upload" and the
// like) offers the files of ComfyUI's input folder, which every upload
// changes; its list is no part of what the environment is.
void drop_input_file_lists(json::Value& def) {
  // The contains test comes first because operator[] on a mutable object would insert a missing
  // "input" and so change the signature.
  if (!def.is_object() || !def.contains("input") || !def["input"].is_object()) return;
  for (auto& [section, inputs] : def["input"].items()) {
    if (!inputs.is_object()) continue;
    for (auto& [name, spec] : inputs.items()) {
      if (!spec.is_array() || spec.size() < 2 || !spec[1].is_object()) continue;
      json::Value& extra = spec[1];
      bool upload = false;
      for (const auto& [key, flag] : extra.items()) {
        // The key must be longer than the 7 characters of "_upload", so "image_upload" counts and
        // a bare "_upload" does not. The flag also has to be a real boolean true, not a number or
        // a string.
        bool named = key.size() > 7 && key.compare(key.size() - 7, 7, "_upload") == 0;
        if (named && flag.is_boolean() && flag.get<bool>()) upload = true;
      }
      if (!upload) continue;
      // The list is emptied rather than removed, so the options object stays at index 1 and the
      // spec keeps its shape. A type name in element 0 is left as it is.
      if (spec[0].is_array()) spec[0] = json::Value::array();
      extra.erase("options");
    }
  }
}

// Compares endings without regard to case, so "X.CKPT" counts. The size test keeps the start
// position from wrapping below zero on short values.
bool model_extension(const std::string& value) {
  std::string l = lower(value);
  for (const char* ext : {".safetensors", ".ckpt", ".pt", ".pth", ".bin", ".gguf", ".onnx"}) {
    std::string e = ext;
    if (l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

const json::Record<ComfyCapability>& comfy_capability_record() {
  static const auto r = json::Record<ComfyCapability>("comfyCapability")
                            .keyed_only()
                            .defaulted("signature", &ComfyCapability::signature, Text{})
                            .defaulted("backend", &ComfyCapability::backend, Text{});
  return r;
}

// The given text becomes the error's own and kComputeFailed its cause; without a text,
// kComputeFailed itself is the error. is_compute_failure looks in both places, so the two
// functions must be changed together.
Error compute_failure(const std::string& msg) {
  if (msg.empty()) return Error(kComputeFailed);
  return Error(msg).because(kComputeFailed);
}

bool is_compute_failure(const Error& e) {
  if (e.text() == kComputeFailed) return true;
  return std::find(e.causes().begin(), e.causes().end(), kComputeFailed) != e.causes().end();
}

// An address that client_url refuses returns its error before an HTTP client is made. The aliases
// start empty, so prompts pass unrenamed until a preflight has filled them.
Result<ComfyClient> ComfyClient::create(const std::string& address) {
  TX_ASSIGN_OR_RETURN(std::string url, client_url(address, true));
  ComfyClient c;
  c.base_ = url;
  c.client_ = new_http_client(false, std::chrono::seconds(20));
  return c;
}

// Hands back the body alone. A failed request's error goes on to the caller, and result reads the
// HTTP status from it to recognise a 404.
Result<std::string> ComfyClient::get(const std::atomic<bool>* cancel, const std::string& endpoint,
                                     std::uint64_t limit) const {
  TX_ASSIGN_OR_RETURN(Reply r, request(cancel, client_, "GET", base_ + endpoint, "", "", std::nullopt, limit));
  return std::move(r.body);
}

// True when anything is running or waiting, whoever queued it. An unreadable queue is an error,
// not an idle server.
Result<bool> ComfyClient::busy(const std::atomic<bool>* cancel) const {
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, "/queue"));
  TX_ASSIGN_OR_RETURN(auto entries, queue_entries(body));
  return !entries.empty();
}

// For calls whose reply body does not matter; submit needs the body and makes its request
// directly.
Status ComfyClient::post(const std::atomic<bool>* cancel, const std::string& endpoint, std::string body) const {
  TX_ASSIGN_OR_RETURN(Reply r, request(cancel, client_, "POST", base_ + endpoint, "", "", std::move(body), kReplyLimit));
  return ok_status();
}

Result<bool> ComfyClient::has_prompt_in_queue(const std::atomic<bool>* cancel, const std::string& prompt_id) const {
  TX_ASSIGN_OR_RETURN(QueuePlace place, queue_place(cancel, prompt_id));
  return place != QueuePlace::kAbsent;
}

// Both lists come from one reply, so the prompt cannot slip from waiting to running between two
// reads. Entries without a string at index 1 are passed over, while a reply that lacks either list
// is an error, so absence is reported only from a complete queue.
Result<ComfyClient::QueuePlace> ComfyClient::queue_place(const std::atomic<bool>* cancel,
                                                         const std::string& prompt_id) const {
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, "/queue"));
  auto q = json::read_text<QueueReply>(body, queue_record());
  if (!q.ok()) return Error(kBadQueue).because(q.error());
  if (!q->running || !q->pending) return Error(kBadQueue);
  auto holds = [&](const std::vector<json::Value>& entries) {
    for (const json::Value& e : entries)
      if (e.is_array() && e.size() >= 2 && e[1].is_string() && e[1].get_ref<const std::string&>() == prompt_id)
        return true;
    return false;
  };
  if (holds(*q->running)) return QueuePlace::kRunning;
  if (holds(*q->pending)) return QueuePlace::kPending;
  return QueuePlace::kAbsent;
}

Result<bool> ComfyClient::knows_prompt(const std::atomic<bool>* cancel, const std::string& prompt_id) const {
  // Queue first: a prompt that finishes in between is then in the history.
  TX_ASSIGN_OR_RETURN(QueuePlace place, queue_place(cancel, prompt_id));
  if (place != QueuePlace::kAbsent) return true;
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, "/history/" + escape_segment(prompt_id)));
  TX_ASSIGN_OR_RETURN(History h, read_reply<History>(body, HistoryCodec{}, "history"));
  // An entry of any outcome counts, including a failed run: the question is whether the prompt
  // arrived, not how it ended.
  return h.count(prompt_id) != 0;
}

// The place found here selects both the body and the endpoint. For a prompt "p1", waiting gives
// {"delete":["p1"]} to /queue, and running gives {"prompt_id":"p1"} to /interrupt. A prompt
// already gone is a success, so a repeated call does no harm.
Status ComfyClient::withdraw(const std::atomic<bool>* cancel, const std::string& prompt_id) const {
  TX_ASSIGN_OR_RETURN(QueuePlace place, queue_place(cancel, prompt_id));
  if (place == QueuePlace::kAbsent) return ok_status();
  json::Writer body;
  body.begin_object();
  if (place == QueuePlace::kPending) {
    body.key("delete");
    body.begin_array();
    body.string(prompt_id);
    body.end_array();
  } else {
    // Named, so a ComfyUI that has moved on to the owner's work leaves it.
    body.key("prompt_id");
    body.string(prompt_id);
  }
  body.end_object();
  return post(cancel, place == QueuePlace::kPending ? "/queue" : "/interrupt", body.take());
}

std::string comfy_backend(const std::string& device_type, const std::string& device_name,
                          const std::string& pytorch_version, bool directml) {
  // An empty result means the back end is unknown, and preflight turns that into kNoBackend.
  std::string type = lower(device_type), name = lower(device_name), torch = lower(pytorch_version);
  if (type == "cpu" || type == "mps" || type == "npu" || type == "xpu") return type;
  if (type == "hip" || type == "rocm") return "hip";
  if (type == "cuda") {
    // ROCm builds of PyTorch present AMD cards under the device type "cuda", so the version and
    // the card's name have to tell them apart. "2.3.0+rocm6.0" gives "hip", whatever the card is
    // called.
    if (torch.find("rocm") != std::string::npos || torch.find("+hip") != std::string::npos ||
        name.find("radeon") != std::string::npos || name.find("amd ") != std::string::npos)
      return "hip";
    return "cuda";
  }
  if (type == "directml") return "directml";
  // PyTorch uses this type name for back ends kept outside its own tree, so it proves nothing
  // alone. It counts as DirectML only when the command line or the device name says so.
  if (type == "privateuseone") return (directml || name.find("directml") != std::string::npos) ? "directml" : "";
  return "";
}

// Reduces a model name to a key under which differing spellings meet: folders, case, a trailing
// hash and unusual characters drop out. "sd\Foo Bar--0a1b2c3d.safetensors" loses its folder, then
// the 8-digit suffix, and ends as "foo-bar.safetensors". preflight builds the alias map with these
// keys and remap_prompt_models looks them up, so both must use this same function.
std::string canonical_model_key(const std::string& name) {
  std::string s = trim(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string element;
  {
    std::string t = s;
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (s.empty()) element = ".";
    else if (t.empty()) element = "/";
    else element = last_element(t);
  }
  std::string stem = element, ext;
  if (auto dot = element.rfind('.'); dot != std::string::npos) {
    stem = element.substr(0, dot);
    ext = element.substr(dot);
  }
  // A suffix is cut only when it is at least 8 hex digits and something stands before the "--".
  // "foo--v2" therefore keeps its ending, and a name that starts with its last "--" does not
  // become empty.
  if (auto dd = stem.rfind("--"); dd != std::string::npos && dd > 0) {
    std::string suffix = stem.substr(dd + 2);
    if (suffix.size() >= 8 && text::is_hex(suffix, text::HexLetters::any)) stem = stem.substr(0, dd);
  }
  for (auto& c : stem) {
    // The cast is needed because isalnum is undefined for negative char values. Each byte outside
    // the ASCII set turns into its own dash, so a three-byte UTF-8 character becomes "---".
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 128 && (std::isalnum(u) || c == '_' || c == '-'))) c = '-';
  }
  return lower(stem) + lower(ext);
}

// Runs from cheap to costly: back end, then node classes, then models, stopping at the first thing
// that is missing. The aliases are stored only after every check has passed, so a failed preflight
// leaves the earlier ones in use.
Result<ComfyCapability> ComfyClient::preflight(const std::atomic<bool>* cancel, const PreflightSpec& spec) {
  TX_ASSIGN_OR_RETURN(std::string stats_body, get(cancel, "/system_stats"));
  TX_ASSIGN_OR_RETURN(SystemStats stats, read_reply<SystemStats>(stats_body, system_stats_record(), "system stats"));
  bool directml = false;
  // Accepts the bare switch and the form with a value, such as "--directml=0"; a longer option
  // that merely begins with the same letters does not match.
  for (const auto& v : stats.system.argv)
    if (v == "--directml" || v.rfind("--directml=", 0) == 0) directml = true;

  std::string backend;
  // The first device alone decides the back end, though the signature covers the whole device
  // list.
  if (!stats.devices.empty())
    backend = comfy_backend(stats.devices[0].type, stats.devices[0].name, stats.system.pytorch_version, directml);
  if (backend.empty()) return Error(kNoBackend);

  TX_ASSIGN_OR_RETURN(std::string info_body, get(cancel, "/object_info"));
  // Class definitions stay raw text, so one malformed class does not fail the whole reply. It
  // matters only if that class is required.
  TX_ASSIGN_OR_RETURN(auto info, (read_reply<std::map<std::string, std::string>>(
                                     info_body, json::MapOf<json::RawJson>{}, "object info")));

  json::Value required = json::Value::object();  // sorted keys: a stable signature
  for (const auto& cls : spec.required_nodes) {
    auto it = info.find(cls);
    if (it == info.end()) return Error("ComfyUI node unavailable: " + cls);
    auto def = json::parse(it->second, json::Duplicates::keep_last);
    if (!def.ok()) return Error("invalid ComfyUI node metadata: " + cls).because(def.error());
    // Has to come before the definition enters the signature; otherwise uploading an input file
    // would change the signature of an unchanged environment.
    drop_input_file_lists(*def);
    required[cls] = std::move(*def);
  }

  // Maps a canonical key to the exact spelling the server offers. An empty optional marks a key
  // claimed by different options, which must not be used for renaming.
  std::map<std::string, std::optional<std::string>> aliases;
  std::set<std::string> offered;
  // Records each option in three forms. "SDXL\Base Model.ckpt" offers "sdxl/base model.ckpt",
  // "base model.ckpt" and the key "base-model.ckpt", and the key's alias holds the original
  // spelling.
  auto add_option = [&](const std::string& option) {
    std::string sl = slash_lower(option);
    offered.insert(sl);
    offered.insert(last_element(sl));
    std::string key = canonical_model_key(option);
    offered.insert(key);
    auto [it, inserted] = aliases.emplace(key, option);
    // The same option listed by several classes keeps its alias; a different one clears it. A
    // cleared alias stays cleared, because emplace does not replace an existing key.
    if (!inserted && it->second && *it->second != option) it->second.reset();
  };
  // Looks through all classes, not just the required ones, since any loader may list the model.
  // Options that are not models get in too; remap_prompt_models filters by file ending, so they do
  // not lead to renames.
  if (!spec.required_models.empty()) {
    for (const auto& [cls, raw] : info) {
      // A class whose inputs are not objects of arrays is skipped whole.
      auto def = json::read_text<ClassDefinition>(raw, class_definition_record());
      if (!def.ok()) continue;
      for (const auto& [section, inputs] : def->input)
        for (const auto& [name, input_spec] : inputs) {
          if (!input_spec.empty())
            if (auto list = json::read_text<std::vector<std::string>>(input_spec[0]); list.ok())
              for (const auto& o : *list) add_option(o);
          if (input_spec.size() >= 2)
            if (auto more = json::read_text<SpecOptions>(input_spec[1], spec_options_record()); more.ok())
              for (const auto& o : more->options) add_option(o);
        }
    }
  }
  for (const auto& model : spec.required_models) {
    std::string sl = slash_lower(model);
    std::string key = canonical_model_key(model);
    // The full path or the bare file name is enough, and is tried before the looser canonical key.
    if (offered.count(sl) || offered.count(last_element(sl))) continue;
    if (offered.count(key)) {
      // With "a/x.ckpt" and "b/x.ckpt" offered, a required "x--0123abcd.ckpt" gets here by the key
      // "x.ckpt", whose alias was cleared, and is refused as ambiguous.
      auto it = aliases.find(key);
      // Two different files answer to this name; running either could be
      // the wrong model, so the model counts as not offered.
      if (it != aliases.end() && !it->second)
        return Error("ComfyUI model unavailable: " + model).because("ambiguous model name");
      continue;
    }
    return Error("ComfyUI model unavailable: " + model);
  }
  // The map is empty when no models were required or no options were found; the aliases of an
  // earlier preflight then stay in force.
  if (!aliases.empty()) aliases_ = std::move(aliases);

  // [back end, the stats as read (argv left out), the required classes]
  json::Writer sig;
  // The hash covers this exact text, so adding, dropping or reordering a field changes the
  // signature of every environment.
  sig.begin_array();
  sig.string(backend);
  sig.begin_object();
  sig.key("system");
  sig.begin_object();
  sig.key("comfyui_version");
  sig.string(stats.system.comfyui_version);
  sig.key("python_version");
  sig.string(stats.system.python_version);
  sig.key("pytorch_version");
  sig.string(stats.system.pytorch_version);
  sig.end_object();
  sig.key("devices");
  sig.begin_array();
  for (const auto& d : stats.devices) {
    sig.begin_object();
    sig.key("name");
    sig.string(d.name);
    sig.key("type");
    sig.string(d.type);
    sig.key("vram_total");
    sig.number(static_cast<std::int64_t>(d.vram_total));
    sig.end_object();
  }
  sig.end_array();
  sig.end_object();
  sig.value(required);
  sig.end_array();
  return ComfyCapability{util::sha256_hex(sig.text()), backend};
}

// Returns the prompt's own text, byte for byte, unless an input was really renamed. A prompt that
// does not parse as an object also passes through unchanged.
std::string ComfyClient::remap_prompt_models(const std::string& prompt) const {
  if (aliases_.empty()) return prompt;
  auto parsed = json::parse_ordered(prompt, json::Duplicates::keep_last);
  if (!parsed.ok() || !parsed->is_object()) return prompt;
  json::OrderedValue& p = *parsed;
  bool changed = false;
  for (auto& [id, node] : p.items()) {
    // Nodes of another shape are skipped, and only strings directly under inputs are considered;
    // links to other nodes are arrays and stay as they are.
    if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) continue;
    for (auto& [name, value] : node["inputs"].items()) {
      if (!value.is_string()) continue;
      const std::string& v = value.get_ref<const std::string&>();
      // The length limit and the file ending keep ordinary text inputs, such as a written prompt,
      // from being taken for model names.
      if (v.empty() || v.size() > 260 || !model_extension(v)) continue;
      auto it = aliases_.find(canonical_model_key(v));
      if (it == aliases_.end() || !it->second || *it->second == v) continue;
      // v refers to the string inside value, so it must not be used once this assignment has
      // replaced it.
      value = *it->second;
      changed = true;
    }
  }
  return changed ? json::write(p) : prompt;
}

Status ComfyClient::submit(const std::atomic<bool>* cancel, const std::string& prompt_id,
                           const std::string& prompt) const {
  json::Writer body;
  body.begin_object();
  body.key("prompt_id");
  body.string(prompt_id);
  body.key("client_id");
  body.string(prompt_id);
  body.key("prompt");
  // Written in without quoting, so prompt has to be a complete JSON value in itself.
  body.raw(remap_prompt_models(prompt));
  body.end_object();
  TX_ASSIGN_OR_RETURN(Reply r, request(cancel, client_, "POST", base_ + "/prompt", "", "", body.take(), kReplyLimit));
  auto got = json::read_text<PromptReply>(r.body, prompt_reply_record());
  // The request went through, so the prompt may well be queued. Reporting it as pending rather
  // than failed lets the caller look it up by id instead of treating it as lost.
  if (!got.ok() || got->prompt_id.empty()) return Error(kPending);
  // Under another id the queue and history lookups would not find the prompt.
  if (got->prompt_id != prompt_id) return Error(kPromptChanged);
  return ok_status();
}

namespace {
// Searches from the newest message back and skips those without a usable text. Type "KSampler", id
// "3", exception "RuntimeError" and message "out of memory" give the fixed opening followed by "
// [KSampler#3]: RuntimeError: out of memory".
std::string execution_error_of(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto& m = *it;
    if (m.size() < 2) continue;
    auto type = json::read_text<std::string>(m[0]);
    if (!type.ok() || *type != "execution_error") continue;
    auto d = json::read_text<ExecutionError>(m[1], execution_error_record());
    if (!d.ok()) continue;
    std::string text = trim(d->exception_message);
    if (text.empty()) text = trim(d->exception_type);
    if (text.empty()) continue;
    std::string prefix = "ComfyUI 执行失败";
    if (!d->node_type.empty()) {
      prefix += " [" + d->node_type;
      if (!d->node_id.empty()) prefix += "#" + d->node_id;
      prefix += "]";
    }
    const std::string& raw_type = d->exception_type;
    // The exception type is added only when the text does not already contain it, which also
    // avoids doubling it when the type had to stand in for an empty message.
    if (!raw_type.empty() && text.find(raw_type) == std::string::npos) return prefix + ": " + raw_type + ": " + text;
    return prefix + ": " + text;
  }
  return "";
}
}  // namespace

std::string extract_comfy_execution_error(const std::string& messages_json) {
  auto messages = json::read_text<Messages>(messages_json, MessagesCodec{});
  return messages.ok() ? execution_error_of(*messages) : "";
}

namespace {
// An empty string stands for a message with no elements or with a first element that is not a
// string, so callers can compare without a separate error path.
std::string message_type(const std::vector<std::string>& m) {
  if (m.empty()) return "";
  auto type = json::read_text<std::string>(m[0]);
  return type.ok() ? *type : "";
}

struct MessageTime {
  std::optional<int64_t> timestamp;
};
const json::Record<MessageTime>& message_time_record() {
  static const auto r = json::Record<MessageTime>("message").keyed_only().optional("timestamp", &MessageTime::timestamp);
  return r;
}

// The timestamp of the first message of `type` that carries a usable one.
std::optional<int64_t> first_timestamp(const Messages& messages, const char* type) {
  for (const auto& m : messages) {
    if (m.size() < 2 || message_type(m) != type) continue;
    auto t = json::read_text<MessageTime>(m[1], message_time_record());
    // A missing, unreadable or negative timestamp does not end the search; a later message of the
    // same type may still supply one.
    if (t.ok() && t->timestamp && *t->timestamp >= 0) return t->timestamp;
  }
  return std::nullopt;
}

std::optional<int64_t> run_duration_of(const Messages& messages) {
  auto start = first_timestamp(messages, "execution_start");
  auto end = first_timestamp(messages, "execution_success");
  // A start of 1000 and an end of 4500 give 3500. An end before the start gives no duration rather
  // than a negative one, while equal times give 0.
  if (!start || !end || *end < *start) return std::nullopt;
  return *end - *start;
}
}  // namespace

std::optional<int64_t> comfy_run_duration_ms(const std::string& messages_json) {
  auto messages = json::read_text<Messages>(messages_json, MessagesCodec{});
  return messages.ok() ? run_duration_of(*messages) : std::nullopt;
}

// Goes from history to status to output file. kPending means ask again later; errors that count as
// compute failures are final for this prompt.
Result<std::string> ComfyClient::result(const std::atomic<bool>* cancel, const std::string& prompt_id,
                                        const std::string& output_node, std::optional<int64_t>* run_ms) const {
  const std::string path = "/history/" + escape_segment(prompt_id);
  TX_ASSIGN_OR_RETURN(std::string body, get(cancel, path));
  TX_ASSIGN_OR_RETURN(History h, read_reply<History>(body, HistoryCodec{}, "history"));
  auto entry = h.find(prompt_id);
  if (entry == h.end()) {
    // The prompt may still be queued, or may have finished after the history was read. Only when
    // it is absent from the queue and from a second history read is it declared lost. If the queue
    // cannot be read, the answer stays pending.
    auto queued = has_prompt_in_queue(cancel, prompt_id);
    if (!queued.ok() || *queued) return Error(kPending);
    TX_ASSIGN_OR_RETURN(std::string again, get(cancel, path));
    TX_ASSIGN_OR_RETURN(h, read_reply<History>(again, HistoryCodec{}, "history"));
    // Assigning h destroyed the old entries, so the earlier iterator must not be used and the
    // lookup is repeated.
    entry = h.find(prompt_id);
    if (entry == h.end()) return compute_failure(kPromptLost);
  }
  const HistoryStatus& status = entry->second.status;
  std::string state = status.status_str;
  // ComfyUI reports an interrupt as an error that ends in the interrupt.
  if (state == "error" && !status.messages.empty() && message_type(status.messages.back()) == "execution_interrupted")
    state = "interrupted";
  if (state == "error" || state == "failed" || state == "cancelled" || state == "interrupted") {
    std::string msg = execution_error_of(status.messages);
    if (msg.empty()) msg = "ComfyUI 执行失败（状态: " + state + "）";
    return compute_failure(msg);
  }
  // Both the flag and the state have to agree; any other combination counts as unfinished.
  if (!status.completed || state != "success") return Error(kPending);
  // Written once the run has succeeded, even if the output checks below fail, and set to empty
  // when the messages give no duration. Earlier returns leave it untouched.
  if (run_ms) *run_ms = run_duration_of(status.messages);

  const auto& outputs = entry->second.outputs;
  auto node = outputs.find(output_node);
  if (node == outputs.end()) return Error(kComputeFailed);
  const std::vector<OutputItem>* list = nullptr;
  for (const auto* l : {&node->second.images, &node->second.audio, &node->second.videos, &node->second.gifs})
    if (!l->empty()) {
      list = l;
      break;
    }
  if (!list) return Error(kComputeFailed);
  const auto& [filename, subfolder, type] = (*list)[0];
  // The file name must be a single path element, since folders belong in subfolder, which has its
  // own check below.
  if (filename.empty() || filename == "." || filename == ".." || filename.find_first_of("/\\:") != std::string::npos)
    return Error(kComputeFailed);
  if (type != "output" && type != "temp") return Error(kComputeFailed);
  if (!safe_subfolder(subfolder)) return Error(kComputeFailed);
  std::string query = "filename=" + escape_query(filename) + "&subfolder=" + escape_query(subfolder) +
                      "&type=" + escape_query(type);
  // Media can be far larger than the JSON replies, so this call replaces the default limit with
  // 100 MiB (104857600 bytes).
  auto bytes = get(cancel, "/view?" + query, 100ull << 20);
  // Only a 404 means that the history outlived its file; other errors are passed on as they came.
  if (!bytes.ok() && status_of(bytes.error()) == 404) return Error(kOutputGone).because(bytes.error());
  return bytes;
}

Result<std::string> ComfyClient::upload_input_media(const std::atomic<bool>* cancel, const std::string& name,
                                                    const std::string& bytes) const {
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/upload/image";
  req.cancel = cancel;
  req.max_body_bytes = kReplyLimit;
  http::Multipart form;
  form.file_bytes("image", name, bytes);
  // Lets ComfyUI replace an input file of the same name instead of storing the upload under a
  // changed name.
  form.field("overwrite", "true");
  req.multipart = std::move(form);
  TX_ASSIGN_OR_RETURN(http::Response res, client_.send(req));
  if (res.status < 200 || res.status > 299) return Error(kUploadFailed).because("HTTP " + std::to_string(res.status));
  auto r = json::read_text<UploadReply>(res.body, upload_reply_record());
  // The stored name is what a workflow must refer to: name "a.png" in subfolder "in" gives
  // "in/a.png". If the reply is unreadable or has no name, the upload itself still succeeded, so
  // the requested name is returned.
  if (r.ok() && !r->name.empty()) return r->subfolder.empty() ? r->name : r->subfolder + "/" + r->name;
  return name;
}

}  // namespace tessarix::agent
