/*
 * Runs the download against a fake hub and checks where the bytes end up, what is recorded and how
 * often the hub was asked. The Weights fixture holds the studio, hub, client and folder; a test
 * adds files, calls publish to give the weights their links, may then spoil a weight, and calls
 * run. Spoiling a path after publish matters, since publish builds the link from the path as it
 * stands then. Results are read from the files, the stored outcomes and the live progress.
 */
#include "studio-core/lipsync/weight_download.h"

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_model_hubs.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelHub;

// Byte i is seed + (i * 31 % 251), so for 'a' the values start at 97, 128 and 159 before the cast;
// another seed gives other bytes and thus another digest.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// Weights on the loopback hub, fetched into a studio's workflow folder.
struct Weights {
  testing::StudioFixture t;
  FakeModelHub hub{FakeModelHub::Flavor::hugging_face};
  std::map<std::string, FakeModelHub::File> files;
  std::string commit;
  http::Client client;
  DownloadSettings settings;
  std::atomic<bool> stop{false};
  // Reads the store of t, and folder below reads roots, so these members must stay in this order.
  Roots roots = load_roots(t.store()).value();
  fs::path folder = roots.models / "workflow-bundles" / "lipsync-test";

  Weights() : client(build_model_download_client(3, 1).value()) {
    DownloadEndpoints e;
    e.extra_model_origins = {hub.base_url(), hub.file_host_url()};
    set_download_endpoints_override(e);
  }
  // The override is set through a free function and does not end with the fixture, so it is
  // cleared here.
  ~Weights() { set_download_endpoints_override(std::nullopt); }
  // A weight whose file the hub serves (call publish() after adding all).
  Weight add(const std::string& name, std::size_t size, char seed = 'a') {
    std::string bytes = bytes_of(size, seed);
    files["w/" + name] = {bytes};
    return Weight{"ckpt", name, "w/" + name, size, util::sha256_hex(bytes), {}};
  }
  void publish(std::vector<Weight*> ws) {
    // The commit takes the files added so far, and the links name that commit, so later changes to
    // files need another publish.
    commit = hub.commit("owner/lipsync", "main", files);
    for (Weight* w : ws) w->urls = {hub.base_url() + "/owner/lipsync/resolve/" + commit + "/" + w->path};
  }
  Result<unsigned> run(const std::vector<const Weight*>& ws) {
    return download_lipsync_weights(
        WeightStage{*t.studio, ws, folder, roots.models, settings, client, [this] { return stop.load(); }});
  }
  WeightOutcome outcome(const Weight& w) {
    return get_record<WeightOutcome>(t.store(), kWeightOutcomeKind, weight_file_key(w), read_weight_outcome)
        .value()
        .value();
  }
};

TEST(LipsyncWeightDownload, FetchesVerifiesLinksAndReusesWhatIsInPlace) {
  Weights w;
  Weight a = w.add("a.pth", 300000, 'a'), b = w.add("b.pth", 200000, 'b'), c = w.add("c.pth", 100000, 'c');
  w.publish({&a, &b, &c});
  auto failed = w.run({&a, &b, &c});
  ASSERT_TRUE(failed.ok()) << failed.error().chain();
  EXPECT_EQ(*failed, 0u);
  for (const Weight* x : {&a, &b, &c}) {
    EXPECT_EQ(util::sha256_file(w.folder / x->path)->hex, x->sha256);
    EXPECT_EQ(fs::hard_link_count(w.folder / x->path), 2u);  // and the cache file
    EXPECT_TRUE(fs::exists(weight_cache_file(w.folder, *x)));
    EXPECT_EQ(w.outcome(*x), (WeightOutcome{weight_file_key(*x), WeightStatus::completed, x->size, std::nullopt}));
    EXPECT_EQ(copy_weight_progress(*w.t.studio)[weight_file_key(*x)].status, WeightStatus::completed);
  }
  std::size_t served = w.hub.downloads();

  // In place: nothing fetched. A target of the right size but wrong bytes is
  // replaced from the cache.
  fs::remove(w.folder / b.path);
  testing::write_file(w.folder / b.path, std::string(b.size, 'x'));
  ASSERT_EQ(w.run({&a, &b, &c}).value(), 0u);
  EXPECT_EQ(w.hub.downloads(), served);
  EXPECT_EQ(util::sha256_file(w.folder / b.path)->hex, b.sha256);

  // The model library's object is linked instead of a download.
  Weights lib;
  Weight d = lib.add("d.pth", 50000, 'd');
  lib.publish({&d});
  fs::path object = model_object_path(lib.roots.models, d.sha256);
  testing::write_file(object, lib.files["w/d.pth"].bytes);
  ASSERT_EQ(lib.run({&d}).value(), 0u);
  EXPECT_EQ(lib.hub.downloads(), 0u);
  // Equivalent paths prove a link to the object, as a copy would have equal bytes but be another
  // file.
  EXPECT_TRUE(fs::equivalent(object, lib.folder / d.path));
}

TEST(LipsyncWeightDownload, EachFailureStaysWithItsWeight) {
  Weights w;
  Weight ok = w.add("ok.pth", 40000, 'o');
  Weight missing = w.add("missing.pth", 1000, 'm');
  Weight wrong = w.add("wrong.pth", 1000, 'w');
  Weight none = w.add("none.pth", 1000, 'n');
  Weight corrupt = w.add("corrupt.pth", 1000, 'c');
  Weight unsafe = w.add("unsafe.pth", 1000, 'u');
  // Left out of the commit while publish still builds its link, which gives the 404.
  w.files.erase("w/missing.pth");
  w.publish({&ok, &missing, &wrong, &corrupt, &unsafe});
  // Changed after publish, so the hub serves the original bytes and the digest check has to refuse
  // them.
  wrong.sha256 = std::string(64, '0');
  none.urls.clear();
  unsafe.path = "../unsafe.pth";
  testing::write_file(weight_cache_file(w.folder, corrupt), "not the bytes");
  auto failed = w.run({&ok, &missing, &wrong, &none, &corrupt, &unsafe});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, 5u);
  EXPECT_EQ(w.outcome(ok).status, WeightStatus::completed);
  struct Want {
    const Weight* weight;
    std::string reason;
  };
  const Want want[] = {{&missing, "HTTP 404"},
                       {&wrong, kTextDigestMismatch},
                       {&none, kTextNoSource},
                       {&corrupt, kTextCachedFileBad},
                       {&unsafe, std::string(kTextWeightPathInvalid) + "../unsafe.pth"}};
  for (const auto& x : want) {
    WeightOutcome o = w.outcome(*x.weight);
    EXPECT_EQ(o.status, WeightStatus::failed) << x.weight->name;
    EXPECT_NE(o.failure_reason.value_or("").find(x.reason), std::string::npos)
        << x.weight->name << ": " << o.failure_reason.value_or("");
  }
  EXPECT_TRUE(fs::exists(weight_cache_file(w.folder, corrupt)));  // for the owner to clear
  EXPECT_FALSE(fs::exists(w.folder.parent_path() / "unsafe.pth"));

  // A retry once the hub has the file succeeds.
  w.files["w/missing.pth"] = {bytes_of(1000, 'm')};
  // Digest and path are as before, so the key is too, and the new outcome is read where the failed
  // one was.
  w.publish({&missing});
  EXPECT_EQ(w.run({&missing}).value(), 0u);
  EXPECT_EQ(w.outcome(missing).status, WeightStatus::completed);
}

TEST(LipsyncWeightDownload, AStopPausesTheRunningWeightAndTakesNoOther) {
  Weights w;
  // One connection means one worker, so later.pth cannot start while slow.pth runs.
  w.settings.max_connections = 1;
  Weight slow = w.add("slow.pth", 400000, 's'), later = w.add("later.pth", 1000, 'l');
  w.publish({&slow, &later});
  w.hub.set_pacing(std::chrono::milliseconds(20), 8192);
  std::thread stopper([&] {
    // Waits up to 500 times 10 ms, about 5 s, for the first live bytes, so that the stop falls in
    // the middle of the transfer.
    for (int i = 0; i < 500; ++i) {
      auto p = copy_weight_progress(*w.t.studio);
      if (auto it = p.find(weight_file_key(slow)); it != p.end() && it->second.bytes > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w.stop = true;
  });
  auto failed = w.run({&slow, &later});
  // Joined before the assertion, which may leave the test: destroying a joinable thread ends the
  // process.
  stopper.join();
  ASSERT_TRUE(failed.ok());
  // The paused weight counts; the one never taken does not.
  EXPECT_EQ(*failed, 1u);
  WeightOutcome o = w.outcome(slow);
  EXPECT_EQ(o.status, WeightStatus::paused);
  EXPECT_GT(o.bytes, 0u);
  EXPECT_LT(o.bytes, slow.size);
  EXPECT_FALSE(o.failure_reason);
  EXPECT_FALSE(copy_weight_progress(*w.t.studio).contains(weight_file_key(later)));
  EXPECT_FALSE(get_record<WeightOutcome>(w.t.store(), kWeightOutcomeKind, weight_file_key(later), read_weight_outcome)
                   .value());
}

TEST(LipsyncWeightDownload, WorkersShareTheConnectionBudget) {
  struct Case {
    std::size_t weights;
    unsigned max;
    std::vector<unsigned> shares;
  };
  const Case cases[] = {{5, 8, {3, 3, 2}}, {4, 1, {1}}, {2, 16, {8, 8}}, {0, 8, {}}, {7, 3, {1, 1, 1}}};
  for (const auto& c : cases) EXPECT_EQ(weight_worker_shares(c.weights, c.max), c.shares) << c.weights << "/" << c.max;

  Weights w;
  // Two connections over five weights give two workers with one connection each, hence the peak of
  // at most 2 below.
  w.settings.max_connections = 2;
  std::vector<Weight> ws;
  for (char seed : {'p', 'q', 'r', 's'}) ws.push_back(w.add(std::string(1, seed) + ".pth", 60000, seed));
  // Two weights with one cache file: the second waits for the first's lock.
  Weight twin = ws[0];
  // Same digest and name, so the same cache file, but another path, so another key and target.
  twin.path = "other/p.pth";
  // Holds pointers into ws, which must not grow from here on.
  std::vector<Weight*> all;
  for (auto& x : ws) all.push_back(&x);
  w.publish(all);
  // twin was copied before publish filled the links in, and the hub has just one file for both.
  twin.urls = ws[0].urls;
  w.hub.set_pacing(std::chrono::milliseconds(5), 8192);
  std::vector<const Weight*> order;
  for (auto& x : ws) order.push_back(&x);
  order.push_back(&twin);
  ASSERT_EQ(w.run(order).value(), 0u);
  EXPECT_LE(w.hub.file_host().peak_requests_in_flight(), 2u);
  // Both targets are links to the one cache file.
  EXPECT_TRUE(fs::equivalent(w.folder / twin.path, w.folder / ws[0].path));
}

}  // namespace
}  // namespace tessarix::studio
