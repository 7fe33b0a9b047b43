// The session actions of the `studio_agent` command over a real store.
#include <gtest/gtest.h>

#include <map>

#include "src/studio_agent/events.h"
#include "src/studio_agent/session.h"
#include "tests/studio_agent_doubles/agent_fixture.h"

namespace tessarix::studio_agent {
namespace {
using testing::AgentFixture;
using json::Value;
using namespace std::chrono_literals;

// Keeps the order of the list, since the tests compare it to check the sorting.
std::vector<std::string> ids_of(const Value& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["id"].get<std::string>());
  return out;
}

// Stopping or approving concerns a run held in memory, so both must answer even when the data
// directory cannot be opened.
TEST(AgentDispatch, StopAndApproveAnswerWithoutTheStudioOtherActionsNeedIt) {
  AgentFixture f;
  // While this is set, every attempt to open the studio fails with this text.
  f.open_error = "这个 Studio 数据目录已由另一个Tessarin窗口打开";
  const std::string id = "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e";
  EXPECT_EQ(f.fails("stop", {{"session", id}}), "当前会话没有正在执行的任务");
  EXPECT_EQ(f.fails("approve", {{"session", id}, {"request", "r"}, {"allow", true}}), "当前会话没有正在执行的任务");
  // A session of blanks counts as missing, which is reported before any run is looked for.
  EXPECT_EQ(f.fails("stop", {{"session", "  "}}), "缺少 session");
  // Shows that the three calls above did not even try to open the studio.
  EXPECT_EQ(f.opens, 0);
  // Unknown actions are refused only once the studio opened.
  EXPECT_EQ(f.fails("Nonsense"), *f.open_error);
  // With the studio opening again, the same unknown action now gets its own message.
  f.open_error.reset();
  EXPECT_EQ(f.fails("Nonsense"), "未知 Agent 操作");
  // Action names are case-sensitive: "list" exists, "List" does not.
  EXPECT_EQ(f.fails("List"), "未知 Agent 操作");
  EXPECT_EQ(f.fails("run", {{"session", id}, {"text", "hi"}}), "找不到会话");
}

// Follows sessions through their life, with the clock moved by hand so that the order of the list
// is predictable.
TEST(AgentSessions, NewListRenameAndDelete) {
  AgentFixture f;
  EXPECT_EQ(f.ok("list"), Value::array()) << "a fresh install converts nothing";
  // The fixed id that a converted legacy chat would get; with no such chat stored, no row may
  // appear.
  EXPECT_EQ(f.store().get(kSessionKind, "e0fb873d-0e62-4d32-a647-ba315a33f633").value(), std::nullopt);

  Value first = f.ok("new");
  EXPECT_EQ(first["title"], "新对话");
  EXPECT_EQ(first["permission"], "confirm");
  EXPECT_EQ(first["use_remote"], false) << "no key anywhere";
  EXPECT_FALSE(first.contains("instructions"));
  std::string a = first["id"], b = f.new_session();  // same clock: equal `updated`
  f.clock.advance(5ms);
  std::string c = f.new_session();
  // `c` is 5 ms newer; `a` and `b` share one time, so the later created `b` comes before `a`.
  EXPECT_EQ(ids_of(f.ok("list")), (std::vector<std::string>{c, b, a})) << "newest first, then later created";

  // Three different refusals: a blank title, an id that is not a UUID, and a well-formed id with
  // no row.
  EXPECT_EQ(f.fails("rename", {{"session", a}, {"title", " \t"}}), "缺少 title");
  EXPECT_EQ(f.fails("rename", {{"session", "nope"}, {"title", "x"}}), "无效的会话 ID");
  EXPECT_EQ(f.fails("rename", {{"session", "0b6c2d1e-8f1a-4c3b-9d2e-1f2a3b4c5d6e"}, {"title", "x"}}), "找不到会话");
  // Needed for the last check on the rename: without it `a` would only tie with `c`.
  f.clock.advance(5ms);
  std::string sixty;
  // Alternates one-byte and three-byte characters, 30 of each, to tell a limit in characters from
  // one in bytes.
  for (int i = 0; i < 60; ++i) sixty += i % 2 ? "字" : "a";
  Value renamed = f.ok("rename", {{"session", a}, {"title", "  " + sixty + "  "}});
  // 24 + 72 = 96 bytes, which is 48 characters. The blanks around the title are trimmed before the
  // cut, or they would use up part of the 48.
  EXPECT_EQ(renamed["title"], sixty.substr(0, 24 * 1 + 24 * 3));  // 24 "a" and 24 "字"
  EXPECT_EQ(ids_of(f.ok("list")).front(), a) << "a rename is activity";

  EXPECT_EQ(f.ok("delete", {{"session", a}}), (Value{{"deleted", a}}));
  EXPECT_EQ(ids_of(f.ok("list")), (std::vector<std::string>{c, b}));
  // Read straight from the store, because the list no longer shows the session.
  auto stored = get_session(f.store(), a).value();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->archived) << "the row is kept";
  EXPECT_EQ(f.ok("open", {{"session", a}})["session"]["archived"], true) << "an archived session still opens";
  // A deleted session is read, not used: it takes no turn, title or setting.
  const std::vector<std::pair<std::string, Value>> refused = {
      {"run", {{"session", a}, {"text", "还在吗"}}},
      {"rename", {{"session", a}, {"title", "新名字"}}},
      {"permission", {{"session", a}, {"permission", "chat"}}},
      {"session_instructions", {{"session", a}, {"instructions", "x"}}},
      {"select_remote", {{"session", a}, {"enabled", false}}},
      {"select_external", {{"session", a}, {"assistant", nullptr}}},
  };
  // Each action has otherwise acceptable arguments, so the refusal can come only from the archived
  // flag.
  for (const auto& [action, args] : refused) EXPECT_EQ(f.fails(action, args), "该会话已删除") << action;
  // The run is refused while loading the session, before its first event is written.
  EXPECT_TRUE(f.log(a).empty()) << "the refused run stored nothing";
  EXPECT_NE(get_session(f.store(), a).value()->title, "新名字");
}

// A chat stored in the old form, one text under "chat"/"active", is converted when the sessions
// are first listed.
TEST(AgentSessions, TheLegacyChatBecomesOneSessionOnce) {
  AgentFixture f;
  // Four messages with four roles; only the user's and the assistant's become events, hence the
  // two expected below.
  ASSERT_TRUE(f.store()
                  .put_text("chat", "active",
                            R"([{"role":"system","content":"s"},{"role":"user","content":"你好"},)"
                            R"({"role":"assistant","content":"在的"},{"role":"tool","content":"t"}])")
                  .ok());
  Value list = f.ok("list");
  ASSERT_EQ(list.size(), 1u);
  const std::string legacy = "e0fb873d-0e62-4d32-a647-ba315a33f633";
  EXPECT_EQ(list[0]["id"], legacy);
  EXPECT_EQ(list[0]["title"], "历史对话");
  EXPECT_EQ(list[0]["permission"], "confirm");
  auto events = f.log(legacy);
  ASSERT_EQ(events.size(), 2u);
  // The time is taken from the event itself, as the test cannot foresee it; the other keys must
  // match exactly.
  EXPECT_EQ(events[0], (Value{{"id", "legacy-1"}, {"type", "user"}, {"text", "你好"}, {"time", events[0]["time"]}}));
  // The ids count the events kept, not the messages: the system message before them takes no
  // number.
  EXPECT_EQ(events[1]["id"], "legacy-2");
  EXPECT_EQ(events[1]["type"], "assistant");
  EXPECT_EQ(events[0]["time"], events[1]["time"]);

  // The next listing runs the conversion check again, and must not bring the deleted chat back.
  f.ok("delete", {{"session", legacy}});
  EXPECT_EQ(f.ok("list"), Value::array()) << "deleted, and not converted again";
}

// Damage is planted with put_text, which stores text as it is and so bypasses write_session.
TEST(AgentSessions, OneUnreadableRecordDoesNotHideTheOthers) {
  AgentFixture f;
  std::string good = f.new_session();
  // Lacks the title and the time; the next row is complete but has a permission in the wrong case.
  ASSERT_TRUE(f.store().put_text(kSessionKind, "1f2e3d4c-0000-4000-8000-000000000001", R"({"id":"x"})").ok());
  ASSERT_TRUE(f.store().put_text(kSessionKind, "1f2e3d4c-0000-4000-8000-000000000002",
                                 R"({"id":"y","title":"t","updated":1,"permission":"Chat"})")
                  .ok());
  Value list = f.ok("list");
  // Damaged rows are listed too, each with its id and an "error" in place of the session's fields.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], good);
  // Among the damaged rows the later stored one comes first.
  EXPECT_EQ(list[1]["id"], "1f2e3d4c-0000-4000-8000-000000000002");
  EXPECT_NE(list[1]["error"].get<std::string>().find("unknown variant `Chat`"), std::string::npos) << list[1];
  EXPECT_NE(list[2]["error"].get<std::string>().find("missing field `title`"), std::string::npos) << list[2];
  // Listing tolerates the record, but opening it must fail with some text; the wording is left
  // free.
  EXPECT_NE(f.fails("open", {{"session", "1f2e3d4c-0000-4000-8000-000000000001"}}), "");

  // One torn event among readable ones: listed in its place, the rest load,
  // and a fork carries it over as stored.
  const std::string kind = event_kind(good);
  // Three events in a row, the middle one cut off inside its JSON.
  ASSERT_TRUE(new_session_event(f.store(), good, {{"type", "user"}, {"text", "一"}}, f.clock).ok());
  ASSERT_TRUE(f.store().put_text(kind, "torn", R"({"type":"user","te)").ok());
  ASSERT_TRUE(new_session_event(f.store(), good, {{"type", "user"}, {"text", "三"}}, f.clock).ok());
  auto events = f.log(good);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["text"], "一");
  EXPECT_EQ(events[1]["type"], "unreadable_record");
  EXPECT_EQ(events[1]["id"], "torn");
  EXPECT_EQ(events[2]["text"], "三");
  std::string fork = f.ok("fork", {{"session", good}})["id"];
  // Compared as raw text: the fork must copy rows without parsing them, since this one cannot be
  // parsed.
  EXPECT_EQ(f.store().get(event_kind(fork), "torn").value(), R"({"type":"user","te)");
}

// Forks one log twice, as a whole and at an event, and compares the copies with the source.
TEST(AgentSessions, ForkCopiesTheLogAndEndsItWithAForkEvent) {
  AgentFixture f;
  std::string src = f.new_session();
  // Install inputs are stored under the session's id, so a fork has to copy them to its own id.
  ASSERT_TRUE(f.store().put_text(std::string(kInstallInputsKind), src, R"({"workflow":"w"})").ok());
  // A permission other than the default, to show that the fork inherits it.
  f.ok("permission", {{"session", src}, {"permission", "auto_studio"}});
  std::vector<std::string> ids;
  for (const char* t : {"a", "b", "c"}) {
    // Gives every event its own time, so that equal times in the copy mean something.
    f.clock.advance(1ms);
    ids.push_back(new_session_event(f.store(), src, {{"type", "user"}, {"text", t}}, f.clock).value()["id"]);
  }
  const auto source_log = f.log(src);

  Value whole = f.ok("fork", {{"session", src}});
  EXPECT_EQ(whole["title"], "新对话（分支）");
  EXPECT_EQ(whole["permission"], "auto_studio");
  auto copied = f.log(whole["id"]);
  // Three copied events and the closing "fork" event.
  ASSERT_EQ(copied.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(copied[i], source_log[i]) << "same ids and times";
  EXPECT_EQ(copied[3]["type"], "fork");
  EXPECT_EQ(copied[3]["source"], src);
  // Null marks a copy of the whole log; a fork at an event names that event here.
  EXPECT_TRUE(copied[3]["at_event"].is_null());
  EXPECT_EQ(f.store().get(std::string(kInstallInputsKind), whole["id"].get<std::string>()).value(),
            R"({"workflow":"w"})");

  // At a question the copy stops before it.
  Value first = f.ok("fork_at", {{"session", src}, {"event_id", ids[1]}});
  auto cut = f.log(first["id"]);
  // The cut is at "b", a question, so "a" and the fork event remain.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0]["id"], ids[0]);
  EXPECT_EQ(cut[1]["at_event"], ids[1]);
  // An unknown event and a missing argument are told apart.
  EXPECT_EQ(f.fails("fork_at", {{"session", src}, {"event_id", "nope"}}), "找不到指定的分支消息节点");
  EXPECT_EQ(f.fails("fork_at", {{"session", src}}), "缺少 event_id");
}

// A branch of a finished conversation: at a reply it ends that reply's turn
// as done (no interruption the owner never caused); at a question it opens
// before that question's turn, so no two questions follow each other.
TEST(AgentSessions, ABranchEndsAtItsReplyOrBeforeItsQuestion) {
  // Two complete turns of four events each, with names that stand for the ids given on storing.
  AgentFixture f;
  std::string src = f.new_session();
  std::map<std::string, std::string> id;
  const std::vector<std::pair<std::string, Value>> log = {
      {"start1", {{"type", "turn_start"}, {"model", "m"}}},  {"ask1", {{"type", "user"}, {"text", "一"}}},
      {"reply1", {{"type", "assistant"}, {"text", "答一"}}}, {"end1", {{"type", "turn_end"}, {"outcome", "completed"}, {"text", ""}}},
      {"start2", {{"type", "turn_start"}, {"model", "m"}}},  {"ask2", {{"type", "user"}, {"text", "二"}}},
      {"reply2", {{"type", "assistant"}, {"text", "答二"}}}, {"end2", {{"type", "turn_end"}, {"outcome", "completed"}, {"text", ""}}},
  };
  for (const auto& [name, event] : log) {
    f.clock.advance(1ms);
    // The id is made by new_session_event, so it is noted under the event's name for the forks
    // below.
    id[name] = new_session_event(f.store(), src, event, f.clock).value()["id"];
  }
  // Forks at the named event and returns only the types of the new log, which is enough to see
  // where the copy ended.
  auto types = [&](const std::string& at) {
    std::vector<std::string> out;
    for (const auto& e : f.log(f.ok("fork_at", {{"session", src}, {"event_id", id[at]}})["id"])) out.push_back(e["type"]);
    return out;
  };
  using V = std::vector<std::string>;
  // "end1" comes after the reply but is copied with it; without it the branch would look like an
  // interrupted turn.
  EXPECT_EQ(types("reply1"), (V{"turn_start", "user", "assistant", "turn_end", "fork"}));
  // Same result as above: the cut goes back past "start2", or the branch would hold a turn that
  // was opened and not closed.
  EXPECT_EQ(types("ask2"), (V{"turn_start", "user", "assistant", "turn_end", "fork"}));
  EXPECT_EQ(types("ask1"), (V{"fork"})) << "a branch at the first question starts empty";
  // The last reply yields the full log: eight events and the fork.
  EXPECT_EQ(types("reply2"), (V{"turn_start", "user", "assistant", "turn_end", "turn_start", "user", "assistant", "turn_end", "fork"}));

  // Opened, a branch at a reply shows no interruption.
  std::string branch = f.ok("fork_at", {{"session", src}, {"event_id", id["reply2"]}})["id"];
  // Opening is the step that closes unfinished turns, so a badly cut branch would show here.
  // Events without these keys fall back to "".
  for (const auto& e : f.ok("open", {{"session", branch}})["events"]) {
    EXPECT_NE(e.value("outcome", ""), "interrupted") << e;
    EXPECT_EQ(e.value("text", "").find("上次执行中断"), std::string::npos) << e;
  }
}

// First the accepted and refused values, then what a running turn blocks.
TEST(AgentSessions, PermissionsInstructionsAndTheBusyRefusals) {
  AgentFixture f;
  std::string s = f.new_session();
  // A permission may come as a plain string or as an object with the name as key and null as
  // value.
  EXPECT_EQ(f.ok("permission", {{"session", s}, {"permission", {{"read_only", nullptr}}}})["permission"], "read_only");
  // Wrong case, null, a number, and the object form with a value other than null.
  for (Value bad : {Value("Read_only"), Value(), Value(3), Value{{"read_only", 1}}})
    EXPECT_EQ(f.fails("permission", {{"session", s}, {"permission", bad}}), "未知的会话权限") << bad;

  EXPECT_EQ(f.ok("session_instructions", {{"session", s}, {"instructions", "  用中文回答  "}})["instructions"], "用中文回答");
  // Blank text, a number and null all clear the instructions, and a cleared field is absent from
  // the reply.
  for (Value blank : {Value(" \n"), Value(7), Value()})
    EXPECT_FALSE(f.ok("session_instructions", {{"session", s}, {"instructions", blank}}).contains("instructions"));

  // Held in `run` to the end of the test, so every call below meets a busy session.
  auto run = f.agent.claim_session_run(s);
  ASSERT_TRUE(run.ok());
  // Each action has its own wording for the same state, so they are compared one by one.
  EXPECT_EQ(f.fails("delete", {{"session", s}}), "请先停止正在运行的会话再删除");
  EXPECT_EQ(f.fails("fork", {{"session", s}}), "请先等待当前会话执行完毕。");
  EXPECT_EQ(f.fails("permission", {{"session", s}, {"permission", "chat"}}), "请等当前任务结束后再切换权限");
  EXPECT_EQ(f.fails("compact", {{"session", s}}), "请先等待当前会话执行完毕再压缩上下文。");
  EXPECT_EQ(f.fails("select_remote", {{"session", s}, {"enabled", false}}), "请等当前会话执行完成再切换模型");
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"assistant", "codex"}}), "请等当前会话执行完成再切换助手");
  // Renames and instructions never wait for a turn; another session is free.
  EXPECT_EQ(f.ok("rename", {{"session", s}, {"title", "t"}})["title"], "t");
  f.ok("new");
  // Creating sessions is free during a turn, but a second run is refused even for a different
  // session: the claim covers the whole agent.
  EXPECT_EQ(f.agent.claim_session_run(f.new_session()).error().text(), "另一轮会话还在执行");
}

// Guards the reread in update_session: writing back a copy held from the start of the turn would
// undo the owner's changes.
TEST(AgentSessions, ATurnWritesBackOnlyItsOwnFields) {
  AgentFixture f;
  std::string s = f.new_session();
  // The turn holds its copy while the owner renames and gives instructions.
  Session stale = load_session(f.store(), s).value();
  f.ok("rename", {{"session", s}, {"title", "我的标题"}});
  f.ok("session_instructions", {{"session", s}, {"instructions", "简短"}});
  f.clock.advance(1s);
  // The message has a usable first line, yet the title set by the owner must win.
  Session after = touch_session_for_turn(f.store(), s, "hello\nworld", f.clock).value();
  EXPECT_EQ(after.title, "我的标题");
  EXPECT_EQ(after.instructions, "简短");
  // The clock moved by one second, so `updated` has to grow although the title did not change.
  EXPECT_GT(after.updated, stale.updated);

  // A fresh title comes from the first line, 28 characters at most.
  std::string t = f.new_session();
  EXPECT_EQ(touch_session_for_turn(f.store(), t, "hello\nworld", f.clock)->title, "hello");
  std::string u = f.new_session();
  // 40 characters are cut to 28.
  EXPECT_EQ(touch_session_for_turn(f.store(), u, std::string(40, 'x'), f.clock)->title, std::string(28, 'x'));
  // The title is no longer the default, so a second message leaves it alone.
  EXPECT_EQ(touch_session_for_turn(f.store(), u, "again", f.clock)->title, std::string(28, 'x'));
}

// A "turn_start" without its "turn_end" is either a turn still running or one that was cut off;
// the claim tells which.
TEST(AgentSessions, OpenClosesAnInterruptedTurnUnlessItStillRuns) {
  AgentFixture f;
  std::string s = f.new_session();
  ASSERT_TRUE(new_session_event(f.store(), s, {{"type", "turn_start"}, {"model", "m"}}, f.clock).ok());
  {
    // Released at the end of the block, which is what makes the turn count as interrupted
    // afterwards.
    auto run = f.agent.claim_session_run(s);
    Value opened = f.ok("open", {{"session", s}});
    EXPECT_EQ(opened["running"], true);
    EXPECT_EQ(opened["events"].size(), 1u) << "a running turn is left alone";
  }
  Value opened = f.ok("open", {{"session", s}});
  EXPECT_EQ(opened["running"], false);
  // The original "turn_start" and the "turn_end" added on opening.
  ASSERT_EQ(opened["events"].size(), 2u);
  EXPECT_EQ(opened["events"][1]["type"], "turn_end");
  EXPECT_EQ(opened["events"][1]["outcome"], "interrupted");
  EXPECT_EQ(opened["events"][1]["text"], "上次执行中断，未自动重试工具。");
  // The closing event is in the stored log, not just in the reply.
  EXPECT_EQ(f.log(s).size(), 2u) << "closed once";
}

// Goes through the refusals first, each request getting one step further than the one before.
TEST(AgentSessions, ChoosingAnOutsideAssistant) {
  AgentFixture f;
  std::string s = f.new_session();
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"assistant", "gemini"}}), "未知的外部助手");
  // A model without an assistant is refused, since the model belongs to one.
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"model", "gpt"}}), "请先选择模型所属的助手");
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"assistant", "codex"}, {"model", 5}}), "无效的模型 ID");
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"assistant", "codex"}, {"model", "gpt"}}),
            "模型不在助手已返回的列表中，请刷新模型后重试");
  // Fills the list of models the assistant is known to offer; the same request now passes that
  // check and reaches the one for the command line.
  f.agent.put_models(ExternalKind::codex, {{"gpt", "GPT", true}});
  f.cli_ready = false;
  EXPECT_EQ(f.fails("select_external", {{"session", s}, {"assistant", "codex"}, {"model", "gpt"}}),
            "请先安装 Codex 官方命令行");
  f.cli_ready = true;
  // The assistant is given in the object form here and as a plain string further down; both are
  // accepted.
  Value chosen = f.ok("select_external", {{"session", s}, {"assistant", {{"codex", nullptr}}}, {"model", "gpt"}});
  EXPECT_EQ(chosen["external"], "codex");
  // The request named just the id; the display name and the default flag come from the list.
  EXPECT_EQ(chosen["external_model"], (Value{{"id", "gpt"}, {"is_default", true}, {"name", "GPT"}}));
  EXPECT_EQ(chosen["use_remote"], false);
  EXPECT_EQ(load_session(f.store(), s)->external_model, (ExternalModel{"gpt", "GPT", true}));

  Value cleared = f.ok("select_external", {{"session", s}, {"assistant", nullptr}});
  // Clearing the assistant has to drop its model as well.
  EXPECT_FALSE(cleared.contains("external"));
  EXPECT_FALSE(cleared.contains("external_model"));

  // Choosing the local model puts the outside assistant aside (the remote
  // choice always did).
  f.ok("select_external", {{"session", s}, {"assistant", "codex"}, {"model", "gpt"}});
  Value local = f.ok("select_remote", {{"session", s}, {"enabled", false}});
  EXPECT_FALSE(local.contains("external"));
  EXPECT_FALSE(local.contains("external_model"));
  // Checked in the store too, because run_action decides by the stored `external`.
  EXPECT_FALSE(load_session(f.store(), s)->external) << "the next turn would still go to the outside program";
}

// Pins the stored form: what old or damaged text may look like, and the exact text written.
TEST(AgentSessions, StoredSessionsReadByTheirRules) {
  // `error` is a part of the expected error chain, not the whole of it.
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // The second case reads despite unordered keys, an unknown key and a null optional. A null
  // permission fails, since that field may be absent but not null.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","title":"t","updated":1})", ""},
           {R"({"updated":1,"title":"t","id":"a","extra":[1],"workflow":null,"permission":{"auto_studio":null}})", ""},
           {R"({"id":"a","title":"t","updated":1,"permission":null})", "expected value"},
           {R"({"id":"a","title":"t","updated":1,"permission":{"auto_studio":1}})", "expected unit"},
           {R"({"id":"a","title":"t","updated":1,"id":"b"})", "duplicate field `id`"},
           {R"({"id":"a","title":"t"})", "missing field `updated`"},
           {R"({"id":"a","title":"t","updated":1,"external_model":{"id":"m","name":"n"}})", "missing field `is_default`"},
       }) {
    auto s = read_session(c.text);
    // An empty expectation means the text must read.
    if (*c.error == 0) {
      EXPECT_TRUE(s.ok()) << c.text << ": " << s.error().chain();
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_NE(s.error().chain().find(c.error), std::string::npos) << c.text << ": " << s.error().chain();
    }
  }
  // Filled by position, so the values follow the order of the fields in Session. Each differs from
  // its default, or omitted fields would go unnoticed.
  Session full{"id", "t", 5, "w", SessionPermission::risk_based, ExternalKind::work_buddy, ExternalModel{"m", "M", false},
               true, "i", true};
  // Exact text, so a reordered or renamed field fails here.
  EXPECT_EQ(write_session(full).value(),
            R"({"id":"id","title":"t","updated":5,"workflow":"w","permission":"risk_based","external":"work_buddy",)"
            R"("external_model":{"id":"m","name":"M","is_default":false},"use_remote":true,"instructions":"i","archived":true})");
  EXPECT_EQ(read_session(write_session(full).value()).value(), full);
  // An absent permission reads as "confirm", the same default a new session has.
  EXPECT_EQ(read_session(R"({"id":"a","title":"t","updated":1})")->permission, SessionPermission::confirm);
}

}  // namespace
}  // namespace tessarix::studio_agent
