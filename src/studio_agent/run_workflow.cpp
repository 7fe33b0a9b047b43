/*
 * Turns a model's request for a workflow run into a queued job. run_workflow_tool validates the
 * arguments and builds the request, run_workflow_approval_args reduces it to the canonical
 * arguments, and run_workflow_road asks the owner with those and then runs the tool with them
 * under the operation lock. Because the canonical form uses the same keys the validation reads,
 * submit_run_workflow can check it again from scratch before queueing.
 */
#include "src/studio_agent/run_workflow.h"

#include "src/studio_agent/provider.h"
#include "src/studio_agent/command.h"
#include "src/studio_agent/studio_tools.h"
#include "src/studio_agent/text.h"
#include "studio-core/jobs/enqueue.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/studio/chat_endpoint.h"

namespace tessarix::studio_agent {

namespace {

// The words a model uses for "the workflow's own checkpoint".
bool default_checkpoint_word(std::string_view s) {
  // Lowers ASCII letters of `s` only, so `word` must be given in lower case: "NONE" and "None"
  // both match "none". Bytes of Chinese text pass through unchanged.
  auto ascii_equal = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return s.empty() || ascii_equal("null") || ascii_equal("none") || ascii_equal("default") || s == "默认" ||
         s == "默认权重";
}

}  // namespace

Result<WorkflowRequest> run_workflow_tool(studio::Studio& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string workflow_id, json_require_text(args, "workflow_id"));
  auto& store = studio.store();
  TX_ASSIGN_OR_RETURN(auto workflow,
                      studio::get_record<studio::Workflow>(store, "workflow", workflow_id, studio::read_workflow));
  if (!workflow) return Error(std::string(kTextNoSuchWorkflow));
  if (workflow->graph.empty()) return Error(std::string(kTextCanvasNotReady));
  TX_ASSIGN_OR_RETURN(std::string prompt, json_require_text(args, "prompt"));
  auto chat = studio::local_chat_endpoint(studio);
  if (!chat) return Error(std::string(kTextStartLocalModel));
  // The chat model has to be on the CPU, since the job needs ComfyUI to run beside it.
  if (!chat->cpu) return Error(std::string(kTextChatNeedsCpu));

  const json::Value& given = action_arg(args, "checkpoint");
  // An absent or non-string checkpoint becomes empty text, which counts as the default.
  std::string checkpoint(trim(given.is_string() ? given.get_ref<const std::string&>() : std::string()));
  std::string checkpoint_name;
  if (default_checkpoint_word(checkpoint)) {
    // All spellings of the default collapse to "", so "None" and a missing checkpoint give equal
    // approval arguments and one memo key.
    checkpoint.clear();
  } else {
    TX_ASSIGN_OR_RETURN(auto model, studio::get_record<studio::Model>(store, "model", checkpoint, studio::read_model));
    if (!model) return Error(std::string(kTextNoSuchModel));
    if (model->role != "checkpoints") return Error(std::string(kTextNeedsCheckpoint));
    checkpoint_name = model->name;
  }

  WorkflowRequest request;
  request.workflow_id = workflow_id;
  request.workflow_name = workflow->name;
  request.checkpoint_name = std::move(checkpoint_name);
  request.inputs.prompt = prompt;
  // Size and steps are fixed here; the model's arguments cannot change them.
  request.inputs.width = 512;
  request.inputs.height = 512;
  request.inputs.steps = 1;
  request.inputs.checkpoint = checkpoint;
  return request;
}

// The names are left out on purpose: these arguments identify the run, and a rename must not
// change them.
json::Value run_workflow_approval_args(const WorkflowRequest& request) {
  return json::Value{{"checkpoint", request.inputs.checkpoint},
                     {"prompt", request.inputs.prompt},
                     {"workflow_id", request.workflow_id}};
}

// Validates anew because the workflow, model or chat engine may have changed since the approval.
// The studio is marked in use only after the job was queued.
Result<json::Value> submit_run_workflow(studio::Studio& studio, const json::Value& approval_args) {
  TX_ASSIGN_OR_RETURN(WorkflowRequest request, run_workflow_tool(studio, approval_args));
  TX_ASSIGN_OR_RETURN(studio::Job job, studio::queue_job(studio, request.workflow_id, std::move(request.inputs)));
  studio.studio_in_use = true;
  return json::Value{{"id", job.id}, {"note", std::string(kTextJobSubmitted)}, {"status", job.status}};
}

Result<json::Value> run_workflow_road(ToolInvocation& t) {
  TurnContext& turn = t.turn;
  TX_ASSIGN_OR_RETURN(WorkflowRequest request, run_workflow_tool(*turn.studio, t.args));
  const json::Value approval = run_workflow_approval_args(request);
  const std::string key = std::string(t.row.spec.name) + ":" + json::write(approval);
  // An identical call gets the earlier answer before the owner is asked, so a repeat neither asks
  // again nor queues a second job.
  if (auto hit = t.memo.find(key); hit != t.memo.end()) return *hit;
  // The owner is asked by the workflow's name; the run takes its id.
  json::Value asked = approval;
  if (!request.workflow_name.empty()) asked["workflow_name"] = request.workflow_name;
  if (!request.checkpoint_name.empty()) asked["checkpoint_name"] = request.checkpoint_name;
  TX_TRY(t.approve(std::move(asked)));

  json::Value answer;
  {
    TX_ASSIGN_OR_RETURN(auto held, lock_operation(turn.worker.operation_lock, turn.cancel()));
    // Cancellation may have come while waiting for the lock, so it is looked at once more before
    // anything is submitted.
    if (turn.cancel().cancelled()) return cancelled_error();
    if (turn.worker.busy_state) TX_TRY(turn.worker.busy_state());
    // Runs `approval`, not `asked`, whose added names serve the question alone.
    TX_ASSIGN_OR_RETURN(answer, run_studio_tool(*turn.studio, t.row.spec.name, approval));
  }
  // Reached on success only; a refused or failed call is not remembered and can be tried again.
  t.memo[key] = answer;
  return answer;
}

}  // namespace tessarix::studio_agent
