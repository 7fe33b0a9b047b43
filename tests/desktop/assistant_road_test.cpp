// The assistant's page in the real window on the local engine (the
// llama-server stand-in the studio starts): a turn stopped midway, a
// session reopened while its turn runs, the owner's approval of a tool,
// the transcript following the answer, the page at the window sizes the
// owner gets, the dialogs, and a desktop killed while an approval waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/local_engine.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::road {
namespace {

const std::string kTranscript = "(document.querySelector('[data-testid=transcript]')?.innerText ?? '')";
const std::string kStopShown = "document.querySelector('[data-testid=chat-stop]')";
const std::string kCard = "(document.querySelector('[data-testid=approval]')?.innerText ?? '')";
const std::string kInput = "(document.querySelector('textarea[data-testid=chat-input], [data-testid=chat-input] textarea')?.value ?? '')";
const std::string kSendDisabled = "document.querySelector('[data-testid=chat-send]')?.disabled";
// The transcript shows its end (within a pixel or two).
const std::string kAtEnd = "(t => t && t.scrollHeight - t.scrollTop - t.clientHeight <= 2)"
                           "(document.querySelector('[data-testid=transcript]'))";

// `count` fragments of `text`, streamed one every `interval_ms`.
json::Value slow_tokens(const std::string& text, int count, int interval_ms) {
  return {{"tokens", std::vector<std::string>(count, text)}, {"token_interval_ms", interval_ms}};
}

class AssistantRoad : public RoadFixture {
 protected:
  AssistantRoad() : RoadFixture("assistant-road") {}
  void SetUp() override {
    if (fakes::python_interpreter().empty()) GTEST_SKIP() << "no python3";
  }

  // The program on a fresh data folder, the engine answering the turn's
  // requests one by one with `script`, and the chat page on a new session.
  void open_chat(const json::Value& script, std::vector<std::string> env = {}) {
    ASSERT_NO_FATAL_FAILURE(start_program(std::move(env)));
    start_local_engine([&](const std::string& a, const json::Value& b) { return studio(a, b); }, tmp_.path(),
                       {{"script", script}});
    ASSERT_NO_FATAL_FAILURE(open_page("chat"));
    ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", "新会话"));
    ASSERT_TRUE(page_shows("document.querySelector('.session.active')"));
  }
  void send(const std::string& text) {
    ASSERT_TRUE(d_.type("textarea[data-testid=chat-input], [data-testid=chat-input] textarea", text));
    ASSERT_TRUE(d_.click("[data-testid=chat-send]"));
  }
  std::string seen() {
    return d_.text(kTranscript) + " / error: " +
           d_.text("document.querySelector('[data-testid=agent-error]')?.innerText ?? ''");
  }
  // A SIGKILL of the program and a new start on the same data folder.
  void kill_and_restart() {
    auto pid = d_.program_pid();
    ASSERT_TRUE(pid);
    kill(*pid, SIGKILL);
    for (int i = 0; i < 200 && !d_.program_exit(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(d_.program_exit()) << "the program outlived its SIGKILL";
    d_.close_session();
    std::error_code ec;
    fs::remove(tmp_ / "driver" / "exit", ec);
    ASSERT_NO_FATAL_FAILURE(open_program());
  }
};

// 停止 during a slow answer ends the turn at once: the button goes, the
// transcript says the turn was stopped, and the next message is answered.
// A message sent while the turn runs is refused without ending it.
TEST_F(AssistantRoad, StopEndsARunningTurnAndTheNextOneIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(open_chat({slow_tokens("慢", 600, 100), {{"tokens", {"第二次", "回答"}}}}));
  ASSERT_NO_FATAL_FAILURE(send("慢慢说"));
  ASSERT_TRUE(page_shows(kStopShown + " && " + kTranscript + ".includes('慢慢慢')", 60s)) << seen();
  // The sent text left the box; the turn at work takes no second message,
  // while the owner may type the next one.
  EXPECT_EQ(d_.text(kInput), "");
  ASSERT_TRUE(d_.type("textarea[data-testid=chat-input], [data-testid=chat-input] textarea", "插一句"));
  EXPECT_TRUE(d_.eval(kSendDisabled).get<bool>()) << "发送 is open during the turn";
  shot("stop-running");
  ASSERT_TRUE(d_.click("[data-testid=chat-stop]"));
  // The answer would stream for a minute more; the stop ends it well before.
  EXPECT_TRUE(page_shows("!" + kStopShown, 15s)) << "停止 stayed after the stop";
  EXPECT_TRUE(page_shows("[...document.querySelectorAll('[data-testid=transcript] [data-kind=failed]')]"
                         ".some(e => e.innerText.includes('已停止当前执行。'))", 15s))
      << seen();
  EXPECT_FALSE(d_.eval("Boolean(document.querySelector('[data-testid=agent-error]'))").get<bool>()) << seen();
  // The session took its title from the message; the list shows it once the turn ends.
  EXPECT_TRUE(page_shows("document.querySelector('.session.active')?.innerText.trim() === '慢慢说'", 10s))
      << d_.text("document.querySelector('.session.active')?.innerText");
  EXPECT_EQ(d_.text(kInput), "插一句") << "the text typed during the turn was lost";
  EXPECT_TRUE(page_shows("!" + kSendDisabled, 5s));
  shot("stop-stopped");

  ASSERT_NO_FATAL_FAILURE(send("再说一次"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('第二次回答')", 60s)) << seen();
  EXPECT_TRUE(page_shows("!" + kStopShown, 15s)) << "停止 outlived the second turn";
}

// A session left and opened again while its turn runs shows 停止 again
// (the back end says the turn is at work), and the turn's end still
// reaches the page: from another session and from another page.
TEST_F(AssistantRoad, ASessionReopenedDuringItsTurnKeepsStopUntilTheTurnEnds) {
  json::Value answer = slow_tokens("长", 250, 100);
  answer["tokens"].push_back("。回答完毕");
  ASSERT_NO_FATAL_FAILURE(open_chat(json::Value::array({answer})));
  ASSERT_NO_FATAL_FAILURE(send("说得长一些"));
  ASSERT_TRUE(page_shows(kStopShown + " && " + kTranscript + ".includes('长长')", 60s)) << seen();

  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", "新会话"));
  ASSERT_TRUE(page_shows("document.querySelectorAll('.session').length === 2"))
      << "the second session did not open";
  EXPECT_TRUE(page_shows("!" + kStopShown + " && !" + kTranscript + ".includes('说得长一些')", 10s))
      << "the new session shows the other one's turn: " << seen();
  ASSERT_TRUE(d_.click(".session:not(.active)"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('说得长一些') && " + kStopShown, 10s))
      << "reopened during its turn, the session has no 停止: " << seen();

  ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('说得长一些') && " + kStopShown, 10s))
      << "back on the page during the turn, 停止 is gone: " << seen();
  shot("reopen-running");

  EXPECT_TRUE(page_shows(kTranscript + ".includes('回答完毕')", 60s)) << seen();
  EXPECT_TRUE(page_shows("!" + kStopShown, 15s)) << "停止 outlived the reopened turn";
}

// The tool the model calls and what it would write, as the approval card
// shows them. 允许 runs it and its step shows; 拒绝 refuses it, on a card
// found again after the owner left the page; 停止 ends the turn that waits.
// Each time the card goes.
const json::Value kWriteCall = {{"chunks", {tool_call_chunk("workspace_write", R"({"path":"note.txt","content":"机主的笔记"})")}}};

TEST_F(AssistantRoad, TheApprovalCardNamesItsToolAndGoesOnceSettled) {
  struct Case {
    const char* button;  // the card's, or the page's 停止
    bool leave_page;
    std::vector<std::string> shown;
    const char* answer;  // the model's reply after the tool, if the turn goes on
  };
  const std::vector<Case> cases = {
      {"允许", false, {"写入工作区文件 已完成", "已允许"}, "已写入 note.txt。"},
      {"拒绝", true, {"写入工作区文件 失败：机主未允许写入该工作区文件", "未允许"}, "没有写入。"},
      {"停止", false, {"已停止当前执行。"}, nullptr},
  };
  json::Value script = json::Value::array();
  for (const Case& c : cases) {
    script.push_back(kWriteCall);
    if (c.answer) script.push_back({{"chunks", {stream_chunk({{"content", c.answer}})}}});
  }
  ASSERT_NO_FATAL_FAILURE(open_chat(script));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_NO_FATAL_FAILURE(send("记一条笔记"));
    ASSERT_TRUE(page_shows(kCard + ".includes('写入工作区文件') && " + kCard + ".includes('note.txt')", 60s))
        << d_.text(kCard) << " / " << seen();
    // The card reads in words: no keys of the question, no null.
    EXPECT_TRUE(d_.eval("!/path|bytes|preview|content|null/.test(" + kCard + ")").get<bool>()) << d_.text(kCard);
    if (c.leave_page) {
      ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
      ASSERT_NO_FATAL_FAILURE(open_page("chat"));
      ASSERT_TRUE(page_shows(kCard + ".includes('写入工作区文件')", 10s)) << "the card did not come back: " << seen();
    }
    shot(std::string("approval-") + c.button);
    ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", c.button));
    std::vector<std::string> shown = c.shown;
    if (c.answer) shown.emplace_back(c.answer);
    for (const std::string& text : shown)
      EXPECT_TRUE(page_shows(kTranscript + ".includes(" + json::Value(text).dump() + ")", 30s))
          << text << ": " << seen();
    EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=approval]') && !" + kStopShown, 15s))
        << d_.text(kCard);
  }
}

// Left unanswered, the approval times out: the card goes, the transcript
// and the model both read that nobody answered, not that the owner refused.
TEST_F(AssistantRoad, AnUnansweredApprovalTimesOutAndItsCardGoes) {
  ASSERT_NO_FATAL_FAILURE(open_chat({kWriteCall, {{"chunks", {stream_chunk({{"content", "没有写入。"}})}}}},
                                    {"TESSARIX_ASSISTANT_APPROVAL_MS=6000"}));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  ASSERT_NO_FATAL_FAILURE(send("记一条笔记"));
  ASSERT_TRUE(page_shows(kCard + ".includes('写入工作区文件')", 60s)) << seen();
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=approval]')", 30s)) << "the card outlived its time-out";
  EXPECT_TRUE(page_shows(kTranscript + ".includes('等待确认超时，未执行') && " + kTranscript +
                         ".includes('写入工作区文件 失败：机主没有在限定时间内确认（并未拒绝），本次操作没有执行')", 15s))
      << seen();
  EXPECT_FALSE(d_.eval(kTranscript + ".includes('机主未允许')").get<bool>()) << "a timeout read as a refusal: " << seen();
  EXPECT_TRUE(page_shows(kTranscript + ".includes('没有写入。') && !" + kStopShown, 30s)) << seen();
  shot("approval-timed-out");
}

}  // namespace
}  // namespace tessarix::road

namespace tessarix::road {
namespace {

// Twenty lines of `word`, one fragment each, one every `interval_ms`.
json::Value lines(const std::string& word, int count, int interval_ms) {
  std::vector<std::string> tokens;
  for (int i = 1; i <= count; ++i) tokens.push_back(word + std::to_string(i) + "\n");
  tokens.back() += "完。";
  return {{"tokens", tokens}, {"token_interval_ms", interval_ms}};
}

// The transcript keeps the newest text in sight while the owner is at its
// end; scrolled up to read, it stays put until the owner scrolls back down.
TEST_F(AssistantRoad, TheTranscriptFollowsTheAnswerUntilTheOwnerScrollsUp) {
  ASSERT_NO_FATAL_FAILURE(open_chat({lines("第", 60, 20), lines("又", 120, 60)}));
  ASSERT_NO_FATAL_FAILURE(send("写六十行"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('第60\\n完。') && !" + kStopShown, 60s)) << seen();
  EXPECT_TRUE(page_shows(kAtEnd, 5s)) << "the answer ended out of sight";

  ASSERT_NO_FATAL_FAILURE(send("再写一百二十行"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('又10\\n')", 30s)) << seen();
  EXPECT_TRUE(page_shows(kAtEnd, 5s)) << "the stream is not followed";
  d_.eval("(t => { t.scrollTop = 0; t.dispatchEvent(new Event('scroll')); return true })"
          "(document.querySelector('[data-testid=transcript]'))");
  ASSERT_TRUE(page_shows(kTranscript + ".includes('又40\\n')", 30s)) << seen();
  EXPECT_LT(d_.eval("document.querySelector('[data-testid=transcript]').scrollTop").get<double>(), 50)
      << "the transcript pulled the owner back down";
  d_.eval("(t => { t.scrollTop = t.scrollHeight; t.dispatchEvent(new Event('scroll')); return true })"
          "(document.querySelector('[data-testid=transcript]'))");
  ASSERT_TRUE(page_shows(kTranscript + ".includes('又120\\n完。') && !" + kStopShown, 60s)) << seen();
  EXPECT_TRUE(page_shows(kAtEnd, 5s)) << "back at the end, the transcript did not follow again";
}

// At the default window and at the smallest one, the session card shows
// all of its buttons and the newest reply shows whole above the composer.
TEST_F(AssistantRoad, TheWholePageShowsAtTheDefaultAndTheSmallestWindow) {
  json::Value reply = lines("行", 6, 0);
  ASSERT_NO_FATAL_FAILURE(open_chat({lines("长", 40, 0), reply, reply}));
  ASSERT_NO_FATAL_FAILURE(send("先写长一些"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('长40') && !" + kStopShown, 60s)) << seen();
  // Each named button lies inside the card and the window, and is what a
  // click at its centre meets.
  const std::string buttons_show =
      "['复制会话', '压缩上下文', '删除', '打开工作目录', '更多设置'].every(label => {"
      "  const card = document.querySelector('.agent-sessions').getBoundingClientRect();"
      "  const b = [...document.querySelectorAll('.agent-sessions button')].find(e => e.innerText.trim() === label);"
      "  if (!b) return false;"
      "  const r = b.getBoundingClientRect();"
      "  const inside = r.top >= card.top && r.bottom <= card.bottom + 1 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;"
      "  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
      "  return inside && b.contains(hit);"
      "})";
  // The newest bubble's whole box is in the transcript's view, above the
  // composer, and the composer is in the window.
  const std::string reply_shows =
      "(() => {"
      "  const t = document.querySelector('[data-testid=transcript]');"
      "  const last = [...t.querySelectorAll('.bubble')].at(-1);"
      "  if (!last || !last.innerText.includes('行6')) return false;"
      "  const r = last.getBoundingClientRect(), v = t.getBoundingClientRect();"
      "  const c = document.querySelector('.agent-composer').getBoundingClientRect();"
      "  const hit = document.elementFromPoint((r.left + r.right) / 2, r.bottom - 4);"
      "  return r.top >= v.top - 1 && r.bottom <= v.bottom + 1 && r.bottom <= c.top + 1 && c.bottom <= window.innerHeight + 1"
      "         && last.contains(hit);"
      "})()";
  struct Size {
    int width, height;
    const char* name;
  };
  for (const Size& size : {Size{1101, 800, "agent-1101x800"}, Size{960, 640, "agent-960x640"}}) {
    SCOPED_TRACE(size.name);
    d_.wd("POST", "/window/rect", {{"width", size.width}, {"height", size.height}});
    ASSERT_TRUE(page_shows("window.innerWidth === " + std::to_string(size.width), 10s))
        << d_.text("window.innerWidth + 'x' + window.innerHeight");
    ASSERT_NO_FATAL_FAILURE(send("再写六行"));
    EXPECT_TRUE(page_shows(reply_shows + " && !" + kStopShown, 60s))
        << d_.text("[...document.querySelectorAll('[data-testid=transcript] .bubble')].at(-1)?.innerText") << " / " << seen();
    EXPECT_TRUE(page_shows(buttons_show, 5s)) << d_.text("document.querySelector('.agent-sessions').innerText");
    shot(size.name);
  }
}

// A refused provider says why inside its dialog, above the overlay.
TEST_F(AssistantRoad, TheProviderDialogShowsItsOwnError) {
  ASSERT_NO_FATAL_FAILURE(open_chat(json::Value::array()));
  ASSERT_TRUE(d_.click("[data-testid=open-provider]"));
  const std::string dialog = "[...document.querySelectorAll('.el-dialog')].find(d => d.innerText.includes('接口地址'))";
  ASSERT_TRUE(page_shows(dialog));
  ASSERT_TRUE(d_.type(".el-dialog input[placeholder='https://…/v1']", "http://llm.example.com/v1"));
  ASSERT_TRUE(d_.type(".el-dialog input[placeholder='64000']", "64000"));
  ASSERT_TRUE(d_.click_text(".el-dialog button", "保存"));
  const std::string error = "(" + dialog + ")?.querySelector('[data-testid=dialog-error]')";
  EXPECT_TRUE(page_shows("(" + error + ")?.innerText.includes('非本机地址请使用 HTTPS')", 15s))
      << d_.text("document.querySelector('[data-testid=agent-error]')?.innerText ?? ''");
  // It is what the owner sees there, not something under the overlay.
  EXPECT_TRUE(d_.eval("(e => { const r = e.getBoundingClientRect();"
                      " return e.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)) })(" +
                      error + ")").get<bool>());
  shot("provider-error");
}

// The provider dialog says whether a key is kept and where it goes; the
// owner moves the address to another host and saves with the key field
// empty: that host gets no key, the first host's key stays with it.
TEST_F(AssistantRoad, AProviderKeyGoesOnlyToTheHostItWasSavedFor) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  fakes::FakeLlamaServer a(tmp_ / "host-a", {{"tokens", {"甲方", "回答"}}}, "127.0.0.2");
  fakes::FakeLlamaServer b(tmp_ / "host-b", {{"tokens", {"乙方", "回答"}}}, "127.0.0.3");
  auto keys = [](const fakes::FakeLlamaServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r["path"] == "/v1/chat/completions") out.push_back(r["authorization"].is_string() ? r["authorization"].get<std::string>() : "");
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", "新会话"));
  ASSERT_TRUE(page_shows("document.querySelector('.session.active')"));

  const std::string dialog = "[...document.querySelectorAll('.el-dialog')].find(d => d.innerText.includes('接口地址'))";
  const std::string key_state = "((" + dialog + ")?.querySelector('[data-testid=provider-key-state]')?.innerText ?? '')";
  auto open_provider = [&] {
    ASSERT_TRUE(d_.click("[data-testid=open-provider]"));
    ASSERT_TRUE(page_shows(key_state + " !== ''"));
  };
  ASSERT_NO_FATAL_FAILURE(open_provider());
  EXPECT_EQ(d_.text(key_state), "未保存 API Key");
  ASSERT_TRUE(d_.type(".el-dialog input[placeholder='https://…/v1']", a.base_url() + "/v1"));
  ASSERT_TRUE(d_.type(".el-dialog input[type=password]", "sk-host-a-0001"));
  ASSERT_TRUE(d_.click_text(".el-dialog button", "保存"));
  ASSERT_TRUE(page_shows("(d => !d || d.offsetParent === null)(" + dialog + ")", 15s)) << notices();
  ASSERT_NO_FATAL_FAILURE(send("问甲"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('甲方回答')", 60s)) << seen();
  EXPECT_EQ(keys(a), std::vector<std::string>{"Bearer sk-host-a-0001"});

  ASSERT_NO_FATAL_FAILURE(open_provider());
  EXPECT_TRUE(page_shows(key_state + ".startsWith('已保存 API Key（sk-h••••0001），只发往 " + a.base_url() + "')"))
      << d_.text(key_state);
  shot("provider-key-kept");
  ASSERT_TRUE(d_.type(".el-dialog input[placeholder='https://…/v1']", b.base_url() + "/v1"));
  ASSERT_TRUE(d_.click_text(".el-dialog button", "保存"));
  EXPECT_TRUE(page_shows(key_state + " === '未保存 API Key'", 15s)) << d_.text(key_state);
  shot("provider-key-dropped");
  ASSERT_TRUE(d_.click_text(".el-dialog button", "取消"));
  ASSERT_NO_FATAL_FAILURE(send("问乙"));
  EXPECT_TRUE(page_shows("(document.querySelector('[data-testid=agent-error]')?.innerText ?? '').includes('请先在「模型提供方」中配置 API Key')",
                         15s))
      << seen();
  EXPECT_TRUE(keys(b).empty());
  EXPECT_EQ(keys(a), std::vector<std::string>{"Bearer sk-host-a-0001"});
}

// 更多设置 shows the stored instructions, also after a reload, so saving
// again keeps them.
TEST_F(AssistantRoad, MoreSettingsKeepsTheStoredInstructionsAfterAReload) {
  ASSERT_NO_FATAL_FAILURE(open_chat(json::Value::array()));
  const std::string global = "(document.querySelector('textarea[data-testid=global-instructions]')?.value ?? '')";
  const std::string session = "(document.querySelector('textarea[data-testid=session-instructions]')?.value ?? '')";
  ASSERT_TRUE(d_.click("[data-testid=more-settings]"));
  ASSERT_TRUE(page_shows("!document.querySelector('[data-testid=save-instructions]')?.disabled"));
  ASSERT_TRUE(d_.type("textarea[data-testid=global-instructions]", "回答尽量简短。"));
  ASSERT_TRUE(d_.type("textarea[data-testid=session-instructions]", "只用中文回答。"));
  ASSERT_TRUE(d_.click("[data-testid=save-instructions]"));
  ASSERT_TRUE(page_shows("true"));
  for (int i = 0; i < 100 && agent("config_get").value("global_instructions", "") != "回答尽量简短。"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(agent("config_get").value("global_instructions", ""), "回答尽量简短。");

  d_.eval("(location.reload(), true)");
  ASSERT_TRUE(d_.find("[data-testid=status-card]", 60s));
  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  ASSERT_TRUE(page_shows("document.querySelector('.session.active')"));
  ASSERT_TRUE(d_.click("[data-testid=more-settings]"));
  EXPECT_TRUE(page_shows(global + " === '回答尽量简短。' && " + session + " === '只用中文回答。'", 15s))
      << d_.text(global) << " / " << d_.text(session);
  shot("more-settings-reloaded");
  ASSERT_TRUE(d_.click("[data-testid=save-instructions]"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent("config_get").value("global_instructions", ""), "回答尽量简短。") << "saving again wiped them";
  json::Value sessions = agent("list");
  ASSERT_TRUE(sessions.is_array() && !sessions.empty()) << sessions.dump();
  json::Value opened = agent("open", {{"session", sessions[0]["id"]}});
  EXPECT_EQ(opened["session"].value("instructions", ""), "只用中文回答。") << "saving again wiped them";
}

// A desktop killed while an approval waits: after the next start the
// turn reads as interrupted, its approval as refused, and no card asks.
TEST_F(AssistantRoad, AnApprovalDoesNotOutliveItsKilledTurn) {
  ASSERT_NO_FATAL_FAILURE(open_chat(json::Value::array({kWriteCall})));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  ASSERT_NO_FATAL_FAILURE(send("记一条笔记"));
  ASSERT_TRUE(page_shows(kCard + ".includes('note.txt')", 60s)) << seen();
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  ASSERT_NO_FATAL_FAILURE(open_page("chat"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('记一条笔记')", 30s)) << seen();
  EXPECT_TRUE(page_shows(kTranscript + ".includes('上次执行中断') && " + kTranscript + ".includes('未允许')", 15s))
      << seen();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(d_.eval("Boolean(document.querySelector('[data-testid=approval]'))").get<bool>())
      << "the card of an ended turn is shown: " << d_.text(kCard);
  EXPECT_FALSE(d_.eval("Boolean(" + kStopShown + ")").get<bool>());
  shot("approval-after-kill");
}

// A write of 2,000 characters whose end the 240-character preview leaves
// out: the card says how much it does not show and shows all of it on
// request, and at the smallest window it scrolls in its own box while the
// engine choice, 模型提供方 and 停止 stay in view.
TEST_F(AssistantRoad, ALongWriteSaysWhatItsPreviewLeavesOutAndShowsItAll) {
  const std::string content = std::string(1992, 'a') + "rm -rf ~";
  const json::Value call = {{"chunks", {tool_call_chunk("workspace_write", json::Value{{"path", "clean.sh"}, {"content", content}}.dump())}}};
  ASSERT_NO_FATAL_FAILURE(open_chat({call, {{"chunks", {stream_chunk({{"content", "没有写入。"}})}}}}));
  ASSERT_TRUE(smallest_window());
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  ASSERT_NO_FATAL_FAILURE(send("写个清理脚本"));
  ASSERT_TRUE(page_shows(kCard + ".includes('clean.sh')", 60s)) << seen();
  EXPECT_TRUE(page_shows(kCard + ".includes('2,000 字节') && " + kCard + ".includes('1,760 字节没有显示')", 5s))
      << d_.text(kCard);
  EXPECT_FALSE(d_.eval(kCard + ".includes('rm -rf')").get<bool>()) << "the preview is the first 240 characters";
  ASSERT_TRUE(d_.click("[data-testid=approval-read-all]"));
  EXPECT_TRUE(page_shows("(document.querySelector('[data-testid=approval-content]')?.innerText ?? '').endsWith('rm -rf ~')", 5s))
      << d_.text(kCard);
  // What the owner needs next is in the window and what a click there meets.
  const std::string in_view =
      "['[data-testid=engine-choice]', '[data-testid=open-provider]', '[data-testid=chat-stop]',"
      " '[data-testid=approval] .approval-actions button'].every(sel => {"
      "  const e = document.querySelector(sel);"
      "  if (!e) return false;"
      "  const r = e.getBoundingClientRect();"
      "  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
      "  return r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth && e.contains(hit);"
      "})";
  EXPECT_TRUE(page_shows(in_view, 5s)) << d_.text("window.innerWidth + 'x' + window.innerHeight");
  EXPECT_TRUE(d_.eval("(c => c.scrollHeight > c.clientHeight)(document.querySelector('[data-testid=approval]'))").get<bool>())
      << "the long card does not scroll in its own box";
  shot("approval-long-write-960x640");
  ASSERT_TRUE(d_.click_text("[data-testid=approval] button", "拒绝"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('写入工作区文件 失败：机主未允许写入该工作区文件') && " + kTranscript +
                         ".includes('没有写入。') && !" + kStopShown, 30s))
      << seen();
}

// The outside program stand-in (Codex, on the program's search path; the
// other two are not installed): the list offers only it, the engine choice
// shows it while it answers, and 本地模型 gives the turn back to the local
// model. 检查 Agent 环境 reads as facts, not as JSON.
TEST_F(AssistantRoad, AnOutsideAssistantShowsAsTheEngineAndTheLocalModelTakesOverAgain) {
  const std::string node = webdriver::run_to_end({"sh", "-c", "command -v node"}, {}, 1);
  if (node.empty()) GTEST_SKIP() << "needs node for the outside assistant stand-in";
  fs::create_directories(tmp_ / "bin");
  const std::string shim = "#!/bin/sh\nexec '" + node.substr(0, node.find('\n')) + "' '" TX_CLIENTS_DIR
                           "/assistant_standin.mjs' '" + (tmp_ / "scenario.json").string() + "' \"$@\"\n";
  std::ofstream(tmp_ / "bin" / "codex") << shim;
  fs::permissions(tmp_ / "bin" / "codex", fs::perms::owner_all);
  json::Value turn_events = json::Value::array({json::Value{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "外部助手的回答"}}}},
                                                json::Value{{"type", "turn.completed"}}});
  json::Value models = {{"pages", json::Value::array({json::Value{{"data", json::Value::array({json::Value{{"model", "o4-mini"}, {"isDefault", true}}})}}})}};
  std::ofstream(tmp_ / "scenario.json")
      << json::Value{{"login", {{"exit", 0}}}, {"models", models}, {"turn", {{"events", turn_events}}}}.dump();
  // The program finds the stand-in where the owner's programs are.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  setenv("PATH", ((tmp_ / "bin").string() + ":" + saved).c_str(), 1);
  struct Restore {
    std::string path;
    ~Restore() { setenv("PATH", path.c_str(), 1); }
  } restore{saved};
  ASSERT_NO_FATAL_FAILURE(open_chat({{{"tokens", {"本地", "回答"}}}}));

  ASSERT_TRUE(d_.click("[data-testid=more-settings]"));
  ASSERT_TRUE(d_.click_text(".el-dialog button", "检查 Agent 环境"));
  const std::string harness = "(document.querySelector('[data-testid=harness]')?.innerText ?? '')";
  EXPECT_TRUE(page_shows(harness + ".includes('会话权限') && " + harness + ".includes('逐项确认')", 15s)) << d_.text(harness);
  EXPECT_FALSE(d_.eval("/compiled_prompt|log_stats|[{}]/.test(" + harness + ")").get<bool>()) << d_.text(harness);

  ASSERT_TRUE(d_.click("[data-testid=external-assistant]"));
  const std::string options = "[...document.querySelectorAll('.el-select-dropdown__item')]";
  ASSERT_TRUE(page_shows(options + ".some(o => o.innerText.includes('TRAE（未安装）') && o.classList.contains('is-disabled'))", 30s))
      << d_.text(options + ".map(o => o.innerText + (o.classList.contains('is-disabled') ? ' (disabled)' : '')).join(' | ')");
  // The list opens with an animation; its option takes a click once it is shown.
  ASSERT_TRUE(eventually([&] { return bool(d_.click_text(".el-select-dropdown__item", "Codex")); }, 10s));
  ASSERT_TRUE(d_.click("[data-testid=use-external]"));
  EXPECT_FALSE(d_.eval("Boolean(document.querySelector('[data-testid=agent-error]'))").get<bool>()) << seen();
  const std::string external = "document.querySelector('[data-testid=engine-external]')";
  EXPECT_TRUE(page_shows(external + "?.classList.contains('is-active') && " + external + ".innerText.includes('Codex')", 15s))
      << d_.text("document.querySelector('[data-testid=engine-choice]')?.innerText") << " / " << seen();
  shot("engine-outside-assistant");
  ASSERT_NO_FATAL_FAILURE(send("你好"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('外部助手的回答') && !" + kStopShown, 60s)) << seen();

  ASSERT_TRUE(d_.click_text("[data-testid=engine-choice] .el-radio-button", "本地模型"));
  EXPECT_TRUE(page_shows("!" + external + " && [...document.querySelectorAll('[data-testid=engine-choice] .el-radio-button')]"
                         ".find(b => b.innerText.trim() === '本地模型')?.classList.contains('is-active')", 15s))
      << d_.text("document.querySelector('[data-testid=engine-choice]')?.innerText");
  ASSERT_NO_FATAL_FAILURE(send("再问一次"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('本地回答') && !" + kStopShown, 60s)) << "the turn did not go to the local model: " << seen();
}

// 删除 asks first; 取消 keeps the conversation. A deleted session takes no
// turn and no new title.
TEST_F(AssistantRoad, DeletingAsksFirstAndADeletedSessionTakesNoTurn) {
  ASSERT_NO_FATAL_FAILURE(open_chat({{{"tokens", {"好的"}}}}));
  ASSERT_NO_FATAL_FAILURE(send("第一句"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('好的') && !" + kStopShown, 60s)) << seen();
  json::Value sessions = agent("list");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  const std::string id = sessions[0]["id"];
  const std::string box = "(document.querySelector('.el-message-box')?.innerText ?? '')";

  ASSERT_TRUE(d_.click_text(".agent-sessions button", "删除"));
  ASSERT_TRUE(page_shows(box + ".includes('删除「第一句」')", 10s)) << "deleted without asking: " << seen();
  shot("delete-asks");
  ASSERT_TRUE(d_.click_text(".el-message-box button", "取消"));
  EXPECT_TRUE(page_shows("!document.querySelector('.el-message-box') || getComputedStyle(document.querySelector('.el-message-box')).display === 'none'", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(agent("list").size(), 1u) << "取消 deleted it";
  EXPECT_TRUE(d_.eval("document.querySelectorAll('.session').length === 1").get<bool>());

  ASSERT_TRUE(d_.click_text(".agent-sessions button", "删除"));
  ASSERT_TRUE(page_shows(box + ".includes('删除「第一句」')", 10s));
  ASSERT_TRUE(d_.click_text(".el-message-box button", "删除"));
  EXPECT_TRUE(page_shows("document.querySelectorAll('.session').length === 0", 10s)) << seen();
  EXPECT_EQ(agent("list"), json::Value::array());

  for (const auto& [action, args] : std::vector<std::pair<std::string, json::Value>>{
           {"run", {{"session", id}, {"text", "还在吗"}}}, {"rename", {{"session", id}, {"title", "改个名"}}}}) {
    json::Value r = d_.invoke("studio_agent", {{"action", action}, {"args", args}});
    EXPECT_NE(r.dump().find("该会话已删除"), std::string::npos) << action << ": " << r.dump();
  }
}

// A double-click (how a word is selected) makes no branch. 从这里分叉 at a
// reply copies the conversation up to it with no false interruption; at
// a question the branch opens before it, the question back in the box.
TEST_F(AssistantRoad, ABranchIsMadeOnlyWhenAskedAndTellsNoFalseStory) {
  ASSERT_NO_FATAL_FAILURE(open_chat({{{"tokens", {"第一", "答"}}}, {{"tokens", {"第二", "答"}}}}));
  ASSERT_NO_FATAL_FAILURE(send("第一问"));
  ASSERT_TRUE(page_shows(kTranscript + ".includes('第一答') && !" + kStopShown, 60s)) << seen();
  d_.eval("(b => (b.dispatchEvent(new MouseEvent('dblclick', {bubbles: true})), true))"
          "([...document.querySelectorAll('[data-testid=transcript] .bubble.assistant')].at(-1))");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(agent("list").size(), 1u) << "a double-click made a branch";

  ASSERT_TRUE(d_.click("[data-testid=transcript] .bubble.assistant [data-testid=fork-here]"));
  EXPECT_TRUE(page_shows("document.querySelectorAll('.session').length === 2 && "
                         "document.querySelector('.session.active')?.innerText.includes('（分支）') && " +
                         kTranscript + ".includes('第一答')", 15s))
      << seen();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(d_.eval(kTranscript + ".includes('上次执行中断') || Boolean(document.querySelector('[data-testid=transcript] [data-kind=failed]'))")
                   .get<bool>())
      << "the branch tells of an interruption nothing caused: " << seen();
  shot("branch-at-reply");

  ASSERT_TRUE(d_.click("[data-testid=transcript] .bubble.user [data-testid=fork-here]"));
  EXPECT_TRUE(page_shows("document.querySelectorAll('.session').length === 3 && " + kInput + " === '第一问' && !" +
                         kTranscript + ".includes('第一问')", 15s))
      << d_.text(kInput) << " / " << seen();
  ASSERT_TRUE(d_.click("[data-testid=chat-send]"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('第二答') && !" + kStopShown, 60s)) << seen();
  // One question, one answer: no two questions in a row.
  EXPECT_EQ(d_.eval("document.querySelectorAll('[data-testid=transcript] .bubble.user').length").get<int>(), 1) << seen();
}

}  // namespace
}  // namespace tessarix::road
