// Workflow installs started from a conversation, without a model turn: the
// `setup_run` action installs a workflow and proves it with one trial run;
// a trial that cannot run yet for missing files or nodes is left as a
// pending trial, which `setup_auto_trial` starts once everything is in
// place, `setup_update_inputs` gives new inputs and `setup_cancel_waiting`
// drops. Each step of an install is a session event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/session.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/records/records.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kPendingTrialKind = "workflow-pending-trial";
inline constexpr std::string_view kTextViewOnly = "当前对话仅允许查看。请调整输入框下方的会话权限后重试。";
inline constexpr std::string_view kTextNoInstallRecord = "当前对话还没有工作流安装记录";
inline constexpr std::string_view kTextInstallRunning = "当前安装正在运行";
inline constexpr std::string_view kTextTrialStarted = "试跑已开始，可以使用暂停按钮";
inline constexpr std::string_view kTextWaitCancelled = "已取消依赖齐全后的自动试跑";
inline constexpr std::string_view kTextAutoRecheck = "所需文件和节点已就绪，正在自动复查并试跑";
inline constexpr std::string_view kTextWaitingSuffix = "。依赖齐全后将自动复查并试跑。";
inline constexpr std::string_view kTextTrialRefused = "机主未允许本次自动试跑";
inline constexpr std::string_view kTextTrialStopped = "已停止自动试跑";
inline constexpr std::string_view kTextTrialTimedOut = "等待机主确认超时，本次自动试跑没有执行";

// The conversation's latest install: the newest "install_start" event that
// carries an `installation` object, else the workflow the session is bound
// to with its stored install inputs; none when neither exists.
Result<std::optional<InstallationFollowUp>> latest_install_record(studio::StudioStore& store, const Session& session,
                                                                  const std::vector<json::Value>& events);

Result<std::optional<studio::PendingTrial>> get_pending_trial(studio::StudioStore& store, const std::string& session);
Status save_pending_trial(studio::StudioStore& store, const std::string& session, const studio::PendingTrial& trial);
Status clear_pending_trial(studio::StudioStore& store, const std::string& session);
// Every record, newest row first; a cleared one is empty.
Result<std::vector<std::optional<studio::PendingTrial>>> list_pending_trials(studio::StudioStore& store);

// A trial waits while something an install can still supply is missing.
bool should_wait_for_dependencies(const Result<studio::DependencyReport>& report);

struct ConversationInstallRequest {
  Session session;
  InstallationFollowUp installation;
  bool install_nodes = false;
  // Only for an automatic trial: the ticket the chosen pending trial had.
  std::optional<std::string> expected_ticket;
};

// {outcome: completed, cancelled, waiting or blocked}; null when an
// automatic trial is no longer current.
Result<json::Value> start_conversation_install(StudioAgent& agent, const AgentDesk& desk,
                                               const std::shared_ptr<studio::Studio>& studio,
                                               ConversationInstallRequest request);

Result<json::Value> setup_run_action(StudioAgent& agent, const AgentDesk& desk,
                                     const std::shared_ptr<studio::Studio>& studio, const json::Value& args);
Result<json::Value> setup_update_inputs_action(StudioAgent& agent, studio::Studio& studio, const json::Value& args);
Result<json::Value> setup_cancel_waiting_action(StudioAgent& agent, const AgentDesk& desk, studio::Studio& studio,
                                                const json::Value& args);
Result<json::Value> setup_auto_trial_action(StudioAgent& agent, const AgentDesk& desk,
                                            const std::shared_ptr<studio::Studio>& studio);

}  // namespace tessarix::studio_agent
