/*
 * Turns the studio's stored records into JSON text and back. A reader goes through from_text to
 * the json toolkit, whose Codec for the type, specialized in the header, points at one of the
 * field declarations here; nested records are reached the same way through their own codecs.
 * Writers run the same declarations in reverse, so one table governs both directions. The
 * declarations are the only state kept: function-local statics built on first use and read-only
 * afterwards, so no order of calls is needed. TrialProgress is read and written by hand because it
 * checks repeated keys itself, and the remaining functions are small text helpers for statuses,
 * UUIDs and versions.
 */
#include "studio-core/records/records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "core/text/text.h"


namespace tessarix::studio {
namespace {

// T appears only in the result, so callers have to name it; that choice selects the codec and with
// it the whole reading.
template <class T>
Result<T> from_text(std::string_view text) {
  return json::read_text<T>(text);
}

}  // namespace

// An exact, case-sensitive match. Queued and uncertain belong neither here nor in is_final_status,
// so a job that is not active cannot be taken as finished.
bool is_active_status(std::string_view s) {
  return s == kJobPreparing || s == kJobSubmitting || s == kJobRunning;
}

// archive_failed counts as final next to the other endings. A status text unknown to this list
// gives false, as it does in is_active_status.
bool is_final_status(std::string_view s) {
  return s == kJobSucceeded || s == kJobFailed || s == kJobCanceled || s == kJobArchiveFailed;
}

// Strips the optional wrapping, gathers the 32 digits from either layout, checks and lowers them,
// then puts the dashes back. Since one spelling comes out for each accepted form, results can be
// compared as plain text.
Result<std::string> parse_uuid(std::string_view t) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; 9
  // is the length of that prefix.
  if (t.rfind("urn:uuid:", 0) == 0) t.remove_prefix(9);
  // 38 is the 36-character hyphenated form plus two braces. Braces around 32 plain digits make 34
  // characters, stay on, and end in the length error below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string digits;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // The comparison fails both ways: for a dash outside places 8, 13, 18 and 23, and for
      // another character where a dash belongs.
      if (dash_place != (t[i] == '-')) return Error("invalid UUID group layout");
      // Four dashes dropped from 36 characters leave 32, the same count as the plain form.
      if (!dash_place) digits += t[i];
    }
  } else if (t.size() == 32) {
    // The layout is not looked at here; a stray dash among the 32 characters is refused by the hex
    // check below.
    digits = std::string(t);
  } else {
    // The size is the one left after unwrapping, so "urn:uuid:abc" is reported as length 3.
    return Error("invalid UUID length " + std::to_string(t.size()) + ", expected 32 or 36 characters");
  }
  // Both branches leave exactly 32 characters in digits, which keeps the substr offsets below in
  // range.
  for (char& c : digits) {
    // The cast matters: isxdigit and tolower are undefined for negative values, which a plain char
    // holding a non-ASCII byte may have.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error(std::string("invalid UUID character `") + c + "`");
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Cuts at 8, 12, 16 and 20, the rest being the last 12 digits: 0123456789ABCDEF0123456789ABCDEF
  // becomes 01234567-89ab-cdef-0123-456789abcdef.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// ---- special values ----

Result<std::string> SeedText::read(json::Source& s) {
  // Looks at the kind first, since each branch then reads the value with the call that fits it.
  TX_ASSIGN_OR_RETURN(json::Kind kind, s.peek());
  switch (kind) {
    case json::Kind::null:
      // The null still has to be read, or the source would stay in front of it and the next read
      // would meet it.
      TX_TRY(s.read_null("a seed"));
      return std::string();
    case json::Kind::string: return s.read_string("a string");
    case json::Kind::number: {
      TX_ASSIGN_OR_RETURN(json::Number n, s.read_number("a number"));
      switch (n.type) {
        // Integers become text from their integer form and not through a double, which cannot hold
        // every whole number above 2^53; a large seed therefore keeps all its digits.
        case json::Number::Type::unsigned_integer: return std::to_string(n.u);
        case json::Number::Type::negative_integer: return std::to_string(n.i);
        // Leaves the inner switch only, and goes on to the float formatting just after it.
        case json::Number::Type::real: break;
      }
      return json::format_f64(n.f);
    }
    // Booleans, arrays and objects end up here. The value is read whole so that the error can
    // quote it; if that read fails, its own error is returned instead.
    default: break;
  }
  TX_ASSIGN_OR_RETURN(json::Value v, s.read_value());
  return s.error("expected string or number for seed, got " + json::write(v));
}

Result<std::string> UuidText::read(json::Source& s) {
  // Only a JSON string is taken; unlike a seed, a ticket has no number or null form.
  TX_ASSIGN_OR_RETURN(std::string text, s.read_string("a formatted UUID string"));
  auto uuid = parse_uuid(text);
  // parse_uuid knows nothing of the source, so its message is raised again through it, like the
  // other errors of this reader.
  if (!uuid.ok()) return s.error(uuid.error().text());
  return uuid;
}

// ---- declarations ----

const json::Record<Roots>& roots_record() {
  // As with each declaration below, the static is built once, on the first call, with
  // initialization that is safe across threads, and the returned reference stays valid while the
  // program runs. The order of the calls in the chain is the order in which keys are written, so
  // moving a line changes the stored text.
  static const auto r = json::Record<Roots>("Roots")
                            .required("models", &Roots::models)
                            .required("runtimes", &Roots::runtimes)
                            .required("results", &Roots::results);
  return r;
}

// No field is required, so settings stored without some of the keys still read. A new setting
// should be defaulted too, or text already stored without it would be refused.
const json::Record<DownloadSettings>& download_settings_record() {
  using D = DownloadSettings;
  static const auto r = json::Record<D>("DownloadSettings")
                            .defaulted("preferred_source", &D::preferred_source)
                            .defaulted("parallel", &D::parallel)
                            .defaulted("max_connections", &D::max_connections)
                            .defaulted("min_parallel_mib", &D::min_parallel_mib)
                            .defaulted("segment_mib", &D::segment_mib)
                            .defaulted("segment_retries", &D::segment_retries)
                            .defaulted("connect_timeout_secs", &D::connect_timeout_secs)
                            .defaulted("segment_timeout_secs", &D::segment_timeout_secs)
                            .defaulted("single_timeout_minutes", &D::single_timeout_minutes);
  return r;
}

// bytes_per_second is the one field that may be missing; a transfer stored without it still reads.
const json::Record<Transfer>& transfer_record() {
  static const auto r = json::Record<Transfer>("Transfer")
                            .required("id", &Transfer::id)
                            .required("title", &Transfer::title)
                            .required("status", &Transfer::status)
                            .required("bytes", &Transfer::bytes)
                            .required("total", &Transfer::total)
                            .defaulted("bytes_per_second", &Transfer::bytes_per_second)
                            .required("message", &Transfer::message);
  return r;
}

const json::Record<Model>& model_record() {
  static const auto r = json::Record<Model>("Model")
                            .required("id", &Model::id)
                            .required("sha", &Model::sha)
                            .required("name", &Model::name)
                            .required("role", &Model::role)
                            .required("extension", &Model::extension)
                            .required("bytes", &Model::bytes);
  return r;
}

// root and program are filesystem paths, which is why write_runtime_spec returns a Result while
// write_model does not.
const json::Record<RuntimeSpec>& runtime_spec_record() {
  static const auto r = json::Record<RuntimeSpec>("RuntimeSpec")
                            .required("id", &RuntimeSpec::id)
                            .required("root", &RuntimeSpec::root)
                            .required("program", &RuntimeSpec::program)
                            .required("version", &RuntimeSpec::version)
                            .required("managed", &RuntimeSpec::managed);
  return r;
}

// A duration that is not finite is written as null; null reads back as NaN
// so such a job stays readable.
struct DurationOrNull {
  // Only null is handled here; anything else goes to the ordinary double codec, with its errors.
  static Result<double> read(json::Source& s) {
    TX_ASSIGN_OR_RETURN(json::Kind kind, s.peek());
    if (kind != json::Kind::null) return json::Codec<double>::read(s);
    TX_TRY(s.read_null("f64"));
    // An infinite duration also comes back as NaN, so the value does not survive a round trip. NaN
    // differs from itself, so two AudioInfo records read from the same null compare unequal under
    // the defaulted operator==.
    return std::numeric_limits<double>::quiet_NaN();
  }
  static void write(json::Writer& w, double d) { w.number(d); }
};

// DurationOrNull replaces the usual double codec for duration alone. The key itself stays
// required: null is accepted, a missing duration is not.
const json::Record<AudioInfo>& audio_info_record() {
  static const auto r = json::Record<AudioInfo>("AudioInfo")
                            .required("duration", &AudioInfo::duration, DurationOrNull{})
                            .required("sample_rate_hz", &AudioInfo::sample_rate_hz)
                            .required("channels", &AudioInfo::channels)
                            .optional("bit_depth", &AudioInfo::bit_depth)
                            .omit_when_default();
  return r;
}

// omit_when_default is set for audio but not for width and height, so the optional fields of an
// asset are not all written alike.
const json::Record<Asset>& asset_record() {
  static const auto r = json::Record<Asset>("Asset")
                            .required("id", &Asset::id)
                            .required("name", &Asset::name)
                            .required("path", &Asset::path)
                            .required("kind", &Asset::kind)
                            .required("bytes", &Asset::bytes)
                            .required("sha", &Asset::sha)
                            .optional("width", &Asset::width)
                            .required_in_array()
                            .optional("height", &Asset::height)
                            .required_in_array()
                            .optional("audio", &Asset::audio)
                            .omit_when_default();
  return r;
}

// inputs is a std::map, so its entries are written in key order, whatever order they were read in.
const json::Record<Node>& node_record() {
  static const auto r = json::Record<Node>("Node")
                            .required("class_type", &Node::class_type)
                            .required("inputs", &Node::inputs);
  return r;
}

const json::Record<Field>& field_record() {
  static const auto r = json::Record<Field>("Field")
                            .required("key", &Field::key)
                            .required("node", &Field::node)
                            .required("input", &Field::input)
                            .required("kind", &Field::kind)
                            .required("value", &Field::value);
  return r;
}

// No field is required here. The fields list holds Field records, whose own keys are all required,
// so a listed entry must still be complete.
const json::Record<TelaSpec>& tela_spec_record() {
  using T = TelaSpec;
  static const auto r = json::Record<T>("TelaSpec")
                            .defaulted("task", &T::task)
                            .defaulted("checkpoint", &T::checkpoint)
                            .defaulted("lora", &T::lora)
                            .defaulted("quant", &T::quant)
                            .defaulted("sampler", &T::sampler)
                            .optional("cfg", &T::cfg)
                            .defaulted("shift", &T::shift)
                            .defaulted("knots", &T::knots)
                            .defaulted("spark", &T::spark)
                            .defaulted("step_cache", &T::step_cache)
                            .defaulted("vram_budget", &T::vram_budget)
                            .defaulted("audio", &T::audio)
                            .optional("frames", &T::frames)
                            .defaulted("fields", &T::fields);
  return r;
}

// media is a std::set inside an optional: it holds each name once, in sorted order, and an unset
// list stays distinct from an empty one.
const json::Record<Canvas>& canvas_record() {
  static const auto r = json::Record<Canvas>("Canvas")
                            .required("nodes", &Canvas::nodes, json::Usize{})
                            .required("links", &Canvas::links, json::Usize{})
                            .required("packages", &Canvas::packages)
                            .optional("media", &Canvas::media)
                            .omit_when_default();
  return r;
}

// Text without an engine reads as comfyui, which is both the struct's initializer and the
// enumeration's zero value. Reordering WorkflowEngine would also put its name table out of step.
const json::Record<Workflow>& workflow_record() {
  static const auto r = json::Record<Workflow>("Workflow")
                            .required("id", &Workflow::id)
                            .required("name", &Workflow::name)
                            .required("revision", &Workflow::revision)
                            .defaulted("engine", &Workflow::engine)
                            .defaulted("graph", &Workflow::graph)
                            .optional("tela", &Workflow::tela)
                            .omit_when_default()
                            .optional("canvas", &Workflow::canvas)
                            .omit_when_default();
  return r;
}

// The seed of a shot goes through the plain string codec, not through SeedText as the seed of
// RunInputs does.
const json::Record<TelaShot>& tela_shot_record() {
  static const auto r = json::Record<TelaShot>("TelaShot")
                            .defaulted("prompt", &TelaShot::prompt)
                            .optional("frames", &TelaShot::frames)
                            .omit_when_default()
                            .defaulted("seed", &TelaShot::seed)
                            .defaulted("chain", &TelaShot::chain);
  return r;
}

// SeedText on seed is what lets a request give its seed as a number, a string or null; in memory
// it is text in each case. overrides takes arbitrary JSON values, so write_run_inputs can fail on
// nesting that is too deep.
const json::Record<RunInputs>& run_inputs_record() {
  using R = RunInputs;
  static const auto r = json::Record<R>("RunInputs")
                            .defaulted("prompt", &R::prompt)
                            .defaulted("negative", &R::negative)
                            .defaulted("width", &R::width)
                            .defaulted("height", &R::height)
                            .defaulted("steps", &R::steps)
                            .defaulted("seed", &R::seed, SeedText{})
                            .defaulted("checkpoint", &R::checkpoint)
                            .defaulted("lora", &R::lora)
                            .optional("strength", &R::strength)
                            .optional("clip_strength", &R::clip_strength)
                            .optional("denoise", &R::denoise)
                            .defaulted("image", &R::image)
                            .defaulted("first_frame", &R::first_frame)
                            .defaulted("last_frame", &R::last_frame)
                            .defaulted("ref_images", &R::ref_images)
                            .defaulted("ref_videos", &R::ref_videos)
                            .defaulted("ref_audios", &R::ref_audios)
                            .optional("frames", &R::frames)
                            .omit_when_default()
                            .defaulted("audio_mode", &R::audio_mode)
                            .defaulted("step_cache", &R::step_cache)
                            .defaulted("vram_budget", &R::vram_budget)
                            .defaulted("shots", &R::shots)
                            .defaulted("overrides", &R::overrides)
                            .optional("audio_format", &R::audio_format)
                            .omit_when_default();
  return r;
}

// Also used by the TrialProgress codec below, which checks these two key names for repeats itself.
// A counter renamed or added here needs the same change there.
const json::Record<TrialSteps>& trial_steps_record() {
  static const auto r = json::Record<TrialSteps>("TrialSteps")
                            .required("completed", &TrialSteps::completed)
                            .required("total", &TrialSteps::total);
  return r;
}

// A job carries whole copies of its workflow and request, so it can be read without looking up
// either. Job::seed is a field of its own beside request.seed and is read as a plain string. The
// optional fields are left out when unset, so a job that has not started has no started_at key.
const json::Record<Job>& job_record() {
  static const auto r = json::Record<Job>("Job")
                            .required("id", &Job::id)
                            .required("workflow", &Job::workflow)
                            .required("request", &Job::request)
                            .required("seed", &Job::seed)
                            .required("status", &Job::status)
                            .required("message", &Job::message)
                            .required("remote_id", &Job::remote_id)
                            .required("instance", &Job::instance)
                            .required("base", &Job::base)
                            .required("pid", &Job::pid)
                            .required("prefix", &Job::prefix)
                            .required("created", &Job::created)
                            .optional("started_at", &Job::started_at)
                            .omit_when_default()
                            .optional("finished_at", &Job::finished_at)
                            .omit_when_default()
                            .optional("inference_time", &Job::inference_time)
                            .omit_when_default()
                            .optional("inference_started_at", &Job::inference_started_at)
                            .omit_when_default()
                            .optional("failure_code", &Job::failure_code)
                            .omit_when_default()
                            .required("outputs", &Job::outputs)
                            .required("cancel_requested", &Job::cancel_requested)
                            .optional("lipsync_retry_files", &Job::lipsync_retry_files)
                            .omit_when_default()
                            .optional("lipsync_trial", &Job::lipsync_trial)
                            .omit_when_default();
  return r;
}

const json::Record<InstallationFollowUp>& installation_follow_up_record() {
  using F = InstallationFollowUp;
  static const auto r = json::Record<F>("InstallationFollowUp")
                            .required("workflow", &F::workflow)
                            .required("title", &F::title)
                            .required("inputs", &F::inputs);
  return r;
}

// Reading through UuidText brings the ticket to the hyphenated lower-case form. Writing does no
// such conversion, so code that fills in a ticket must supply that form itself, for example from
// parse_uuid.
const json::Record<PendingTrial>& pending_trial_record() {
  static const auto r = json::Record<PendingTrial>("PendingTrial")
                            .required("session", &PendingTrial::session)
                            .required("ticket", &PendingTrial::ticket, UuidText{})
                            .required("installation", &PendingTrial::installation);
  return r;
}

const json::Record<ChatMessage>& chat_message_record() {
  static const auto r = json::Record<ChatMessage>("ChatMessage")
                            .required("role", &ChatMessage::role)
                            .required("content", &ChatMessage::content);
  return r;
}

// path is a plain string here, not a filesystem path, so write_profile has no path conversion that
// could fail and returns text directly.
const json::Record<Weight>& weight_record() {
  static const auto r = json::Record<Weight>("Weight")
                            .required("kind", &Weight::kind)
                            .required("name", &Weight::name)
                            .required("path", &Weight::path)
                            .required("size", &Weight::size)
                            .required("sha256", &Weight::sha256)
                            .required("urls", &Weight::urls);
  return r;
}

const json::Record<Profile>& profile_record() {
  static const auto r = json::Record<Profile>("Profile").required("models", &Profile::models);
  return r;
}

// status goes through the enumeration codec, so the text stored is the name in kWeightStatusNames
// and not a number; renaming an entry there changes what stored outcomes must contain.
const json::Record<WeightOutcome>& weight_outcome_record() {
  static const auto r = json::Record<WeightOutcome>("WeightOutcome")
                            .required("id", &WeightOutcome::id)
                            .required("status", &WeightOutcome::status)
                            .required("bytes", &WeightOutcome::bytes)
                            .optional("failure_reason", &WeightOutcome::failure_reason)
                            .omit_when_default();
  return r;
}

// ---- public readers ----

Result<Roots> read_roots(std::string_view text) { return from_text<Roots>(text); }
Result<std::vector<std::filesystem::path>> read_path_list(std::string_view text) {
  return from_text<std::vector<std::filesystem::path>>(text);
}
Result<DownloadSettings> read_download_settings(std::string_view text) {
  return from_text<DownloadSettings>(text);
}
// Uses the same declaration as the text reader above, so both accept the same keys and defaults.
Result<DownloadSettings> read_download_settings_json(const json::Value& value) {
  return json::read_json<DownloadSettings>(value);
}
Result<Transfer> read_transfer(std::string_view text) { return from_text<Transfer>(text); }
Result<Model> read_model(std::string_view text) { return from_text<Model>(text); }
Result<RuntimeSpec> read_runtime_spec(std::string_view text) { return from_text<RuntimeSpec>(text); }
Result<std::vector<Asset>> read_asset_list(std::string_view text) {
  return from_text<std::vector<Asset>>(text);
}
Result<Workflow> read_workflow(std::string_view text) { return from_text<Workflow>(text); }
Result<RunInputs> read_run_inputs_text(std::string_view text) { return from_text<RunInputs>(text); }
Result<RunInputs> read_run_inputs(const json::Value& value) {
  return json::read_json<RunInputs>(value);
}
Result<Job> read_job(std::string_view text) { return from_text<Job>(text); }
// The optional is part of the type being read, so the stored text may be a null standing for no
// pending trial, apart from text that fails to read.
Result<std::optional<PendingTrial>> read_pending_trial(std::string_view text) {
  return from_text<std::optional<PendingTrial>>(text);
}
Result<std::vector<ChatMessage>> read_chat_messages(std::string_view text) {
  return from_text<std::vector<ChatMessage>>(text);
}
Result<Profile> read_profile(std::string_view text) { return from_text<Profile>(text); }
Result<WeightOutcome> read_weight_outcome(std::string_view text) { return from_text<WeightOutcome>(text); }
Result<std::string> read_text_record(std::string_view text) { return from_text<std::string>(text); }
Result<std::vector<std::string>> json_string_list(const json::Value& value) {
  return json::read_json<std::vector<std::string>>(value);
}

// ---- public writers ----
// Records holding paths are written with try_write_text: a path that is not
// Unicode fails the write instead of being stored changed.

Result<std::string> write_roots(const Roots& r) { return json::try_write_text(r); }
Result<std::string> write_path_list(const std::vector<std::filesystem::path>& paths) {
  return json::try_write_text(paths);
}
// Holds neither paths nor free JSON values, so the write has no failure to report and returns the
// text itself.
std::string write_download_settings(const DownloadSettings& d) { return json::write_text(d); }
std::string write_transfer(const Transfer& t) { return json::write_text(t); }
std::string write_model(const Model& m) { return json::write_text(m); }
// Gets the indented form by writing the compact text, parsing it again and dumping the tree, so
// the field list stays in model_record alone. The ordered parse is what keeps the declared field
// order.
std::string write_model_pretty(const Model& m) {
  auto ordered = json::parse_ordered(write_model(m));
  // The text was written a line earlier, so a failure here would be a bug in the program and not
  // bad input; hence a check and no Result.
  TX_CHECK(ordered.ok(), "a written model reads back");
  return ordered->dump(2);
}
Result<std::string> write_runtime_spec(const RuntimeSpec& r) { return json::try_write_text(r); }
Result<std::string> write_asset(const Asset& a) { return json::try_write_text(a); }
Result<std::string> write_workflow(const Workflow& w) { return json::try_write_text(w); }
Result<std::string> write_run_inputs(const RunInputs& r) { return json::try_write_text(r); }
Result<std::string> write_job(const Job& j) { return json::try_write_text(j); }
Result<std::string> write_pending_trial(const PendingTrial& p) { return json::try_write_text(p); }
std::string write_chat_messages(const std::vector<ChatMessage>& messages) {
  return json::write_text(messages);
}
std::string write_profile(const Profile& p) { return json::write_text(p); }
std::string write_weight_outcome(const WeightOutcome& o) { return json::write_text(o); }
// The enumeration value is the index, so paused, the sixth member, gives entry 5, "paused". The
// names must stay in enumeration order, and a value cast from an out-of-range number would read
// past the array.
std::string_view weight_status_name(WeightStatus s) { return kWeightStatusNames[static_cast<std::size_t>(s)]; }
std::string write_text_record(std::string_view text) { return json::write_text(std::string(text)); }
Result<std::string> write_path_record(const std::filesystem::path& path) {
  return json::try_write_text(path);
}

// Indexes by enumeration value under the same rule as weight_status_name: model_scope is 1 and
// gives the second name.
std::string_view source_provider_name(SourceProvider p) {
  return kSourceProviderNames[static_cast<size_t>(p)];
}
std::string_view audio_format_name(AudioFormat f) { return kAudioFormatNames[static_cast<size_t>(f)]; }

// Reads the text before the first dot and the text between the first two dots, and ignores the
// rest: "2.4.1" gives 2 and 4, "3" gives 3 and 0. An absent text or an unreadable major part, as
// in "v3.1", gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  auto part = [](std::string_view p) -> std::optional<std::uint32_t> {
    // from_chars takes no plus sign, so a single one is dropped by hand; the next line refuses a
    // second sign and an empty part.
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (p.empty() || p[0] == '+' || p[0] == '-') return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The first test catches overflow, such as 4294967296 for 32 bits; the second catches text
    // left after the digits, such as "12a", which from_chars alone would accept as 12.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    return v;
  };
  size_t dot = t.find('.');
  // Without a dot, find gives npos and substr then takes the whole text as the major part.
  auto major = part(t.substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = t.substr(dot + 1);
    // An unreadable minor part counts as 0 and does not fail the whole: "3.", "3.x" and "2.10rc1"
    // give minor 0, the last because digits followed by letters are refused as a whole.
    minor = part(rest.substr(0, rest.find('.'))).value_or(0);
  }
  return std::pair{*major, minor};
}

}  // namespace tessarix::studio

namespace tessarix::json {

// Works in two passes. The first walks the object, reads started_at on the spot and sets the other
// values aside as raw text; the second reads stage, node and steps from that text. Keys may come
// in any order.
Result<studio::TrialProgress> Codec<studio::TrialProgress>::read(Source& s) {
  TX_TRY(s.begin_object("struct TrialProgress"));
  // An optional, so that a started_at of 0 is still told apart from a missing or repeated one.
  std::optional<std::uint64_t> started_at;
  std::vector<std::pair<std::string, std::string>> collected;
  for (;;) {
    TX_ASSIGN_OR_RETURN(std::optional<std::string> key, s.next_key());
    if (!key) break;
    if (*key == "started_at") {
      if (started_at) return s.error(duplicate_field_message("started_at"));
      TX_ASSIGN_OR_RETURN(std::uint64_t t, Codec<std::uint64_t>::read(s));
      started_at = t;
      continue;
    }
    // Kept as text: a Value would fold a key given twice inside it. A value
    // source has no such keys, and reading it whole counts its nesting.
    std::string raw;
    // Only a text source can hand over the untouched characters of a value; another source gives a
    // Value, which is written out again so that the second pass has text in both cases.
    if (dynamic_cast<TextSource*>(&s) != nullptr) {
      TX_ASSIGN_OR_RETURN(raw, s.read_raw());
    } else {
      TX_ASSIGN_OR_RETURN(Value v, s.read_value());
      raw = json::write(v);
    }
    // Unknown keys are collected too, and repeats are kept; both are sorted out in the second
    // pass.
    collected.emplace_back(std::move(*key), std::move(raw));
  }
  TX_TRY(s.end_object());
  // Checked before the collected values are looked at, so an object with a bad stage and no
  // started_at is reported for the missing started_at.
  if (!started_at) return s.error(missing_field_message("started_at"));

  // Collected values read by the same rules, the errors placed here.
  auto at_end = [&](const Error& e) { return s.error(e.text()); };
  studio::TrialProgress out;
  out.started_at = *started_at;
  // These record that a key was seen, not that it had a value, so a node given as null and then
  // again is still a repeat.
  bool stage = false, node = false, steps = false;
  for (const auto& [key, raw] : collected) {
    // The pointer marks the key as seen and also identifies it: the comparisons with &stage, &node
    // and &steps below choose the checks and the codec by it.
    bool* seen = key == "stage" ? &stage : key == "node" ? &node : key == "steps" ? &steps : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return s.error(duplicate_field_message(key));
    *seen = true;
    // The keys of an object value, each as often as it is given.
    std::vector<std::string> keys;
    if (!raw.empty() && raw.front() == '{') {
      // A separate scan over the raw text lists the keys with their repeats, which have to be
      // known before the parse below folds them together.
      TextSource scan(raw);
      TX_TRY(scan.begin_object(""));
      for (;;) {
        TX_ASSIGN_OR_RETURN(std::optional<std::string> k, scan.next_key());
        if (!k) break;
        // The value has to be passed over before the scan can reach the next key.
        TX_TRY(scan.skip_value());
        keys.push_back(std::move(*k));
      }
    }
    auto given = [&](std::string_view k) { return std::count(keys.begin(), keys.end(), k); };
    // An object given for the stage must have exactly one key, counted with repeats: {"a":1,"a":2}
    // counts as two and is refused, though parsing would fold it to one. A stage that is not an
    // object skips this test.
    if (&stage == seen && !raw.empty() && raw.front() == '{' && keys.size() != 1)
      return s.error(invalid_value_message("map", "map with a single key"));
    // Only the two counters are checked, so {"completed":1,"completed":2,"total":5} fails while a
    // repeated unknown key passes.
    if (&steps == seen)
      for (const char* counter : {"completed", "total"})
        if (given(counter) > 1) return s.error(duplicate_field_message(counter));
    // keep_last can fold repeats here because those that matter were refused just above.
    TX_ASSIGN_OR_RETURN(Value value, parse(raw, Duplicates::keep_last));
    ValueSource inner(value, ValueSource::Flavor::content);
    if (&stage == seen) {
      auto r = Codec<studio::TrialStage>::read(inner);
      // The inner source covers only this one value, so its message is raised again on the outer
      // source.
      if (!r.ok()) return at_end(r.error());
      out.stage = *r;
    } else if (&node == seen) {
      auto r = Codec<std::optional<std::string>>{}.read(inner);
      if (!r.ok()) return at_end(r.error());
      out.node = std::move(*r);
    } else {
      auto r = Codec<std::optional<studio::TrialSteps>>{}.read(inner);
      if (!r.ok()) return at_end(r.error());
      out.steps = *r;
    }
  }
  // Of the collected keys only stage is required; without node or steps the result keeps them
  // empty. As this comes after the loop, an error in node or steps is reported before a missing
  // stage.
  if (!stage) return s.error(missing_field_message("stage"));
  return out;
}

// Writes all four keys each time, even when node or steps is unset, unlike the optional fields
// that declarations above leave out. The order is fixed by these calls, and a new field has to be
// added both here and in read.
void Codec<studio::TrialProgress>::write(Writer& w, const studio::TrialProgress& p) {
  w.begin_object();
  w.key("stage");
  Codec<studio::TrialStage>::write(w, p.stage);
  w.key("node");
  Codec<std::optional<std::string>>{}.write(w, p.node);
  w.key("steps");
  Codec<std::optional<studio::TrialSteps>>{}.write(w, p.steps);
  w.key("started_at");
  w.number(p.started_at);
  w.end_object();
}

}  // namespace tessarix::json
