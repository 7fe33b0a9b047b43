/*
 * Exercises the terminal, the workspace tools and the session info tool through a bench that
 * issues tool calls and records the events they cause. The fixture gives a test a real workspace
 * on disk, which the tests fill with files, folders and links before comparing exact result or
 * error texts. Several checks look at the recorded event types, because an empty list shows that a
 * call was refused before the owner was asked. Limits are tested on both sides of the boundary,
 * and path confinement is also tested directly, without the tools.
 */
#include <gtest/gtest.h>

#include "src/studio_agent/terminal.h"
#include "src/studio_agent/workspace.h"
#include "studio-core/testing/test_support.h"
#include "tests/studio_agent_doubles/tool_bench.h"

namespace tessarix::studio_agent {
namespace {

namespace fs = std::filesystem;
using json::Value;
using P = SessionPermission;
using testing::ToolBench;

// The ToolBench base is constructed first, so the studio and session exist when root is computed.
// root is the canonical path, which is what lets tests compare it with the output of pwd. term
// yields the whole reply or error as text, while out picks stdout from a successful reply and
// prefixes a failure with "error: ".
struct Workspace : ToolBench {
  fs::path root;
  Workspace() { root = ensure_session_workspace(studio->data_dir(), session()).value(); }
  std::string term(const std::string& command) { return text(P::confirm, "terminal", {{"command", command}}); }
  std::string out(const std::string& command) {
    auto r = call(P::confirm, "terminal", {{"command", command}});
    if (!r.ok()) return "error: " + r.error().chain();
    return (*r)["stdout"].get<std::string>();
  }
  void put(const std::string& name, const std::string& bytes) { studio::testing::write_file(root / name, bytes); }
};

TEST(Terminal, TheFourCommandsInsideTheWorkspace) {
  Workspace w;
  // The echoed command has lost its outer spaces, and the README's three newlines give the count
  // of 3.
  EXPECT_EQ(w.term("  wc -l README.txt "),
            R"({"command":"wc -l README.txt","exit_code":0,"sandbox":"Windows 工作区 · 只读 · 无外部进程","stderr":"",)"
            R"("stdout":"3 README.txt\n"})");
  EXPECT_EQ(w.out("pwd"), w.root.string() + "\n");
  EXPECT_EQ(w.out("ls"), "README.txt\n");
  // The hidden file is left out of the ls output expected below, although it exists.
  w.put(".hidden", "x");
  fs::create_directories(w.root / "notes");
  w.put("notes/a.txt", "one\ntwo\n");
  EXPECT_EQ(w.out("ls"), "README.txt\nnotes\n");
  EXPECT_EQ(w.out("cat  README.txt"), "AI Studio Agent terminal workspace\nThis directory is scoped to the current "
                                      "conversation.\nSupported commands: pwd, ls, cat FILE, wc -l FILE.\n");
  // wc counts newline characters: "one\ntwo\n" holds two. The file of 8193 x's further down holds
  // none and so reports 0.
  EXPECT_EQ(w.out("wc -l notes/a.txt"), "2 notes/a.txt\n");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // The invalid byte FF comes back as U+FFFD, which is EF BF BD in UTF-8.
  w.put("bad.txt", "a\xff" "b");
  EXPECT_EQ(w.out("cat bad.txt"), "a\xEF\xBF\xBD" "b");
  // These sizes straddle two separate limits. cat may print 8192 bytes but not 8193, while wc
  // still accepts 8193 because its output is short. At 262145 bytes, one more than 256 * 1024,
  // both commands refuse the file.
  w.put("8192", std::string(8192, 'x'));
  w.put("8193", std::string(8193, 'x'));
  w.put("big", std::string(262145, 'x'));
  EXPECT_EQ(w.out("cat 8192").size(), 8192u);
  EXPECT_EQ(w.out("wc -l 8193"), "0 8193\n");

  // Each entry pairs a command with its exact refusal. Shell characters, a tab and a 513-character
  // line are refused as not being one read-only command; unknown words, extra options and missing
  // operands get the list of supported commands; unsuitable operands get a path or file error.
  struct Case {
    std::string command, error;
  } refused[] = {
      {"cat 8193", "终端输出或读取文件超过上限"},
      {"cat big", "文件超过终端读取上限"},
      {"wc -l big", "文件超过终端读取上限"},
      {"cat ./README.txt", "只能读取会话工作区的相对文件路径"},
      {"cat ../x", "只能读取会话工作区的相对文件路径"},
      {"cat C:\\x", "只能读取会话工作区的相对文件路径"},
      {"cat \\x", "只能读取会话工作区的相对文件路径"},
      {"cat /etc/passwd", "只能读取会话工作区的相对文件路径"},
      {"cat -n README.txt", "只能读取会话工作区的相对文件路径"},
      {"cat notes", "只允许读取工作区内的常规文件"},
      {"cat nothing.txt", "工作区里没有这个文件: No such file or directory"},
      {"ls; rm x", "此终端只接受单条只读命令"},
      {"cat a|b", "此终端只接受单条只读命令"},
      {"pwd > x", "此终端只接受单条只读命令"},
      {"cat a\tb", "此终端只接受单条只读命令"},
      {"cat $HOME", "此终端只接受单条只读命令"},
      {std::string(513, 'l'), "此终端只接受单条只读命令"},
      {"LS", "只支持 pwd、ls、cat 文件 和 wc -l 文件"},
      {"ls -la", "只支持 pwd、ls、cat 文件 和 wc -l 文件"},
      {"cat", "只支持 pwd、ls、cat 文件 和 wc -l 文件"},
      {"wc -l", "只支持 pwd、ls、cat 文件 和 wc -l 文件"},
      {"   ", "缺少 command"},
  };
  // The command is added to the failure message, since the entries share few distinct errors.
  for (const auto& c : refused) EXPECT_EQ(w.term(c.command), c.error) << c.command;
}

TEST(Terminal, ALinkOutOfTheWorkspaceIsReadByNeitherTool) {
  Workspace w;
  // One link points at a file and the other at a folder, so both a final component and a middle
  // one, as in etc/hostname, are tried. The terminal and the workspace tools refuse them with
  // different texts.
  fs::create_symlink("/etc/passwd", w.root / "passwd");
  fs::create_directory_symlink("/etc", w.root / "etc");
  EXPECT_EQ(w.term("cat passwd"), "只允许读取工作区内的常规文件");
  EXPECT_EQ(w.term("wc -l passwd"), "只允许读取工作区内的常规文件");
  EXPECT_EQ(w.term("cat etc/hostname"), "只允许读取工作区内的常规文件");
  EXPECT_EQ(w.text(P::confirm, "workspace_read", {{"path", "passwd"}}), "路径不能越出会话工作区根目录");
  EXPECT_EQ(w.text(P::confirm, "workspace_read", {{"path", "etc/hostname"}}), "路径不能越出会话工作区根目录");
  EXPECT_EQ(w.text(P::confirm, "workspace_list", {{"path", "etc"}}), "路径不能越出会话工作区根目录");
  EXPECT_EQ(w.text(P::auto_studio, "workspace_write", {{"path", "etc/evil"}, {"content", "x"}}),
            "路径不能越出会话工作区根目录");
  EXPECT_EQ(w.text(P::auto_studio, "workspace_write", {{"path", "passwd"}, {"content", "x"}}),
            "路径不能越出会话工作区根目录");
  EXPECT_TRUE(w.types().empty()) << "refused before the owner is asked";

  // A link that leads nowhere, or round in a loop, and a folder in the
  // file's place are refused before the owner is asked, in plain words.
  fs::create_symlink(w.root / "missing.txt", w.root / "dangling");
  // The target lies outside the workspace and must not come into being; the exists check below
  // would notice a write that went through the link.
  fs::create_symlink("/tmp/tessarix-never-written", w.root / "dangling-out");
  // A link to itself cannot be resolved at all, so it fails during path resolution with its own
  // message, earlier than the dangling links.
  fs::create_symlink(w.root / "loop", w.root / "loop");
  fs::create_directory(w.root / "folder");
  const std::pair<const char*, const char*> unwritable[] = {
      {"dangling", "该路径是符号链接，不能写入；请换一个路径"},
      {"dangling-out", "该路径是符号链接，不能写入；请换一个路径"},
      {"loop", "该路径是循环的符号链接，无法使用"},
      {"folder", "只能写入工作区内的常规文件"},
  };
  for (const auto& [path, error] : unwritable)
    EXPECT_EQ(w.text(P::confirm, "workspace_write", {{"path", path}, {"content", "x"}}), error) << path;
  EXPECT_TRUE(w.types().empty()) << "the owner was asked about a write that cannot happen";
  EXPECT_FALSE(fs::exists("/tmp/tessarix-never-written"));

  // A link that stays inside is followed.
  w.put("real.txt", "inside\n");
  // Links as such are not forbidden: what counts for reading is where the resolved path ends up.
  fs::create_symlink(w.root / "real.txt", w.root / "alias.txt");
  EXPECT_EQ(w.out("cat alias.txt"), "inside\n");
}

// The workspace path here is never created, as confinement is expected to work on the text of the
// path.
TEST(Terminal, PathsAreConfinedToTheWorkspace) {
  const fs::path ws = "/data/agent-workspaces/s";
  // A leading slash means the workspace root, so "/notes/a.txt" lands in ws/notes/a.txt, and outer
  // spaces and "." components drop out. ".." is refused even in "a/../b", which would have stayed
  // inside. Backslashes and drive prefixes are refused as well.
  struct Case {
    std::string requested;
    std::string want;  // a path, or the failure
  } cases[] = {
      {"", ws.string()},       {".", ws.string()},         {"/", ws.string()},
      {"///", ws.string()},    {"/notes/a.txt", (ws / "notes/a.txt").string()},
      {" a/./b ", (ws / "a/b").string()},
      {"a/../b", "路径不能越出会话工作区根目录"}, {"\\a", "路径不能越出会话工作区根目录"},
      {"C:a", "路径不能越出会话工作区根目录"},    {"C:\\a", "路径不能越出会话工作区根目录"},
      {"..", "路径不能越出会话工作区根目录"},
  };
  for (const auto& c : cases) {
    auto r = confine_workspace_path(ws, c.requested);
    EXPECT_EQ(r.ok() ? r->string() : r.error().text(), c.want) << "'" << c.requested << "'";
  }
}

TEST(WorkspaceTools, ListReadAndWrite) {
  Workspace w;
  // An absent path, a number and "." must all list the workspace root. The expected 140 bytes are
  // the README's three lines, 35 + 54 + 51, so editing that text changes this number.
  for (const Value& path : {Value(), Value(3), Value(".")}) {
    Value args = Value::object();
    if (!path.is_null()) args["path"] = path;
    auto listed = w.call(P::read_only, "workspace_list", args);
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    EXPECT_EQ((*listed)["workspace"], w.root.string());
    EXPECT_EQ((*listed)["entries"], Value::array({Value{{"bytes", 140}, {"is_dir", false}, {"name", "README.txt"}}}));
  }
  EXPECT_EQ(w.text(P::read_only, "workspace_list", {{"path", ".."}}), "路径不能越出会话工作区根目录");

  // 262144 is 256 * 1024, the largest size still read; one byte more is refused.
  w.put("limit", std::string(262144, 'x'));
  w.put("over", std::string(262145, 'x'));
  // C3 opens a two-byte sequence that "(" cannot complete, so C3 alone is replaced. The reply
  // still reports the 2 bytes on disk.
  w.put("bad", "\xc3(");
  EXPECT_EQ(w.call(P::read_only, "workspace_read", {{"path", "limit"}}).value()["bytes"], 262144);
  EXPECT_EQ(w.text(P::read_only, "workspace_read", {{"path", "over"}}), "文件超过 256KB 读取上限");
  EXPECT_EQ(w.text(P::read_only, "workspace_read", {{"path", "bad"}}), R"({"bytes":2,"content":"�(","path":"bad"})");
  // rfind with position 0 tests for a prefix, leaving the system's own wording of the cause
  // unchecked.
  EXPECT_EQ(w.text(P::read_only, "workspace_read", {{"path", "none"}}).rfind("无法读取工作区文件: ", 0), 0u);
  fs::create_directories(w.root / "dir");
  EXPECT_EQ(w.text(P::read_only, "workspace_read", {{"path", "dir"}}), "只允许读取工作区内的常规文件");

  // Writing asks the owner in every permission, auto_studio included.
  EXPECT_EQ(w.text(P::auto_studio, "workspace_write", {{"path", "a.txt"}, {"content", "   "}}), "缺少 content");
  EXPECT_TRUE(w.types().empty());
  // The two characters take three UTF-8 bytes each, hence 6. The folders new and new/sub do not
  // exist beforehand, so this also covers their creation.
  EXPECT_EQ(w.text(P::auto_studio, "workspace_write", {{"path", "new/sub/a.txt"}, {"content", "你好"}}),
            R"({"bytes":6,"written":"new/sub/a.txt"})");
  EXPECT_EQ(w.types(), (std::vector<std::string>{"approval", "approval_result"}));
  EXPECT_EQ(w.turn->turn.events[0]["arguments"],
            (Value{{"bytes", 6}, {"content", "你好"}, {"path", "new/sub/a.txt"}, {"preview", "你好"}}));
  EXPECT_EQ(studio::testing::read_file(w.root / "new/sub/a.txt"), "你好");
  // A long text: the question carries all of it beside the 240-character
  // preview, so the owner can read what follows the preview.
  const std::string long_text = std::string(1992, 'a') + "rm -rf ~";
  // Cleared so that index 0 below is the new question and not the one from the previous write.
  w.turn->turn.events.clear();
  EXPECT_EQ(w.text(P::confirm, "workspace_write", {{"path", "long.sh"}, {"content", long_text}}),
            R"({"bytes":2000,"written":"long.sh"})");
  // This refers into the event list, so it is read before the next call can add to that list.
  const Value& asked = w.turn->turn.events[0]["arguments"];
  EXPECT_EQ(asked["bytes"], 2000);
  EXPECT_EQ(asked["preview"], long_text.substr(0, 240));
  EXPECT_EQ(asked["content"], long_text);
  // From here on the bench answers no; the refused write must leave no file behind.
  w.allow = false;
  EXPECT_EQ(w.text(P::confirm, "workspace_write", {{"path", "a.txt"}, {"content", "x"}}), "机主未允许写入该工作区文件");
  EXPECT_FALSE(fs::exists(w.root / "a.txt"));
  // In a read-only session the call is turned away with the text for a tool outside the turn's
  // range, not with the write tool's own permission message.
  EXPECT_EQ(w.text(P::read_only, "workspace_write", {{"path", "a.txt"}, {"content", "x"}}), "工具不在本轮允许的范围内");
}

TEST(SessionInfo, CountsTheTurnsEventsSoFar) {
  ToolBench b({"inspector"});
  // The events are set by hand, so the expected count of 2 comes from this list alone. The
  // arguments are an array because the tool does not look at them.
  b.turn->turn.events = {Value{{"type", "user"}}, Value{{"type", "step"}}};
  auto info = b.call(P::read_only, "agent_session_info", Value::array());
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(*info, (Value{{"events", 2}, {"plugins", Value::array({"inspector"})}, {"session_id", b.session()}}));
}

}  // namespace
}  // namespace tessarix::studio_agent
