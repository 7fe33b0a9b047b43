// One conversation turn answered by an outside assistant program: the
// program runs read-only in a scratch folder, gets one prompt (the
// installation check, the recent conversation, the owner's message) on its
// standard input, and its line-delimited JSON events become the reply,
// streamed live and stored with the turn's events.
//
//   ExternalTurnInputs in{studio, desk.emit, *run, session, message, *session.external, clock};
//   Result<json::Value> outcome = run_external_turn(in);   // {"outcome": "completed"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/studio_agent/events.h"
#include "src/studio_agent/external.h"
#include "src/studio_agent/registry.h"
#include "src/studio_agent/session.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::size_t kMaxExternalMessageBytes = 12000;
inline constexpr std::size_t kMaxExternalReplyBytes = 131072;
inline constexpr std::size_t kMaxExternalEventLine = 1048576;

// --- The parts of the prompt ---

// The newest "install_end" event, or none.
const json::Value* rfind_event(const std::vector<json::Value>& events);
// {outcome, detail}: the event's outcome and the first line of its text
// without links or token parameters, cut to 240 characters.
std::optional<json::Value> external_turn_outcome(const json::Value* install_end);
std::vector<std::string> outcome_detail_words(std::string_view line);
// What the install still lacks, as the outside program reads it; never fails.
json::Value external_install_check(studio::Studio& studio, const studio::InstallationFollowUp& follow_up,
                                   const std::optional<json::Value>& last_result);
// The newest eight user and assistant texts, newest first, each cut to
// 1200 characters.
std::vector<json::Value> external_history(const std::vector<json::Value>& events);
std::string external_prompt(const json::Value& install_check, const json::Value& history, std::string_view message);
// The texts of the "text" blocks of a message's content list.
std::vector<std::string> event_text_parts(const json::Value& blocks);

// --- The turn ---

struct ExternalTurnInputs {
  studio::Studio& studio;
  EmitFn emit;
  ActiveRun& run;     // the session id and its cancel signal
  Session& session;   // title and `updated` are changed in place
  std::string message;  // trimmed by the run action
  ExternalKind kind;
  const util::Clock& clock;
  EnvLookup env = process_env();
};

// {outcome}: "completed", "cancelled" or "failed", with a stored "turn_end";
// an error only before "turn_start" is stored, or when storing fails. The
// program's whole tree is ended and its folder removed before it returns.
Result<json::Value> run_external_turn(ExternalTurnInputs in);

// The arguments one turn gives the program (after its path).
std::vector<std::string> external_turn_args(ExternalKind kind, const std::optional<ExternalModel>& model,
                                            const std::string& reply_file);

}  // namespace tessarix::studio_agent
