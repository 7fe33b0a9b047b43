// The rules a history entry and a result list are read by, without an
// engine: the receipt, the outcome of an entry, and which outputs archive.
#include "studio-core/jobs/comfy_history.h"

#include <gtest/gtest.h>

#include "studio-core/jobs/job_outputs.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;
namespace fs = std::filesystem;

// A dashed UUID shared by the receipt cases and the stored jobs.
constexpr const char* kId = "11111111-2222-4333-8444-555555555555";

// Each refused case breaks one part of the receipt: the host, the scheme, the port or the UUID.
// The accepted ones show that a UUID in braces or without dashes is also taken.
TEST(LocalReceipt, OnlyLoopbackHttpWithAPortAndAUuid) {
  struct Case {
    const char* base;
    const char* remote;
    bool ok;
  };
  // Port 99999 has five digits, so it passes the length limit and is caught by the range check.
  // Port 80 is refused although it is in range, as is an address with no port.
  for (Case c : {Case{"http://127.0.0.1:8188", kId, true},
                 Case{"http://127.0.0.1:8188", "{11111111-2222-4333-8444-555555555555}", true},
                 Case{"http://127.0.0.1:8188", "11111111222243338444555555555555", true},
                 Case{"http://localhost:8188", kId, false}, Case{"https://127.0.0.1:8188", kId, false},
                 Case{"http://127.0.0.1", kId, false}, Case{"http://127.0.0.1:80", kId, false},
                 Case{"http://127.0.0.1:8188", "not-a-uuid", false},
                 Case{"http://127.0.0.1:99999", kId, false}}) {
    Job j;
    j.base = c.base;
    j.remote_id = c.remote;
    EXPECT_EQ(check_local_receipt(j).ok(), c.ok) << c.base << " " << c.remote;
  }
}

// Stores a job under the fixed id job1 and reads it back, so a test can compare the record before
// and after an entry or a result list is applied.
struct Settle : ::testing::Test {
  StudioFixture f;
  Job put(const std::string& status = "running") {
    Job j;
    j.id = "job1";
    j.status = status;
    // This only has to have the form of a base address; the tests hand their entries over directly
    // instead of fetching them.
    j.base = "http://127.0.0.1:1";
    j.remote_id = kId;
    // Names the instance folder under state/comfyui from which the archiving test's files are
    // collected.
    j.instance = "inst";
    // The node ids are chosen so that text order and number order differ: "10" sorts before "9" as
    // text. Node 3 is a PreviewImage, so the archiving test can show that its image is not
    // collected.
    j.workflow.graph = deserialize_api_graph(json::Value::parse(R"({
      "10": {"class_type": "SaveImage", "inputs": {}}, "9": {"class_type": "SaveImage", "inputs": {}},
      "3": {"class_type": "PreviewImage", "inputs": {}}})")).value();
    EXPECT_TRUE(put_record(f.store(), "job", j.id, j, write_job).ok());
    return j;
  }
  Job stored() { return load_job(*f.studio, "job1").value(); }
};

// Runs one entry for each outcome and checks status, failure code and time together, since they
// are settled in one go. A completed run ends as archive_failed here because its outputs object is
// empty.
TEST_F(Settle, AnEntrySettlesTheJob) {
  struct Case {
    const char* status;
    const char* want;
    const char* code;  // "" for none
    std::optional<double> seconds;
  };
  // The first case holds both an error and an interrupt: the interrupt decides the status, while
  // the first end message decides the time, 4500 - 1000 = 3500 ms, not 3600. In the third case the
  // end precedes the start, so no time is stored. The uncertain case with 1000 and 3000 shows that
  // a time of 2.0 is kept even when the outcome stays open.
  const std::vector<Case> cases{
      {R"({"status_str":"error","completed":false,"messages":[["execution_start",{"timestamp":1000}],
          ["execution_error",{"timestamp":4500,"exception_type":"RuntimeError"}],
          ["execution_interrupted",{"timestamp":4600}]]})", "canceled", "", 3.5},
      {R"({"status_str":"error","messages":[["execution_error",{"exception_type":"OutOfMemoryError"}]]})",
       "failed", "INFERENCE_OUT_OF_MEMORY", std::nullopt},
      {R"({"status_str":"error","messages":[["execution_start",{"timestamp":5000}],
          ["execution_error",{"timestamp":4000,"exception_type":"ValueError"}]]})",
       "failed", "INFERENCE_FAILED", std::nullopt},
      {R"({"status_str":"success","completed":false,"messages":[]})", "uncertain", "", std::nullopt},
      {R"({"status_str":"success","completed":false,"messages":[["execution_start",{"timestamp":1000}],
          ["execution_success",{"timestamp":3000}]]})", "uncertain", "", 2.0},
      {R"({"status_str":"success","completed":true,"messages":[]})", "archive_failed", "", std::nullopt},
      {R"({"status_str":"success","completed":true,"messages":[["execution_start",{"timestamp":1000}],
          ["execution_success",{"timestamp":1250}]]})", "archive_failed", "", 0.25},
  };
  for (const Case& c : cases) {
    Job j = put();
    json::Value entry = {{"status", json::Value::parse(c.status)}, {"outputs", json::Value::object()}};
    ASSERT_TRUE(apply_comfy_history(*f.studio, j, entry).ok());
    Job s = stored();
    EXPECT_EQ(s.status, c.want) << c.status;
    EXPECT_EQ(s.failure_code.value_or(""), c.code) << c.status;
    EXPECT_EQ(s.inference_time, c.seconds) << c.status;
    // Removed so that a code or time from this case cannot show up in the next one.
    ASSERT_TRUE(f.store().remove("job", "job1").ok());
  }
  Job j = put();
  // This entry has no messages at all, which must not stop a completed run from being processed.
  // The stored message joins the archive prefix to the collector's own error.
  ASSERT_TRUE(apply_comfy_history(*f.studio, j, json::Value{{"status", {{"status_str", "success"}, {"completed", true}}},
                                                            {"outputs", json::Value::object()}}).ok());
  EXPECT_EQ(stored().message, "推理已结束，归档待恢复：工作流没有返回可预览的媒体结果");
  // The entry is written before the outputs are collected, so it is there even though collecting
  // failed.
  EXPECT_TRUE(fs::exists(job_folder(*f.studio, "job1") / "history.json"));
}

// Goes through the result references that must be refused, then archives two good files, and at
// the end repeats the archiving through apply_comfy_history.
TEST_F(Settle, OnlyTheJobsOwnResultFilesArchive) {
  Job j = put();
  const fs::path out = f.studio->data_dir() / "state" / "comfyui" / "inst" / "output" / "studio";
  // A valid PNG named for the job, in node 10 and node 9.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
      "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\xda\x63\x60\x60"
      "\x60\x00\x00\x00\x04\x00\x01\xc8\xea\xeb\xf9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      69);
  // Only these two files are created. The refused cases that name job1.png or another job's file
  // expect an error about the reference, not about a file that is absent.
  testing::write_file(out / "job1-10_00001_.png", png);
  testing::write_file(out / "job1-9_00001_.png", png);
  // Builds a well-formed reference, and extra replaces single fields of it, so a bad case can
  // differ from a good one in just the subfolder or the type.
  auto item = [](const std::string& name, json::Value extra = json::Value::object()) {
    json::Value i = {{"filename", name}, {"subfolder", "studio"}, {"type", "output"}};
    i.update(extra);
    return i;
  };
  struct Case {
    json::Value outputs;
    const char* error;  // "" for success
  };
  // The successful case must stay last: it moves the job to succeeded, while each refused case
  // expects the stored status to be running still. A subfolder that climbs out with ".." breaks
  // the reference format, whereas an empty one or "studio/x" is well formed but lies outside the
  // job's results, hence the two different errors.
  const std::vector<Case> cases{
      {json::Value::array(), "结果缺少输出节点"},
      {{{"3", {{"images", {item("job1-9_00001_.png")}}}}}, "工作流没有返回可预览的媒体结果"},
      {{{"9", {{"images", {json::Value::object()}}}}}, "输出名称为空"},
      {{{"9", {{"images", {item("a/job1.png")}}}}}, "输出文件引用不符合约定"},
      {{{"9", {{"images", {item("job1.png", {{"subfolder", "../studio"}})}}}}}, "输出文件引用不符合约定"},
      {{{"9", {{"images", {item("job1.png", {{"type", "temp"}})}}}}}, "输出文件引用不符合约定"},
      {{{"9", {{"images", {item("job1.png", {{"subfolder", ""}})}}}}}, "拒绝归档任务之外的输出"},
      {{{"9", {{"images", {item("job1.png", {{"subfolder", "studio/x"}})}}}}}, "拒绝归档任务之外的输出"},
      {{{"9", {{"images", {item("other-9_00001_.png")}}}}}, "拒绝归档任务之外的输出"},
      {{{"9", {{"images", {item("job1-9_00001_.png")}}}},
        {"10", {{"images", {item("job1-10_00001_.png")}}}}}, ""},
  };
  for (const Case& c : cases) {
    Status s = collect_job_outputs(*f.studio, j, json::Value{{"outputs", c.outputs}});
    // Tests the first character, so an empty string selects the success branch.
    if (*c.error) {
      ASSERT_FALSE(s.ok()) << c.outputs.dump();
      EXPECT_EQ(s.error().text(), c.error) << c.outputs.dump();
      EXPECT_EQ(stored().status, "running");
    } else {
      ASSERT_TRUE(s.ok()) << s.error().chain();
    }
  }
  Job done = stored();
  EXPECT_EQ(done.status, "succeeded");
  ASSERT_EQ(done.outputs.size(), 2u);
  EXPECT_EQ(done.outputs[0].name, "job1-10_00001_.png") << "node 10 sorts before node 9";
  // The id is the job id followed by the output's position. The same position prefixes the
  // archived file name, so the second output's name begins with "1-".
  EXPECT_EQ(done.outputs[0].id, "job1:0");
  EXPECT_EQ(done.outputs[1].path.filename(), "1-job1-9_00001_.png");
  EXPECT_EQ(done.outputs[0].width, 1u);

  // Settled from its entry, the job gets its outputs and inference time in
  // the write that makes it succeeded, with the entry kept beside it.
  ASSERT_TRUE(f.store().remove("job", "job1").ok());
  // A new running job, so that the succeeded record left by the direct call cannot satisfy the
  // checks below.
  j = put();
  json::Value entry = {{"status", {{"status_str", "success"}, {"completed", true},
                                   {"messages", json::Value::parse(R"([["execution_start",{"timestamp":1000}],
                                                        ["execution_success",{"timestamp":1500}]])")}}},
                {"outputs", {{"9", {{"images", {item("job1-9_00001_.png")}}}}}}};
  ASSERT_TRUE(apply_comfy_history(*f.studio, j, entry).ok());
  Job settled = stored();
  EXPECT_EQ(settled.status, "succeeded");
  // 1500 - 1000 = 500 ms, stored as seconds.
  EXPECT_EQ(settled.inference_time, 0.5);
  ASSERT_EQ(settled.outputs.size(), 1u);
  EXPECT_EQ(settled.outputs[0].path.filename(), "0-job1-9_00001_.png");
  // The same source file as the second output above. It now stands at position 0, so its name
  // changes but its hash does not.
  EXPECT_EQ(settled.outputs[0].sha, done.outputs[1].sha);
  // Compared as parsed JSON because the file is written indented, so its text need not match a
  // compact dump.
  EXPECT_EQ(json::Value::parse(testing::read_file(job_folder(*f.studio, "job1") / "history.json")), entry);
}

}  // namespace
}  // namespace tessarix::studio
