// The assistant's page in the real window on the local engine (the
// llama-server stand-in the studio starts): a turn stopped midway, a
// session reopened while its turn runs, and the owner's approval of a tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/local_engine.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::road {
namespace {

const std::string kTranscript = "(document.querySelector('[data-testid=transcript]')?.innerText ?? '')";
const std::string kStopShown = "document.querySelector('[data-testid=chat-stop]')";
const std::string kCard = "(document.querySelector('[data-testid=approval]')?.innerText ?? '')";

// `count` fragments of `text`, streamed one every `interval_ms`.
json slow_tokens(const std::string& text, int count, int interval_ms) {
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
  void open_chat(const json& script, std::vector<std::string> env = {}) {
    ASSERT_NO_FATAL_FAILURE(start_program(std::move(env)));
    start_local_engine([&](const std::string& a, const json& b) { return studio(a, b); }, tmp_.path(),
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
};

// 停止 during a slow answer ends the turn at once: the button goes, the
// transcript says the turn was stopped, and the next message is answered.
// A message sent while the turn runs is refused without ending it.
TEST_F(AssistantRoad, StopEndsARunningTurnAndTheNextOneIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(open_chat({slow_tokens("慢", 600, 100), {{"tokens", {"第二次", "回答"}}}}));
  ASSERT_NO_FATAL_FAILURE(send("慢慢说"));
  ASSERT_TRUE(page_shows(kStopShown + " && " + kTranscript + ".includes('慢慢慢')", 60s)) << seen();
  shot("stop-running");
  // A message sent meanwhile is refused, and the turn at work keeps its 停止.
  ASSERT_NO_FATAL_FAILURE(send("插一句"));
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=agent-error]')?.innerText.includes('另一轮会话还在执行')", 10s))
      << seen();
  EXPECT_TRUE(d_.eval("Boolean(" + kStopShown + ")").get<bool>()) << "a refused message took 停止 from the running turn";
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
  shot("stop-stopped");

  ASSERT_NO_FATAL_FAILURE(send("再说一次"));
  EXPECT_TRUE(page_shows(kTranscript + ".includes('第二次回答')", 60s)) << seen();
  EXPECT_TRUE(page_shows("!" + kStopShown, 15s)) << "停止 outlived the second turn";
}

// A session left and opened again while its turn runs shows 停止 again
// (the back end says the turn is at work), and the turn's end still
// reaches the page: from another session and from another page.
TEST_F(AssistantRoad, ASessionReopenedDuringItsTurnKeepsStopUntilTheTurnEnds) {
  json answer = slow_tokens("长", 250, 100);
  answer["tokens"].push_back("。回答完毕");
  ASSERT_NO_FATAL_FAILURE(open_chat(json::array({answer})));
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
const json kWriteCall = {{"chunks", {tool_call_chunk("workspace_write", R"({"path":"note.txt","content":"机主的笔记"})")}}};

TEST_F(AssistantRoad, TheApprovalCardNamesItsToolAndGoesOnceSettled) {
  struct Case {
    const char* button;  // the card's, or the page's 停止
    bool leave_page;
    std::vector<std::string> shown;
    const char* answer;  // the model's reply after the tool, if the turn goes on
  };
  const std::vector<Case> cases = {
      {"允许", false, {"workspace_write 已完成", "已允许"}, "已写入 note.txt。"},
      {"拒绝", true, {"workspace_write 失败：机主未允许写入该工作区文件", "未允许（已拒绝或超时）"}, "没有写入。"},
      {"停止", false, {"已停止当前执行。"}, nullptr},
  };
  json script = json::array();
  for (const Case& c : cases) {
    script.push_back(kWriteCall);
    if (c.answer) script.push_back({{"chunks", {stream_chunk({{"content", c.answer}})}}});
  }
  ASSERT_NO_FATAL_FAILURE(open_chat(script));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_NO_FATAL_FAILURE(send("记一条笔记"));
    ASSERT_TRUE(page_shows(kCard + ".includes('workspace_write') && " + kCard + ".includes('note.txt')", 60s))
        << d_.text(kCard) << " / " << seen();
    if (c.leave_page) {
      ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
      ASSERT_NO_FATAL_FAILURE(open_page("chat"));
      ASSERT_TRUE(page_shows(kCard + ".includes('workspace_write')", 10s)) << "the card did not come back: " << seen();
    }
    shot(std::string("approval-") + c.button);
    ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] button", c.button));
    std::vector<std::string> shown = c.shown;
    if (c.answer) shown.emplace_back(c.answer);
    for (const std::string& text : shown)
      EXPECT_TRUE(page_shows(kTranscript + ".includes(" + json(text).dump() + ")", 30s))
          << text << ": " << seen();
    EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=approval]') && !" + kStopShown, 15s))
        << d_.text(kCard);
  }
}

// Left unanswered, the approval times out: the card goes with the
// assistant's result, and the tool is refused.
TEST_F(AssistantRoad, AnUnansweredApprovalTimesOutAndItsCardGoes) {
  ASSERT_NO_FATAL_FAILURE(open_chat({kWriteCall, {{"chunks", {stream_chunk({{"content", "没有写入。"}})}}}},
                                    {"TESSARIX_ASSISTANT_APPROVAL_MS=6000"}));
  ASSERT_TRUE(d_.click_text("[data-testid=studio-page-chat] .el-checkbox", "终端沙箱"));
  ASSERT_NO_FATAL_FAILURE(send("记一条笔记"));
  ASSERT_TRUE(page_shows(kCard + ".includes('workspace_write')", 60s)) << seen();
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=approval]')", 30s)) << "the card outlived its time-out";
  EXPECT_TRUE(page_shows(kTranscript + ".includes('未允许（已拒绝或超时）') && " + kTranscript +
                         ".includes('workspace_write 失败：机主未允许写入该工作区文件')", 15s))
      << seen();
  EXPECT_TRUE(page_shows(kTranscript + ".includes('没有写入。') && !" + kStopShown, 30s)) << seen();
  shot("approval-timed-out");
}

}  // namespace
}  // namespace tessarix::road
