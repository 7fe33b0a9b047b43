// A job read for the list gives what read_job gives of its text and the
// list's entry of it, whether or not its workflow's bytes were read before
// in another job.
#include "studio-core/records/shown_job.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "studio-core/records/records.h"
#include "studio-core/records/views.h"

namespace tessarix::studio {
namespace {

// The job that the cases vary. Its output keeps the id "x:0", which is not the job's id with ":0"
// after it, so the list's entry must still carry that id.
Job sample_job(std::string workflow_id) {
  Job j;
  j.id = "00000000-0000-4000-8000-000000000001";
  j.workflow.id = std::move(workflow_id);
  j.workflow.name = "轻量文生图";
  j.workflow.revision = "1";
  j.workflow.graph["1"] = Node{"CheckpointLoaderSimple", {{"ckpt_name", "sdxs.safetensors"}}};
  // The escaped quotes and line break put backslashes inside the workflow's text, so members_of
  // has to step over them while it matches the brackets around them.
  j.workflow.graph["2"] = Node{"CLIPTextEncode", {{"text", "a \"cat\"\n"}, {"clip", json::Value::array({"1", 1})}}};
  j.workflow.graph["3"] = Node{"KSampler", {{"cfg", 1.0}, {"seed", 1}, {"denoise", 0.5}}};
  j.request.prompt = "a cat";
  j.request.overrides["2.text"] = "一只猫";
  j.request.width = j.request.height = 512;
  j.seed = "42";
  // Final by its status, but finished_at stays unset, so this job does not count as ended until a
  // test sets that too.
  j.status = "succeeded";
  j.message = "本地生成完成";
  j.created = 1760000000;
  j.outputs.push_back(Asset{"x:0", "x.png", "/r/x.png", "image", 4, std::string(64, 'a'), 512, 512, std::nullopt});
  return j;
}

std::string text_of(const Job& j) {
  auto t = write_job(j);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// Replaces the first match only. A pattern that is not found fails the test, since the case would
// otherwise run on the unchanged text and prove nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The list's entry as the whole view gives it: the view's members the list
// shows, the workflow as its id and name, outputs without their digests, a
// stored progress object and the request's prompt and overrides.
std::string entry_from_whole(const std::string& text, const Job& job) {
  json::Value view = job_view_json(job).value();
  json::Value entry = json::Value::object();
  for (const char* key : {"id", "status", "message", "created", "started_at", "finished_at", "lipsync_trial", "outputs"})
    if (view.contains(key) && !view[key].is_null()) entry[key] = view[key];  // the list leaves out a trial not set
  // An ended job's start and an id that the job and the output's place give
  // are left to the whole job.
  const bool ended = job.finished_at && (job.status == "succeeded" || job.status == "failed" ||
                                         job.status == "canceled" || job.status == "archive_failed");
  // Both conditions matter: the second job below is "failed" and finished at 1760000009, so its
  // start of 1760000001 must be absent from the entry.
  if (ended) entry.erase("started_at");
  for (std::size_t i = 0; i < entry["outputs"].size(); ++i) {
    // Held by reference so that the erasures change the entry itself. Paths stay, because
    // read_shown_job is called here with its default empty folder, which leaves every path in.
    json::Value& output = entry["outputs"][i];
    output.erase("sha");
    if (output["id"] == job.id + ":" + std::to_string(i)) output.erase("id");
  }
  entry["workflow"] = json::Value{{"id", job.workflow.id}, {"name", job.workflow.name}};
  entry["prompt"] = view["request"]["prompt"];
  entry["overrides"] = view["request"]["overrides"];
  // Taken from the stored text rather than from the job's view. A value such as 12 is no object
  // and adds no member.
  if (auto whole = json::parse(text); whole.ok() && whole->contains("progress") && (*whole)["progress"].is_object())
    entry["progress"] = (*whole)["progress"];
  // Compared with list_entry's text as a string, so the order of keys and the spelling of numbers
  // count as well as the values.
  return json::write(entry);
}

// What read_shown_job must give: read_job's error, or its status and
// workflow id with the entry the whole view gives.
void expect_as_read_whole(const std::string& text, JobWorkflowMemo& memo, const std::string& what) {
  SCOPED_TRACE(what);
  auto shown = read_shown_job(text, memo);
  auto job = read_job(text);
  // A fatal failure leaves this helper only, so the caller goes on with its next case. The message
  // takes the error from whichever side failed.
  ASSERT_EQ(shown.ok(), job.ok()) << (job.ok() ? shown.error().chain() : job.error().chain());
  if (!job.ok()) {
    EXPECT_EQ(shown.error().chain(), job.error().chain());
    return;
  }
  EXPECT_EQ(shown->status, job->status);
  EXPECT_EQ(shown->workflow_id, job->workflow.id);
  ASSERT_TRUE(shown->view.ok()) << shown->view.error().chain();
  EXPECT_EQ(*shown->view, entry_from_whole(text, *job));
  EXPECT_EQ(shown->view->find("graph"), std::string::npos);
}

TEST(ShownJob, AKnownWorkflowGivesWhatReadingTheWholeJobGives) {
  const Job base = sample_job("sdxs-text");
  const std::string text = text_of(base);
  const std::string workflow_text = *write_workflow(base.workflow);
  JobWorkflowMemo memo;
  expect_as_read_whole(text, memo, "first reading fills the memo");
  ASSERT_EQ(memo.size(), 1u);

  // Same workflow bytes, but nearly everything around them differs, so anything carried over from
  // the first job would show up in the entry.
  Job other = base;
  other.id = "00000000-0000-4000-8000-000000000002";
  other.status = "failed";
  other.message = "第二个 \"任务\"\t失败";
  other.request.strength = 0.75;
  other.started_at = 1760000001;
  other.finished_at = 1760000009;
  // Sound has no width or height, and the entry must give both as null, next to an `audio` object.
  other.outputs.push_back(Asset{"x:1", "x.flac", "/r/x.flac", "audio", 9, std::string(64, 'b'), std::nullopt, std::nullopt,
                                AudioInfo{2.5, 44100, 2, 16}});
  other.lipsync_trial = TrialProgress{TrialStage::sampling, "5", TrialSteps{3, 8}, 1760000002};
  // Keys out of order on purpose: the entry must list them ascending, from "completed_nodes" to
  // "total_nodes".
  const std::string progress = R"({"total":20,"node":"5","current":12,"stage":"采样推理中","completed_nodes":3,"total_nodes":7})";
  // 200 open brackets, closed again in the case below. members_of only counts depth and accepts
  // them, which leaves the verdict on the value to read_job.
  const std::string nested(200, '[');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the same job", text},
      {"another job of the workflow", text_of(other)},
      {"white space between members", replaced(replaced(text, "{\"id\":", "{ \n\t\"id\" : "), ",\"seed\":", " ,\r\n \"seed\" :")},
      {"a running job's progress report", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42\",\"progress\":" + progress)},
      {"a progress that is no object", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42\",\"progress\":12")},
      {"a progress read whole", replaced(replaced(text, "\"status\"", "\"st\\u0061tus\""), "\"seed\":\"42\"", "\"seed\":\"42\",\"progress\":" + progress)},
      {"a field of the wrong type", replaced(text, "\"pid\":0", "\"pid\":-1")},
      {"a required field missing", replaced(text, "\"status\":\"succeeded\",", "")},
      {"the workflow given twice", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42\",\"workflow\":" + workflow_text)},
      {"an unknown key given twice", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42\",\"x\":1,\"x\":2")},
      {"an unknown member nested too deep", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42\",\"x\":" + nested + std::string(200, ']'))},
      {"a comma missing", replaced(text, "\"seed\":\"42\",", "\"seed\":\"42\" ")},
      {"a comma too many", replaced(text, "\"seed\":\"42\",", "\"seed\":\"42\",,")},
      {"text after the object", text + "x"},
      {"a key with an escape", replaced(text, "\"status\"", "\"st\\u0061tus\"")},
      {"a value with an escape", replaced(text, "\"seed\":\"42\"", "\"seed\":\"4\\u0032\"")},
      {"a string that is not closed", replaced(text, "\"seed\":\"42\"", "\"seed\":\"42")},
      {"a number written with an exponent", replaced(text, "\"created\":1760000000", "\"created\":1.76e9")},
      {"bytes that are no UTF-8", replaced(text, "\"message\":\"", "\"message\":\"\xff")},
      {"an array in place of the object", "[" + text.substr(1, text.size() - 2) + "]"},
  };
  // One memo serves all the cases, so the workflow stored by the first reading is known to each of
  // them.
  for (const auto& c : cases) expect_as_read_whole(c.text, memo, c.what);
}

TEST(ShownJob, ALipSyncJobKeepsItsWorkflowIdThroughTheMemo) {
  JobWorkflowMemo memo;
  Job job = sample_job("lipsync-infinitetalk");
  expect_as_read_whole(text_of(job), memo, "first");
  job.id = "00000000-0000-4000-8000-000000000009";
  auto shown = read_shown_job(text_of(job), memo);
  ASSERT_TRUE(shown.ok()) << shown.error().chain();
  EXPECT_EQ(shown->workflow_id, "lipsync-infinitetalk");
  // Still one text: the two jobs differ in id but carry identical workflow bytes, and those bytes
  // are the memo's key.
  EXPECT_EQ(memo.size(), 1u);
}

}  // namespace
}  // namespace tessarix::studio
