// The studio's stored records and their JSON forms, declared on the shared
// record toolkit: readers are strict about their own keys and skip others,
// writers give compact text in field order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tessarix::studio {

// An object of values: string keys to any JSON value, ordered by key.
using ValueMap = std::map<std::string, json::Value>;

struct Roots {
  std::filesystem::path models;
  std::filesystem::path runtimes;
  std::filesystem::path results;
  bool operator==(const Roots&) const = default;
};

enum class SourceProvider { hugging_face, model_scope };

struct DownloadSettings {
  SourceProvider preferred_source = SourceProvider::hugging_face;
  bool parallel = true;
  std::uint8_t max_connections = 8;
  std::uint16_t min_parallel_mib = 64;
  std::uint16_t segment_mib = 16;
  std::uint8_t segment_retries = 2;
  std::uint16_t connect_timeout_secs = 12;
  std::uint16_t segment_timeout_secs = 90;
  std::uint16_t single_timeout_minutes = 60;
  bool operator==(const DownloadSettings&) const = default;
};

struct Transfer {
  std::string id;
  std::string title;
  std::string status;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_second = 0;
  std::string message;
  bool operator==(const Transfer&) const = default;
};

struct Model {
  std::string id;
  std::string sha;
  std::string name;
  std::string role;
  std::string extension;
  std::uint64_t bytes = 0;
  bool operator==(const Model&) const = default;
};

struct RuntimeSpec {
  std::string id;
  std::filesystem::path root;
  std::filesystem::path program;
  std::string version;
  bool managed = false;
  bool operator==(const RuntimeSpec&) const = default;
};

struct AudioInfo {
  double duration = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint8_t channels = 0;
  std::optional<std::uint8_t> bit_depth;
  bool operator==(const AudioInfo&) const = default;
};

struct Asset {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::string kind;
  std::uint64_t bytes = 0;
  std::string sha;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<AudioInfo> audio;
  bool operator==(const Asset&) const = default;
};

enum class WorkflowEngine { comfyui, tela };

struct Node {
  std::string class_type;
  ValueMap inputs;
  bool operator==(const Node&) const = default;
};

struct Field {
  std::string key;
  std::string node;
  std::string input;
  std::string kind;
  json::Value value;
  bool operator==(const Field&) const = default;
};

struct TelaSpec {
  std::string task;
  std::string checkpoint;
  std::string lora;
  std::map<std::string, std::string> quant;
  std::string sampler;
  std::optional<double> cfg;
  std::string shift;
  std::string knots;
  bool spark = false;
  std::string step_cache;
  std::string vram_budget;
  std::string audio;
  std::optional<std::uint32_t> frames;
  std::vector<Field> fields;
  bool operator==(const TelaSpec&) const = default;
};

struct Canvas {
  std::uint64_t nodes = 0;
  std::uint64_t links = 0;
  std::vector<std::string> packages;
  std::optional<std::set<std::string>> media;
  bool operator==(const Canvas&) const = default;
};

struct Workflow {
  std::string id;
  std::string name;
  std::string revision;
  WorkflowEngine engine = WorkflowEngine::comfyui;
  std::map<std::string, Node> graph;
  std::optional<TelaSpec> tela;
  std::optional<Canvas> canvas;
  bool operator==(const Workflow&) const = default;
};

// Which family a workflow belongs to is carried by its id's prefix: the
// built-in SDXS ones, those imported from a bundle, and the lip-sync trial.
enum class WorkflowKind { other, sdxs, local, lipsync };
inline WorkflowKind workflow_kind(std::string_view id) {
  if (id.starts_with("sdxs-")) return WorkflowKind::sdxs;
  if (id.starts_with("local-")) return WorkflowKind::local;
  if (id.starts_with("lipsync-")) return WorkflowKind::lipsync;
  return WorkflowKind::other;
}

enum class AudioFormat { mp3, wav, flac };

struct TelaShot {
  std::string prompt;
  std::optional<std::uint32_t> frames;
  std::string seed;
  bool chain = false;
  bool operator==(const TelaShot&) const = default;
};

struct RunInputs {
  std::string prompt;
  std::string negative;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  std::string seed;
  std::string checkpoint;
  std::string lora;
  std::optional<double> strength;
  std::optional<double> clip_strength;
  std::optional<double> denoise;
  std::string image;
  std::string first_frame;
  std::string last_frame;
  std::vector<std::string> ref_images;
  std::vector<std::string> ref_videos;
  std::vector<std::string> ref_audios;
  std::optional<std::uint32_t> frames;
  std::string audio_mode;
  std::string step_cache;
  std::string vram_budget;
  std::vector<TelaShot> shots;
  ValueMap overrides;
  std::optional<AudioFormat> audio_format;
  bool operator==(const RunInputs&) const = default;
};

enum class TrialStage {
  checking_triton,
  starting,
  checking_nodes,
  preparing_media,
  sampling,
  encoding,
  verifying
};

struct TrialSteps {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const TrialSteps&) const = default;
};

struct TrialProgress {
  TrialStage stage = TrialStage::checking_triton;
  std::optional<std::string> node;
  std::optional<TrialSteps> steps;
  std::uint64_t started_at = 0;
  bool operator==(const TrialProgress&) const = default;
};

// A job's `status`.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobPreparing = "preparing";
inline constexpr std::string_view kJobSubmitting = "submitting";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";
inline constexpr std::string_view kJobArchiveFailed = "archive_failed";
inline constexpr std::string_view kJobUncertain = "uncertain";

// preparing, submitting, running.
bool is_active_status(std::string_view status);
// succeeded, failed, canceled, archive_failed.
bool is_final_status(std::string_view status);

struct Job {
  std::string id;
  Workflow workflow;
  RunInputs request;
  std::string seed;
  std::string status;
  std::string message;
  std::string remote_id;
  std::string instance;
  std::string base;
  std::uint32_t pid = 0;
  std::string prefix;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  std::optional<double> inference_time;
  std::optional<double> inference_started_at;
  std::optional<std::string> failure_code;
  std::vector<Asset> outputs;
  bool cancel_requested = false;
  std::optional<std::vector<std::string>> lipsync_retry_files;
  std::optional<TrialProgress> lipsync_trial;
  bool operator==(const Job&) const = default;
};

struct InstallationFollowUp {
  std::string workflow;
  std::string title;
  RunInputs inputs;
  bool operator==(const InstallationFollowUp&) const = default;
};

struct PendingTrial {
  std::string session;
  std::string ticket;  // 36-character lower-case hyphenated UUID
  InstallationFollowUp installation;
  bool operator==(const PendingTrial&) const = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

struct Weight {
  std::string kind;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> urls;
  bool operator==(const Weight&) const = default;
};

struct Profile {
  std::vector<Weight> models;
  bool operator==(const Profile&) const = default;
};

// Where one lip-sync weight stands; the same names as a transfer's status.
enum class WeightStatus { waiting, checking, downloading, verifying, completed, paused, failed };

// The stored end of a weight's last download attempt, keyed by its file key.
struct WeightOutcome {
  std::string id;
  WeightStatus status = WeightStatus::waiting;
  std::uint64_t bytes = 0;
  std::optional<std::string> failure_reason;
  bool operator==(const WeightOutcome&) const = default;
};

// Member names, in the order of each enumeration.
inline constexpr std::array<std::string_view, 2> kSourceProviderNames{"hugging_face", "model_scope"};
inline constexpr std::array<std::string_view, 2> kWorkflowEngineNames{"comfyui", "tela"};
inline constexpr std::array<std::string_view, 3> kAudioFormatNames{"mp3", "wav", "flac"};
inline constexpr std::array<std::string_view, 7> kTrialStageNames{
    "checking_triton", "starting", "checking_nodes", "preparing_media",
    "sampling",        "encoding", "verifying"};
inline constexpr std::array<std::string_view, 7> kWeightStatusNames{
    "waiting", "checking", "downloading", "verifying", "completed", "paused", "failed"};

// The declarations, built once.
const json::Record<Roots>& roots_record();
const json::Record<DownloadSettings>& download_settings_record();
const json::Record<Transfer>& transfer_record();
const json::Record<Model>& model_record();
const json::Record<RuntimeSpec>& runtime_spec_record();
const json::Record<AudioInfo>& audio_info_record();
const json::Record<Asset>& asset_record();
const json::Record<Node>& node_record();
const json::Record<Field>& field_record();
const json::Record<TelaSpec>& tela_spec_record();
const json::Record<Canvas>& canvas_record();
const json::Record<Workflow>& workflow_record();
const json::Record<TelaShot>& tela_shot_record();
const json::Record<RunInputs>& run_inputs_record();
const json::Record<TrialSteps>& trial_steps_record();
const json::Record<Job>& job_record();
const json::Record<InstallationFollowUp>& installation_follow_up_record();
const json::Record<PendingTrial>& pending_trial_record();
const json::Record<ChatMessage>& chat_message_record();
const json::Record<Weight>& weight_record();
const json::Record<Profile>& profile_record();
const json::Record<WeightOutcome>& weight_outcome_record();

// A seed held as text: a string as it stands, a number as its digits (or
// its shortest float text), null as empty text.
struct SeedText {
  static Result<std::string> read(json::Source& s);
  static void write(json::Writer& w, const std::string& seed) { w.string(seed); }
};

// "{8}-{4}-{4}-{4}-{12}", 32 plain digits, braced or URN, any case; gives
// the hyphenated lower-case form.
Result<std::string> parse_uuid(std::string_view text);

// A UUID read from any of its standard text forms, held hyphenated and in
// lower case.
struct UuidText {
  static Result<std::string> read(json::Source& s);
  static void write(json::Writer& w, const std::string& uuid) { w.string(uuid); }
};

}  // namespace tessarix::studio

namespace tessarix::json {

template <>
struct Codec<studio::SourceProvider>
    : EnumCodec<studio::SourceProvider, studio::kSourceProviderNames> {};
template <>
struct Codec<studio::WorkflowEngine>
    : EnumCodec<studio::WorkflowEngine, studio::kWorkflowEngineNames> {};
template <>
struct Codec<studio::AudioFormat> : EnumCodec<studio::AudioFormat, studio::kAudioFormatNames> {};
template <>
struct Codec<studio::TrialStage> : EnumCodec<studio::TrialStage, studio::kTrialStageNames> {};
template <>
struct Codec<studio::WeightStatus> : EnumCodec<studio::WeightStatus, studio::kWeightStatusNames> {};

#define TX_STUDIO_RECORD(T, decl) \
  template <>                     \
  struct Codec<studio::T> : RecordCodec<studio::T, &studio::decl> {}
TX_STUDIO_RECORD(Roots, roots_record);
TX_STUDIO_RECORD(DownloadSettings, download_settings_record);
TX_STUDIO_RECORD(Transfer, transfer_record);
TX_STUDIO_RECORD(Model, model_record);
TX_STUDIO_RECORD(RuntimeSpec, runtime_spec_record);
TX_STUDIO_RECORD(AudioInfo, audio_info_record);
TX_STUDIO_RECORD(Asset, asset_record);
TX_STUDIO_RECORD(Node, node_record);
TX_STUDIO_RECORD(Field, field_record);
TX_STUDIO_RECORD(TelaSpec, tela_spec_record);
TX_STUDIO_RECORD(Canvas, canvas_record);
TX_STUDIO_RECORD(Workflow, workflow_record);
TX_STUDIO_RECORD(TelaShot, tela_shot_record);
TX_STUDIO_RECORD(RunInputs, run_inputs_record);
TX_STUDIO_RECORD(TrialSteps, trial_steps_record);
TX_STUDIO_RECORD(Job, job_record);
TX_STUDIO_RECORD(InstallationFollowUp, installation_follow_up_record);
TX_STUDIO_RECORD(PendingTrial, pending_trial_record);
TX_STUDIO_RECORD(ChatMessage, chat_message_record);
TX_STUDIO_RECORD(Weight, weight_record);
TX_STUDIO_RECORD(Profile, profile_record);
TX_STUDIO_RECORD(WeightOutcome, weight_outcome_record);
#undef TX_STUDIO_RECORD

// Keys of the event are collected and matched only at the end of the
// object, so their errors point there.
template <>
struct Codec<studio::TrialProgress> {
  static Result<studio::TrialProgress> read(Source& s);
  static void write(Writer& w, const studio::TrialProgress& p);
};

}  // namespace tessarix::json

namespace tessarix::studio {

// Readers of stored text (whole text; only whitespace may follow).
Result<Roots> read_roots(std::string_view text);
Result<std::vector<std::filesystem::path>> read_path_list(std::string_view text);
Result<DownloadSettings> read_download_settings(std::string_view text);
Result<Transfer> read_transfer(std::string_view text);
Result<Model> read_model(std::string_view text);
Result<RuntimeSpec> read_runtime_spec(std::string_view text);
Result<std::vector<Asset>> read_asset_list(std::string_view text);
Result<Workflow> read_workflow(std::string_view text);
Result<RunInputs> read_run_inputs_text(std::string_view text);
Result<Job> read_job(std::string_view text);
Result<std::optional<PendingTrial>> read_pending_trial(std::string_view text);
Result<std::vector<ChatMessage>> read_chat_messages(std::string_view text);
Result<Profile> read_profile(std::string_view text);
Result<WeightOutcome> read_weight_outcome(std::string_view text);
Result<std::string> read_text_record(std::string_view text);

// Readers over JSON values (studio action arguments): no line and column.
Result<RunInputs> read_run_inputs(const json::Value& value);
Result<DownloadSettings> read_download_settings_json(const json::Value& value);
Result<std::vector<std::string>> json_string_list(const json::Value& value);

// Writers of stored text: compact, field order. Those holding paths fail
// with "path contains invalid UTF-8 characters" for a path that has no
// Unicode text; those holding JSON values fail with "recursion limit
// exceeded" for values nested deeper than the reader takes back.
Result<std::string> write_roots(const Roots& roots);
Result<std::string> write_path_list(const std::vector<std::filesystem::path>& paths);
std::string write_download_settings(const DownloadSettings& s);
std::string write_transfer(const Transfer& t);
std::string write_model(const Model& m);
// The index file form: two-space indentation, field order.
std::string write_model_pretty(const Model& m);
Result<std::string> write_runtime_spec(const RuntimeSpec& r);
Result<std::string> write_asset(const Asset& a);
Result<std::string> write_workflow(const Workflow& w);
Result<std::string> write_run_inputs(const RunInputs& r);
Result<std::string> write_job(const Job& j);
Result<std::string> write_pending_trial(const PendingTrial& p);
std::string write_chat_messages(const std::vector<ChatMessage>& messages);
std::string write_profile(const Profile& p);
std::string write_weight_outcome(const WeightOutcome& o);
std::string_view weight_status_name(WeightStatus s);
std::string write_text_record(std::string_view text);
// A text record holding a path; fails for a path that is not Unicode.
Result<std::string> write_path_record(const std::filesystem::path& path);

std::string_view source_provider_name(SourceProvider p);
std::string_view audio_format_name(AudioFormat f);

// A version text "major.minor"; nothing when the major part is unreadable.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(
    const std::optional<std::string>& text);

}  // namespace tessarix::studio
