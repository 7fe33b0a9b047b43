// Bundle archives built by the tests, hostile ones included: unsafe and
// clashing names, links, sizes that lie, archives cut short.
#include "studio-core/workflows/bundle_archive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "studio-core/registry/node_packs.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::Scratch;
using testing::write_file;
using testing::ZipEntry;
using testing::write_zip;
using testing::declare_size;

// The error text, or "ok".
template <class R>
std::string text_of(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

TEST(BundleNames, SafeOnEveryFileSystem) {
  // Near misses that must stay allowed: COM0, LPT10 and a bare COM are no devices, "console"
  // merely begins like one, and "..a" is an ordinary name.
  for (const char* ok : {"inputs/COM0.png", "inputs/console.png", "LPT10", "COM", "a/b.c", "图片/输入.png", "..a"}) {
    EXPECT_TRUE(is_safe_entry_name(ok)) << ok;
  }
  // The odd ones are the superscript digit after COM, U+0085, a control character that takes two
  // bytes in UTF-8, and "a/", whose last part is empty.
  for (const char* bad : {"CON.json", "inputs/lpt3.png", "Lpt1.json", "AUX", "a/nul.txt", "COM\u00B9.txt",
                          "inputs/a.png.", "inputs/a b ", "inputs/a|b.png", "../x", "/x", "a//b", "C:x", "a\\b",
                          "a<b", "a>b", "a\"b", "a*b", "a?b", "", "a/", "./a", "a\tb", "a\u0085b", "a\x7f"}) {
    EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
  }
  // The length is given explicitly, since a plain literal would end at the NUL and test the
  // harmless name "a".
  EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
  // The byte 0xFF occurs nowhere in valid UTF-8.
  EXPECT_FALSE(is_safe_entry_name("\xff.png"));

  // Three numeric parts are required; leading zeros are accepted.
  for (const char* ok : {"1.0.0", "10.20.300", "01.0.0"}) EXPECT_TRUE(is_numeric_version(ok)) << ok;
  for (const char* bad : {"1.0", "1.0.0.0", "1..0", "v1.0.0", "1.0.0-beta", " 1.0.0", ""}) {
    EXPECT_FALSE(is_numeric_version(bad)) << bad;
  }
  // "1.1." has 4 characters, so 36 more make the longest accepted version, 40, and 37 more are one
  // too many.
  EXPECT_TRUE(is_numeric_version("1.1." + std::string(36, '1')));
  EXPECT_FALSE(is_numeric_version("1.1." + std::string(37, '1')));
}

TEST(BundleArchive, RefusesWhatCannotBeABundle) {
  Scratch s;
  write_file(s / "text.zip", "not a zip at all");
  EXPECT_EQ(text_of(BundleArchive::open(s / "text.zip")), "工作流包不是有效 ZIP");
  // This failure comes from the file system's size query, before any ZIP reading, so its text is
  // not compared.
  EXPECT_FALSE(BundleArchive::open(s / "missing.zip").ok());

  write_zip(s / "whole.zip", {{"bundle.json", std::string(4000, ' ') + "{}"}, {"workflow.api.json", "{}"}});
  std::string whole = read_file(s / "whole.zip");
  // Half the file is gone, and with it the end, where a ZIP keeps its central directory.
  write_file(s / "cut.zip", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(text_of(BundleArchive::open(s / "cut.zip")), "工作流包不是有效 ZIP");

  std::vector<ZipEntry> many;
  for (int i = 0; i < 512; ++i) many.push_back({"inputs/" + std::to_string(i), "x"});
  write_zip(s / "512.zip", many);
  EXPECT_TRUE(BundleArchive::open(s / "512.zip").ok());
  many.push_back({"inputs/last", "x"});
  write_zip(s / "513.zip", many);
  EXPECT_EQ(text_of(BundleArchive::open(s / "513.zip")), "工作流包内文件过多");

  // Size on disk, before the archive is read (a sparse file).
  { std::ofstream(s / "huge.zip").close(); }
  // At exactly 512 MiB the size check passes and the file fails as no ZIP; with one byte more the
  // size error comes first and the content is not looked at.
  fs::resize_file(s / "huge.zip", kMaxBundleBytes);
  EXPECT_EQ(text_of(BundleArchive::open(s / "huge.zip")), "工作流包不是有效 ZIP");
  fs::resize_file(s / "huge.zip", kMaxBundleBytes + 1);
  EXPECT_EQ(text_of(BundleArchive::open(s / "huge.zip")), "工作流包超过 512 MiB，请把大文件放到下载清单");
}

TEST(BundleArchive, ChecksEveryEntryName) {
  const std::string unsafe = "工作流包包含不安全、重复或冲突的文件名";
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: accepted
  };
  // Names are compared without the folder's final slash, so a file and a folder both called
  // "inputs" clash. A folder directly under "nodes" is unknown, while folders below "inputs" are
  // fine.
  std::vector<Case> cases{
      {"plain bundle",
       {{"bundle.json", "{}"}, {"nodes", "", ZipEntry::dir}, {"inputs", "", ZipEntry::dir},
        {"inputs/x", "", ZipEntry::dir}, {"inputs/x/a.png", "png"}, {"nodes/p.zip", "zip"}},
       ""},
      {"parent folder", {{"../x", "a"}}, unsafe},
      {"absolute name", {{"/x", "a"}}, unsafe},
      {"device name", {{"inputs/CON.png", "a"}}, unsafe},
      {"link", {{"inputs/a.png", "/etc/passwd", ZipEntry::link}}, unsafe},
      {"names that differ only by case", {{"inputs/A.png", "a"}, {"inputs/a.png", "b"}}, unsafe},
      {"non-ASCII names that differ only by case", {{"inputs/\u00C4\u0141\u0416.png", "a"}, {"inputs/\u00E4\u0142\u0436.png", "b"}}, unsafe},
      {"the same name twice", {{"bundle.json", "{}"}, {"bundle.json", "{}"}}, unsafe},
      {"a folder and a file of one name", {{"inputs", "a"}, {"inputs", "", ZipEntry::dir}}, unsafe},
      {"unknown folder", {{"nodes/x", "", ZipEntry::dir}}, "工作流包包含未知目录：nodes/x"},
      {"folder at the top", {{"models", "", ZipEntry::dir}}, "工作流包包含未知目录：models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    write_zip(s / "b.zip", c.entries);
    auto archive = BundleArchive::open(s / "b.zip");
    // Each archive here, the refused ones included, must open: open() only lists the entries, and
    // check_entries() does the judging.
    ASSERT_TRUE(archive.ok()) << archive.error().chain();
    auto files = archive->check_entries();
    if (c.error.empty()) {
      ASSERT_TRUE(files.ok()) << files.error().text();
      // Folder entries do not appear in the result, only the three files. The plain bundle is the
      // only accepted case, so one expected set is enough.
      EXPECT_EQ(*files, (std::set<std::string>{"bundle.json", "inputs/x/a.png", "nodes/p.zip"}));
    } else {
      ASSERT_FALSE(files.ok());
      EXPECT_EQ(text_of(files), c.error);
    }
  }

  // Letters without a case of their own are told apart.
  {
    Scratch s;
    // U+00D7 and U+00F7 are 0x20 apart, like the Latin-1 letter pairs, yet they are signs without
    // case. A fold that merely added 0x20 would wrongly join them.
    write_zip(s / "b.zip", {{"inputs/\u00FF", "a"}, {"inputs/\u0179", "b"}, {"inputs/\u00D7", "c"}, {"inputs/\u00F7", "d"}});
    EXPECT_TRUE(BundleArchive::open(s / "b.zip")->check_entries().ok());
    // The capital of U+00FF is U+0178, outside Latin-1, so this pair clashes only if folding uses
    // the Unicode tables.
    write_zip(s / "b.zip", {{"inputs/\u0178", "a"}, {"inputs/\u00FF", "b"}});
    EXPECT_EQ(text_of(BundleArchive::open(s / "b.zip")->check_entries()), unsafe);
  }

  // Declared sizes add up before anything is unpacked.
  Scratch s;
  write_zip(s / "b.zip", {{"inputs/a", "a"}, {"inputs/b", "b"}});
  // 300 + 300 = 600 MiB is over the limit of 512, although each entry holds a single byte and
  // either declared size alone would pass.
  declare_size(s / "b.zip", "inputs/a", 300u << 20);
  declare_size(s / "b.zip", "inputs/b", 300u << 20);
  EXPECT_EQ(text_of(BundleArchive::open(s / "b.zip")->check_entries()), "工作流包解压后超过 512 MiB");
}

TEST(BundleArchive, ReadsJsonEntries) {
  Scratch s;
  // "big.json" is exactly 16 MiB long, the largest size accepted. "lying.json" holds 2 bytes more
  // than that, and its declared size is set to 2 below.
  write_zip(s / "b.zip", {{"bundle.json", R"({"format":"x"} )"},
                          {"two.json", "{} {}"},
                          {"junk.json", "{}x"},
                          {"dup.json", R"({"a":1,"a":2})"},
                          {"lying.json", "{}" + std::string(kMaxBundleJson, ' ')},
                          {"big.json", std::string(kMaxBundleJson - 2, ' ') + "{}"}});
  declare_size(s / "b.zip", "lying.json", 2);
  auto archive = BundleArchive::open(s / "b.zip");
  ASSERT_TRUE(archive.ok());
  // Blanks after the value are fine; a second value, stray text or a repeated key makes the entry
  // invalid.
  EXPECT_EQ(*archive->read_json("bundle.json"), (Value{{"format", "x"}}));
  EXPECT_EQ(text_of(archive->read_json("missing.json")), "工作流包缺少 missing.json");
  EXPECT_EQ(text_of(archive->read_json("two.json")), "two.json 不是有效 JSON");
  EXPECT_EQ(text_of(archive->read_json("junk.json")), "junk.json 不是有效 JSON");
  EXPECT_EQ(text_of(archive->read_json("dup.json")), "dup.json 不是有效 JSON");
  EXPECT_TRUE(archive->read_json("big.json").ok());
  auto lying = archive->read_json("lying.json");
  ASSERT_FALSE(lying.ok());
  // Both texts are right: either the reader hands over the data until the cap is passed, or it
  // reports the false size itself and the copy fails.
  EXPECT_TRUE(lying.error().text() == "工作流包中的 lying.json 过大" ||
              lying.error().text() == "lying.json 不是有效 JSON")
      << lying.error().chain();

  // The content is still exactly at the limit and parsed a moment ago, so only the declared size,
  // one byte over, can cause this refusal.
  declare_size(s / "b.zip", "big.json", static_cast<std::uint32_t>(kMaxBundleJson + 1));
  EXPECT_EQ(text_of(BundleArchive::open(s / "b.zip")->read_json("big.json")), "工作流包中的 big.json 过大");
}

TEST(BundleArchive, ExtractionCountsTheBytesItWrites) {
  Scratch s;
  std::string data(10000, 'x');
  write_zip(s / "b.zip", {{"inputs/a.png", data}, {"inputs/lie.png", data}});
  declare_size(s / "b.zip", "inputs/lie.png", 10);
  auto archive = BundleArchive::open(s / "b.zip");
  ASSERT_TRUE(archive.ok());

  // A cap equal to the entry's size is enough, and the missing folders "out/in" are created on the
  // way. One byte less is refused below.
  ASSERT_TRUE(archive->extract("inputs/a.png", s / "out/in/a.png", 10000).ok());
  EXPECT_EQ(read_file(s / "out/in/a.png"), data);
  EXPECT_EQ(text_of(archive->extract("inputs/a.png", s / "out/small.png", 9999)), "工作流包文件过大：inputs/a.png");

  // An entry that declares 10 bytes and yields 10,000 is stopped at the cap.
  auto lie = archive->extract("inputs/lie.png", s / "out/lie.png", 100);
  ASSERT_FALSE(lie.ok());
  // The copy runs to the cap plus one byte, so at most 101 bytes reach the disk. The file is left
  // behind after the refusal, and file_size would throw if it were not.
  EXPECT_LE(fs::file_size(s / "out/lie.png"), 101u);

  EXPECT_FALSE(archive->extract("inputs/none.png", s / "out/none.png", 100).ok());
  // The entry exists and the cap is generous, which leaves the target without a parent folder as
  // the reason.
  EXPECT_EQ(text_of(archive->extract("inputs/a.png", "a.png", 100000)), "文件目录无效");
}

TEST(BundleManifest, ReadAndChecked) {
  // Starts from a manifest that passes and applies one change, so a case fails for that change
  // alone. The base also shows that an unknown member and blanks around the name are accepted.
  auto manifest = [](const std::function<void(Value&)>& change) {
    Value m = Value::parse(R"({"format":"rur-evize-comfy-workflow-v1","name":"  工作流  ","models":[
        {"key":"1.ckpt_name","kind":"checkpoints","name":"m.safetensors","urls":["https://x/m"]}],
        "nodes":{"pack":{"version":"1.0.0","sha256":"aa","classes":["C"]}},"verification":{"ran":true},"extra":1})");
    change(m);
    return m;
  };
  // Joins both stages. A wrong JSON shape returns early with the reader's error and a broken limit
  // gives the checker's, so the expected text in the table tells which stage refused.
  auto check = [](const Value& m) -> Status {
    TX_ASSIGN_OR_RETURN(BundleManifest read, read_manifest(m));
    return check_manifest(read);
  };
  const std::string bad = "工作流包版本、名称、依赖数量或测试记录无效";
  auto read = read_manifest(manifest([](Value&) {}));
  ASSERT_TRUE(read.ok()) << read.error().chain();
  // The base model leaves sha256 out, and it reads as empty.
  EXPECT_EQ(read->models[0].sha256, "");
  EXPECT_EQ(read->nodes.at("pack").classes, std::vector<std::string>{"C"});
  EXPECT_TRUE(check(manifest([](Value&) {})).ok());

  // Each of these characters takes three bytes, so a limit counted in bytes would refuse the 120
  // that must pass.
  std::string chars120;
  for (int i = 0; i < 120; ++i) chars120 += "名";
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string error;
  };
  // The base already holds one pack, so counting i from 1 to 31 gives 32 packs and from 1 to 32
  // gives 33. The models are four-element arrays, which leave out the two defaulted members.
  std::vector<Case> cases{
      {"120 characters", [&](Value& m) { m["name"] = chars120; }, ""},
      {"121 characters", [&](Value& m) { m["name"] = chars120 + "x"; }, bad},
      {"only spaces", [](Value& m) { m["name"] = "   "; }, bad},
      {"a tab", [](Value& m) { m["name"] = "a\tb"; }, bad},
      {"other format", [](Value& m) { m["format"] = "tessarin-h3-lipsync-v1"; }, bad},
      {"empty verification", [](Value& m) { m["verification"] = Value::object(); }, bad},
      {"128 models", [](Value& m) { m["models"] = Value::array(); for (int i = 0; i < 128; ++i) m["models"].push_back(Value::parse(R"(["k","vae","n",["u"]])")); }, ""},
      {"129 models", [](Value& m) { m["models"] = Value::array(); for (int i = 0; i < 129; ++i) m["models"].push_back(Value::parse(R"(["k","vae","n",["u"]])")); }, bad},
      {"32 packs", [](Value& m) { for (int i = 1; i < 32; ++i) m["nodes"]["p" + std::to_string(i)] = m["nodes"]["pack"]; }, ""},
      {"33 packs", [](Value& m) { for (int i = 1; i < 33; ++i) m["nodes"]["p" + std::to_string(i)] = m["nodes"]["pack"]; }, bad},
      {"no verification", [](Value& m) { m.erase("verification"); }, "工作流包清单格式无效"},
      {"negative size", [](Value& m) { m["models"][0]["size_bytes"] = -1; }, "工作流包清单格式无效"},
      {"a url that is no text", [](Value& m) { m["models"][0]["urls"] = {1}; }, "工作流包清单格式无效"},
      {"array forms", [](Value& m) { m["models"][0] = Value::parse(R"(["k","vae","n",["u"],"AB",5])"); m["nodes"]["pack"] = Value::parse(R"(["1.0.0","aa",["C"]])"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = check(manifest(c.change));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().chain();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(text_of(got), c.error);
    }
  }
}

}  // namespace
}  // namespace tessarix::studio
