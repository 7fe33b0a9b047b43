// The studio snapshot and the `snapshot` action.
#include "studio-core/jobs/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json/reader.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/jobs/job_actions.h"
#include "studio-core/jobs/job_runner.h"
#include "studio-core/records/output_path.h"
#include "studio-core/records/shown_job.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {
using testing::FakeMachineStudio;
namespace fs = std::filesystem;

// Fixture over a studio on a fake machine. snap() writes and parses the snapshot again because
// `jobs` is raw text inside the built value and could not be indexed directly. A failed build is
// recorded as a test failure and gives a null value.
struct Snapshot : ::testing::Test, FakeMachineStudio {
  json::Value snap(const SnapshotOptions& o = {}) {
    auto s = build_studio_snapshot(*studio, o);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().chain());
    // Read back as the page reads the reply.
    return s.ok() ? json::parse(json::write(*s)).value() : json::Value();
  }
  // Stores a minimal queued job. `created` decides its place in the list, where a larger value
  // comes first, and an id already stored has its row replaced.
  void put_job(const std::string& id, std::uint64_t created) {
    Job j;
    j.id = id;
    j.status = "queued";
    j.created = created;
    j.workflow.id = "w";
    j.workflow.graph["1"] = Node{"SaveImage", {{"filename_prefix", "x"}}};
    ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  }
};

// Pins the complete set of top-level members, so adding or removing one in the snapshot means
// changing this string too. No revision is passed, hence `jobs` is there and `jobs_changed` and
// `jobs_order` are not.
TEST_F(Snapshot, AFreshStudio) {
  json::Value s = snap();
  std::string keys;
  for (auto& [k, v] : s.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "catalog chat download_defaults download_settings downloads engines job_errors jobs jobs_revision models outputs_folder "
            "record_errors roots sample_model tela_preflight theme workflows ");
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_TRUE(s["sample_model"].is_null());
  // A list with nothing in it is an empty array, not null and not absent, so a reader can iterate
  // without a check.
  for (const char* k : {"chat", "jobs", "downloads", "models", "workflows", "job_errors", "record_errors"})
    EXPECT_EQ(s[k], json::Value::array()) << k;
  EXPECT_EQ(s["download_settings"], s["download_defaults"]);
  EXPECT_EQ(s["download_defaults"]["max_connections"], 8);
  for (const char* e : {"comfy", "llama", "tela"}) {
    EXPECT_TRUE(s["engines"][e]["installed"].is_null()) << e;
    EXPECT_TRUE(s["engines"][e]["running"].is_null()) << e;
    EXPECT_EQ(s["engines"][e]["starting"], false) << e;
    EXPECT_EQ(s["engines"][e]["versions"], json::Value::array()) << e;
  }
  ASSERT_EQ(s["catalog"].size(), 2u);
  EXPECT_EQ(s["catalog"][0]["id"], "sdxs");
  EXPECT_EQ(s["catalog"][0]["bytes"], 882587118);
  EXPECT_EQ(s["catalog"][1]["id"], "qwen-small");
  EXPECT_EQ(s["catalog"][1]["urls"].size(), 2u);
  EXPECT_EQ(s["roots"].size(), 3u);
  // Sorted keys everywhere: the text shows `installed` before `running`.
  std::string text = json::write(s);
  // engine_state sets `running` before `installed`, so this order can come only from sorted keys
  // and not from the order of insertion.
  EXPECT_LT(text.find("\"installed\""), text.find("\"running\""));
}

// The page's reply is the snapshot's own text, the list written into it
// straight from the kept rows: whole, left out while the page holds it, and
// only what changed after.
TEST_F(Snapshot, TheReplyIsTheSnapshotsTextWithTheListWrittenFromTheRows) {
  for (int i = 0; i < 40; ++i) put_job("job-" + std::to_string(i), 1000 + i);
  // The truncated row gives both forms of the snapshot a job error to carry besides the forty
  // readable jobs.
  ASSERT_TRUE(store().put_text("job", "broken", "{\"id\":").ok());
  SnapshotOptions o;
  // A fixed preflight keeps the hardware check out of the comparison, as the snapshot is built
  // twice for each one.
  o.preflight = [] { return TelaPreflight{}; };
  // Builds the snapshot both ways from the same options and compares them as text. The extra
  // member is added to the value by hand, where the reply function merges it itself. The lambda
  // returns a value, so it leaves early with an empty object in place of an ASSERT.
  auto same_text = [&](const std::string& what) -> json::Value {
    SCOPED_TRACE(what);
    auto value = build_studio_snapshot(*studio, o);
    auto reply = studio_snapshot_reply(*studio, o, json::Value{{"local_api", {{"enabled", false}}}});
    EXPECT_TRUE(value.ok() && reply.ok());
    if (!value.ok() || !reply.ok()) return json::Value::object();
    (*value)["local_api"] = json::Value{{"enabled", false}};
    EXPECT_EQ(json::raw_json_text(*reply).value_or(""), json::write(*value));
    return json::parse(json::write(*value)).value();
  };
  const json::Value whole = same_text("the whole list");
  ASSERT_EQ(whole["jobs"].size(), 40u);
  // The lambda holds `o` by reference, so this revision applies to both builds in the calls that
  // follow.
  o.known_jobs_revision = whole["jobs_revision"].get<std::uint64_t>();
  // With the revision still current, list_jobs never calls its `put`, so the reply takes the
  // fallback that writes the members alone.
  EXPECT_FALSE(same_text("the list the page holds").contains("jobs"));
  Job j = get_record<Job>(store(), "job", "job-7", read_job).value().value();
  j.status = "running";
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  // Only job-7 has a new stored digest, so it alone gets a mark later than the known revision and
  // is sent again.
  EXPECT_EQ(same_text("what changed since")["jobs_changed"].size(), 1u);
}

// Two kinds of damage are covered: text that is not complete JSON, and valid JSON that lacks a
// required field. Both must end up in `job_errors` without costing any of the 300 good jobs.
TEST_F(Snapshot, OneUnreadableJobIsShownApartAndTheRestListed) {
  for (int i = 0; i < 300; ++i) put_job("job-" + std::to_string(i), 1000 + i);
  ASSERT_TRUE(store().put_text("job", "broken", "{\"id\":").ok());
  ASSERT_TRUE(store().put_text("job", "wrong-shape", "{\"id\":\"wrong-shape\"}").ok());
  json::Value s = snap();
  ASSERT_EQ(s["jobs"].size(), 300u);
  EXPECT_EQ(s["jobs"][0]["id"], "job-299");  // newest first
  EXPECT_EQ(s["jobs"][299]["id"], "job-0");
  ASSERT_EQ(s["job_errors"].size(), 2u);
  // Errors keep the order of the rows, in which the record stored last comes first here.
  EXPECT_EQ(s["job_errors"][0]["id"], "wrong-shape");
  EXPECT_NE(s["job_errors"][0]["error"].get<std::string>().find("missing field `workflow`"), std::string::npos);
  EXPECT_EQ(s["job_errors"][1]["id"], "broken");
}

// One damaged workflow, model or roots row blanks nothing: what reads is
// shown, and each unreadable record is named with why.
TEST_F(Snapshot, UnreadableWorkflowModelAndRootsRecordsAreNamedAndTheRestShown) {
  Model m{"loras:" + std::string(64, 'a'), std::string(64, 'a'), "kept.safetensors", "loras", "safetensors", 7};
  ASSERT_TRUE(put_record(store(), "model", m.id, m, [](const Model& x) { return write_model(x); }).ok());
  put_job("job-1", 1000);
  // The three texts are cut off in the middle of a string, so each fails in the parser before any
  // field is looked at.
  ASSERT_TRUE(store().put_text("workflow", "local-cut", "{\"id\":\"local-").ok());
  ASSERT_TRUE(store().put_text("model", "loras:cut", "{\"id\":\"lo").ok());
  ASSERT_TRUE(store().put_text("config", "roots", "{\"models\":\"/x").ok());
  json::Value s = snap();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["models"].size(), 1u);
  EXPECT_EQ(s["models"][0]["name"], "kept.safetensors");
  // The damaged workflow is the only one stored, which leaves the list empty while the snapshot
  // itself still succeeds.
  EXPECT_EQ(s["workflows"], json::Value::array());
  EXPECT_EQ(s["jobs"].size(), 1u);
  EXPECT_TRUE(s["roots"].is_null());
  // The order follows the build: roots are read first, then workflows, then models. Changing the
  // order of those reads would change this list and the table below.
  ASSERT_EQ(s["record_errors"].size(), 3u) << json::write(s["record_errors"]);
  struct Want {
    const char* kind;
    const char* id;
    const char* title;
  };
  const Want want[] = {{"config", "roots", "无法读取的数据目录设置"},
                       {"workflow", "local-cut", "无法读取的工作流"},
                       {"model", "loras:cut", "无法读取的模型"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& e = s["record_errors"][i];
    EXPECT_EQ(e["kind"], want[i].kind);
    EXPECT_EQ(e["id"], want[i].id);
    EXPECT_EQ(e["title"], want[i].title);
    EXPECT_NE(e["error"].get<std::string>().find("EOF while parsing"), std::string::npos) << json::write(e);
  }
}

// Each job's text is kept while its stored row is unchanged; nothing kept
// may outlive the row it came from.
TEST_F(Snapshot, KeptJobTextsFollowEveryChangeOfTheirRows) {
  for (int i = 0; i < 3; ++i) put_job("job-" + std::to_string(i), 1000 + i);
  // Returns the list as written, without parsing it again, so the comparisons below are on the
  // exact text.
  auto jobs_text = [&] {
    auto s = build_studio_snapshot(*studio);
    EXPECT_TRUE(s.ok());
    return s.ok() ? json::write((*s)["jobs"]) : std::string();
  };
  // What a fresh reading of the stored rows gives, for comparison.
  auto rendered = [&] {
    // Renders each stored row with a memo of its own and nothing from the studio's kept rows, so a
    // stale kept text would show up as a difference. Rows are joined in the order the store lists
    // them, which must be the snapshot's order as well.
    std::string out = "[";
    JobWorkflowMemo fresh;
    EXPECT_TRUE(store().list("job", [&](std::string_view text) -> Status {
      // A size above 1 means something already follows the opening bracket, so commas go only
      // between jobs.
      if (out.size() > 1) out += ',';
      out += json::write(json::parse(read_shown_job(text, fresh).value().view.value()).value());
      return {};
    }).ok());
    return out + "]";
  };
  std::string cold = jobs_text();
  EXPECT_EQ(cold, rendered());
  EXPECT_EQ(jobs_text(), cold);  // served from what was kept
  EXPECT_EQ(studio->job_rows.rows.size(), 3u);

  // A changed row under an id that is already kept must replace the old text, while its neighbours
  // stay as they were.
  Job j = get_record<Job>(store(), "job", "job-1", read_job).value().value();
  j.status = "running";
  j.message = "运行中";
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  json::Value s = snap();
  EXPECT_EQ(s["jobs"][1]["status"], "running");
  EXPECT_EQ(s["jobs"][1]["message"], "运行中");
  EXPECT_EQ(jobs_text(), rendered());

  // The id stays and only its content goes bad, so the job has to move from `jobs` to `job_errors`
  // and its earlier good text must not be shown.
  ASSERT_TRUE(store().put_text("job", "job-2", "{\"id\":\"job-2\"}").ok());  // kept, then unreadable
  s = snap();
  ASSERT_EQ(s["jobs"].size(), 2u);
  EXPECT_EQ(s["jobs"][0]["id"], "job-1");
  ASSERT_EQ(s["job_errors"].size(), 1u);
  EXPECT_EQ(s["job_errors"][0]["id"], "job-2");
  // Nothing is written between these two snapshots, so this one checks that the error is kept and
  // not reported just once.
  s = snap();  // and it stays reported
  EXPECT_EQ(s["job_errors"].size(), 1u);
  EXPECT_EQ(s["jobs"].size(), 2u);

  // Two opposite changes before a single snapshot: one row becomes readable again and another
  // disappears.
  put_job("job-2", 1002);  // readable again
  ASSERT_TRUE(store().remove("job", "job-0").ok());
  s = snap();
  ASSERT_EQ(s["jobs"].size(), 2u);
  EXPECT_EQ(s["jobs"][0]["id"], "job-2");
  EXPECT_EQ(s["jobs"][1]["id"], "job-1");
  EXPECT_TRUE(s["job_errors"].empty());
  // Looks into the kept rows themselves, because a row that was merely hidden from the list would
  // pass the checks above.
  EXPECT_FALSE(studio->job_rows.rows.contains("job-0"));  // removal drops it
  EXPECT_EQ(studio->job_rows.rows.size(), 2u);
  EXPECT_EQ(jobs_text(), rendered());

  // A write through another connection (another process) is seen too.
  auto other = StudioStore::open_plain(dir());
  // Writes through this store do not pass through the studio's own store object, so the change has
  // to be found in the database when the snapshot is next built.
  ASSERT_TRUE(other.ok()) << other.error().chain();
  Job k = get_record<Job>(store(), "job", "job-1", read_job).value().value();
  k.status = "succeeded";
  ASSERT_TRUE(put_record(**other, "job", k.id, k, write_job).ok());
  EXPECT_EQ(snap()["jobs"][1]["status"], "succeeded");
  ASSERT_TRUE((*other)->remove("job", "job-2").ok());
  s = snap();
  ASSERT_EQ(s["jobs"].size(), 1u);
  EXPECT_EQ(s["jobs"][0]["id"], "job-1");
}

// A page that names the list it holds is spared the list while it stands
// and sent only the changed jobs after; other store writes rename nothing.
TEST_F(Snapshot, AKnownJobListIsLeftOutUntilItChanges) {
  for (int i = 0; i < 3; ++i) put_job("job-" + std::to_string(i), 1000 + i);
  json::Value first = snap();
  // An unsigned number is required because the page hands this value back as known_jobs_revision,
  // which is a 64-bit unsigned integer.
  ASSERT_TRUE(first["jobs_revision"].is_number_unsigned()) << json::write(first["jobs_revision"]);
  const std::uint64_t rev = first["jobs_revision"].get<std::uint64_t>();
  EXPECT_EQ(first["jobs"].size(), 3u);

  SnapshotOptions known;
  known.known_jobs_revision = rev;
  json::Value same = snap(known);
  EXPECT_FALSE(same.contains("jobs"));
  EXPECT_EQ(same["jobs_revision"], rev);
  // Only the list is spared; the other members are sent as usual.
  EXPECT_TRUE(same.contains("workflows"));

  // The revision follows from the ids and digests of the readable job rows, so a write of another
  // kind must leave it alone.
  ASSERT_TRUE(store().put_text("config", "unrelated", "\"x\"").ok());
  EXPECT_FALSE(snap(known).contains("jobs")) << "a write elsewhere renamed the list";

  // After a change: the jobs written since, and the order of all.
  Job j = get_record<Job>(store(), "job", "job-1", read_job).value().value();
  j.status = "running";
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  json::Value moved = snap(known);
  EXPECT_FALSE(moved.contains("jobs"));
  const std::uint64_t rev2 = moved["jobs_revision"].get<std::uint64_t>();
  // A new revision is the larger of the old one plus 1 and the clock in milliseconds, so it grows
  // even when both lists are made within the same millisecond.
  EXPECT_GT(rev2, rev);
  ASSERT_EQ(moved["jobs_changed"].size(), 1u) << json::write(moved["jobs_changed"]);
  EXPECT_EQ(moved["jobs_changed"][0]["status"], "running");
  // The order names all three jobs though only one is sent, which lets the page place the changed
  // job among those it holds.
  EXPECT_EQ(moved["jobs_order"], json::Value::array({"job-2", "job-1", "job-0"}));

  // Held across two changes: both jobs; a removed one leaves the order.
  put_job("job-3", 1003);
  // `known` still names the first list. job-1 and job-3 were marked after it and are sent, job-2
  // keeps its first mark and is not, and the removal of job-0 shows only through its absence from
  // the order.
  ASSERT_TRUE(store().remove("job", "job-0").ok());
  json::Value later = snap(known);
  ASSERT_EQ(later["jobs_changed"].size(), 2u);
  EXPECT_EQ(later["jobs_changed"][0]["id"], "job-3");
  EXPECT_EQ(later["jobs_changed"][1]["id"], "job-1");
  EXPECT_EQ(later["jobs_order"], json::Value::array({"job-3", "job-2", "job-1"}));
  known.known_jobs_revision = later["jobs_revision"].get<std::uint64_t>();
  EXPECT_FALSE(snap(known).contains("jobs_changed"));

  // A name this studio never gave gets the whole list.
  for (std::uint64_t other : {rev - 1, known.known_jobs_revision.value() + 1000000}) {
    // Both values were computed before the loop began to overwrite the field. The first is below
    // this studio's first revision and the second is above the current one, so neither lies in the
    // range for which a difference can be given.
    known.known_jobs_revision = other;
    json::Value whole = snap(known);
    EXPECT_EQ(whole["jobs"].size(), 3u);
    EXPECT_FALSE(whole.contains("jobs_changed"));
  }
}

// The runner and the snapshot read the same kept rows: a change the runner
// read first is still a change of the snapshot's list.
TEST_F(Snapshot, AChangeTheRunnerReadFirstStillMovesTheList) {
  put_job("job-0", 1000);
  put_job("job-1", 1001);
  SnapshotOptions known;
  // This snapshot fills the list's cache, so the later one has something to be compared with.
  known.known_jobs_revision = snap()["jobs_revision"].get<std::uint64_t>();
  studio->studio_in_use = true;
  Job j = get_record<Job>(store(), "job", "job-0", read_job).value().value();
  j.status = "failed";
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  // This call reads the shared rows first, so they are already up to date when the snapshot
  // refreshes them. list_jobs must therefore compare the listing it last used with that of the
  // rows, and cannot rely on its own refresh having found the change.
  auto next = next_runnable_job(*studio);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "job-1");
  json::Value moved = snap(known);
  EXPECT_GT(moved["jobs_revision"].get<std::uint64_t>(), *known.known_jobs_revision);
  ASSERT_EQ(moved["jobs_changed"].size(), 1u) << json::write(moved);
  EXPECT_EQ(moved["jobs_changed"][0]["status"], "failed");
}

// The list carries what the tasks page shows of each job, never its
// workflow's graph; the `job` action gives the whole job.
TEST_F(Snapshot, TheListShowsEachJobWithoutItsGraphAndTheJobActionGivesItWhole) {
  // Fills fields the list shows and others it leaves out, such as the seed, the base address and
  // the graph, so that an omission below is a choice and not an empty field.
  Job j;
  j.id = "job-running";
  j.status = "running";
  j.message = "采样推理中 12/20";
  j.created = 1000;
  j.started_at = 1001;
  j.seed = "42";
  j.base = "http://127.0.0.1:8188";
  j.workflow.id = "w";
  j.workflow.name = "文生图";
  j.workflow.graph["1"] = Node{"SaveImage", {{"filename_prefix", "x"}}};
  j.request.prompt = "一只猫";
  j.request.overrides["2.text"] = "a cat";
  j.outputs.push_back(Asset{"job-running:0", "x.png", dir() / "x.png", "image", 4, std::string(64, 'a'), 8, 8, std::nullopt});
  std::string text = write_job(j).value();
  // A running job's report, as the execution keeps it beside its message.
  const std::string progress = R"({"node":"5","current":12,"total":20,"stage":"采样推理中","completed_nodes":3,"total_nodes":7})";
  // The written job ends in a closing brace, so inserting at size() - 1 adds `progress` as the
  // last member and keeps the object valid.
  text.insert(text.size() - 1, ",\"progress\":" + progress);
  ASSERT_TRUE(store().put_text("job", j.id, text).ok());

  auto reply = build_studio_snapshot(*studio);
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  const std::string jobs_text = json::write((*reply)["jobs"]);
  // Searching the text catches a graph at any depth, which a check of the top-level keys would
  // not.
  EXPECT_EQ(jobs_text.find("graph"), std::string::npos) << jobs_text;
  json::Value listed = json::parse(jobs_text).value().at(0);
  std::string keys;
  for (auto& [k, v] : listed.items()) keys += k + " ";
  EXPECT_EQ(keys, "created id message outputs overrides progress prompt started_at status workflow ");
  EXPECT_EQ(listed["workflow"], (json::Value{{"id", "w"}, {"name", "文生图"}}));
  // The owner reads a job by its prompt: the request's own and its overrides.
  EXPECT_EQ(listed["prompt"], "一只猫");
  EXPECT_EQ(listed["overrides"], (json::Value{{"2.text", "a cat"}}));
  EXPECT_EQ(listed["progress"], json::parse(progress).value());
  EXPECT_EQ(listed["message"], "采样推理中 12/20");
  // The file lies directly in the test's directory and not at the archived place, so the path
  // cannot be rebuilt and has to be sent.
  EXPECT_EQ(listed["outputs"][0]["path"], (dir() / "x.png").string());
  EXPECT_FALSE(listed["outputs"][0].contains("sha"));
  EXPECT_FALSE(listed["outputs"][0].contains("id")) << "the job's id and the output's place give it";

  // Ended, a job shows no start (its detail does); an output named other
  // than by its place keeps its id.
  struct Case {
    const char* status;
    std::vector<const char*> ids;
    const char* keys;
    std::vector<bool> id_shown;
  };
  // An id is left out when it equals the job's id and the output's place. In the failed case
  // "job-ended:1" stands at place 0, so it is shown; a UUID or another job's prefix is shown too.
  // The uncertain case keeps `started_at`, unlike the succeeded and failed ones.
  for (const Case& c : std::vector<Case>{
           {"succeeded", {"job-ended:0", "job-ended:1"}, "created finished_at id message outputs overrides prompt status workflow ", {false, false}},
           {"failed", {"job-ended:1"}, "created finished_at id message outputs overrides prompt status workflow ", {true}},
           {"succeeded", {"job-ended:4d0c6a1e-6b0e-4a8e-9a57-6f3a3c6a1b2c", "other:1"},
            "created finished_at id message outputs overrides prompt status workflow ", {true, true}},
           {"uncertain", {"job-ended:0"}, "created finished_at id message outputs overrides prompt started_at status workflow ", {false}},
       }) {
    // Each case copies the running job under one fixed id, so it replaces the row of the case
    // before. `started_at` is copied along, which makes its absence from the keys meaningful.
    Job e = j;
    e.id = "job-ended";
    e.status = c.status;
    e.finished_at = 1009;
    e.outputs.clear();
    for (const char* id : c.ids) e.outputs.push_back(Asset{id, "x.png", dir() / "x.png", "image", 4, "", 8, 8, std::nullopt});
    ASSERT_TRUE(put_record(store(), "job", e.id, e, write_job).ok());
    auto again = build_studio_snapshot(*studio);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    const json::Value shown = json::parse(json::write((*again)["jobs"])).value().at(0);
    // Stops here if another job comes first, since the checks below would then be made on the
    // wrong one.
    ASSERT_EQ(shown["id"], "job-ended");
    std::string shown_keys;
    for (auto& [k, v] : shown.items()) shown_keys += k + " ";
    EXPECT_EQ(shown_keys, c.keys) << c.status;
    ASSERT_EQ(shown["outputs"].size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(shown["outputs"][i].contains("id"), c.id_shown[i]) << c.ids[i];
  }
  ASSERT_TRUE(store().remove("job", "job-ended").ok());

  StudioDesk desk;
  LocalApiState api(dir() / "state/local-api.json", LocalApiSettings{});
  std::shared_ptr<Studio> none;
  // Calls the action's handler directly, so the result and error seen here are its own.
  auto detail = [&](const json::Value& args) {
    ActionCall call{desk, api, none, *studio, "job", args};
    return act_job_detail(call);
  };
  auto whole = detail(json::Value{{"id", "job-running"}});
  ASSERT_TRUE(whole.ok()) << whole.error().chain();
  // The expected view is made from the stored text, spliced progress included, and not from `j`,
  // which was written before the splice.
  EXPECT_EQ(json::write(*whole), json::write(job_view_json(read_job(text).value()).value()));
  EXPECT_EQ((*whole)["workflow"]["graph"]["1"]["class_type"], "SaveImage");
  EXPECT_EQ((*whole)["request"]["overrides"]["2.text"], "a cat");
  EXPECT_EQ((*whole)["seed"], "42");
  EXPECT_EQ(detail(json::Value{{"id", "no-such-job"}}).error().text(), "任务不存在");
  // A call without an id must fail as well, not only one with an unknown id.
  EXPECT_FALSE(detail(json::Value::object()).ok());
}

// A listed output leaves out its path exactly when the page can build the
// same text from the snapshot's folder, the job's id, its place and name.
TEST_F(Snapshot, AnOutputsPathIsLeftOutOnlyWhereThePageBuildsTheSameText) {
  const fs::path folder = job_outputs_folder(load_roots(store()).value().results);
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const std::string name = id + "_00001_.png";
  const fs::path archived = archived_output_path(folder, id, 0, name);
  // What the page builds (logic.js wholeOutputs).
  auto page_path = [&](std::size_t place, const std::string& n) {
    // Joined as plain text on purpose: the rule is about equal strings, and joining through
    // fs::path could hide a difference in spelling.
    return folder.string() + "/" + id + "/" + std::to_string(place) + "-" + n;
  };
  // Ties the two formulas together. If the archive layout changed and the page's did not, the
  // cases below would prove nothing.
  ASSERT_EQ(archived.string(), page_path(0, name));
  struct Case {
    const char* what;
    std::vector<Asset> outputs;
    std::vector<bool> path_shown;
  };
  // The id is always built from the place, so in these cases only the path decides what is shown.
  auto asset = [&](std::size_t place, std::string n, fs::path path) {
    return Asset{id + ":" + std::to_string(place), std::move(n), std::move(path), "image", 4, "", 8, 8, std::nullopt};
  };
  const fs::path elsewhere = fs::path("/elsewhere/library/assets") / id / ("0-" + name);
  // On POSIX a doubled slash leads to the same file, yet the text differs from what the page would
  // build, so the path must be sent.
  const std::string doubled = folder.string() + "//" + id + "/0-" + name;
  const std::string windows = "C:\\studio\\library\\assets\\" + id + "\\0-" + name;
  // In the third case the output at place 1 is stored as "0-" plus its name, while the page would
  // build "1-" plus that name; the path is therefore shown for it and left out for its neighbour.
  for (const Case& c : std::vector<Case>{
           {"archived by place and name", {asset(0, name, archived), asset(1, "b.png", archived_output_path(folder, id, 1, "b.png"))}, {false, false}},
           {"under another folder", {asset(0, name, elsewhere)}, {true}},
           {"named other than its place", {asset(0, "b.png", archived_output_path(folder, id, 0, "b.png")), asset(1, name, archived)}, {false, true}},
           {"the same file spelled otherwise", {asset(0, name, doubled)}, {true}},
           {"a Windows path", {asset(0, name, windows)}, {true}},
           {"another job kind's file", {asset(0, "lipsync.mp4", job_output_dir(folder, id) / "lipsync.mp4")}, {true}},
           {"no outputs", {}, {}},
       }) {
    SCOPED_TRACE(c.what);
    Job j;
    j.id = id;
    j.status = "succeeded";
    j.created = 1000;
    j.finished_at = 1009;
    j.workflow.id = "w";
    j.workflow.graph["1"] = Node{"SaveImage", {{"filename_prefix", "x"}}};
    j.outputs = c.outputs;
    // Every case stores the same id, so the list holds one job, whose outputs are those of the
    // current case.
    ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
    const json::Value s = snap();
    EXPECT_EQ(s["outputs_folder"], folder.string());
    const json::Value& listed = s["jobs"].at(0)["outputs"];
    ASSERT_EQ(listed.size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(listed[i].contains("path"), c.path_shown[i]) << i;
      if (c.path_shown[i]) {
        EXPECT_EQ(listed[i]["path"], c.outputs[i].path.string());
      } else {
        // Rebuilds from the listed name and not the stored one, as the page has nothing else to
        // work with.
        EXPECT_EQ(page_path(i, listed[i]["name"].get<std::string>()), c.outputs[i].path.string());
      }
    }
  }
}

// The list's texts leave out paths by the results root of the moment: a new
// root lists again what the old one left out, though no job changed.
TEST_F(Snapshot, AnotherResultsRootListsTheOldOutputsWithTheirPaths) {
  Roots roots = load_roots(store()).value();
  const fs::path folder = job_outputs_folder(roots.results);
  Job j;
  j.id = "job-moved";
  j.status = "succeeded";
  j.created = 1000;
  j.workflow.id = "w";
  j.outputs.push_back(Asset{"job-moved:0", "a.png", archived_output_path(folder, j.id, 0, "a.png"), "image", 4, "", 8, 8, std::nullopt});
  ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  const json::Value before = snap();
  // Without this the check after the change could pass for a path that had been shown all along.
  ASSERT_FALSE(before["jobs"][0]["outputs"][0].contains("path"));

  // Only the roots record changes; the job's row and its file path stay the same. The new folder
  // would build a path under "other-results" for a file that lies under the old root, so the path
  // has to come back.
  roots.results = dir() / "other-results";
  ASSERT_TRUE(store().transaction([&](Connection& c) { return save_roots(c, roots); }).ok());
  const json::Value after = snap();
  EXPECT_EQ(after["outputs_folder"], job_outputs_folder(roots.results).string());
  EXPECT_EQ(after["jobs"][0]["outputs"][0]["path"], archived_output_path(folder, j.id, 0, "a.png").string());
  // A page holding the list keeps what it restored; one that asks whole
  // gets the texts of the new root.
  EXPECT_EQ(after["jobs_revision"], before["jobs_revision"]);
}

// The preflight is made anew for each snapshot, so the number of program runs per snapshot matters
// with a page that polls.
TEST_F(Snapshot, NvidiaSmiRunsOnceEachAndNotAgainAfterAFailure) {
  testing::write_script(scratch / "bin/nvidia-smi", "exit 9");
  platform::ProgramRun run;
  run.out = "CUDA Version: 12.8\n";
  machine.canned["nvidia-smi"] = run;
  snap();
  EXPECT_EQ(machine.runs.size(), 2u);  // the banner, then the GPU list
  machine.runs.clear();
  machine.broken = {"nvidia-smi"};  // hung or failed: the second question is not asked
  json::Value s = snap();
  EXPECT_EQ(machine.runs.size(), 1u);
  EXPECT_EQ(s["tela_preflight"]["supported"], false);

  int calls = 0;
  SnapshotOptions o;
  // A supplied preflight takes the place of check_tela_gpu; the counter shows that one snapshot
  // asks it exactly once.
  o.preflight = [&] {
    ++calls;
    return TelaPreflight{};
  };
  snap(o);
  EXPECT_EQ(calls, 1);
}

// The page asks every second: an engine found by searching is shown from the
// last search for a while, the same runtime each time, not searched anew.
TEST_F(Snapshot, ASearchedRuntimeIsSearchedAgainOnlyAfterAWhile) {
  const auto saved = runtime_lookup_reuse();
  // runtime_lookup_reuse() refers to one value shared by the whole process. The destructor puts it
  // back even when an ASSERT leaves the test early, so later tests are not affected.
  struct Restore {
    std::chrono::milliseconds saved;
    ~Restore() { runtime_lookup_reuse() = saved; }
  } restore{saved};
  // An hour is far longer than the test runs, so the remembered answer cannot expire between the
  // two snapshots.
  runtime_lookup_reuse() = std::chrono::hours(1);
  testing::write_script(scratch / "bin/llama-server", "exit 0");
  json::Value first = snap()["engines"]["llama"]["installed"];
  ASSERT_TRUE(first.is_object());
  // With the program gone a new search would find nothing, so an equal answer can come only from
  // the remembered one.
  fs::remove(scratch / "bin/llama-server");
  EXPECT_EQ(snap()["engines"]["llama"]["installed"], first) << "the same answer, not a new search";
  // No age is less than zero, so from here each snapshot searches again and notices that the
  // program is gone.
  runtime_lookup_reuse() = std::chrono::milliseconds(0);
  EXPECT_TRUE(snap()["engines"]["llama"]["installed"].is_null());
}

// With the slot's lock taken, engine_state fails its try_to_lock and reports `starting`. It does
// not look at the process then, so `running` stays null. Each engine has a slot of its own, which
// is why llama is unaffected.
TEST_F(Snapshot, AHeldEngineSlotShowsStartingWithoutWaiting) {
  std::unique_lock held(studio->comfy_process.lock);
  auto started = std::chrono::steady_clock::now();
  json::Value s = snap();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(s["engines"]["comfy"]["starting"], true);
  EXPECT_TRUE(s["engines"]["comfy"]["running"].is_null());
  EXPECT_EQ(s["engines"]["llama"]["starting"], false);
}

TEST_F(Snapshot, ModelsListTheirWorkflowsAndStoredValuesShow) {
  for (const char* id : {"m1", "m2"}) {
    Model m{id, std::string(64, 'b'), std::string(id) + ".safetensors", "loras", "safetensors", 3};
    ASSERT_TRUE(put_record(store(), "model", id, m, [](const Model& v) -> Result<std::string> {
                  return write_model(v);
                }).ok());
  }
  for (const char* id : {"w1", "w2"}) {
    Workflow w{id, std::string("名") + id, "r", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
    ASSERT_TRUE(put_record(store(), "workflow", id, w, write_workflow).ok());
    // Both workflows are made to refer to m1 and none to m2, so one model has two users and the
    // other an empty list.
    services->refs[id] = {"m1"};
  }
  ASSERT_TRUE(save_theme(store(), "light").ok());
  json::Value s = snap();
  EXPECT_EQ(s["theme"], "light");
  ASSERT_EQ(s["models"].size(), 2u);
  // Models come with the one stored last first, so m2 is at 0 and m1 at 1.
  EXPECT_EQ(s["models"][0]["id"], "m2");
  EXPECT_EQ(s["models"][0]["workflows"], json::Value::array());
  // The users of a model are objects with id and name, in the order in which the workflows are
  // listed.
  EXPECT_EQ(json::write(s["models"][1]["workflows"]), R"([{"id":"w2","name":"名w2"},{"id":"w1","name":"名w1"}])");
  EXPECT_EQ(s["workflows"][0]["id"], "w2");

  SnapshotOptions o;
  // A record that cannot be read is skipped and named, but a view that fails for a readable
  // workflow ends the whole snapshot with the view's own error.
  o.workflow_view = [](Studio&, const Workflow&) -> Result<json::Value> { return Error("视图失败"); };
  EXPECT_EQ(build_studio_snapshot(*studio, o).error().text(), "视图失败");
}

TEST_F(Snapshot, TheWindowMayLoadOnlyOutputsAndInputs) {
  std::vector<fs::path> allowed;
  StudioDesk desk;
  // Stands in for the window's permission call and notes each directory asked for, in order.
  desk.allow_asset_directory = [&](const fs::path& p) -> Status {
    allowed.push_back(p);
    return {};
  };
  LocalApiState api(dir() / "state/local-api.json", LocalApiSettings{});
  auto reply = act_snapshot_studio(desk, api, *studio);
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  // The action answers with finished text and not a tree of values, so the text has to be taken
  // out and parsed before its members can be read.
  auto text = json::raw_json_text(*reply);
  ASSERT_TRUE(text);
  auto r = json::parse(*text);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ((*r)["local_api"]["enabled"], false);
  Roots roots = load_roots(store()).value();
  // Exactly two directories are granted, the results root and then the jobs' state folder. The
  // count fails if a further one is added, and the loop below rules out the data directory itself.
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0], roots.results);
  EXPECT_EQ(allowed[1], dir() / "state/jobs");
  for (const auto& p : allowed) EXPECT_NE(p, studio->data_dir());
}

}  // namespace
}  // namespace tessarix::studio
