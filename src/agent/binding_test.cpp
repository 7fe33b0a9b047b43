// Binding the device: when it refuses, when it starts the worker without
// asking the platform, what it checks in the platform's reply and which
// file it writes. The worker is a stand-in that only stays alive; the
// platform's binding route is scripted per case.
#include <gtest/gtest.h>

#include <map>

#include "core/json/value.h"
#include "platform/system/system.h"
#include "core/util/clock.h"
#include "platform/lock/file_lock.h"
#include "src/agent/desktop_agent.h"
#include "src/agent/platform_calls.h"
#include "src/wire/platform.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop_agent {
namespace {

using testkit::Reply;
using testkit::TempDir;
using testkit::write_file;
namespace fsys = std::filesystem;

constexpr const char* kPath = "/api/v1/idle-compute/desktop/binding";
constexpr const char* kComfy = "http://127.0.0.1:8188";
// The fake clock starts at this second, which lets the cases probe the exact boundary: kNow is
// already expired, kNow + 1 is not.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kRevoked = "当前设备已在平台停用，无法在此安装中重新绑定。";
constexpr const char* kEarlierData = "发现已有Tessarin数据，但安装配置缺失。请恢复配置后继续。";
constexpr const char* kOtherBinding = "当前安装已有绑定记录，无法更换平台、账号申请或 ComfyUI 地址。";
constexpr const char* kInvalidReply = "平台返回了无效或已过期的设备安装配置。";
constexpr const char* kOtherTenant = "新安装配置与本地设备所属租户不一致。";

// Both tickets have the shape the reply check accepts, 64 hexadecimal characters, and differ so
// that a test can tell which one ended up in a file.
const std::string kOldTicket(64, 'a');
const std::string kNewTicket(64, 'b');

// Drives a real DesktopAgent against a scratch state folder, a scripted platform and a fake clock.
// A test puts files in place, sets the platform's reply with answer(), calls bind() or
// bind_over(), then compares the folder's bytes and the number of requests. The default reply is a
// good one, so a test changes just the part it is about.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    // With exec, sleep takes over the shell's process, so stopping the worker leaves no child
    // behind. The script needs the execute permission set next, or it could not be started.
    write_file(bin / "worker", "#!/bin/sh\nexec sleep 30\n");
    fsys::permissions(bin / "worker", fsys::perms::owner_all);
    answer(good_reply());
  }
  // The worker is a real process and would otherwise live on for up to 30 seconds after the test.
  void TearDown() override {
    if (agent) agent->stop_on_exit();
  }

  std::string base() const { return peer.base_url(); }

  // Replaces any earlier supervisor, which a test uses to simulate a restart over the same state
  // folder. The short stop deadline and poll interval keep the many stops in these tests quick.
  // Without a program the option is left unset.
  DesktopAgent& make(bool with_program = true) {
    AgentOptions o;
    o.state_dir = dir.path();
    if (with_program) o.program = bin / "worker";
    o.platform_client = wire::make_platform_client(std::chrono::seconds(3));
    o.clock = &clock;
    o.stop_deadline = std::chrono::milliseconds(300);
    o.stop_poll = std::chrono::milliseconds(20);
    agent = std::make_unique<DesktopAgent>(o);
    return *agent;
  }

  json::Value good_reply() const {
    return {{"base_url", base()}, {"tenant_id", 42}, {"ticket", kNewTicket}, {"comfy_url", kComfy},
            {"expires_at", kNow + 3600}};
  }
  // The platform's `data`; `before` runs as the request arrives (the worker
  // changing its files while the request is out).
  void answer(json::Value data, std::function<void()> before = {}) {
    // The handler copies both arguments because it runs later, when this call has returned. A
    // second answer() takes the place of the first one for the same route.
    peer.route("POST", kPath, [data, before](const testkit::RecordedRequest&) {
      if (before) before();
      return Reply::json(200, json::Value{{"code", 1}, {"data", data}}.dump());
    });
  }

  // An installation bound to application 7 at this platform and ComfyUI.
  json::Value installation(json::Value patch = json::Value::object()) const {
    // Expired by default (kNow - 10), so binding over it has to ask the platform unless a patch or
    // another file says otherwise. The application is stored as text, "7", though bind() passes
    // the number 7.
    json::Value j = {{"base_url", base()}, {"tenant_id", 42}, {"ticket", kOldTicket}, {"comfy_url", kComfy},
                     {"expires_at", kNow - 10}, {"application_id", "7"}};
    // In a merge patch null removes the member: {"expires_at", nullptr} gives an installation with
    // no expiry at all, not one whose expiry is null.
    j.merge_patch(patch);
    return j;
  }

  // Creates a supervisor only when the test has not made one, so an earlier make(false) stays in
  // force.
  Result<AgentStatus> bind(const std::string& comfy = kComfy, std::uint64_t app = 7) {
    if (!agent) make();
    return agent->bind_device(base(), comfy, "dev-key", ApplicationId(app));
  }
  std::size_t requests() const { return peer.requests_to(kPath).size(); }
  // A state folder holding only `given`, a fresh supervisor, one binding.
  Result<AgentStatus> bind_over(const std::map<std::string, json::Value>& given) {
    // The old worker is stopped before its folder is wiped. The fake platform is left alone, so
    // requests() keeps counting across the cases of a loop.
    if (agent) agent->stop_on_exit();
    fsys::remove_all(dir.path());
    fsys::create_directories(dir.path());
    for (const auto& [name, content] : given) put(name, content);
    make();
    return bind();
  }

  // Every file of the state folder with its bytes; the worker's lock file,
  // which probing for a running worker creates empty, aside.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fsys::directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename() != "agent.lock")
        out[e.path().filename()] = testkit::read_file(e.path());
    return out;
  }
  // Written in the compact form of dump(), which is why tests can compare a file's bytes with
  // dump() of the same value.
  void put(const std::string& name, const json::Value& j) { write_file(dir / name, j.dump()); }

  // The program has a folder of its own; in the state folder it would show up in files() and be
  // deleted by bind_over().
  TempDir dir, bin;
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  testkit::FakeHttpServer peer;
  // Declared last and so destroyed first, while the clock it points to, the platform and the
  // folders still exist.
  std::unique_ptr<DesktopAgent> agent;
};

// One starting state: file names of the state folder with their contents, and the refusal
// expected. Cases that should succeed leave the refusal empty.
struct FileCase {
  const char* name;
  std::map<std::string, json::Value> files;
  const char* want = "";
};

// Without install.json a binding counts as the first, and then any trace of an earlier one (device
// id, platform address, binding record) refuses it. With install.json, the platform, ComfyUI
// address and application must equal those asked for; the binding record's application, 8, beats
// the installation's 7. Revocation is reported in both situations.
TEST_F(Binding, RefusalsAskNothingAndWriteNothing) {
  const FileCase cases[] = {
      {"revoked before a first binding", {{"state.json", {{"revoked", true}}}}, kRevoked},
      {"revoked installation", {{"install.json", installation()}, {"state.json", {{"revoked", true}}}}, kRevoked},
      {"first binding over a registered device", {{"state.json", {{"device_id", "9"}}}}, kEarlierData},
      {"first binding over a device id as number", {{"state.json", {{"device_id", 9}}}}, kEarlierData},
      {"first binding over a platform address", {{"state.json", {{"base_url", "https://p.example"}}}}, kEarlierData},
      {"first binding over a binding record",
       {{"desktop-binding.json", {{"application_id", "7"}, {"expires_at", nullptr}}}},
       kEarlierData},
      {"another platform", {{"install.json", installation({{"base_url", "https://other.example"}})}}, kOtherBinding},
      {"another ComfyUI", {{"install.json", installation({{"comfy_url", "http://127.0.0.1:9000"}})}}, kOtherBinding},
      {"another application", {{"install.json", installation({{"application_id", "8"}})}}, kOtherBinding},
      {"the binding record's application wins",
       {{"install.json", installation()}, {"desktop-binding.json", {{"application_id", "8"}, {"expires_at", nullptr}}}},
       kOtherBinding},
      {"no application anywhere", {{"install.json", installation({{"application_id", nullptr}})}}, kOtherBinding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_over(c.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // Comparing the complete folder also catches files that should not have been created, not just
    // changes to the given ones.
    std::map<std::string, std::string> unchanged;
    for (const auto& [name, content] : c.files) unchanged[name] = content.dump();
    EXPECT_EQ(files(), unchanged);
  }
  // Checked after the loop because the count runs over all cases: none of the refusals may have
  // reached the platform.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Binding, ARunningWorkerWithoutInstallationIsRefused) {
  // The test holds the lock a running worker would hold, and keeps it in a variable so that it
  // lasts through bind(). The folder has no installation, so the lock alone must cause the
  // refusal.
  auto held = platform::try_lock_file(dir / "agent.lock");
  ASSERT_TRUE(held.ok());
  auto r = bind();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kEarlierData);
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fsys::exists(dir / "install.json"));
}

// The missing program has to be noticed before the platform is asked; otherwise a ticket would be
// issued that no worker could use.
TEST_F(Binding, AnInstallationWithoutTheWorkerProgramIsRefused) {
  make(false);
  auto r = bind();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "安装包缺少 接单服务组件，请重新安装。");
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(files().empty());
}

// Two ways to skip the platform: a device id, even with an empty ticket and a passed expiry, or a
// ticket still valid. For the ticket, the binding record's expiry counts before the
// installation's: kNow + 1 in the record outweighs kNow - 10 in the installation. Without a record
// the installation's expiry decides, and without any expiry the ticket holds.
TEST_F(Binding, ARegisteredDeviceOrAValidTicketOnlyStartsTheWorker) {
  const FileCase cases[] = {
      {"registered device", {{"install.json", installation({{"ticket", ""}})}, {"state.json", {{"device_id", "9"}}}}},
      {"ticket whose record expiry is ahead",
       {{"install.json", installation()}, {"desktop-binding.json", {{"application_id", "7"}, {"expires_at", kNow + 1}}}}},
      {"ticket whose installation expiry is ahead", {{"install.json", installation({{"expires_at", kNow + 60}})}}},
      {"ticket without any expiry", {{"install.json", installation({{"expires_at", nullptr}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_over(c.files);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(r->running);
    EXPECT_EQ(testkit::read_file(dir / "install.json"), c.files.at("install.json").dump());
    EXPECT_FALSE(fsys::exists(dir / "install-next.json"));
  }
  EXPECT_EQ(requests(), 0u);
}

// The counterpart of the test above. A ticket is valid only while its expiry is later than now, so
// kNow itself is too late. A passed expiry in the record wins over one 60 seconds ahead in the
// installation, and an empty ticket without a device id counts as used.
TEST_F(Binding, AnExpiredOrUsedTicketAsksForANewOne) {
  const FileCase cases[] = {
      {"installation expiry equal to now", {{"install.json", installation({{"expires_at", kNow}})}}},
      {"record expiry passed while the installation's is ahead",
       {{"install.json", installation({{"expires_at", kNow + 60}})},
        {"desktop-binding.json", {{"application_id", "7"}, {"expires_at", kNow}}}}},
      {"ticket used but no device id yet", {{"install.json", installation({{"ticket", ""}, {"expires_at", nullptr}})}}},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_over(c.files);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // One more request per case, since the fake platform's count is not reset between them.
    EXPECT_EQ(requests(), ++asked);
    auto written = json::Value::parse(testkit::read_file(dir / "install.json"));
    EXPECT_EQ(written["ticket"], kNewTicket);
    EXPECT_EQ(json::Value::parse(testkit::read_file(dir / "desktop-binding.json"))["expires_at"], kNow + 3600);
  }
}

// A reply is checked in full before anything is written. The reply must name the platform and
// ComfyUI address asked for, a tenant other than empty or zero, a ticket of exactly 64 hexadecimal
// characters and an expiry later than now. A reply without comfy_url stands for the default port
// 8188, so it fails when 18188 was asked.
TEST_F(Binding, RepliesThatFailTheChecksWriteNothing) {
  struct Case {
    const char* name;
    json::Value patch;  // applied to a good reply; null members are removed
    std::string comfy = kComfy;
  } cases[] = {
      {"another platform", {{"base_url", "https://other.example"}}},
      {"another ComfyUI", {{"comfy_url", "http://127.0.0.1:9000"}}},
      {"ComfyUI not loopback", {{"comfy_url", "http://10.0.0.2:8188"}}},
      {"missing ComfyUI for another port", {{"comfy_url", nullptr}}, "http://127.0.0.1:18188"},
      {"tenant 0", {{"tenant_id", 0}}},
      {"empty tenant", {{"tenant_id", ""}}},
      {"tenant \"0\"", {{"tenant_id", "0"}}},
      {"63 characters", {{"ticket", std::string(63, 'a')}}},
      {"65 characters", {{"ticket", std::string(65, 'a')}}},
      {"letter beyond f", {{"ticket", std::string(63, 'a') + "g"}}},
      {"no ticket", {{"ticket", nullptr}}},
      {"expiry equal to now", {{"expires_at", kNow}}},
      {"expiry passed", {{"expires_at", kNow - 1}}},
      {"no expiry", {{"expires_at", nullptr}}},
  };
  make();
  // All cases share one supervisor and one folder. That works because each refusal must leave the
  // folder empty, so the next case is a first binding again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = good_reply();
    data.merge_patch(c.patch);
    answer(data);
    auto r = bind(c.comfy);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kInvalidReply);
    EXPECT_TRUE(files().empty()) << "not even the paused marker";
  }
  // One request per case shows that the refusals came from checking the reply and not from an
  // earlier check.
  EXPECT_EQ(requests(), std::size(cases));
}

TEST_F(Binding, AFirstBindingWritesPausedThenTheInstallationInOrder) {
  json::Value data = good_reply();
  data["ticket"] = std::string(64, 'F');  // upper-case hexadecimal is a ticket
  data.erase("comfy_url");                 // read as the default address, which was asked
  data["application_id"] = "99";           // ignored
  answer(data);
  auto r = bind();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->running);
  EXPECT_TRUE(fsys::exists(dir / "paused")) << "the worker starts with sharing off";
  // The bytes are compared, so the order of the members counts too. The application is the one
  // asked for, as text, not the reply's 99, and the ComfyUI address is written out although the
  // reply left it out.
  EXPECT_EQ(testkit::read_file(dir / "install.json"),
            R"({"base_url":")" + base() + R"(","tenant_id":42,"ticket":")" + std::string(64, 'F') +
                R"(","comfy_url":"http://127.0.0.1:8188","expires_at":)" + std::to_string(kNow + 3600) +
                R"(,"application_id":"7"})");
  EXPECT_EQ(testkit::read_file(dir / "desktop-binding.json"),
            R"({"application_id":"7","expires_at":)" + std::to_string(kNow + 3600) + "}");
  auto sent = peer.requests_to(kPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto self = platform::platform_identity();
  // The request carries the application as a number, unlike the files. Architecture and system
  // come from the running machine, so the expected text holds wherever the test is built.
  EXPECT_EQ(sent[0].body, R"({"application_id":7,"arch":")" + std::string(self.arch) +
                              R"(","comfy_url":"http://127.0.0.1:8188","os":")" + std::string(self.os) + R"("})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer dev-key");
}

// State read before the request may be stale once the reply arrives, so it has to be read again.
// Each half changes state.json while the request is out and expects that change to outweigh a
// perfectly good reply.
TEST_F(Binding, WhatTheWorkerDidMeanwhileWins) {
  // Revoked while the request was out: refused, nothing written.
  answer(good_reply(), [this] { put("state.json", {{"revoked", true}}); });
  auto revoked = bind();
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().text(), kRevoked);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"state.json", R"({"revoked":true})"}}));

  // Registered meanwhile: the worker is started, the installation stays.
  fsys::remove(dir / "state.json");
  // This installation's ticket has expired, so the second binding must ask the platform too, which
  // gives the device id a chance to appear during the request.
  put("install.json", installation());
  answer(good_reply(), [this] { put("state.json", {{"device_id", "9"}}); });
  auto registered = bind();
  ASSERT_TRUE(registered.ok()) << registered.error().chain();
  EXPECT_TRUE(registered->running);
  EXPECT_EQ(testkit::read_file(dir / "install.json"), installation().dump());
  EXPECT_FALSE(fsys::exists(dir / "desktop-binding.json"));
  EXPECT_EQ(requests(), 2u);
}

// Tenants are compared by value whether stored as number or text, so 123 equals "123". The reply's
// tenant must match the installation's and, if state.json names one, the device's as well. An
// installation without a tenant cannot confirm the match and is refused.
TEST_F(Binding, ANewTicketMustBelongToTheInstallationsTenant) {
  struct Case {
    const char* name;
    json::Value install_tenant;
    json::Value state;
    json::Value reply_tenant;
    bool accepted;
  } cases[] = {
      {"number and text of one tenant", 123, json::Value::object(), "123", true},
      {"device tenant agrees", 42, {{"tenant_id", "42"}}, 42, true},
      {"installation of another tenant", 5, json::Value::object(), 42, false},
      {"installation without a tenant", nullptr, json::Value::object(), 42, false},
      {"device of another tenant", 42, {{"tenant_id", 5}}, 42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value install = installation();
    if (c.install_tenant.is_null())
      install.erase("tenant_id");
    else
      install["tenant_id"] = c.install_tenant;
    json::Value data = good_reply();
    data["tenant_id"] = c.reply_tenant;
    answer(data);
    auto r = bind_over({{"install.json", install}, {"state.json", c.state}});
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_EQ(json::Value::parse(testkit::read_file(dir / "install.json"))["ticket"], kNewTicket);
    } else {
      ASSERT_FALSE(r.ok());
      // The reply is valid in itself, hence the tenant message and not the one for an invalid
      // reply. The old installation must survive byte for byte.
      EXPECT_EQ(r.error().text(), kOtherTenant);
      EXPECT_EQ(testkit::read_file(dir / "install.json"), install.dump());
      EXPECT_FALSE(fsys::exists(dir / "desktop-binding.json"));
    }
  }
}

// Where the new ticket goes depends on whether a worker is running: into install-next.json beside
// the installation while one runs, into install.json itself when none does. The installation has
// expired, so both bindings ask for a ticket.
TEST_F(Binding, ARunningWorkerGetsTheNewTicketBesideItsInstallation) {
  put("install.json", installation());
  make();
  ASSERT_TRUE(agent->start().ok());
  auto r = bind();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(testkit::read_file(dir / "install.json"), installation().dump()) << "the running worker's file stays";
  auto next = json::Value::parse(testkit::read_file(dir / "install-next.json"));
  EXPECT_EQ(next["ticket"], kNewTicket);
  EXPECT_EQ(next["application_id"], "7");

  // Stopped, the installation itself is replaced.
  agent->stop_on_exit();
  make();
  // Both files go so that the second half starts from the expired installation alone. A binding
  // record with an expiry still ahead would make the old ticket count as valid, and no new one
  // would be requested.
  fsys::remove(dir / "install-next.json");
  fsys::remove(dir / "desktop-binding.json");
  auto stopped = bind();
  ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
  EXPECT_EQ(json::Value::parse(testkit::read_file(dir / "install.json"))["ticket"], kNewTicket);
  EXPECT_FALSE(fsys::exists(dir / "install-next.json"));
}

}  // namespace
}  // namespace tessarix::desktop_agent
