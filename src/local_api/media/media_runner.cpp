/*
 * Media requests become sets of "node.input" overrides on the workflow of their model, queued
 * under an id the caller already holds. run_media_job parses that id and picks the runner for the
 * request's kind; the runner stages reference files, fills in the overrides and hands both to the
 * studio. The staging folder is a local of the runner, so the hand-over has to be done before the
 * runner returns. A returned Issue stops at media_job_task, which writes it into the stored
 * ticket, while a queued job marks the studio in use and wakes the job runner.
 */
#include "src/local_api/media/media_runner.h"

#include <cstdio>
#include <filesystem>

#include "core/util/random.h"
#include "platform/paths/temp_folder.h"
#include "src/local_api/media/reference_media.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/jobs/request_binding.h"
#include "studio-core/workflows/api_graph.h"

namespace tessarix::local_api {

namespace fs = std::filesystem;
using json::Value;
using studio::RunInputs;

namespace {

constexpr const char* kQueueFailed = "无法将工作流加入执行队列";
constexpr const char* kSpeechFailed = "无法准备音频素材或将任务加入队列";

Issue internal(const char* message) { return job_issue("INTERNAL_ERROR", message); }

// A fresh folder directly in state/; the start-up sweep knows the six-letter names.
std::optional<platform::TempFolder> staging_folder(studio::Studio& studio, std::string_view prefix) {
  // The returned object owns the folder, which goes when that object does, so callers keep it in a
  // local until the job is queued.
  return platform::TempFolder::create_in(studio.data_dir() / "state", prefix, 6);
}

// Two hex digits fill a byte, high half first: "a7" puts 0xa0 into the byte and then ors in 7.
// Dashes are skipped wherever they stand, upper-case digits are refused, and fewer than 32 digits
// give nothing.
std::optional<studio::JobUuid> parse_uuid(const std::string& text) {
  studio::JobUuid id{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < 32; ++i) {
    char c = text[i];
    if (c == '-') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    id[n / 2] = static_cast<std::uint8_t>(id[n / 2] | (n % 2 ? v : v << 4));
    ++n;
  }
  if (n != 32) return std::nullopt;
  return id;
}

// JSON has no infinity or NaN, so a duration or speed without a finite value travels as null.
Value number_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
// Tests whether a seed is present, not its value, so a given seed of 0 is kept and not replaced by
// a drawn one.
Value seed_value(const std::optional<std::uint64_t>& seed) { return seed ? *seed : draw_media_seed(); }

studio::EnqueueOptions inputs_from(std::vector<fs::path> folders) {
  studio::EnqueueOptions options;
  options.inputs.allowed_folders = std::move(folders);
  return options;
}

// The flag is set before the wake, so a runner that wakes at once already finds it true.
void mark_jobs_pending(studio::Studio& studio) {
  studio.studio_in_use = true;
  studio::wake_job_runner();
}

// The studio's own error is dropped in favour of the fixed message, and the job runner is woken
// only when there is a job for it.
std::optional<Issue> queued_or(const Result<studio::Job>& job, studio::Studio& studio, const char* message) {
  if (!job.ok()) return internal(message);
  mark_jobs_pending(studio);
  return std::nullopt;
}

std::optional<Issue> run_image(studio::Studio& studio, const MediaRequest& r, const studio::JobUuid& id) {
  auto staging = staging_folder(studio, "media-input-");
  if (!staging) return internal("无法准备素材目录");
  RunInputs inputs;
  inputs.overrides["9.text"] = r.prompt;
  // Staging issues concern the caller's own media and are passed on unchanged, unlike queueing
  // errors.
  auto slots = stage_reference_images(studio, r.urls, staging->path());
  if (!slots.ok()) return slots.issue();
  std::vector<fs::path> folders{staging->path()};
  for (std::size_t n = 1; n <= slots->size(); ++n) {
    // Slots count from 1 and are padded to two digits: the first is "ref_01.image", the tenth
    // "ref_10.image".
    std::string key = std::string("ref_") + (n < 10 ? "0" : "") + std::to_string(n) + ".image";
    inputs.overrides[key] = (*slots)[n - 1];
    // There can be more slots than urls. With two urls and three slots, the parent folder of the
    // third slot's file is allowed as well, beside the staging folder.
    if (n > r.urls.size()) folders.push_back(fs::path((*slots)[n - 1]).parent_path());
  }
  std::optional<studio::OutputSize> size;
  if (r.image_size) size = studio::OutputSize{r.image_size->width, r.image_size->height};
  return queued_or(studio::bind_media_api_request(studio, media_workflow_id(r.model), std::move(inputs), id, size,
                                                  inputs_from(std::move(folders))),
                   studio, kQueueFailed);
}

// No files are staged here, so the job is bound without allowed folders. Needs r.yue2 to be set,
// which run_media_job checks.
std::optional<Issue> run_yue(studio::Studio& studio, const MediaRequest& r, const studio::JobUuid& id) {
  RunInputs inputs;
  inputs.audio_format = r.yue2->format;
  inputs.overrides["2.value"] = r.prompt;
  inputs.overrides["3.value"] = r.yue2->lyrics;
  inputs.overrides["4.value"] = seed_value(r.yue2->seed);
  inputs.overrides["5.value"] = number_or_null(r.yue2->duration);
  return queued_or(
      studio::bind_media_api_request(studio, media_workflow_id(r.model), std::move(inputs), id, std::nullopt),
      studio, kQueueFailed);
}

// The timbre reference nodes: LoadAudio → VAEEncodeAudio → the reference
// node, which the sampler's model then passes through.
Status add_timbre_reference(studio::Workflow& w) {
  auto has = [&](const char* node, const char* cls) {
    auto it = w.graph.find(node);
    return it != w.graph.end() && it->second.class_type == cls;
  };
  // All the checks come before the first change, so a workflow that does not fit is refused with
  // its graph untouched.
  if (!has("3", "VAELoader") || !has("6", "TextEncodeAceStepAudio1.5") || !has("8", "ModelSamplingAuraFlow") ||
      !has("10", "KSampler"))
    return Error("工作流缺少音色参考所需的节点");
  // Writing to an id already in use would replace a node of the workflow that other nodes may link
  // to.
  for (const char* id : {"13", "14", "15"})
    if (w.graph.contains(id)) return Error("工作流已有音色参考节点");
  // A link is a node id and an output index, so link("13") is ["13", 0], the first output of node
  // 13.
  auto link = [](const char* node) { return Value::array({node, 0}); };
  // The audio name stays empty here; run_ace fills it through the "13.audio" override.
  const Value added[] = {
      {{"class_type", "LoadAudio"}, {"inputs", {{"audio", ""}}}},
      {{"class_type", "VAEEncodeAudio"}, {"inputs", {{"audio", link("13")}, {"vae", link("3")}}}},
      {{"class_type", "TessarinAceStepTimbreReference"}, {"inputs", {{"model", link("8")}, {"reference", link("14")}}}}};
  const char* ids[] = {"13", "14", "15"};
  for (int i = 0; i < 3; ++i) {
    TX_ASSIGN_OR_RETURN(studio::Node node, studio::deserialize_api_node(added[i]));
    w.graph[ids[i]] = std::move(node);
  }
  // The model path was 8 to 10 or whatever stood between them; now node 10 takes it from 15, which
  // takes it from 8. Without this the new nodes would hang unused beside the sampler.
  w.graph["10"].inputs["model"] = link("15");
  return {};
}

std::optional<Issue> run_ace(studio::Studio& studio, const MediaRequest& r, const studio::JobUuid& id) {
  const MusicRequest& m = *r.music;
  RunInputs inputs;
  inputs.audio_format = m.format;
  inputs.overrides["4.value"] = number_or_null(m.duration);
  inputs.overrides["5.value"] = seed_value(m.seed);
  // The comparison is exact, so lyrics with anything beyond the marker leave the prompt as it is.
  inputs.overrides["6.tags"] = m.lyrics == kInstrumental ? r.prompt + "\nInstrumental only, no human voice." : r.prompt;
  inputs.overrides["6.lyrics"] = m.lyrics;
  inputs.overrides["6.bpm"] = m.bpm;
  inputs.overrides["6.timesignature"] = m.time_signature;
  inputs.overrides["6.keyscale"] = m.key;
  inputs.overrides["6.language"] = m.language;
  // Without a reference the workflow runs as it stands and can be bound by its id. With one, its
  // graph has to gain nodes first, so the code below loads it and queues the edited copy itself.
  if (!r.reference_audio)
    return queued_or(
        studio::bind_media_api_request(studio, media_workflow_id(r.model), std::move(inputs), id, std::nullopt),
        studio, kQueueFailed);
  auto staging = staging_folder(studio, "media-input-");
  if (!staging) return internal("无法准备素材目录");
  auto wav = stage_reference_audio(studio, *r.reference_audio, staging->path());
  if (!wav.ok()) return wav.issue();
  auto workflow = studio::load_runnable_workflow(studio, media_workflow_id(r.model));
  // Either failure gives the general queueing message; the text from add_timbre_reference does not
  // reach the caller.
  if (!workflow.ok() || !add_timbre_reference(*workflow).ok()) return internal(kQueueFailed);
  inputs.overrides["13.audio"] = *wav;
  return queued_or(studio::enqueue_job(studio, std::move(*workflow), std::move(inputs), studio::job_uuid_text(id),
                                       inputs_from({staging->path()})),
                   studio, kQueueFailed);
}

std::optional<Issue> run_speech(studio::Studio& studio, const MediaRequest& r, const studio::JobUuid& id) {
  const SpeechRequest& s = *r.speech;
  // Made even when the request has no single reference, since the speakers' voices below go into
  // it too.
  auto staging = staging_folder(studio, "tts-input-");
  if (!staging) return internal(kSpeechFailed);
  RunInputs inputs;
  inputs.audio_format = s.format;
  inputs.overrides["1.text"] = s.text;
  inputs.overrides["1.prompt"] = r.prompt;
  inputs.overrides["1.reference_text"] = s.reference_text;
  inputs.overrides["1.seed"] = seed_value(s.seed);
  if (s.reference) {
    auto wav = stage_reference_audio(studio, *s.reference, staging->path());
    if (!wav.ok()) return wav.issue();
    inputs.overrides["1.reference_audio"] = *wav;
  }
  // These three inputs are set for this model alone; a voxcpm2 job carries none of them.
  if (r.model == "omnivoice") {
    inputs.overrides["1.speed"] = number_or_null(s.speed);
    inputs.overrides["1.duration"] = number_or_null(s.duration);
    inputs.overrides["1.language"] = s.language;
  }
  std::vector<std::string> speaker_inputs;
  if (r.model == "voxcpm2" && !s.speakers.empty()) {
    // Worked on as a copy, because the request is const and the voices are taken out before the
    // list is written as text.
    std::vector<Speaker> speakers = s.speakers;
    for (std::size_t k = 0; k < speakers.size(); ++k) {
      Speaker& speaker = speakers[k];
      if (!speaker.reference_audio) continue;
      fs::path folder = staging->path() / speaker.id;
      std::error_code ec;
      // create_directory returns false for a folder that already exists, so a second voice under
      // the same speaker id fails here instead of mixing with the first.
      if (!fs::create_directory(folder, ec)) return internal(kSpeechFailed);
      auto wav = stage_reference_audio(studio, *speaker.reference_audio, folder);
      if (!wav.ok()) {
        Issue issue = wav.issue();
        // The index is zero-based: a bad voice of the second speaker is reported at
        // speakers[1].reference_audio.
        issue.field = "speakers[" + std::to_string(k) + "].reference_audio";
        return issue;
      }
      // Drops the first three characters of the id, so "spk2" gives "speaker_audio_2". An id
      // shorter than three characters would make substr throw.
      std::string name = "speaker_audio_" + speaker.id.substr(3);
      inputs.overrides["1." + name] = *wav;
      speaker_inputs.push_back(std::move(name));
      // Keeps the caller's file path out of the speakers text; the staged file goes in through its
      // own override.
      speaker.reference_audio.reset();
    }
    json::Writer text;
    write_speakers_json(text, speakers);
    inputs.overrides["1.speakers"] = text.take();
  }
  if (r.model != "omnivoice" && r.model != "voxcpm2") return internal(kSpeechFailed);
  return queued_or(studio::bind_speech_api_request(studio, media_workflow_id(r.model), std::move(inputs), id,
                                                   speaker_inputs, inputs_from({staging->path()})),
                   studio, kSpeechFailed);
}

}  // namespace

std::uint64_t draw_media_seed() {
  unsigned char bytes[16];
  util::fill_random(bytes, sizeof bytes);
  std::uint64_t v = 0;
  // Builds the value from the first eight bytes, bytes[0] lowest. The mask keeps the low 53 bits,
  // so the largest seed is 9007199254740991 and a double holds each one exactly.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v & ((std::uint64_t{1} << 53) - 1);
}

std::optional<Issue> run_media_job(studio::Studio& studio, const MediaRequest& request, const std::string& job_id) {
  // Parsed before anything is staged, so a bad id costs no files.
  auto id = parse_uuid(job_id);
  if (!id) return internal(kQueueFailed);
  if (request.speech) return run_speech(studio, request, *id);
  if (request.yue2) return run_yue(studio, request, *id);
  if (request.music) return run_ace(studio, request, *id);
  // The image runner is the fallback for a request with none of the three parts above.
  return run_image(studio, request, *id);
}

void media_job_task(std::shared_ptr<studio::Studio> studio, const std::string& job_id, const MediaRequest& request,
                    Ticket ticket) {
  std::optional<Issue> issue = run_media_job(*studio, request, job_id);
  if (!issue) return;
  ticket.error = std::move(*issue);
  // Written under the same kind and id as the ticket of the submission, so it takes that ticket's
  // place. If even this fails, stderr is the last place left to report it.
  Status stored = studio->store().put_text(kTicketKind, job_id, write_ticket(ticket));
  if (!stored.ok()) {
    std::string line = "无法保存媒体任务失败记录 " + job_id + ": " + stored.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

MediaJobStarter& media_job_starter() {
  // One starter for the whole process, returned by reference so it can be replaced. Nothing guards
  // the assignment, so replace it while no submission is running.
  static MediaJobStarter starter = [](std::shared_ptr<studio::Studio> studio, std::string job_id, MediaRequest request,
                                      Ticket ticket) {
    // On the studio's threads, so the studio's shutdown waits for it.
    Status started = studio->threads.spawn([studio, job_id, request = std::move(request), ticket]() mutable {
      // The closure has its own copy of the ticket, because the failure branch below still needs
      // the outer one; the request is not needed there and is moved. The captured shared_ptr keeps
      // the studio alive until the task is done.
      media_job_task(studio, job_id, request, std::move(ticket));
    });
    if (!started.ok()) {
      // No thread for it: the job fails at once rather than stay prepared for ever.
      ticket.error = job_issue("INTERNAL_ERROR", kTextInternal);
      (void)studio->store().put_text(kTicketKind, job_id, write_ticket(ticket));
    }
  };
  return starter;
}

}  // namespace tessarix::local_api
