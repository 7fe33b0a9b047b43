// Interim codecs over nlohmann values, until the shared record toolkit
// carries these declarations. Duplicate keys are caught while parsing.
#include "studio-core/src/records.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

namespace tessarix::studio {
namespace {

using nlohmann::json;

// Describes the value that was met, for the "invalid type" messages: -5 gives integer `-5`, and a
// string is shown with its JSON quotes and escapes. Arrays and objects are named by kind alone, so
// a large value does not end up in the message.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

Error type_error(const json& v, const std::string& expected) {
  return Error("invalid type: " + found(v) + ", expected " + expected);
}

// Parses text strictly: one value, whitespace after it, and no key given
// twice inside one object.
Result<json> parse(std::string_view text) {
  // A stack of key sets, one for each object still open at this point of the text. A key counts as
  // repeated within its own object, so {"a":{"a":1}} passes. `dup` keeps the first repeat found.
  std::vector<std::set<std::string>> keys;
  std::string dup;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) keys.emplace_back();
    else if (ev == json::parse_event_t::object_end) keys.pop_back();
    else if (ev == json::parse_event_t::key && dup.empty() && !keys.empty() &&
             !keys.back().insert(parsed.get<std::string>()).second)
      dup = parsed.get<std::string>();
    // True keeps the value: the callback watches the parse and does not filter the tree.
    return true;
  };
  try {
    // A repeated key leaves the callback through `dup` and goes onto the root object under a
    // marker key. For {"id":"a","id":"b"} the root gains the marker with the value "id", which
    // Fields::read turns into a "duplicate field" error. If the root is an array, the string
    // subscript throws and the catch below returns that as the error.
    json v = json::parse(text.begin(), text.end(), cb);
    if (!dup.empty()) v["\x01dup"] = dup;  // reported by the record that knows the key
    return v;
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// A reader turns one JSON value into a T or an Error. Larger readers are composed from small ones,
// and std::function owns its captures, so a reader can be copied into another and outlive the call
// that made it.
template <class T>
using Read = std::function<Result<T>(const json&)>;

Result<std::string> str(const json& v) {
  if (!v.is_string()) return type_error(v, "a string");
  return v.get<std::string>();
}
// Builds a range-checked reader for an unsigned type; `name` appears in the messages and `max` is
// the largest value let through. For u8, 255 is read, 256 and -1 are "invalid value", and 1.5 or
// "1" is "invalid type".
template <class U>
Read<U> uint(const char* name, std::uint64_t max) {
  return [=](const json& v) -> Result<U> {
    // is_number_integer() is true of unsigned values too, so these are ruled out before the signed
    // read. A negative number in the text is parsed as a signed integer and ends here.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      return Error("invalid value: integer `" + v.dump() + "`, expected " + name);
    if (!v.is_number_unsigned()) return type_error(v, name);
    auto n = v.get<std::uint64_t>();
    // Compared at 64 bits, before the cast below, which would turn 256 into 0 for a u8.
    if (n > max) return Error("invalid value: integer `" + v.dump() + "`, expected " + name);
    return static_cast<U>(n);
  };
}
// These readers and the record readers below are namespace-scope objects built during static
// initialisation. A static initialiser in another source file that reads a record could run
// earlier and call an empty std::function.
const auto u8 = uint<std::uint8_t>("u8", 255);
const auto u16 = uint<std::uint16_t>("u16", 65535);
const auto u32 = uint<std::uint32_t>("u32", 4294967295u);
const auto u64 = uint<std::uint64_t>("u64", UINT64_MAX);
// Integers are accepted as well, so 5 reads as 5.0. Null is refused; optional numbers are wrapped
// by nullable.
Result<double> f64(const json& v) {
  if (!v.is_number()) return type_error(v, "f64");
  return v.get<double>();
}
Result<bool> boolean(const json& v) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  return v.get<bool>();
}
// Takes the value as it is, null included. Workflow inputs, field values and overrides use it,
// since they may hold JSON of any type.
Result<json> any(const json& v) { return v; }
// Null becomes an empty optional. Other values go to the inner reader, and its error is passed on,
// so a malformed value is not mistaken for an absent one.
template <class T>
Read<std::optional<T>> opt(Read<T> r) {
  return [r](const json& v) -> Result<std::optional<T>> {
    if (v.is_null()) return std::optional<T>();
    TX_ASSIGN_OR_RETURN(T x, r(v));
    return std::optional<T>(std::move(x));
  };
}
// Reads the elements in order and stops at the first failure, dropping what was read so far; an
// empty array gives an empty vector.
template <class T>
Read<std::vector<T>> seq(Read<T> r) {
  return [r](const json& v) -> Result<std::vector<T>> {
    if (!v.is_array()) return type_error(v, "a sequence");
    std::vector<T> out;
    for (const auto& e : v) {
      TX_ASSIGN_OR_RETURN(T x, r(e));
      out.push_back(std::move(x));
    }
    return out;
  };
}
template <class T>
Read<std::map<std::string, T>> map_of(Read<T> r) {
  return [r](const json& v) -> Result<std::map<std::string, T>> {
    if (!v.is_object()) return type_error(v, "a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The marker that parse() may add to a root object is not an entry of the text, so it must
      // not show up in the map.
      if (it.key() == "\x01dup") continue;
      TX_ASSIGN_OR_RETURN(T x, r(it.value()));
      out[it.key()] = std::move(x);
    }
    return out;
  };
}
Read<ValueMap> value_map() { return map_of<json>(any); }

// Reads an enum by name, from a string or from an object with that name as its one key and null as
// its value: "mp3" and {"mp3":null} both give AudioFormat::mp3. The comparison is exact, so "MP3"
// is an unknown variant. The names must be those the *_name functions give, or saved records would
// not read back.
template <class E>
Read<E> variant(std::vector<std::pair<const char*, E>> names, const std::string& expected) {
  return [=](const json& v) -> Result<E> {
    std::string name;
    if (v.is_string()) {
      name = v.get<std::string>();
    } else if (v.is_object()) {
      // Also guards the lines below: on {} begin() equals end() and could not be dereferenced.
      if (v.size() != 1) return Error("invalid value: map, expected map with a single key");
      if (!v.begin().value().is_null()) return type_error(v.begin().value(), "unit");
      name = v.begin().key();
    } else {
      return type_error(v, "string or map");
    }
    for (const auto& [n, e] : names)
      if (name == n) return e;
    return Error("unknown variant `" + name + "`, expected " + expected);
  };
}

// One record: fields in order, each with its reader and whether it is
// required; keyed or positional.
class Fields {
 public:
  // Holds a reference to the value, and the added readers hold references to the output fields, so
  // read() must run while both exist. The records here build, fill and read the object in one
  // expression.
  Fields(const json& v, std::string type) : v_(v), type_(std::move(type)) {}

  // Adds a field that must be present. The order of the calls sets the order of validation and the
  // field's place in the array form, so a field inserted in the middle shifts the positions after
  // it.
  template <class T>
  Fields& req(const char* key, T& out, Read<T> r) {
    return add(key, true, [&out, r](const json& x) -> Status {
      TX_ASSIGN_OR_RETURN(out, r(x));
      return {};
    });
  }
  // A missing key leaves `out` at the record's default. A null that is present still goes to the
  // reader, so null for a plain string field is a type error.
  template <class T>
  Fields& opt(const char* key, T& out, Read<T> r) {
    return add(key, false, [&out, r](const json& x) -> Status {
      TX_ASSIGN_OR_RETURN(out, r(x));
      return {};
    });
  }
  // A field whose null reads as absent.
  template <class T>
  Fields& nullable(const char* key, std::optional<T>& out, Read<T> r) {
    // Qualified because inside the class plain opt names the member function.
    return opt(key, out, studio::opt<T>(r));
  }

  // Reads the record from an object by key or from an array by position. In an object a repeated
  // known key is reported first, then the first bad value in field order, then the first missing
  // required field; keys that are not listed are passed over. So {"id":1} read as a Model fails on
  // the type of id and not on the missing sha.
  Status read(size_t min_positional) {
    if (v_.is_object()) {
      if (auto d = v_.find("\x01dup"); d != v_.end())
        for (const auto& f : fields_)
          if (*d == f.key) return Error("duplicate field `" + std::string(f.key) + "`");
      for (const auto& f : fields_) {
        auto it = v_.find(f.key);
        if (it == v_.end()) continue;
        TX_TRY(f.read(*it));
      }
      for (const auto& f : fields_)
        if (f.required && !v_.contains(f.key)) return Error("missing field `" + std::string(f.key) + "`");
      return {};
    }
    if (v_.is_array()) {
      // Elements are matched to fields by index. Fields past the end of the array are not read and
      // keep their defaults, so the lower bound has to reach the last field that must be given.
      if (v_.size() > fields_.size()) return Error("invalid length " + std::to_string(v_.size()) +
                                                   ", expected fewer elements in array");
      if (v_.size() < min_positional)
        return Error("invalid length " + std::to_string(v_.size()) + ", expected " + type_ +
                     " with " + std::to_string(fields_.size()) + " elements");
      for (size_t i = 0; i < v_.size(); ++i) TX_TRY(fields_[i].read(v_[i]));
      return {};
    }
    return type_error(v_, type_);
  }
  // The shortest array allowed ends at the last required field. Job has 21 fields and its last
  // required one, cancel_requested, is the 19th, so 19 elements are enough. Optional fields ahead
  // of that one still need a place in the array, with null for absent.
  Status read() {
    size_t required = 0;
    for (size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required) required = i + 1;
    return read(required);
  }

 private:
  // `key` is a bare pointer, so the text behind it must outlive the Fields object; the records
  // here pass string literals.
  struct F {
    const char* key;
    bool required;
    std::function<Status(const json&)> read;
  };
  Fields& add(const char* key, bool required, std::function<Status(const json&)> r) {
    fields_.push_back({key, required, std::move(r)});
    return *this;
  }
  const json& v_;
  std::string type_;
  std::vector<F> fields_;
};

// Turns a fill function into a reader. Fields that the fill leaves alone keep the defaults of a
// freshly made T, and if it fails the error is returned without the half-filled record.
template <class T>
Read<T> record(std::function<Status(const json&, T&)> fill) {
  return [fill](const json& v) -> Result<T> {
    T out;
    TX_TRY(fill(v, out));
    return out;
  };
}

// The common path of the text readers: strict parse, then the reader. Malformed text comes back
// with nlohmann's message, well-formed JSON of the wrong shape with one of the messages built in
// this file.
template <class T>
Result<T> from_text(std::string_view text, const Read<T>& r) {
  TX_ASSIGN_OR_RETURN(json v, parse(text));
  return r(v);
}

// Checks the type alone: whether the path exists or is absolute is not looked at, and an empty
// string gives an empty path.
Read<std::filesystem::path> path_reader() {
  return [](const json& v) -> Result<std::filesystem::path> {
    if (!v.is_string()) return type_error(v, "path string");
    return std::filesystem::path(v.get<std::string>());
  };
}

// ---- readers ----

const Read<AudioFormat> audio_format = variant<AudioFormat>(
    {{"mp3", AudioFormat::mp3}, {"wav", AudioFormat::wav}, {"flac", AudioFormat::flac}},
    "one of `mp3`, `wav`, `flac`");
const Read<SourceProvider> source_provider = variant<SourceProvider>(
    {{"hugging_face", SourceProvider::hugging_face}, {"model_scope", SourceProvider::model_scope}},
    "`hugging_face` or `model_scope`");
const Read<WorkflowEngine> engine = variant<WorkflowEngine>(
    {{"comfyui", WorkflowEngine::comfyui}, {"tela", WorkflowEngine::tela}}, "`comfyui` or `tela`");
const Read<TrialStage> trial_stage = [](const json& v) -> Result<TrialStage> {
  // An object holding one name accepts null or {} as its value.
  json x = v;
  // {"sampling":{}} is rewritten to {"sampling":null}, the form that variant() takes. Other values
  // go through unchanged and get the errors of variant().
  if (v.is_object() && v.size() == 1 && v.begin().value().is_object() && v.begin().value().empty())
    x = json{{v.begin().key(), nullptr}};
  return variant<TrialStage>({{"checking_triton", TrialStage::checking_triton},
                              {"starting", TrialStage::starting},
                              {"checking_nodes", TrialStage::checking_nodes},
                              {"preparing_media", TrialStage::preparing_media},
                              {"sampling", TrialStage::sampling},
                              {"encoding", TrialStage::encoding},
                              {"verifying", TrialStage::verifying}},
                             "one of `checking_triton`, `starting`, `checking_nodes`, "
                             "`preparing_media`, `sampling`, `encoding`, `verifying`")(x);
};

// Seeds are held as text, so a number is turned into its JSON spelling: 42 gives "42", and null
// gives an empty string. An integer too large for 64 bits has become a double during parsing and
// loses digits; given as a string it keeps them.
Result<std::string> seed_text(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return Error("expected string or number for seed, got " + v.dump());
}

const Read<AudioInfo> audio_info = record<AudioInfo>([](const json& v, AudioInfo& a) {
  return Fields(v, "struct AudioInfo")
      .req("duration", a.duration, Read<double>(f64))
      .req("sample_rate_hz", a.sample_rate_hz, u32)
      .req("channels", a.channels, u8)
      .nullable("bit_depth", a.bit_depth, u8)
      .read();
});

// The explicit 8 makes the array form carry width and height, null if unknown, so that audio is
// the one field that can be left off. The default rule would stop at sha, the sixth field. The
// number has to be kept in step when fields are added.
const Read<Asset> asset = record<Asset>([](const json& v, Asset& a) {
  return Fields(v, "struct Asset")
      .req("id", a.id, Read<std::string>(str))
      .req("name", a.name, Read<std::string>(str))
      .req("path", a.path, path_reader())
      .req("kind", a.kind, Read<std::string>(str))
      .req("bytes", a.bytes, u64)
      .req("sha", a.sha, Read<std::string>(str))
      .nullable("width", a.width, u32)
      .nullable("height", a.height, u32)
      .nullable("audio", a.audio, audio_info)
      .read(8);
});

// `value` is required but may be null: the check is for the key, and the reader takes any JSON.
const Read<Field> field = record<Field>([](const json& v, Field& f) {
  return Fields(v, "struct Field")
      .req("key", f.key, Read<std::string>(str))
      .req("node", f.node, Read<std::string>(str))
      .req("input", f.input, Read<std::string>(str))
      .req("kind", f.kind, Read<std::string>(str))
      .req("value", f.value, Read<json>(any))
      .read();
});

// No field is required, so {} and [] both read as a TelaSpec with its defaults. The text fields
// refuse null, while cfg and frames take it as absent, which is how tela_text writes them.
const Read<TelaSpec> tela_spec = record<TelaSpec>([](const json& v, TelaSpec& t) {
  const Read<std::string> s = str;
  return Fields(v, "struct TelaSpec")
      .opt("task", t.task, s)
      .opt("checkpoint", t.checkpoint, s)
      .opt("lora", t.lora, s)
      .opt("quant", t.quant, map_of<std::string>(s))
      .opt("sampler", t.sampler, s)
      .nullable("cfg", t.cfg, Read<double>(f64))
      .opt("shift", t.shift, s)
      .opt("knots", t.knots, s)
      .opt("spark", t.spark, Read<bool>(boolean))
      .opt("step_cache", t.step_cache, s)
      .opt("vram_budget", t.vram_budget, s)
      .opt("audio", t.audio, s)
      .nullable("frames", t.frames, u32)
      .opt("fields", t.fields, seq<Field>(field))
      .read();
});

// `media` is a list in the text and a set in memory, so repeated names fold into one. Null or no
// key leaves the optional empty, while [] gives a set with no entries; canvas_text keeps the two
// apart.
const Read<Canvas> canvas = record<Canvas>([](const json& v, Canvas& c) {
  const auto usize = uint<std::uint64_t>("usize", UINT64_MAX);
  return Fields(v, "struct Canvas")
      .req("nodes", c.nodes, usize)
      .req("links", c.links, usize)
      .req("packages", c.packages, seq<std::string>(str))
      .nullable("media", c.media, Read<std::set<std::string>>([](const json& x) -> Result<std::set<std::string>> {
        TX_ASSIGN_OR_RETURN(auto list, seq<std::string>(str)(x));
        return std::set<std::string>(list.begin(), list.end());
      }))
      .read();
});

const Read<Node> node = record<Node>([](const json& v, Node& n) {
  return Fields(v, "struct Node")
      .req("class_type", n.class_type, Read<std::string>(str))
      .req("inputs", n.inputs, value_map())
      .read();
});

// id, name and revision are required. Null is refused for engine and graph, whose readers do not
// take it, but it reads as absent for tela and canvas.
const Read<Workflow> workflow = record<Workflow>([](const json& v, Workflow& w) {
  return Fields(v, "struct Workflow")
      .req("id", w.id, Read<std::string>(str))
      .req("name", w.name, Read<std::string>(str))
      .req("revision", w.revision, Read<std::string>(str))
      .opt("engine", w.engine, engine)
      .opt("graph", w.graph, map_of<Node>(node))
      .nullable("tela", w.tela, tela_spec)
      .nullable("canvas", w.canvas, canvas)
      .read();
});

// The seed of a shot must be a string, unlike the one in RunInputs, where seed_text takes numbers
// and null too.
const Read<TelaShot> tela_shot = record<TelaShot>([](const json& v, TelaShot& s) {
  return Fields(v, "struct TelaShot")
      .opt("prompt", s.prompt, Read<std::string>(str))
      .nullable("frames", s.frames, u32)
      .opt("seed", s.seed, Read<std::string>(str))
      .opt("chain", s.chain, Read<bool>(boolean))
      .read();
});

// No field is required, so {} gives the defaults of RunInputs. The seed may be 42, "42" or null.
// The number fields added with nullable tell "not given" from 0, while a width that is left out
// just keeps its default.
const Read<RunInputs> run_inputs = record<RunInputs>([](const json& v, RunInputs& r) {
  const Read<std::string> s = str;
  const auto list = seq<std::string>(str);
  return Fields(v, "struct RunInputs")
      .opt("prompt", r.prompt, s)
      .opt("negative", r.negative, s)
      .opt("width", r.width, u32)
      .opt("height", r.height, u32)
      .opt("steps", r.steps, u32)
      .opt("seed", r.seed, Read<std::string>(seed_text))
      .opt("checkpoint", r.checkpoint, s)
      .opt("lora", r.lora, s)
      .nullable("strength", r.strength, Read<double>(f64))
      .nullable("clip_strength", r.clip_strength, Read<double>(f64))
      .nullable("denoise", r.denoise, Read<double>(f64))
      .opt("image", r.image, s)
      .opt("first_frame", r.first_frame, s)
      .opt("last_frame", r.last_frame, s)
      .opt("ref_images", r.ref_images, list)
      .opt("ref_videos", r.ref_videos, list)
      .opt("ref_audios", r.ref_audios, list)
      .nullable("frames", r.frames, u32)
      .opt("audio_mode", r.audio_mode, s)
      .opt("step_cache", r.step_cache, s)
      .opt("vram_budget", r.vram_budget, s)
      .opt("shots", r.shots, seq<TelaShot>(tela_shot))
      .opt("overrides", r.overrides, value_map())
      .nullable("audio_format", r.audio_format, audio_format)
      .read();
});

const Read<TrialSteps> trial_steps = record<TrialSteps>([](const json& v, TrialSteps& s) {
  // Tested before Fields sees the array, to give three or more elements their own message. A
  // shorter array fails in Fields, whose minimum here is two.
  if (v.is_array() && v.size() > 2)
    return Status(Error("invalid length " + std::to_string(v.size()) + ", expected 2 elements in sequence"));
  return Fields(v, "struct TrialSteps")
      .req("completed", s.completed, u64)
      .req("total", s.total, u64)
      .read();
});

// Refuses the array form, which the other records accept. started_at is looked for first, so its
// absence is reported even if the stage is bad as well.
const Read<TrialProgress> trial_progress = record<TrialProgress>([](const json& v, TrialProgress& p) {
  if (!v.is_object()) return Status(type_error(v, "struct TrialProgress"));
  if (!v.contains("started_at")) return Status(Error("missing field `started_at`"));
  return Fields(v, "struct TrialProgress")
      .req("started_at", p.started_at, u64)
      .req("stage", p.stage, trial_stage)
      .nullable("node", p.node, Read<std::string>(str))
      .nullable("steps", p.steps, trial_steps)
      .read();
});

// A failure in the nested workflow, request or output assets fails the whole job, with the inner
// message and no hint of where it arose. Another req field would make saved jobs that lack it
// unreadable, so additions to stored jobs belong in opt or nullable.
const Read<Job> job = record<Job>([](const json& v, Job& j) {
  const Read<std::string> s = str;
  return Fields(v, "struct Job")
      .req("id", j.id, s)
      .req("workflow", j.workflow, workflow)
      .req("request", j.request, run_inputs)
      .req("seed", j.seed, s)
      .req("status", j.status, s)
      .req("message", j.message, s)
      .req("remote_id", j.remote_id, s)
      .req("instance", j.instance, s)
      .req("base", j.base, s)
      .req("pid", j.pid, u32)
      .req("prefix", j.prefix, s)
      .req("created", j.created, u64)
      .nullable("started_at", j.started_at, u64)
      .nullable("finished_at", j.finished_at, u64)
      .nullable("inference_time", j.inference_time, Read<double>(f64))
      .nullable("inference_started_at", j.inference_started_at, Read<double>(f64))
      .nullable("failure_code", j.failure_code, s)
      .req("outputs", j.outputs, seq<Asset>(asset))
      .req("cancel_requested", j.cancel_requested, Read<bool>(boolean))
      .nullable("lipsync_retry_files", j.lipsync_retry_files, seq<std::string>(str))
      .nullable("lipsync_trial", j.lipsync_trial, trial_progress)
      .read();
});

const Read<Model> model = record<Model>([](const json& v, Model& m) {
  const Read<std::string> s = str;
  return Fields(v, "struct Model")
      .req("id", m.id, s)
      .req("sha", m.sha, s)
      .req("name", m.name, s)
      .req("role", m.role, s)
      .req("extension", m.extension, s)
      .req("bytes", m.bytes, u64)
      .read();
});

// Fields left out keep the defaults of DownloadSettings, so {} is valid. The bounds are those of
// the integer types: 0 to 255 for max_connections, 0 to 65535 for segment_mib; narrower limits are
// not applied here.
const Read<DownloadSettings> download_settings = record<DownloadSettings>([](const json& v, DownloadSettings& d) {
  return Fields(v, "struct DownloadSettings")
      .opt("preferred_source", d.preferred_source, source_provider)
      .opt("parallel", d.parallel, Read<bool>(boolean))
      .opt("max_connections", d.max_connections, u8)
      .opt("min_parallel_mib", d.min_parallel_mib, u16)
      .opt("segment_mib", d.segment_mib, u16)
      .opt("segment_retries", d.segment_retries, u8)
      .opt("connect_timeout_secs", d.connect_timeout_secs, u16)
      .opt("segment_timeout_secs", d.segment_timeout_secs, u16)
      .opt("single_timeout_minutes", d.single_timeout_minutes, u16)
      .read();
});

// ---- writing ----

// Compact text in the order the fields are put.
class Out {
 public:
  // The text starts as "{", so a length above 1 means that a field has been written and a comma is
  // due. One value has to follow before the next key or done().
  Out& key(const char* k) {
    s_ += s_.size() > 1 ? "," : "";
    s_ += json(k).dump() + ":";
    return *this;
  }
  // Appends without checking: the text must be one complete JSON value, such as the result of
  // dump() or of another Out.
  Out& raw(const std::string& v) {
    s_ += v;
    return *this;
  }
  // Goes through nlohmann, so strings are escaped and small integers come out as numbers: a
  // std::uint8_t of 2 is written as 2 and not as a character.
  template <class T>
  Out& put(const char* k, const T& v) {
    return key(k).raw(json(v).dump());
  }
  // Absent, NaN and infinite numbers are written as null, since JSON has no spelling for the last
  // two. The key stays in the text, unlike that of a field which a writer skips with an if.
  Out& num(const char* k, std::optional<double> v) {
    return key(k).raw(v && std::isfinite(*v) ? json(*v).dump() : "null");
  }
  std::string done() { return s_ + "}"; }

 private:
  std::string s_ = "{";
};

std::string list_text(const std::vector<std::string>& v) { return json(v).dump(); }

// Joins elements that `w` has already encoded as JSON; an empty list gives [].
template <class T, class W>
std::string array_text(const std::vector<T>& items, W w) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + w(items[i]);
  return s + "]";
}

std::string value_map_text(const ValueMap& m) { return json(m).dump(); }

// On POSIX a path can hold bytes that are not UTF-8, and dump() throws on those. The exception
// becomes an Error here, which is why the writers of records with paths return a Result and the
// others a plain string.
Result<std::string> path_text(const std::filesystem::path& p) {
  try {
    return json(p.string()).dump();
  } catch (const json::exception&) {
    return Error("path contains invalid UTF-8 characters");
  }
}

std::string node_text(const Node& n) {
  return Out().put("class_type", n.class_type).key("inputs").raw(value_map_text(n.inputs)).done();
}
std::string field_text(const Field& f) {
  return Out().put("key", f.key).put("node", f.node).put("input", f.input).put("kind", f.kind)
      .key("value").raw(f.value.dump()).done();
}
std::string tela_text(const TelaSpec& t) {
  return Out().put("task", t.task).put("checkpoint", t.checkpoint).put("lora", t.lora)
      .put("quant", t.quant).put("sampler", t.sampler).num("cfg", t.cfg).put("shift", t.shift)
      .put("knots", t.knots).put("spark", t.spark).put("step_cache", t.step_cache)
      .put("vram_budget", t.vram_budget).put("audio", t.audio)
      .key("frames").raw(t.frames ? std::to_string(*t.frames) : "null")
      .key("fields").raw(array_text(t.fields, field_text)).done();
}
std::string canvas_text(const Canvas& c) {
  Out o;
  o.put("nodes", c.nodes).put("links", c.links).key("packages").raw(list_text(c.packages));
  // An empty set is written as [], apart from an absent one, which gets no key. A std::set
  // iterates in sorted order, so equal sets give equal text.
  if (c.media) o.put("media", *c.media);
  return o.done();
}
// An absent `frames` is skipped, where tela_text writes null; the readers take both as absent.
std::string shot_text(const TelaShot& s) {
  Out o;
  o.put("prompt", s.prompt);
  if (s.frames) o.put("frames", *s.frames);
  return o.put("seed", s.seed).put("chain", s.chain).done();
}
// started_at is written last although the reader asks for it first. That works because
// trial_progress accepts objects alone and looks its fields up by key.
std::string trial_text(const TrialProgress& p) {
  Out o;
  o.put("stage", std::string(trial_stage_name(p.stage)));
  o.key("node").raw(p.node ? json(*p.node).dump() : "null");
  o.key("steps").raw(p.steps ? Out().put("completed", p.steps->completed).put("total", p.steps->total).done()
                             : "null");
  return o.put("started_at", p.started_at).done();
}

}  // namespace

// ---- public readers ----

Result<Roots> read_roots(std::string_view text) {
  return from_text<Roots>(text, record<Roots>([](const json& v, Roots& r) {
    return Fields(v, "struct Roots")
        .req("models", r.models, path_reader())
        .req("runtimes", r.runtimes, path_reader())
        .req("results", r.results, path_reader())
        .read();
  }));
}
Result<std::vector<std::filesystem::path>> read_path_list(std::string_view text) {
  return from_text<std::vector<std::filesystem::path>>(text, seq<std::filesystem::path>(path_reader()));
}
Result<DownloadSettings> read_download_settings(std::string_view text) {
  return from_text(text, download_settings);
}
// Takes a value that is already parsed, so the check for repeated keys in parse() plays no part.
Result<DownloadSettings> read_download_settings(const nlohmann::json& value) {
  return download_settings(value);
}
Result<Transfer> read_transfer(std::string_view text) {
  return from_text<Transfer>(text, record<Transfer>([](const json& v, Transfer& t) {
    const Read<std::string> s = str;
    // bytes_per_second may be missing from an object, but the required message comes after it, so
    // the array form still needs seven elements.
    return Fields(v, "struct Transfer")
        .req("id", t.id, s).req("title", t.title, s).req("status", t.status, s)
        .req("bytes", t.bytes, u64).req("total", t.total, u64)
        .opt("bytes_per_second", t.bytes_per_second, u64).req("message", t.message, s)
        .read();
  }));
}
Result<Model> read_model(std::string_view text) { return from_text(text, model); }
Result<RuntimeSpec> read_runtime_spec(std::string_view text) {
  return from_text<RuntimeSpec>(text, record<RuntimeSpec>([](const json& v, RuntimeSpec& r) {
    return Fields(v, "struct RuntimeSpec")
        .req("id", r.id, Read<std::string>(str)).req("root", r.root, path_reader())
        .req("program", r.program, path_reader()).req("version", r.version, Read<std::string>(str))
        .req("managed", r.managed, Read<bool>(boolean))
        .read();
  }));
}
Result<std::vector<Asset>> read_asset_list(std::string_view text) {
  return from_text<std::vector<Asset>>(text, seq<Asset>(asset));
}
// The text null reads as no audio info, whereas empty text is a parse error.
Result<std::optional<AudioInfo>> read_audio_info(std::string_view text) {
  return from_text<std::optional<AudioInfo>>(text, opt<AudioInfo>(audio_info));
}
Result<Workflow> read_workflow(std::string_view text) { return from_text(text, workflow); }
Result<RunInputs> read_run_inputs_text(std::string_view text) { return from_text(text, run_inputs); }
Result<RunInputs> read_run_inputs(const nlohmann::json& value) { return run_inputs(value); }
Result<std::optional<TrialProgress>> read_trial_progress(std::string_view text) {
  return from_text<std::optional<TrialProgress>>(text, opt<TrialProgress>(trial_progress));
}
Result<Job> read_job(std::string_view text) { return from_text(text, job); }
// A stored null gives an empty optional. Otherwise session, ticket and installation are required,
// and the inputs inside the installation go through the same reader as a job's request.
Result<std::optional<PendingTrial>> read_pending_trial(std::string_view text) {
  const Read<InstallationFollowUp> follow_up = record<InstallationFollowUp>([](const json& v, InstallationFollowUp& f) {
    if (v.is_null()) return Status(type_error(v, "struct InstallationFollowUp"));
    return Fields(v, "struct InstallationFollowUp")
        .req("workflow", f.workflow, Read<std::string>(str)).req("title", f.title, Read<std::string>(str))
        .req("inputs", f.inputs, run_inputs).read();
  });
  const Read<std::string> uuid = [](const json& v) -> Result<std::string> {
    if (!v.is_string()) return type_error(v, "a formatted UUID string");
    std::string hex;
    for (char c : v.get<std::string>()) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
      else if (c != '-' && c != '{' && c != '}') break;
    }
    // Brings the accepted spellings to one form: hyphenated, in braces, as 32 bare digits, or
    // after the nine characters of urn:uuid:. 00112233445566778899AABBCCDDEEFF becomes
    // 00112233-4455-6677-8899-aabbccddeeff, so tickets can be compared as plain strings.
    std::string t = v.get<std::string>();
    if (t.rfind("urn:uuid:", 0) == 0) t = t.substr(9);
    // Braces come off the 38-character hyphenated form alone; 32 digits in braces keep them and
    // fail on the first brace in the loop below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    bool hyphenated = t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-';
    std::string digits;
    for (size_t i = 0; i < t.size(); ++i) {
      // Skips the four hyphens of the 36-character form. A hyphen anywhere else is reported as an
      // invalid character.
      if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
      if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return Error("invalid character in UUID");
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
    }
    // Counts the digits, so an empty or cut-off UUID ends here. The length in the message is that
    // of the text without prefix and braces.
    if (digits.size() != 32) return Error("invalid UUID length " + std::to_string(t.size()));
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
  };
  return from_text<std::optional<PendingTrial>>(text, opt<PendingTrial>(record<PendingTrial>([=](const json& v, PendingTrial& p) {
    return Fields(v, "struct PendingTrial")
        .req("session", p.session, Read<std::string>(str)).req("ticket", p.ticket, uuid)
        .req("installation", p.installation, follow_up).read();
  })));
}
Result<std::vector<ChatMessage>> read_chat_messages(std::string_view text) {
  return from_text<std::vector<ChatMessage>>(text, seq<ChatMessage>(record<ChatMessage>([](const json& v, ChatMessage& m) {
    return Fields(v, "struct ChatMessage")
        .req("role", m.role, Read<std::string>(str)).req("content", m.content, Read<std::string>(str)).read();
  })));
}
// A weight that cannot be read fails the whole profile, as seq stops at the first error. Keys of
// the profile other than models are passed over.
Result<Profile> read_profile(std::string_view text) {
  const Read<Weight> weight = record<Weight>([](const json& v, Weight& w) {
    const Read<std::string> s = str;
    return Fields(v, "struct Weight")
        .req("kind", w.kind, s).req("name", w.name, s).req("path", w.path, s)
        .req("size", w.size, u64).req("sha256", w.sha256, s).req("urls", w.urls, seq<std::string>(str))
        .read();
  });
  return from_text<Profile>(text, record<Profile>([=](const json& v, Profile& p) {
    return Fields(v, "struct Profile").req("models", p.models, seq<Weight>(weight)).read();
  }));
}
// The record is a JSON string, so bare text such as abc is a parse error; write_text_record adds
// the quotes.
Result<std::string> read_text_record(std::string_view text) {
  return from_text<std::string>(text, Read<std::string>(str));
}
Result<std::vector<std::string>> json_string_list(const nlohmann::json& value) {
  return seq<std::string>(str)(value);
}
Result<AudioFormat> read_audio_format(const nlohmann::json& value) { return audio_format(value); }
Result<SourceProvider> read_source_provider(const nlohmann::json& value) {
  if (!value.is_string() && !value.is_object()) return type_error(value, "string or map");
  return source_provider(value);
}
Result<std::string> read_seed_text(const nlohmann::json& value) { return seed_text(value); }

// ---- public writers ----

Result<std::string> write_roots(const Roots& r) {
  // The paths are encoded before the record is put together, so one that is not UTF-8 ends in an
  // Error and not in partial text.
  TX_ASSIGN_OR_RETURN(std::string m, path_text(r.models));
  TX_ASSIGN_OR_RETURN(std::string rt, path_text(r.runtimes));
  TX_ASSIGN_OR_RETURN(std::string rs, path_text(r.results));
  return Out().key("models").raw(m).key("runtimes").raw(rt).key("results").raw(rs).done();
}
Result<std::string> write_path_list(const std::vector<std::filesystem::path>& paths) {
  std::string s = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    TX_ASSIGN_OR_RETURN(std::string p, path_text(paths[i]));
    s += (i ? "," : "") + p;
  }
  return s + "]";
}
// Writes the current value of every setting, defaults included, so a saved record keeps its
// meaning if a default changes later. Names and order match the download_settings reader.
std::string write_download_settings(const DownloadSettings& d) {
  return Out().put("preferred_source", std::string(source_provider_name(d.preferred_source)))
      .put("parallel", d.parallel).put("max_connections", d.max_connections)
      .put("min_parallel_mib", d.min_parallel_mib).put("segment_mib", d.segment_mib)
      .put("segment_retries", d.segment_retries).put("connect_timeout_secs", d.connect_timeout_secs)
      .put("segment_timeout_secs", d.segment_timeout_secs)
      .put("single_timeout_minutes", d.single_timeout_minutes).done();
}
std::string write_transfer(const Transfer& t) {
  return Out().put("id", t.id).put("title", t.title).put("status", t.status).put("bytes", t.bytes)
      .put("total", t.total).put("bytes_per_second", t.bytes_per_second).put("message", t.message).done();
}
std::string write_model(const Model& m) {
  return Out().put("id", m.id).put("sha", m.sha).put("name", m.name).put("role", m.role)
      .put("extension", m.extension).put("bytes", m.bytes).done();
}
std::string write_model_pretty(const Model& m) {
  // ordered_json keeps the field order of write_model, with id first; plain json would sort the
  // keys by name.
  return nlohmann::ordered_json::parse(write_model(m)).dump(2);
}
Result<std::string> write_runtime_spec(const RuntimeSpec& r) {
  TX_ASSIGN_OR_RETURN(std::string root, path_text(r.root));
  TX_ASSIGN_OR_RETURN(std::string program, path_text(r.program));
  return Out().put("id", r.id).key("root").raw(root).key("program").raw(program)
      .put("version", r.version).put("managed", r.managed).done();
}
Result<std::string> write_asset(const Asset& a) {
  TX_ASSIGN_OR_RETURN(std::string path, path_text(a.path));
  Out o;
  o.put("id", a.id).put("name", a.name).key("path").raw(path).put("kind", a.kind).put("bytes", a.bytes)
      .put("sha", a.sha).key("width").raw(a.width ? std::to_string(*a.width) : "null")
      .key("height").raw(a.height ? std::to_string(*a.height) : "null");
  if (a.audio) {
    Out au;
    au.num("duration", a.audio->duration).put("sample_rate_hz", a.audio->sample_rate_hz)
        .put("channels", a.audio->channels);
    if (a.audio->bit_depth) au.put("bit_depth", *a.audio->bit_depth);
    o.key("audio").raw(au.done());
  }
  return o.done();
}
std::string write_workflow(const Workflow& w) {
  // Assembled by hand so that class_type stays ahead of inputs in each node; a json object would
  // sort the keys. Node ids are dumped as JSON strings to escape them.
  std::string graph = "{";
  for (const auto& [id, n] : w.graph) graph += (graph.size() > 1 ? "," : "") + json(id).dump() + ":" + node_text(n);
  graph += "}";
  Out o;
  o.put("id", w.id).put("name", w.name).put("revision", w.revision)
      .put("engine", std::string(workflow_engine_name(w.engine))).key("graph").raw(graph);
  if (w.tela) o.key("tela").raw(tela_text(*w.tela));
  if (w.canvas) o.key("canvas").raw(canvas_text(*w.canvas));
  return o.done();
}
// Absent values follow two rules: strength, clip_strength and denoise are written as null, while
// frames and audio_format are left out. run_inputs reads both as absent. The seed is written as a
// string, whatever form it was read from.
std::string write_run_inputs(const RunInputs& r) {
  Out o;
  o.put("prompt", r.prompt).put("negative", r.negative).put("width", r.width).put("height", r.height)
      .put("steps", r.steps).put("seed", r.seed).put("checkpoint", r.checkpoint).put("lora", r.lora)
      .num("strength", r.strength).num("clip_strength", r.clip_strength).num("denoise", r.denoise)
      .put("image", r.image).put("first_frame", r.first_frame).put("last_frame", r.last_frame)
      .put("ref_images", r.ref_images).put("ref_videos", r.ref_videos).put("ref_audios", r.ref_audios);
  if (r.frames) o.put("frames", *r.frames);
  o.put("audio_mode", r.audio_mode).put("step_cache", r.step_cache).put("vram_budget", r.vram_budget)
      .key("shots").raw(array_text(r.shots, shot_text)).key("overrides").raw(value_map_text(r.overrides));
  if (r.audio_format) o.put("audio_format", std::string(audio_format_name(*r.audio_format)));
  return o.done();
}
Result<std::string> write_job(const Job& j) {
  // The outputs are encoded first because their paths can fail, and the error then returns before
  // the job's own text is begun. The fields below go out in the order the job reader lists them.
  std::string outputs = "[";
  for (size_t i = 0; i < j.outputs.size(); ++i) {
    TX_ASSIGN_OR_RETURN(std::string a, write_asset(j.outputs[i]));
    outputs += (i ? "," : "") + a;
  }
  outputs += "]";
  // Keeps an absent time, written as null, apart from a time of 0.
  auto opt_u64 = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  Out o;
  o.put("id", j.id).key("workflow").raw(write_workflow(j.workflow)).key("request").raw(write_run_inputs(j.request))
      .put("seed", j.seed).put("status", j.status).put("message", j.message).put("remote_id", j.remote_id)
      .put("instance", j.instance).put("base", j.base).put("pid", j.pid).put("prefix", j.prefix)
      .put("created", j.created).key("started_at").raw(opt_u64(j.started_at))
      .key("finished_at").raw(opt_u64(j.finished_at)).num("inference_time", j.inference_time)
      .num("inference_started_at", j.inference_started_at)
      .key("failure_code").raw(j.failure_code ? json(*j.failure_code).dump() : "null")
      .key("outputs").raw(outputs).put("cancel_requested", j.cancel_requested)
      .key("lipsync_retry_files").raw(j.lipsync_retry_files ? list_text(*j.lipsync_retry_files) : "null")
      .key("lipsync_trial").raw(j.lipsync_trial ? trial_text(*j.lipsync_trial) : "null");
  return o.done();
}
// Writes a trial that exists; the null that read_pending_trial takes as "no trial" does not come
// from here.
std::string write_pending_trial(const PendingTrial& p) {
  std::string inst = Out().put("workflow", p.installation.workflow).put("title", p.installation.title)
                         .key("inputs").raw(write_run_inputs(p.installation.inputs)).done();
  return Out().put("session", p.session).put("ticket", p.ticket).key("installation").raw(inst).done();
}
std::string write_chat_messages(const std::vector<ChatMessage>& messages) {
  return array_text(messages, [](const ChatMessage& m) {
    return Out().put("role", m.role).put("content", m.content).done();
  });
}
std::string write_profile(const Profile& p) {
  return Out().key("models").raw(array_text(p.models, [](const Weight& w) {
    return Out().put("kind", w.kind).put("name", w.name).put("path", w.path).put("size", w.size)
        .put("sha256", w.sha256).put("urls", w.urls).done();
  })).done();
}
std::string write_text_record(std::string_view text) { return json(std::string(text)).dump(); }

// The names must match those in the source_provider reader. A value other than hugging_face comes
// out as model_scope, so a further provider needs a change in both places.
std::string_view source_provider_name(SourceProvider p) {
  return p == SourceProvider::hugging_face ? "hugging_face" : "model_scope";
}
std::string_view audio_format_name(AudioFormat f) {
  return f == AudioFormat::mp3 ? "mp3" : f == AudioFormat::wav ? "wav" : "flac";
}
// Indexed by the enumerator's value, so the table must follow the order of the enum without gaps.
// A stage added there needs an entry here and in the trial_stage reader.
std::string_view trial_stage_name(TrialStage s) {
  static constexpr std::string_view names[] = {"checking_triton", "starting", "checking_nodes",
                                               "preparing_media", "sampling", "encoding", "verifying"};
  return names[static_cast<int>(s)];
}
std::string_view workflow_engine_name(WorkflowEngine e) {
  return e == WorkflowEngine::comfyui ? "comfyui" : "tela";
}

// Takes the first two numbers of a version: "2.4.1+cu121" gives (2, 4) and "3" gives (3, 0). A
// major that is not a number, as in "v2.1", gives no result, while a minor that is not one reads
// as 0.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  t = t.substr(b);
  // from_chars does not accept a leading plus, so one is dropped first. The digits must fill the
  // whole part and fit 32 bits, so "7rc1" and "4294967296" are both refused.
  auto part = [](std::string_view p) -> std::optional<std::uint32_t> {
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return v;
  };
  // Without a dot find gives npos, and substr then takes the whole text as the major.
  size_t dot = t.find('.');
  auto major = part(std::string_view(t).substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string::npos) {
    std::string_view rest = std::string_view(t).substr(dot + 1);
    minor = part(rest.substr(0, rest.find('.'))).value_or(0);
  }
  return std::pair{*major, minor};
}

}  // namespace tessarix::studio
