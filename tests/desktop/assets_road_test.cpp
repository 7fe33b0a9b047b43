// The assets and tasks pages in the real window over a store an owner keeps
// after months of use: more jobs and outputs than one page holds, each
// output a real picture under the results root, served through the asset
// protocol.
#include <gtest/gtest.h>

#include <string>

#include "core/image/test_images.h"
#include "core/json/reader.h"
#include "studio-core/records/output_path.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/api_graph.h"
#include "tests/desktop/road_fixture.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::road {
namespace {

constexpr int kJobs = 30;  // a page and a quarter
constexpr int kPage = 24;

std::string job_id(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + i); }

class AssetsRoad : public RoadFixture {
 protected:
  AssetsRoad() : RoadFixture("assets-road") {}
  void SetUp() override {
    lay_out_data_folder(data_);
    auto store = studio::StudioStore::open(data_ / "studio");
    ASSERT_TRUE(store.ok()) << store.error().chain();
    auto roots = studio::load_roots(**store);
    ASSERT_TRUE(roots.ok());
    const fs::path outputs = studio::job_outputs_folder(roots->results);
    auto graph = studio::deserialize_api_graph(json::parse(fakes::kFakeTextToImageGraph).value());
    ASSERT_TRUE(graph.ok());
    const std::string png = image::testing::png_image(8, 6);
    for (int i = 0; i < kJobs; ++i) {
      studio::Job j;
      j.id = job_id(i);
      j.workflow = studio::Workflow{"sdxs-text", "轻量文生图 · SDXS", "1", studio::WorkflowEngine::comfyui, *graph,
                                    std::nullopt, std::nullopt};
      j.request.prompt = i == 0 ? "the very first cat" : "a cat on a sofa";
      j.status = "succeeded";
      j.message = "本地生成完成";
      j.created = 1760000000 + i;
      j.finished_at = j.created + 9;
      const std::string name = j.id + "_00001_.png";
      const fs::path path = studio::archived_output_path(outputs, j.id, 0, name);
      testkit::write_file(path, png);
      j.outputs.assign(1, studio::Asset{j.id + ":0", name, path, "image", png.size(), std::string(64, 'a'), 8, 6,
                                        std::nullopt});
      ASSERT_TRUE(studio::put_record(**store, "job", j.id, j, studio::write_job).ok());
    }
    store->reset();
    ASSERT_NO_FATAL_FAILURE(start_driver());
    ASSERT_NO_FATAL_FAILURE(open_program());
  }
};

const std::string kShownPrompts =
    "[...document.querySelectorAll('[data-testid=asset-prompt]')].map(e => e.innerText).join('|')";
const std::string kShown = "document.querySelectorAll('[data-testid=asset]').length";
// Every picture on the page loaded, served by the window.
const std::string kPicturesLoaded =
    "[...document.querySelectorAll('[data-testid=asset] img')].every(i => i.complete && i.naturalWidth === 8)";

TEST_F(AssetsRoad, APageAtATimeNewestFirstWithEveryOutputReachable) {
  ASSERT_NO_FATAL_FAILURE(open_page("assets"));
  ASSERT_TRUE(page_shows(kShown + " === " + std::to_string(kPage)));
  // Newest first: the last job stored leads, the first is not on page one.
  ASSERT_TRUE(page_shows("document.querySelector('[data-testid=asset] img')?.src.includes(" +
                         json::Value(job_id(kJobs - 1)).dump() + ")"));
  EXPECT_EQ(d_.text(kShownPrompts).find("the very first cat"), std::string::npos);
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=asset-pages]')?.innerText.includes('30')"))
      << d_.text("document.querySelector('[data-testid=asset-pages]')?.innerText ?? 'no pager'");
  EXPECT_TRUE(page_shows(kPicturesLoaded));
  shot("page-1");

  ASSERT_TRUE(d_.click("[data-testid=asset-pages] .btn-next"));
  ASSERT_TRUE(page_shows(kShown + " === " + std::to_string(kJobs - kPage)));
  EXPECT_TRUE(page_shows(kShownPrompts + ".endsWith('the very first cat')"));
  EXPECT_TRUE(page_shows(kPicturesLoaded));

  // A search reaches across pages and starts again from the first.
  ASSERT_TRUE(d_.eval("(() => { const i = document.querySelector('[data-testid=studio-page-assets] input');"
                      " i.value = 'very first'; i.dispatchEvent(new Event('input')); return true })()")
                  .get<bool>());
  EXPECT_TRUE(page_shows(kShown + " === 1 && " + kShownPrompts + " === 'the very first cat'"));
  EXPECT_TRUE(page_shows("!document.querySelector('[data-testid=asset-pages]')"));
  shot("searched");
}

const std::string kJobPrompts =
    "[...document.querySelectorAll('[data-testid=job-table] [data-testid=job-prompt]')].map(e => e.innerText).join('|')";
const std::string kJobRows = "document.querySelectorAll('[data-testid=job-table] tbody tr').length";
const std::string kCurrentPage =
    "document.querySelector('[data-testid=job-pages] .number.is-active')?.innerText.trim()";

TEST_F(AssetsRoad, TheTaskListReachesEveryJobAPageAtATimeNewestFirst) {
  constexpr int kJobPage = 20;
  ASSERT_NO_FATAL_FAILURE(open_page("tasks"));
  ASSERT_TRUE(page_shows(kJobRows + " === " + std::to_string(kJobPage)));
  EXPECT_EQ(d_.text(kJobPrompts).find("the very first cat"), std::string::npos);
  EXPECT_TRUE(page_shows("document.querySelector('[data-testid=job-pages]')?.innerText.includes('共 30 条')"))
      << d_.text("document.querySelector('[data-testid=job-pages]')?.innerText ?? 'no pager'");
  EXPECT_EQ(d_.text(kCurrentPage), "1");
  // A page of jobs scrolls, in a scrollbar that takes its width: the web
  // view's own overlay scrollbar takes none, and it redraws the window
  // through seconds of fading each time a long list is shown.
  EXPECT_TRUE(page_shows("(() => { const m = document.querySelector('.app-content');"
                         " return m.scrollHeight > m.clientHeight && m.offsetWidth - m.clientWidth > 0 })()"))
      << d_.text("(() => { const m = document.querySelector('.app-content');"
                 " return [m.scrollHeight, m.clientHeight, m.offsetWidth, m.clientWidth] })()");
  shot("tasks-page-1");

  ASSERT_TRUE(d_.click("[data-testid=job-pages] .btn-next"));
  ASSERT_TRUE(page_shows(kJobRows + " === " + std::to_string(kJobs - kJobPage)));
  EXPECT_TRUE(page_shows(kJobPrompts + ".endsWith('the very first cat')"));
  EXPECT_EQ(d_.text(kCurrentPage), "2");
  EXPECT_EQ(d_.eval("document.querySelector('[data-testid=job-pages] .btn-next').disabled").get<bool>(), true);

  // Its number takes the owner back to the newest.
  ASSERT_TRUE(d_.eval("(() => { [...document.querySelectorAll('[data-testid=job-pages] .number')]"
                      ".find(b => b.innerText.trim() === '1').click(); return true })()")
                  .get<bool>());
  ASSERT_TRUE(page_shows(kJobRows + " === " + std::to_string(kJobPage)));
  EXPECT_EQ(d_.text(kCurrentPage), "1");
  shot("tasks-back");
}

}  // namespace
}  // namespace tessarix::road
