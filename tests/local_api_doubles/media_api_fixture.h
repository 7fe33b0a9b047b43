// The media API in front of a studio whose ComfyUI is the Python stand-in,
// started by the real launch code, with the five served workflows stored
// under their pinned digests. Shared by the media API's tests and its
// benchmark.
//
//   MediaApiFixture t;
//   t.serve();                                  // the loopback server runs
//   auto r = t.post(R"({"model":"ideogram-46-dev","prompt":"a cat"})");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>

#include "platform/process/process.h"
#include "src/local_api/media/media_request.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/records/records.h"
#include "studio-core/registry/node_packs.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/local_api_doubles/local_api_fixture.h"

namespace tessarix::local_api::testing {

// The node classes the served workflows use beyond the stand-in's own.
inline const Value kMediaNodeClasses = Value::array(
    {"Ideogram4TextEncoder", "Ideogram4Scheduler", "EmptyFlux2LatentImage", "YuE2GenerateMusic", "VAELoader",
     "AceStepModel", "TextEncodeAceStepAudio1.5", "ModelSamplingAuraFlow", "EmptyAceStepLatent", "LoadAudio",
     "VAEEncodeAudio", "TessarinAceStepTimbreReference", "TessarinOmniVoiceSpeech", "TessarinVoxCPM2Speech",
     "PrimitiveFloat", "PrimitiveInt", "PrimitiveStringMultiline"});

// API graphs of the five workflows, with the node ids and classes the
// media API binds.
inline Value media_graph(std::string_view model) {
  // A two-element array as an input value is a link in ComfyUI's API format: the id of the source
  // node and the index of its output. Node 9 thus takes its clip from output 0 of node 30, while
  // plain values such as width are literals.
  if (model == "ideogram-46-dev") {
    Value g = {{"30", {{"class_type", "Ideogram4TextEncoder"}, {"inputs", Value::object()}}},
               {"9", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", ""}, {"clip", Value::array({"30", 0})}}}}},
               {"15", {{"class_type", "Ideogram4Scheduler"}, {"inputs", {{"width", 1024}, {"height", 1024}}}}},
               {"17", {{"class_type", "EmptyFlux2LatentImage"}, {"inputs", {{"width", 1024}, {"height", 1024}}}}},
               {"20",
                {{"class_type", "SaveImage"},
                 {"inputs", {{"images", Value::array({"17", 0})}, {"filename_prefix", "ideogram"}}}}}};
    // The ids are zero-padded to two digits: n = 9 gives "ref_09" and n = 10 gives "ref_10".
    for (int n = 1; n <= 10; ++n) {
      std::string id = std::string("ref_") + (n < 10 ? "0" : "") + std::to_string(n);
      // Every slot starts on the same placeholder image. The fixture's constructor writes a file
      // of this name into the bundle inputs, so the two names must change together.
      g[id] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "ideogram-empty-slot.png"}}}};
    }
    return g;
  }
  // The generator in node 7 holds links and no literals, so a new value in nodes 2 to 5 reaches it
  // without an edit to node 7 itself.
  if (model == "yue2-3b") {
    return {{"2", {{"class_type", "PrimitiveStringMultiline"}, {"inputs", {{"value", ""}}}}},
            {"3", {{"class_type", "PrimitiveStringMultiline"}, {"inputs", {{"value", ""}}}}},
            {"4", {{"class_type", "PrimitiveInt"}, {"inputs", {{"value", 0}}}}},
            {"5", {{"class_type", "PrimitiveFloat"}, {"inputs", {{"value", 60.0}}}}},
            {"7",
             {{"class_type", "YuE2GenerateMusic"},
              {"inputs",
               {{"style", Value::array({"2", 0})},
                {"lyrics", Value::array({"3", 0})},
                {"seed", Value::array({"4", 0})},
                {"max_duration", Value::array({"5", 0})}}}}},
            {"9",
             {{"class_type", "SaveAudio"}, {"inputs", {{"audio", Value::array({"7", 0})}, {"filename_prefix", "yue"}}}}}};
  }
  // Node 5 feeds the seed to both the text encoder and the sampler, so one edit keeps them equal.
  // The duration in node 4 goes to the encoder alone. The vae_name in node 3 must match the
  // weights file that the fixture's constructor writes under models/vae.
  if (model == "ace-step-1.5-turbo") {
    return {{"2", {{"class_type", "AceStepModel"}, {"inputs", Value::object()}}},
            {"3", {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", "ace_vae.safetensors"}}}}},
            {"4", {{"class_type", "PrimitiveFloat"}, {"inputs", {{"value", 24.0}}}}},
            {"5", {{"class_type", "PrimitiveInt"}, {"inputs", {{"value", 0}}}}},
            {"6",
             {{"class_type", "TextEncodeAceStepAudio1.5"},
              {"inputs",
               {{"tags", ""},
                {"lyrics", ""},
                {"bpm", 96},
                {"timesignature", "4"},
                {"keyscale", "G major"},
                {"language", "zh"},
                {"duration", Value::array({"4", 0})},
                {"seed", Value::array({"5", 0})}}}}},
            {"8", {{"class_type", "ModelSamplingAuraFlow"}, {"inputs", {{"model", Value::array({"2", 0})}}}}},
            {"11", {{"class_type", "EmptyAceStepLatent"}, {"inputs", Value::object()}}},
            {"10",
             {{"class_type", "KSampler"},
              {"inputs",
               {{"model", Value::array({"8", 0})},
                {"seed", Value::array({"5", 0})},
                {"steps", 1},
                {"cfg", 1.0},
                {"sampler_name", "euler"},
                {"scheduler", "normal"},
                {"positive", Value::array({"6", 0})},
                {"negative", Value::array({"6", 0})},
                {"latent_image", Value::array({"11", 0})},
                {"denoise", 1.0}}}}},
            {"12",
             {{"class_type", "VAEDecodeAudio"},
              {"inputs", {{"samples", Value::array({"10", 0})}, {"vae", Value::array({"3", 0})}}}}},
            {"16",
             {{"class_type", "SaveAudio"}, {"inputs", {{"audio", Value::array({"12", 0})}, {"filename_prefix", "ace"}}}}}};
  }
  // Any name not matched above ends up here, and whatever is not "omnivoice" gets the VoxCPM2
  // node, so a misspelt model name yields a speech graph and no error. These five inputs are
  // common to both speech nodes.
  Value speech = {{"text", ""}, {"prompt", ""}, {"reference_text", ""}, {"seed", 0}, {"reference_audio", ""}};
  if (model == "omnivoice") {
    speech["speed"] = 1.0;
    speech["duration"] = 0.0;
    speech["language"] = "auto";
  } else {
    speech["speakers"] = "";
  }
  return {{"1",
           {{"class_type", model == "omnivoice" ? "TessarinOmniVoiceSpeech" : "TessarinVoxCPM2Speech"},
            {"inputs", std::move(speech)}}},
          {"2", {{"class_type", "SaveAudio"}, {"inputs", {{"audio", Value::array({"1", 0})}, {"filename_prefix", "tts"}}}}}};
}

using fakes::python_with_av;

// An audio file made by FFmpeg: a tone of `seconds` at `rate` Hz, or the
// lavfi `source` given, with further output options.
inline fs::path make_tone(const fs::path& path, double seconds, int rate = 44100, int channels = 1,
                          std::vector<std::string> extra = {}, std::string source = "") {
  // The error code is dropped on purpose of the flow below: if the folder can't be made, ffmpeg
  // fails to write its output and that failure is printed.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  platform::ProcessOptions o;
  o.program = platform::find_program("ffmpeg");
  // With no source given, seconds and rate shape the tone: 2 seconds at 44100 Hz becomes
  // "sine=frequency=440:sample_rate=44100:duration=2.000000". With a source given, both are
  // ignored and the source must set its own length.
  if (source.empty())
    source = "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
  // The -f lavfi pair has to stand before -i, because ffmpeg applies options to the next file
  // named. -y overwrites an existing file instead of asking.
  o.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source};
  // The extra options come after the input and before the output path, which makes them output
  // options.
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.insert(o.args.end(), {"-ac", std::to_string(channels), path.string()});
  auto run = platform::run_process(o);
  if (!run.ok() || !run->status || !run->status->success())
    std::fprintf(stderr, "ffmpeg %s: %s\n", path.c_str(), (run.ok() ? run->err : run.error().chain()).c_str());
  // The path comes back even when ffmpeg failed, so a caller that needs the file has to check that
  // it exists.
  return path;
}

// The base fixture is built first, so its studio, scratch folder and machine are ready when this
// constructor lays out the runtime, records it and then stores the workflows and the speech pack
// that depend on it.
struct MediaApiFixture : LocalApiFixture {
  fs::path comfy_root;
  studio::RuntimeSpec comfy;
  // Copied by the member initializer, which runs before the constructor body shortens the shared
  // timings. Assigning it in the body after those lines would save the shortened values.
  studio::JobTimings saved_timings = studio::job_timings();

  explicit MediaApiFixture(Value comfy_settings = Value::object()) {
    studio::comfy_launch_settings().preferred_port = 0;
    machine.use_home(scratch / "home", std::getenv("PATH"));
    // Short waits keep the tests quick. The timings are shared beyond this object, so the
    // destructor puts the saved ones back.
    studio::job_timings().poll = std::chrono::milliseconds(40);
    studio::job_timings().idle = std::chrono::milliseconds(20);
    // Replaces any node_classes the caller passed, and must come before the layout call that
    // receives the settings.
    comfy_settings["node_classes"] = kMediaNodeClasses;
    comfy_root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI", comfy_settings);
    if (fs::path python = python_with_av(); !python.empty()) {
      std::error_code ec;
      fs::remove(fakes::fake_comfyui_python(comfy_root), ec);
      fs::create_symlink(python, fakes::fake_comfyui_python(comfy_root), ec);
    }
    // One spec is stored twice below: under its own id among the engine's runtimes, and under the
    // engine's name as the active runtime. A change to the spec has to reach both records.
    comfy = studio::RuntimeSpec{"comfy-1", comfy_root, fakes::fake_comfyui_python(comfy_root), "0.3.99", false};
    (void)studio::put_record(studio->store(), studio::runtime_kind(studio::kEngineComfy), comfy.id, comfy,
                             studio::write_runtime_spec);
    (void)studio::put_record(studio->store(), studio::kRuntimeActiveKind, studio::kEngineComfy, comfy,
                             studio::write_runtime_spec);
      testkit::write_file(comfy_root / "models" / "vae" / "ace_vae.safetensors", "weights");
    // import_workflow records this same folder as the source of each workflow, so its name is
    // fixed in two places.
    fs::path inputs = scratch / "bundle-inputs";
    testkit::write_file(inputs / "ideogram-empty-slot.png", fakes::FakeComfy::tiny_png());
    for (const MediaModel& m : media_models()) import_workflow(m.name);
    // Needs comfy to be filled in already, since the pack's folder is derived from it.
    install_speech_pack();
  }

  // The studio's speech node pack, laid out as its installer leaves it.
  void install_speech_pack() {
    for (const studio::PinnedNodePack& pack : studio::pinned_node_packs()) {
      if (pack.name != "tessarin-tts") continue;
      std::string folder = studio::pinned_pack_folder(pack);
      fs::path dir = studio::node_pack_runtime_dir(*studio, comfy) / folder;
      testkit::write_file(dir / "installed", pack.revision);
      testkit::write_file(dir / "deps-version", "verified-v3");
      // One empty Python class stands in for all the pack's nodes. For classes A and B the text
      // ends in "NODE_CLASS_MAPPINGS = {'A': N, 'B': N, }", where the trailing comma is valid
      // Python.
      std::string init = "class N:\n    @classmethod\n    def INPUT_TYPES(cls):\n        return {'required': {}}\n"
                         "    RETURN_TYPES = ('AUDIO',)\n\nNODE_CLASS_MAPPINGS = {";
      for (const std::string& c : pack.classes) init += "'" + c + "': N, ";
      testkit::write_file(dir / "nodes" / folder / "__init__.py", init + "}\n");
      fs::create_directories(dir / "python");
    }
  }
  // This body runs before the base fixture is torn down, so the base's teardown already sees the
  // restored timings.
  ~MediaApiFixture() { studio::job_timings() = saved_timings; }

  // Stores the model's workflow as its bundle import would.
  void import_workflow(std::string_view model, std::optional<std::string> revision = std::nullopt) {
    studio::Workflow w;
    w.id = media_workflow_id(model);
    w.name = std::string(model);
    // Without an argument the revision is the model's pinned digest. A test passes another one to
    // store a workflow whose revision differs from the pin.
    w.revision = revision.value_or(std::string(media_bundle_digest(model)));
    w.graph = studio::deserialize_api_graph(media_graph(model)).value();
    (void)studio::put_record(studio->store(), "workflow", w.id, w, studio::write_workflow);
    (void)studio->store().put_text("workflow-source", w.id,
                                   studio::write_text_record((scratch / "bundle-inputs").string()));
  }
  void comfy_settings(Value settings) {
    // The file is written from these settings alone, with nothing merged from earlier ones, so the
    // node classes have to be added again here.
    settings["node_classes"] = kMediaNodeClasses;
    testkit::write_file(comfy_root / "fake-settings.json", json::write(settings));
  }

  // Returns the port on success and 0 on failure, after printing the error, so a test should check
  // for a nonzero result before sending requests.
  std::uint16_t serve() {
    std::uint16_t p = free_loopback_port();
    auto r = configure(true, p);
    if (r.ok()) return p;
    std::fprintf(stderr, "local_api_configure: %s\n", r.error().chain().c_str());
    return 0;
  }
  httplib::Client client() {
    // Each call builds a new client from the current port, so requests share no connection and a
    // changed port is picked up.
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers auth(std::optional<std::string> idempotency_key = std::nullopt) {
    httplib::Headers h{{"Authorization", "Bearer " + key()}};
    // The header is sent whenever a key is given, even an empty string; leaving the argument out
    // omits the header.
    if (idempotency_key) h.emplace("Idempotency-Key", *idempotency_key);
    return h;
  }
  httplib::Result post(const std::string& body, std::optional<std::string> idempotency_key = std::nullopt) {
    // The result holds no response when the connection fails, so test it before reading the status
    // or body.
    return client().Post("/v1/jobs", auth(std::move(idempotency_key)), body, "application/json");
  }
  Value get_json(const std::string& path) {
    auto r = client().Get(path, auth());
    // A failed request and a body that isn't JSON both give a default Value. The HTTP status isn't
    // looked at, so the JSON body of an error reply comes back like any other.
    if (!r) return Value();
    auto v = json::parse(r->body);
    return v.ok() ? *v : Value();
  }
  // The studio job's status and message, for failure reports.
  std::string studio_job_text(const std::string& id) {
    auto text = studio->store().get("job", id);
    // A job that can't be found is reported apart from one whose record can't be read. Each text
    // starts with a space so it can be appended to a failure message.
    if (!text.ok() || !*text) return " (no studio job)";
    auto job = studio::read_job(**text);
    return job.ok() ? " studio job: " + job->status + " " + job->message : " (unreadable studio job)";
  }
  // Polls the job until it leaves preparing, queued and running.
  Value wait_for_job(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Declared outside the loop so that a timeout can return the last state seen. A limit of zero
    // sends no request and returns a default Value.
    Value job;
    while (std::chrono::steady_clock::now() < end) {
      job = get_json("/v1/jobs/" + id);
      std::string status = job.value("status", "");
      // Any other status ends the wait, including the empty string read from an object without a
      // status, such as an error reply. Callers must therefore compare the status with the one
      // they expect.
      if (status != "preparing" && status != "queued" && status != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached on timeout, usually with a job still in progress. The limit is checked between
    // requests, so a slow reply can stretch the wait past it.
    return job;
  }
};

}  // namespace tessarix::local_api::testing
