#include "studio-core/records/shown_job.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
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

// A value the writer puts out byte for byte: a literal, or a string with
// nothing to escape.
bool written_as_is(std::string_view v) {
  if (v == "true" || v == "false" || v == "null") return true;
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  const std::string_view inner = v.substr(1, v.size() - 2);
  for (char c : inner)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  return json::is_utf8(inner);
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

// The job read with the memo's stand-in in place of its known workflow; a
// workflow of the same bytes in the same place reads the same, so the job
// reads exactly when this does. Nothing when anything fails: the caller
// then reads the job whole, for its error.
std::optional<ShownJob> read_with_stand_in(const std::vector<Member>& members, const Member& workflow,
                                           const JobWorkflowMemo::Known& known) {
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

  // write_sorted of the whole is its members', in key order.
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  std::string view;
  view.reserve(reduced.size() - known.stand_in.size() + known.sorted.size() + 16);
  view += '{';
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      if (order[i - 1]->key == order[i]->key) return std::nullopt;
      view += ',';
    }
    view += '"';
    view += order[i]->key;
    view += '"';
    view += ':';
    if (order[i] == &workflow) {
      view += known.sorted;
    } else if (written_as_is(order[i]->text)) {
      view += order[i]->text;
    } else if (!json::append_sorted(view, order[i]->text)) {
      auto sorted = json::write_sorted(order[i]->text);
      if (!sorted.ok()) return std::nullopt;
      view += *sorted;
    }
  }
  view += '}';
  return ShownJob{std::move(job->status), known.id, std::move(view)};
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

Result<ShownJob> read_shown_job(std::string_view text, JobWorkflowMemo& memo) {
  auto members = members_of(text);
  const Member* workflow = members ? only_workflow(*members) : nullptr;
  if (workflow) {
    if (auto known = memo.find(workflow->text)) {
      if (auto shown = read_with_stand_in(*members, *workflow, *known)) return std::move(*shown);
    }
  }
  TX_ASSIGN_OR_RETURN(Job job, read_job(text));
  ShownJob shown{std::move(job.status), job.workflow.id, json::write_sorted(text)};
  if (workflow && shown.view.ok()) {
    Workflow stand_in;
    stand_in.id = job.workflow.id;
    auto stand_in_text = write_workflow(stand_in);
    auto sorted = json::write_sorted(workflow->text);
    if (stand_in_text.ok() && sorted.ok())
      memo.add(std::string(workflow->text), JobWorkflowMemo::Known{job.workflow.id, std::move(*stand_in_text), std::move(*sorted)});
  }
  return shown;
}

}  // namespace tessarix::studio
