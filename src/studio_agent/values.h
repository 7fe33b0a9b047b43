// The small value types that sessions, events, model listings and turn
// summaries share, with their JSON forms: enumerations by name (read also
// from a one-key object {"name": null}), records in declared field order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/local_chat/chat_stream.h"

namespace tessarix::studio_agent {

// How far the assistant may act without asking; the order is the level.
enum class SessionPermission { chat, read_only, confirm, risk_based, auto_studio };
inline constexpr std::array<std::string_view, 5> kPermissionNames{"chat", "read_only", "confirm", "risk_based",
                                                                  "auto_studio"};
inline int permission_level(SessionPermission p) { return static_cast<int>(p); }

enum class ExternalKind { codex, trae, work_buddy };
inline constexpr std::array<std::string_view, 3> kExternalKindNames{"codex", "trae", "work_buddy"};
inline constexpr std::array<ExternalKind, 3> kExternalKinds{ExternalKind::codex, ExternalKind::trae,
                                                            ExternalKind::work_buddy};

struct ExternalModel {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const ExternalModel&) const = default;
};

// Token counts of one model reply, as the stream reader gathers them.
using Usage = studio::ChatUsage;

struct TurnUsageSummary {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> tokens_per_second;
  bool operator==(const TurnUsageSummary&) const = default;
};

std::string_view permission_name(SessionPermission p);
json::Value permission_to_json(SessionPermission p);
// The `permission` argument and stored sessions: the name, or {"name": null}.
Result<SessionPermission> session_permission_arg(const json::Value& value);

std::string_view external_kind_name(ExternalKind k);
json::Value external_kind_to_json(ExternalKind k);
Result<ExternalKind> parse_external_kind(const json::Value& value);
// "Codex", "TRAE", "WorkBuddy".
std::string_view external_kind_label(ExternalKind k);

const json::Record<ExternalModel>& external_model_record();
json::Value serialize_external_model(const ExternalModel& m);

// The `model_usage` of an event, or none; malformed usage is no usage.
std::optional<Usage> deserialize_usage(const json::Value& event);
// All four keys, null where unknown.
json::Value usage_to_json(const Usage& u);
// All three keys, null where unknown.
json::Value serialize_usage(const TurnUsageSummary& s);
// Over the events of the turn, newest back to its "turn_start", and the
// usage of a reply still streaming; none when nothing carries a usage.
std::optional<TurnUsageSummary> summarize_turn_usage(const std::vector<json::Value>& events,
                                                    const std::optional<Usage>& in_flight = std::nullopt);

}  // namespace tessarix::studio_agent

namespace tessarix::json {
template <>
struct Codec<studio_agent::SessionPermission>
    : EnumCodec<studio_agent::SessionPermission, studio_agent::kPermissionNames> {};
template <>
struct Codec<studio_agent::ExternalKind> : EnumCodec<studio_agent::ExternalKind, studio_agent::kExternalKindNames> {};
template <>
struct Codec<studio_agent::ExternalModel>
    : RecordCodec<studio_agent::ExternalModel, &studio_agent::external_model_record> {};
}  // namespace tessarix::json
