/*
 * Turns the shared enumerations, model entries and token counts into JSON and back, and sums the
 * token usage of a turn. Enumerations are written by indexing their name tables and read through
 * the codecs declared in the header. Usage takes a longer path: deserialize_usage reads it from
 * single events, summarize_turn_usage adds these up with the reply still streaming, and
 * serialize_usage writes the sum. An unknown number is an empty optional all the way and becomes
 * null in the output, so it is not mistaken for zero.
 */
#include "src/studio_agent/values.h"

#include <cmath>
#include <limits>

#include "core/util/numbers.h"

namespace tessarix::studio_agent {

// The name tables must keep the order of the enumerators, since the value is the index.
std::string_view permission_name(SessionPermission p) { return kPermissionNames[static_cast<std::size_t>(p)]; }
json::Value permission_to_json(SessionPermission p) { return std::string(permission_name(p)); }

Result<SessionPermission> session_permission_arg(const json::Value& value) {
  return json::read_json<SessionPermission>(value);
}

std::string_view external_kind_name(ExternalKind k) { return kExternalKindNames[static_cast<std::size_t>(k)]; }
json::Value external_kind_to_json(ExternalKind k) { return std::string(external_kind_name(k)); }

Result<ExternalKind> parse_external_kind(const json::Value& value) { return json::read_json<ExternalKind>(value); }

std::string_view external_kind_label(ExternalKind k) {
  switch (k) {
    case ExternalKind::codex: return "Codex";
    case ExternalKind::trae: return "TRAE";
    case ExternalKind::work_buddy: return "WorkBuddy";
  }
  return "";
}

const json::Record<ExternalModel>& external_model_record() {
  // Built once on first use and never deleted, so the reference stays valid even during program
  // shutdown.
  static const auto* r = [] {
    auto* rec = new json::Record<ExternalModel>("ExternalModel");
    rec->required("id", &ExternalModel::id).required("name", &ExternalModel::name).required("is_default",
                                                                                              &ExternalModel::is_default);
    return rec;
  }();
  return *r;
}

json::Value serialize_external_model(const ExternalModel& m) {
  return json::Value{{"id", m.id}, {"name", m.name}, {"is_default", m.is_default}};
}

namespace {

// null, or a non-negative integer of up to 64 bits; anything else is bad.
bool read_count(const json::Value& v, std::optional<std::uint64_t>& out) {
  // out stays as the caller passed it, which is empty, so null and a missing key both mean
  // unknown.
  if (v.is_null()) return true;
  out = json::as_u64(v);
  return out.has_value();
}

json::Value opt(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }
// JSON has no infinity or NaN, so such a time or rate is written as null.
json::Value opt(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json::Value(*v) : json::Value();
}

}  // namespace

std::optional<Usage> deserialize_usage(const json::Value& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("model_usage");
  if (it == event.end() || !it->is_object()) return std::nullopt;
  Usage u;
  for (auto [key, field] : {std::pair{"input_tokens", &u.input_tokens}, std::pair{"output_tokens", &u.output_tokens},
                            std::pair{"timed_tokens", &u.timed_tokens}}) {
    auto f = it->find(key);
    // One bad count drops the whole usage: an input count of -3 next to a good output count still
    // yields none.
    if (f != it->end() && !read_count(*f, *field)) return std::nullopt;
  }
  auto ms = it->find("generation_ms");
  if (ms != it->end() && !ms->is_null()) {
    if (!ms->is_number()) return std::nullopt;
    u.generation_ms = ms->get<double>();
  }
  return u;
}

json::Value usage_to_json(const Usage& u) {
  return json::Value{{"input_tokens", opt(u.input_tokens)},
                     {"output_tokens", opt(u.output_tokens)},
                     {"timed_tokens", opt(u.timed_tokens)},
                     {"generation_ms", opt(u.generation_ms)}};
}

json::Value serialize_usage(const TurnUsageSummary& s) {
  return json::Value{{"input_tokens", opt(s.input_tokens)},
                     {"output_tokens", opt(s.output_tokens)},
                     {"tokens_per_second", opt(s.tokens_per_second)}};
}

std::optional<TurnUsageSummary> summarize_turn_usage(const std::vector<json::Value>& events,
                                                    const std::optional<Usage>& in_flight) {
  // A field stays known only while every usage of the turn has it.
  std::optional<Usage> total;
  auto count = [&](const std::optional<Usage>& u) {
    // A usage with no known field is skipped; adding it would turn the totals unknown.
    if (!u || (!u->input_tokens && !u->output_tokens && !u->timed_tokens && !u->generation_ms)) return;
    // The first usage found is copied whole, since adding to empty totals would leave them
    // unknown.
    if (!total) {
      total = *u;
      return;
    }
    auto add = [](std::optional<std::uint64_t>& sum, const std::optional<std::uint64_t>& v) {
      sum = sum && v ? std::optional(util::saturating_add(*sum, *v)) : std::nullopt;
    };
    add(total->input_tokens, u->input_tokens);
    add(total->output_tokens, u->output_tokens);
    add(total->timed_tokens, u->timed_tokens);
    total->generation_ms =
        total->generation_ms && u->generation_ms ? std::optional(*total->generation_ms + *u->generation_ms) : std::nullopt;
  };
  // Without a turn_start the whole list counts.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->is_object() && it->value("type", json::Value()) == "turn_start") break;
    count(deserialize_usage(*it));
  }
  count(in_flight);
  if (!total) return std::nullopt;
  TurnUsageSummary s{total->input_tokens, total->output_tokens, std::nullopt};
  // Guards the division; 150 tokens in 1500 ms give 150 * 1000 / 1500 = 100 per second.
  if (total->timed_tokens && total->generation_ms && *total->timed_tokens != 0 && *total->generation_ms > 0) {
    double tps = static_cast<double>(*total->timed_tokens) * 1000.0 / *total->generation_ms;
    if (std::isfinite(tps)) s.tokens_per_second = tps;
  }
  return s;
}

}  // namespace tessarix::studio_agent
