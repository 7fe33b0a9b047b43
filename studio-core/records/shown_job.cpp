#include "studio-core/records/shown_job.h"

#include <optional>
#include <vector>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "studio-core/records/output_path.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

namespace {

struct Member {
  std::string_view key;  // as written: plain text, no escapes
  std::string_view text;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members of an object text, split by its structure alone, or nothing
// for any other text or a key with escapes or bytes beyond ASCII. Each
// value's own text is not checked here: every one is read again, alone or
// in the job, before anything is taken from it.
std::optional<std::vector<Member>> members_of(std::string_view text) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_space(text[at])) ++at;
  };
  skip_space();
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  std::vector<Member> out;
  skip_space();
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skip_space();
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t key = ++at;
      while (at < text.size() && text[at] != '"') {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
        ++at;
      }
      if (at >= text.size()) return std::nullopt;
      const std::string_view name = text.substr(key, at - key);
      ++at;
      skip_space();
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      ++at;
      skip_space();
      // One value: a string, or brackets matched outside strings, or a
      // scalar up to the next comma, brace or space.
      const std::size_t begin = at;
      int depth = 0;
      bool in_string = false;
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
          if (c == '\\') ++at;
          else if (c == '"') in_string = false;
          if (depth == 0 && !in_string) {
            ++at;
            break;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) break;
          if (--depth == 0) {
            ++at;
            break;
          }
        } else if (depth == 0 && (c == ',' || is_space(c))) {
          break;
        }
      }
      if (at > text.size() || at == begin || depth != 0 || in_string) return std::nullopt;
      out.push_back({name, text.substr(begin, at - begin)});
      skip_space();
      if (at >= text.size()) return std::nullopt;
      if (text[at] == '}') {
        ++at;
        break;
      }
      if (text[at] != ',') return std::nullopt;
      ++at;
    }
  }
  skip_space();
  if (at != text.size()) return std::nullopt;
  return out;
}

const Member* only_workflow(const std::vector<Member>& members) {
  const Member* found = nullptr;
  for (const Member& m : members) {
    if (m.key != "workflow") continue;
    if (found) return nullptr;  // given twice: the reader names it
    found = &m;
  }
  return found;
}

// The `progress` member as the list shows it: an object, keys ascending;
// nothing for any other value.
std::optional<std::string> progress_of(std::string_view member) {
  auto sorted = json::write_sorted(member);
  if (!sorted.ok() || sorted->empty() || sorted->front() != '{') return std::nullopt;
  return std::move(*sorted);
}

std::optional<std::string> progress_member(const std::vector<Member>* members, std::string_view text) {
  if (members) {
    for (const Member& m : *members)
      if (m.key == "progress") return progress_of(m.text);
    return std::nullopt;
  }
  auto whole = json::parse(text);
  if (!whole.ok() || !whole->is_object()) return std::nullopt;
  auto it = whole->find("progress");
  if (it == whole->end()) return std::nullopt;
  return progress_of(json::write(*it));
}

void optional_number(json::Writer& w, const std::optional<std::uint32_t>& n) {
  if (n) {
    w.number(static_cast<std::uint64_t>(*n));
  } else {
    w.null();
  }
}

// A member of a typed value, its keys ascending.
template <class T>
Status put_sorted(json::Writer& w, std::string_view key, const T& value) {
  TX_ASSIGN_OR_RETURN(json::Value v, json::to_value(value));
  w.key(key);
  w.value(v);
  return {};
}

// The workflow as the list shows it: its id and name.
std::string workflow_entry(const Workflow& workflow) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(workflow.id);
  w.key("name");
  w.string(workflow.name);
  w.end_object();
  return w.take();
}

// A job that reached a final status, by its finish time.
bool has_ended(const Job& job) {
  return job.finished_at && is_final_status(job.status);
}

// The job as the list shows it, keys ascending at every level: `id`,
// `status`, `message`, `created`, `started_at` (while it has not ended) and
// `finished_at` when set, `workflow` as its id and name, `outputs` without
// their digests, `lipsync_trial` when set, the stored `progress` object
// when there is one, and the request's `prompt` and `overrides`. An
// output's `id` is left out when it is the job's id, ":" and the output's
// place in the list, and its `path` when it is the
// file collection archives it as under `outputs_folder`: the page puts both
// back from the same parts. An ended job's start is shown only by its
// detail. The whole job is the `job` action's.
Result<std::string> list_entry(const Job& job, std::string_view workflow, const std::optional<std::string>& progress,
                               const std::filesystem::path& outputs_folder) {
  json::Writer w;
  w.reserve(512);
  w.begin_object();
  w.key("created");
  w.number(job.created);
  if (job.finished_at) {
    w.key("finished_at");
    w.number(*job.finished_at);
  }
  w.key("id");
  w.string(job.id);
  if (job.lipsync_trial) TX_TRY(put_sorted(w, "lipsync_trial", *job.lipsync_trial));
  w.key("message");
  w.string(job.message);
  w.key("outputs");
  w.begin_array();
  for (std::size_t index = 0; index < job.outputs.size(); ++index) {
    const Asset& a = job.outputs[index];
    w.begin_object();
    if (a.audio) TX_TRY(put_sorted(w, "audio", *a.audio));
    w.key("bytes");
    w.number(a.bytes);
    w.key("height");
    optional_number(w, a.height);
    const std::string_view id = a.id;
    const std::string place = ":" + std::to_string(index);
    if (!(id.size() == job.id.size() + place.size() && id.starts_with(job.id) && id.ends_with(place))) {
      w.key("id");
      w.string(a.id);
    }
    w.key("kind");
    w.string(a.kind);
    w.key("name");
    w.string(a.name);
    // Compared as text: a path spelled otherwise is the record's own.
    if (outputs_folder.empty() ||
        a.path.native() != archived_output_path(outputs_folder, job.id, index, a.name).native()) {
      w.key("path");
      json::Codec<std::filesystem::path>::write(w, a.path);
    }
    w.key("width");
    optional_number(w, a.width);
    w.end_object();
  }
  w.end_array();
  // The prompt the owner reads the job by: the request's own, or for an
  // imported workflow the override of its prompt field, which the page
  // finds by the workflow's fields. Apart from `request`, which only the
  // whole job carries.
  TX_TRY(put_sorted(w, "overrides", job.request.overrides));
  if (progress) {
    w.key("progress");
    w.raw(*progress);
  }
  w.key("prompt");
  w.string(job.request.prompt);
  if (job.started_at && !has_ended(job)) {
    w.key("started_at");
    w.number(*job.started_at);
  }
  w.key("status");
  w.string(job.status);
  w.key("workflow");
  w.raw(workflow);
  w.end_object();
  if (w.failure()) return Error(*w.failure());
  return w.take();
}

ShownJob shown(Job job, std::string_view workflow, const std::optional<std::string>& progress,
             const std::filesystem::path& outputs_folder) {
  auto entry = list_entry(job, workflow, progress, outputs_folder);
  return ShownJob{std::move(job.status), std::move(job.workflow.id), std::move(entry)};
}

// The job read with the memo's stand-in in place of its known workflow; a
// workflow of the same bytes in the same place reads the same, so the job
// reads exactly when this does. Nothing when anything fails: the caller
// then reads the job whole, for its error.
std::optional<ShownJob> read_with_stand_in(const std::vector<Member>& members, const Member& workflow,
                                           const JobWorkflowMemo::Known& known,
                                           const std::filesystem::path& outputs_folder) {
  std::string reduced = "{";
  for (const Member& m : members) {
    if (reduced.size() > 1) reduced += ',';
    reduced += '"';
    reduced += m.key;
    reduced += '"';
    reduced += ':';
    reduced += &m == &workflow ? known.stand_in : m.text;
  }
  reduced += '}';
  auto job = read_job(reduced);
  if (!job.ok()) return std::nullopt;
  return shown(std::move(*job), known.sorted, progress_member(&members, reduced), outputs_folder);
}

}  // namespace

std::shared_ptr<const JobWorkflowMemo::Known> JobWorkflowMemo::find(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(text);
  return it == known_.end() ? nullptr : it->second;
}

void JobWorkflowMemo::add(std::string text, Known known) {
  std::lock_guard lock(mu_);
  if (known_.size() >= kMaxTexts) known_.clear();
  known_.emplace(std::move(text), std::make_shared<const Known>(std::move(known)));
}

std::size_t JobWorkflowMemo::size() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

Result<ShownJob> read_shown_job(std::string_view text, JobWorkflowMemo& memo,
                                const std::filesystem::path& outputs_folder) {
  auto members = members_of(text);
  const Member* workflow = members ? only_workflow(*members) : nullptr;
  if (workflow) {
    if (auto known = memo.find(workflow->text)) {
      if (auto found = read_with_stand_in(*members, *workflow, *known, outputs_folder)) return std::move(*found);
    }
  }
  TX_ASSIGN_OR_RETURN(Job job, read_job(text));
  std::string entry = workflow_entry(job.workflow);
  if (workflow) {
    Workflow stand_in;
    stand_in.id = job.workflow.id;
    if (auto stand_in_text = write_workflow(stand_in); stand_in_text.ok())
      memo.add(std::string(workflow->text), JobWorkflowMemo::Known{job.workflow.id, std::move(*stand_in_text), entry});
  }
  return shown(std::move(job), entry, progress_member(members ? &*members : nullptr, text), outputs_folder);
}

}  // namespace tessarix::studio
