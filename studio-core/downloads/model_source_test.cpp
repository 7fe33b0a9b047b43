/*
 * Checks link parsing, address building, path matching, publisher trust, redirects and the JSON
 * form of a Source, largely through tables of cases run in a loop that prints the failing input.
 * The tests expect the default download endpoints. The last one installs an override, which is
 * shared state, and clears it again before it ends.
 */
#include <gtest/gtest.h>

#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/model_source.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

using P = ModelProvider;

// Fills the fields by position, so the argument order must follow the declaration order in Source.
// Swapping two of its string fields would still compile and would quietly mix up the values.
Source src(P provider, std::string publisher, std::string repository, std::string revision,
           std::vector<std::string> path) {
  return {provider, std::move(publisher), std::move(repository), std::move(revision), std::move(path)};
}

// Different spellings of one link must end in equal Sources. Scheme and host ignore case, :443
// counts as no port, outer white space is dropped, and "./" and "x/../" are resolved before the
// segments are counted.
TEST(ModelLinks, AcceptedFormsGiveTheirSource) {
  const Source hf = src(P::hugging_face, "Qwen", "Qwen-Image", "main", {"m.safetensors"});
  // The two-component path shows that FilePath splits at a slash whether it is written "/" or
  // "%2F".
  const Source ms = src(P::model_scope, "Wan-AI", "Wan2.1", "master", {"dir", "FILE.safetensors"});
  // The later rows cover decoding: %20 and UTF-8 bytes in a path segment, and "+" as a space in
  // the query form. A revision such as 0123abcdef is kept as plain text.
  const std::pair<std::string, Source> cases[] = {
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/m.safetensors?download=true", hf},
      {"https://huggingface.co/Qwen/Qwen-Image/blob/main/m.safetensors", hf},
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/m.safetensors?&&download=true&", hf},
      {"HTTPS://HuggingFace.CO:443/Qwen/Qwen-Image/resolve/main/m.safetensors", hf},
      {"  https://huggingface.co/Qwen/Qwen-Image/resolve/main/./m.safetensors\n", hf},
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/x/../m.safetensors", hf},
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/m.safetensors?", hf},
      {"https://modelscope.cn/models/Wan-AI/Wan2.1/resolve/master/dir/FILE.safetensors", ms},
      {"https://www.modelscope.cn/models/Wan-AI/Wan2.1/resolve/master/dir/FILE.safetensors", ms},
      {"https://www.modelscope.cn/models/Wan-AI/Wan2.1/file/master/dir/FILE.safetensors", ms},
      {"https://modelscope.cn/api/v1/models/Wan-AI/Wan2.1/repo?Revision=master&FilePath=dir%2FFILE.safetensors", ms},
      {"https://modelscope.cn/api/v1/models/Wan-AI/Wan2.1/repo?FilePath=dir/FILE.safetensors&Revision=master", ms},
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/sp%20ace.safetensors",
       src(P::hugging_face, "Qwen", "Qwen-Image", "main", {"sp ace.safetensors"})},
      {"https://huggingface.co/Qwen/Qwen-Image/resolve/main/%E6%A8%A1%E5%9E%8B.safetensors",
       src(P::hugging_face, "Qwen", "Qwen-Image", "main", {"模型.safetensors"})},
      {"https://modelscope.cn/api/v1/models/a/b/repo?Revision=v1.0&FilePath=my+model.safetensors",
       src(P::model_scope, "a", "b", "v1.0", {"my model.safetensors"})},
      {"https://huggingface.co/a_b/c.d-e/resolve/0123abcdef/sub/dir/weights.safetensors",
       src(P::hugging_face, "a_b", "c.d-e", "0123abcdef", {"sub", "dir", "weights.safetensors"})},
  };
  for (const auto& [link, want] : cases) {
    auto got = parse_model_url(link);
    // Stops the test at the first refused link, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << link;
    // The defaulted comparison covers all the fields, so a wrong provider or a differently split
    // path fails too.
    EXPECT_EQ(*got, want) << link;
  }
}

// The counterpart of the accepted forms: a link is refused as a whole, with no attempt to repair
// it or to return part of a Source.
TEST(ModelLinks, RefusedForms) {
  // Some rows reach a rule that is easy to overlook. "?Revision=master&Revision=v2" fills one slot
  // twice, ".safetensor" is one byte short of the suffix, "resolve/main//m.safetensors" leaves an
  // empty segment, and "%3A" is only seen as a colon after decoding. The hosts hf-mirror.com and
  // cdn-lfs.huggingface.co are refused as links although RedirectRule accepts them as redirect
  // targets.
  const char* cases[] = {
      "https://huggingface.co/Qwen/Q/resolve/main/m.safetensors?download=1",
      "https://huggingface.co/Qwen/Q/resolve/main/m.safetensors?download=true&x=1",
      "https://huggingface.co/Qwen/Q/resolve/main/m.safetensors?download",
      "https://huggingface.co/Qwen/Q/tree/main/m.safetensors",
      "http://huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "https://huggingface.co:8443/Qwen/Q/resolve/main/m.safetensors",
      "https://user@huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "https://:pw@huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/m.safetensors#top",
      "https://huggingface.co/Qwen/Q/resolve/main/m.SAFETENSORS",
      "https://huggingface.co/Qwen/Q/resolve/main/m.safetensors.part",
      "https://huggingface.co/Qwen/Q/resolve/main/dir/",
      "https://huggingface.co/Qwen/Q/resolve/main/a%2Fm.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/a%5Cm.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/a%3Am.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/a%00m.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/%FFm.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/refs%2Fpr%2F1/m.safetensors",
      "https://huggingface.co/Qw%65n/Q/resolve/main/m.safetensors",
      "https://huggingface.co/Qwen/Q/resolve/main/.safetensor",
      "https://huggingface.co/Qwen/Q/resolve/main",
      "https://huggingface.co/Qwen/Q/resolve/main//m.safetensors",
      "https://hf-mirror.com/Qwen/Q/resolve/main/m.safetensors",
      "https://cdn-lfs.huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "https://www.huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "https://modelscope.cn/models/A/B/tree/master/m.safetensors",
      "https://modelscope.cn/A/B/resolve/master/m.safetensors",
      "https://modelscope.cn/api/v1/models/A/B/repo?Revision=master&FilePath=m.safetensors&Recursive=true",
      "https://modelscope.cn/api/v1/models/A/B/repo?Revision=master&Revision=v2&FilePath=m.safetensors",
      "https://modelscope.cn/api/v1/models/A/B/repo?Revision=master",
      "https://modelscope.cn/api/v1/models/A/B/repo",
      "https://modelscope.cn/api/v1/models/A/B/repo?Revision=ma%20ster&FilePath=m.safetensors",
      "https://modelscope.cn/api/v1/models/A/B/repo?Revision=master&FilePath=../m.safetensors",
      "https://modelscope.cn/api/v1/models/A/B/files?Revision=master&FilePath=m.safetensors",
      "not a link",
      "ftp://huggingface.co/Qwen/Q/resolve/main/m.safetensors",
      "",
  };
  // A non-fatal check, so one wrongly accepted link does not hide the rows after it.
  for (const char* link : cases) EXPECT_FALSE(parse_model_url(link).has_value()) << link;
}

// Source holds decoded text and encoding happens once, on output. The expected addresses are
// written out in full to catch double encoding or a lost prefix.
TEST(ModelLinks, DownloadAddressesAndProviderUrls) {
  // The address uses the www host, although links are accepted with or without it.
  EXPECT_EQ(source_download_url(src(P::model_scope, "A", "B", "V", {"dir", "M.safetensors"})).url,
            "https://www.modelscope.cn/models/A/B/resolve/V/dir/M.safetensors");
  // The percent sign in "M%1" is an ordinary character of the file name, so it must come out as
  // %25 and not be taken for an escape.
  auto hf = source_download_url(src(P::hugging_face, "A", "B", "main", {"a b", "M%1.safetensors"}));
  EXPECT_EQ(hf.url, "https://huggingface.co/A/B/resolve/main/a%20b/M%251.safetensors");
  EXPECT_EQ(hf.provider, P::hugging_face);
  // The trailing slash of the prefix yields an empty component, which must not become a double
  // slash before the publisher.
  EXPECT_EQ(provider_url(src(P::hugging_face, "A", "B", "main", {}), "api/models/"),
            "https://huggingface.co/api/models/A/B");
  // A repository of ".." is left out altogether, so the address ends at the publisher.
  EXPECT_EQ(provider_url(src(P::model_scope, "A", "..", "main", {}), "/api//v1/./"),
            "https://www.modelscope.cn/api/v1/A");
  // Every link that parses comes back to the same Source from its address.
  for (const char* link : {"https://huggingface.co/Qwen/Q/blob/main/d/x%20y.safetensors",
                           "https://modelscope.cn/api/v1/models/A/B/repo?Revision=master&FilePath=d%2Fm.safetensors"}) {
    // The address need not equal the link: "blob" turns into "resolve", and the API query turns
    // into a path. Only the Source has to survive the round trip.
    auto s = parse_model_url(link);
    ASSERT_TRUE(s) << link;
    // Compares two optionals, so an address that no longer parses shows up as a failed check and
    // not as a read of an empty value.
    EXPECT_EQ(parse_model_url(source_download_url(*s).url), s) << link;
  }
}

TEST(ModelLinks, PathMatchesTrustAndSafePaths) {
  // The last row has a slash inside the wanted name: "loras" plus "sub/M.safetensors" equals the
  // whole joined path. The second row fails because "sub" is not the wanted folder.
  const std::tuple<std::vector<std::string>, std::string, std::string, bool> matches[] = {
      {{"M.safetensors"}, "loras", "M.safetensors", true},
      {{"sub", "M.safetensors"}, "loras", "M.safetensors", false},
      {{"models", "loras", "M.safetensors"}, "loras", "M.safetensors", true},
      {{"loras", "M.safetensors"}, "loras", "M.safetensors", true},
      {{"xloras", "M.safetensors"}, "loras", "M.safetensors", false},
      {{"loras", "m.safetensors"}, "loras", "M.safetensors", false},
      {{"loras", "sub", "M.safetensors"}, "loras", "sub/M.safetensors", true},
  };
  for (const auto& [path, folder, name, want] : matches)
    EXPECT_EQ(source_path_matches(path, folder, name), want) << folder << "/" << name;

  // Repeats the list in model_source.cpp. Removing or renaming a publisher there fails here, but
  // adding one goes unnoticed until it is added to this list too.
  for (const char* p : {"Qwen", "Wan-AI", "Comfy-Org", "Lightricks", "stabilityai", "Tencent-Hunyuan",
                        "black-forest-labs"})
    EXPECT_TRUE(is_trusted_publisher(src(P::hugging_face, p, "r", "main", {"m.safetensors"}))) << p;
  // Trust needs both the right hub and the exact spelling; these two lines break one condition
  // each.
  EXPECT_FALSE(is_trusted_publisher(src(P::model_scope, "Qwen", "r", "main", {"m.safetensors"})));
  EXPECT_FALSE(is_trusted_publisher(src(P::hugging_face, "qwen", "r", "main", {"m.safetensors"})));

  // The NUL case passes an explicit length of 3, because a string built from the plain literal
  // would end at the NUL and test "a" instead.
  const std::pair<std::string, bool> paths[] = {
      {"", false},      {"a/b.safetensors", true}, {"a//b", false}, {"./a", false}, {"a/../b", false},
      {"C:/a", false},  {"a\\b", false},           {"/a", false},   {"a/", false},  {std::string("a\0b", 3), false},
      {"..", false},    {"a.b/c", true},
  };
  for (const auto& [p, want] : paths) EXPECT_EQ(is_safe_relative_path(p), want) << p;
}

TEST(ModelLinks, RedirectRule) {
  // One earlier address keeps the redirect limit out of play, so the table tests the address rules
  // alone.
  const std::vector<std::string> one = {"https://huggingface.co/a"};
  // Pairs of rows mark the borders. Subdomains of hf.co pass but hf.co does not;
  // cdn-lfs-cn-1.modelscope.cn passes but other.modelscope.cn does not, so being a subdomain is
  // not enough there. A host that merely begins with huggingface.co is refused, as matching works
  // from the end.
  const std::pair<std::string, bool> cases[] = {
      {"https://huggingface.co/x", true},
      {"https://hf-mirror.com/x", true},
      {"https://x.hf-mirror.com/x", true},
      {"https://cdn-lfs.huggingface.co/x", true},
      {"https://cdn-lfs-us-1.hf.co/x", true},
      {"https://cas-bridge.xethub.hf.co/x", true},
      {"https://any.thing.hf.co/x", true},
      {"https://CDN-LFS.HF.CO/x", true},
      {"https://modelscope.cn/x", true},
      {"https://www.modelscope.cn/x", true},
      {"https://cdn-lfs-cn-1.modelscope.cn/x", true},
      {"https://hf.co/x", false},
      {"https://other.modelscope.cn/x", false},
      {"https://x.huggingface.co/x", false},
      {"http://huggingface.co/x", false},
      {"https://huggingface.co:444/x", false},
      {"https://u:p@huggingface.co/x", false},
      {"https://u@huggingface.co/x", false},
      {"https://evil.example/x", false},
      {"https://huggingface.co.evil.example/x", false},
      {"https://1.2.3.4/x", false},
      {"/relative", false},
  };
  for (const auto& [url, allowed] : cases) {
    Status s = check_model_redirect(url, one);
    EXPECT_EQ(s.ok(), allowed) << url;
    // Refusals share one text whatever the reason, so callers cannot tell a bad host from too many
    // redirects.
    if (!s.ok()) {
      EXPECT_EQ(s.error().text(), kTextRedirectRefused);
    }
  }
  std::vector<std::string> chain = {"https://huggingface.co/a"};
  // The chain holds 1 to 5 addresses during the loop, which are the five allowed redirects. The
  // last push makes it 6, and the check after the loop must refuse.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(check_model_redirect("https://cdn-lfs.hf.co/x", chain).ok()) << i;
    chain.push_back("https://cdn-lfs.hf.co/x");
  }
  EXPECT_FALSE(check_model_redirect("https://cdn-lfs.hf.co/x", chain).ok());
}

TEST(ModelLinks, SourceRecordAndHubSettings) {
  const Source s = src(P::model_scope, "A", "B", "V", {"d", "m.safetensors"});
  const std::string text = json::write_text(s);
  // Comparing the whole text fixes the field order, the compact spacing and the spelling of the
  // provider name.
  EXPECT_EQ(text, R"({"provider":"model_scope","publisher":"A","repository":"B","revision":"V","path":["d","m.safetensors"]})");
  EXPECT_EQ(json::read_text<Source>(text).value(), s);
  // Reading checks the shape only: an unknown key is ignored and an empty path is accepted,
  // although parse_model_url would never produce one.
  EXPECT_TRUE(json::read_text<Source>(R"({"provider":"hugging_face","publisher":"A","repository":"B","revision":"V","path":[],"x":1})").ok());
  // The revision is missing here, and the next line names an unknown provider; both must fail.
  EXPECT_FALSE(json::read_text<Source>(R"({"provider":"hugging_face","publisher":"A","repository":"B","path":[]})").ok());
  EXPECT_FALSE(json::read_text<Source>(R"({"provider":"civitai","publisher":"A","repository":"B","revision":"V","path":[]})").ok());

  // The hubs are settings: a loopback hub serves links of the named host.
  DownloadEndpoints e;
  // The origin carries scheme and port, so plain http on a local port replaces the whole front of
  // the address.
  e.hugging_face_origin = "http://127.0.0.1:9";
  set_download_endpoints_override(e);
  EXPECT_EQ(source_download_url(src(P::hugging_face, "A", "B", "main", {"m.safetensors"})).url,
            "http://127.0.0.1:9/A/B/resolve/main/m.safetensors");
  // Changing the origin does not open redirects to it; only extra_model_origins does that, as the
  // next step shows. The text "a" is never parsed, since only the number of earlier addresses
  // counts.
  EXPECT_FALSE(check_model_redirect("http://127.0.0.1:9/x", {"a"}).ok());
  e.extra_model_origins = {"http://127.0.0.1:9"};
  set_download_endpoints_override(e);
  EXPECT_TRUE(check_model_redirect("http://127.0.0.1:9/x", {"a"}).ok());
  // Back to the defaults, or tests running later in this process would see the loopback hub.
  set_download_endpoints_override(std::nullopt);
}

}  // namespace
}  // namespace tessarix::studio
