/*
 * Enqueues requests under a job id given by the caller, after fitting the workflow to the request.
 * Both entry points load the workflow, edit nodes found by a fixed id and class, and move the
 * result into enqueue_job. An error in an earlier step returns before anything is enqueued.
 */
#include "studio-core/jobs/request_binding.h"

namespace tessarix::studio {

namespace {

// Id and class must both match, so a workflow whose nodes were renumbered gives nullptr instead of
// an edit to some other node. The pointer leads into `w` and must not be used after `w` is moved.
Node* node_of_class(Workflow& w, const char* id, std::string_view class_type) {
  auto it = w.graph.find(id);
  if (it == w.graph.end() || it->second.class_type != class_type) return nullptr;
  return &it->second;
}

bool is_speaker_entry(std::string_view name) {
  for (std::string_view ok : {"speaker_audio_1", "speaker_audio_2", "speaker_audio_3", "speaker_audio_4",
                              "speaker_audio_5"})
    if (name == ok) return true;
  return false;
}

}  // namespace

std::string job_uuid_text(const JobUuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so 16 bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

Result<Job> bind_media_api_request(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                                   const JobUuid& job_id, const std::optional<OutputSize>& size,
                                   const EnqueueOptions& options) {
  TX_ASSIGN_OR_RETURN(Workflow workflow, load_runnable_workflow(studio, workflow_id));
  if (size) {
    Node* scheduler = node_of_class(workflow, "15", "Ideogram4Scheduler");
    Node* latent = node_of_class(workflow, "17", "EmptyFlux2LatentImage");
    // Both nodes are checked before either is written, and both get the same size.
    if (!scheduler || !latent) return Error("工作流缺少画幅绑定节点");
    for (Node* n : {scheduler, latent}) {
      n->inputs["width"] = size->width;
      n->inputs["height"] = size->height;
    }
  }
  return enqueue_job(studio, std::move(workflow), std::move(inputs), job_uuid_text(job_id), options);
}

Result<Job> bind_speech_api_request(Studio& studio, const std::string& workflow_id, RunInputs inputs,
                                    const JobUuid& job_id, const std::vector<std::string>& speakers,
                                    const EnqueueOptions& options) {
  TX_ASSIGN_OR_RETURN(Workflow workflow, load_runnable_workflow(studio, workflow_id));
  // Without speakers the workflow is enqueued as loaded, and the speech node is not required.
  if (!speakers.empty()) {
    Node* speech = node_of_class(workflow, "1", "TessarinVoxCPM2Speech");
    if (!speech) return Error("工作流缺少多人语音节点");
    for (const std::string& name : speakers) {
      // Only the five exact names pass, so "speaker_audio_6" is refused. Entries set before a bad
      // name are dropped along with the local workflow.
      if (!is_speaker_entry(name)) return Error("无效的角色音频入口");
      speech->inputs[name] = "";
    }
  }
  return enqueue_job(studio, std::move(workflow), std::move(inputs), job_uuid_text(job_id), options);
}

}  // namespace tessarix::studio
