// The checks a media job body passes before anything is stored: the served
// models, prompts, image sizes, music and speech members, reference texts,
// the canonical request, the job record and the model details.
#include <gtest/gtest.h>

#include "src/local_api/media/catalogue.h"
#include "src/local_api/media/media_jobs.h"
#include "src/local_api/media/media_request.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::local_api {
namespace {

using json::Value;

Value parse(std::string_view text) { return json::parse(text).value(); }

// The refusal of a body, or the empty issue when it passes.
MediaApiError refusal(std::string_view body) {
  // Status 0 stands for a body that passed; no refusal carries it, so a case that expected one
  // fails on the status.
  auto r = validate_media_job(parse(body));
  if (auto* e = std::get_if<MediaApiError>(&r)) return *e;
  return MediaApiError{0, Issue{}};
}

MediaRequest accepted(std::string_view body) {
  auto r = validate_media_job(parse(body));
  // ADD_FAILURE marks the test failed but lets it run on, so an empty request is returned. Callers
  // that reach through an optional member, such as speech->text, need a body that really passes.
  if (auto* e = std::get_if<MediaApiError>(&r)) ADD_FAILURE() << body << ": " << e->issue.message;
  return std::get_if<MediaRequest>(&r) ? std::get<MediaRequest>(r) : MediaRequest{};
}

TEST(MediaValidation, RefusalsNameTheFirstFieldAtFaultWithItsMessage) {
  struct Case {
    std::string body;
    int status;
    std::string field;  // empty: none
    std::string message;
  };
  const std::string long_prompt(8193, 'x');
  // 41 short lines that alternate between spk1 and spk2, starting with spk1. Both speakers are
  // configured in the case that uses it, so only the number of lines can be at fault.
  const std::string tags41 = [] {
    std::string t;
    for (int i = 0; i < 41; ++i) t += i % 2 ? "[spk2]b" : "[spk1]a";
    return t;
  }();
  // Many values sit right beside a limit: 9.99 under a minimum of 10 seconds, 361 over a maximum
  // of 360, speed 1.51, a language of 65 characters. Others pin strictness of type or spelling: a
  // number sent as text is refused, so is a seed of 5.0, and "1.2" or "1.2.0 " gives a 404.
  // Speakers are an unknown member for omnivoice, whose key list lacks them. A fault in one URL
  // names the entry, "urls[0]", while a fault in one speaker names just "speakers".
  const std::vector<Case> cases = {
      {"5", 422, "body", "请求必须是 JSON 对象"},
      {R"({"model":""})", 422, "model", "请填写模型标识"},
      {R"({"model":"sdxl"})", 404, "", "找不到指定的工作流、任务或成品"},
      {R"({"model":"ideogram-46-dev","prompt":"a","foo":1,"bar":2})", 422, "bar", "未知参数"},
      {R"({"model":"omnivoice","text":"a","speakers":[]})", 422, "speakers", "未知参数"},
      {R"({"model":"ace-step-1.5-turbo","version":"1.2","prompt":"a"})", 404, "", "找不到指定的工作流、任务或成品"},
      {R"({"model":"ace-step-1.5-turbo","version":"1.2.0 ","prompt":"a"})", 404, "", "找不到指定的工作流、任务或成品"},
      {R"({"model":"yue2-3b","prompt":"   ","lyrics":"a"})", 422, "prompt", "请输入 1 至 8192 字符的提示词"},
      {R"({"model":"yue2-3b","prompt":")" + long_prompt + R"(","lyrics":"a"})", 422, "prompt",
       "请输入 1 至 8192 字符的提示词"},
      {R"({"model":"omnivoice","prompt":5,"text":"a"})", 422, "prompt", "提示词须为最多 8192 字符的文本"},
      {R"({"model":"ideogram-46-dev","version":"1.0.0","prompt":"a","resolution":"1K"})", 422, "resolution",
       "此版本使用自动画幅"},
      {R"({"model":"ideogram-46-dev","prompt":"a","resolution":2})", 422, "resolution", "请选择支持的档位"},
      {R"({"model":"ideogram-46-dev","prompt":"a","resolution":"4K"})", 422, "resolution", "当前支持 1K、2K"},
      {R"({"model":"ideogram-46-dev","prompt":"a","urls":"https://a.example/x.png"})", 422, "urls",
       "urls 必须是图片地址数组"},
      {R"({"model":"ideogram-46-dev","prompt":"a","urls":[1]})", 422, "urls[0]",
       "参考图地址必须是字符串且不超过 4096 字节"},
      {R"({"model":"ideogram-46-dev","prompt":"a","urls":["https://u:p@a.example/x.png"]})", 422, "urls[0]",
       "网络素材须使用公网 HTTPS 地址"},
      {R"({"model":"ideogram-46-dev","prompt":"a","urls":["https://a.example:8443/x.png"]})", 422, "urls[0]",
       "网络素材须使用公网 HTTPS 地址"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","reference_audio":null})", 422, "reference_audio",
       "参考音频地址必须是非空字符串"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","reference_audio":"voice.wav"})", 422, "reference_audio",
       "请使用公网 HTTPS 地址或素材目录内的绝对路径"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","lyrics":5})", 422, "lyrics", "必须是字符串"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","duration":9.99})", 422, "duration", "时长须为 10 至 600 秒"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","duration":"24"})", 422, "duration", "时长须为 10 至 600 秒"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","bpm":-5})", 422, "bpm", "每分钟拍数须为 30 至 300 的整数"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","bpm":"96"})", 422, "bpm", "每分钟拍数须为 30 至 300 的整数"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","time_signature":"4/4 "})", 422, "time_signature",
       "支持 2/4、3/4、4/4 和 6/8"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","key":"G  major"})", 422, "key", "请选择支持的大调或小调"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","key":"Cb major"})", 422, "key", "请选择支持的大调或小调"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"a","language":"xx"})", 422, "language", "不支持该演唱语言"},
      {R"({"model":"yue2-3b","prompt":"a","lyrics":"b","duration":361})", 422, "duration",
       "生成时长预算须为 10 至 360 秒"},
      {R"({"model":"omnivoice","text":5})", 422, "text", "须为有效文本，且长度不能超过字段上限"},
      {R"({"model":"omnivoice","text":"a","reference_audio":"https://a.example/v.wav"})", 422, "reference_text",
       "参考录音和逐字稿须按当前模式配对提交"},
      {R"({"model":"voxcpm2","text":"a","reference_text":"t"})", 422, "reference_text",
       "参考录音和逐字稿须按当前模式配对提交"},
      {R"({"model":"voxcpm2","text":"a","reference_audio":"/in/a.wav","speakers":[{"id":"spk1"},{"id":"spk2"}]})",
       422, "speakers", "请配置 2–5 个角色，并把参考音频放到相应角色中"},
      {R"({"model":"voxcpm2","text":"a","speakers":null})", 422, "speakers", "角色配置须为 JSON 对象数组"},
      {R"({"model":"voxcpm2","text":"a","speakers":[{"id":"spk1","name":"x"},{"id":"spk2"}]})", 422, "speakers",
       "角色配置须为 JSON 对象数组"},
      {R"({"model":"voxcpm2","text":"a","speakers":[{"id":"spk1"},{"id":"Spk1"}]})", 422, "speakers",
       "角色 id 须为互不重复的 spk1–spk5"},
      {R"({"model":"voxcpm2","text":"a","speakers":[{"id":"spk01"},{"id":"spk2"}]})", 422, "speakers",
       "角色 id 须为互不重复的 spk1–spk5"},
      {R"({"model":"voxcpm2","text":"a","speakers":[{"id":"spk1","reference_text":"t"},{"id":"spk2"}]})", 422,
       "speakers", "角色的音频地址、提示词或逐字稿无效"},
      {R"({"model":"voxcpm2","text":"你好[spk1]再见","speakers":[{"id":"spk1"},{"id":"spk2"}]})", 422, "text",
       "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"voxcpm2","text":"[spk1][spk2]再见","speakers":[{"id":"spk1"},{"id":"spk2"}]})", 422, "text",
       "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"voxcpm2","text":"[spk1]你好","speakers":[{"id":"spk1"},{"id":"spk2"}]})", 422, "text",
       "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"voxcpm2","text":"[spk1]你好[spk3]再见","speakers":[{"id":"spk1"},{"id":"spk2"}]})", 422, "text",
       "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"voxcpm2","text":")" + tags41 + R"(","speakers":[{"id":"spk1"},{"id":"spk2"}]})", 422, "text",
       "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"voxcpm2","text":"[spk1]a"})", 422, "text", "多人台词请逐句添加 [spk1]–[spk5] 标签，并与角色配置对应"},
      {R"({"model":"omnivoice","text":"a","language":")" + std::string(65, 'j') + R"("})", 422, "language",
       "须为有效文本，且长度不能超过字段上限"},
      {R"({"model":"omnivoice","text":"a","speed":1.51})", 422, "speed", "超出字段支持范围"},
      {R"({"model":"omnivoice","text":"a","speed":"1.0"})", 422, "speed", "超出字段支持范围"},
      {R"({"model":"omnivoice","text":"a","duration":-1})", 422, "duration", "超出字段支持范围"},
      {R"({"model":"omnivoice","text":"a","seed":5.0})", 422, "seed", "种子须为 0 至 9007199254740991 的整数"},
      {R"({"model":"omnivoice","text":"a","seed":-1})", 422, "seed", "种子须为 0 至 9007199254740991 的整数"},
      {R"({"model":"omnivoice","text":"a","seed":"5"})", 422, "seed", "种子须为 0 至 9007199254740991 的整数"},
      {R"({"model":"omnivoice","text":"a","format":null})", 422, "format", "支持 mp3、wav 和 flac"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters because one body holds the 8193-character prompt.
    SCOPED_TRACE(c.body.substr(0, 120));
    MediaApiError e = refusal(c.body);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.issue.message, c.message);
    EXPECT_EQ(e.issue.code, c.status == 404 ? "NOT_FOUND" : "INVALID_PARAMETER");
    EXPECT_EQ(e.issue.field.value_or(""), c.field);
    EXPECT_FALSE(e.issue.retryable);
  }
}

TEST(MediaValidation, AcceptedBodiesAreNormalisedAsTheModelsTake) {
  // Speech text loses its outer blanks; the image prompt further down keeps them.
  EXPECT_EQ(accepted(R"({"model":"voxcpm2","text":" 你好 "})").speech->text, "你好");
  std::string prompt8192;
  // At three bytes each these take 24576 bytes, yet the prompt passes: the limit counts
  // characters.
  for (int i = 0; i < 8192; ++i) prompt8192 += "字";
  EXPECT_EQ(accepted(R"({"model":"yue2-3b","prompt":")" + prompt8192 + R"(","lyrics":" la "})").yue2->lyrics, "la");

  auto image = accepted(R"({"model":"ideogram-46-dev","version":"1.0.0","prompt":" a "})");
  EXPECT_EQ(image.prompt, " a ");
  EXPECT_FALSE(image.image_size);
  // Only the resolution is given; the ratio defaults to 1:1 and the base of 2048 applies to both
  // sides.
  EXPECT_EQ(accepted(R"({"model":"ideogram-46-dev","prompt":"a","resolution":"2K"})").image_size,
            (ImageSize{2048, 2048}));
  auto ten = accepted(R"({"model":"ideogram-46-dev","prompt":"a","urls":["https://a.example/1.png","https://A.example:443/2.png","https://a.example/3","https://a.example/4","https://a.example/5","https://a.example/6","https://a.example/7","https://a.example/8","https://a.example/9","https://127.0.0.1/10"]})");
  EXPECT_EQ(ten.urls.size(), 10u);
  EXPECT_EQ(ten.urls[1], "https://A.example:443/2.png") << "kept as sent";
  EXPECT_EQ(refusal(R"({"model":"ideogram-46-dev","prompt":"a","urls":["https://a.example/1","https://a.example/2","https://a.example/3","https://a.example/4","https://a.example/5","https://a.example/6","https://a.example/7","https://a.example/8","https://a.example/9","https://a.example/10","https://a.example/11"]})")
                .issue.message,
            "最多支持 10 张参考图");

  // Empty lyrics, blanks and the marker in capitals or small letters mean music without singing,
  // so the marker is normalised and the language sent, "en", gives way to "unknown".
  for (const char* lyrics : {"", "  ", "[INSTRUMENTAL]", " [instrumental] "}) {
    SCOPED_TRACE(lyrics);
    auto m = accepted(std::string(R"({"model":"ace-step-1.5-turbo","prompt":"a","language":"en","lyrics":")") + lyrics +
                      "\"}");
    EXPECT_EQ(m.music->lyrics, "[Instrumental]");
    EXPECT_EQ(m.music->language, "unknown");
  }
  // Words after the marker make it a song again: the lyrics are only trimmed and the language
  // stays. 300 and 600 are the highest bpm and duration accepted.
  auto sung = accepted(R"({"model":"ace-step-1.5-turbo","prompt":"a","language":"en","lyrics":" [Instrumental] la la ",
                          "time_signature":"6/8","key":"Db minor","bpm":300,"duration":600})");
  EXPECT_EQ(sung.music->lyrics, "[Instrumental] la la");
  EXPECT_EQ(sung.music->language, "en");
  // Only the upper number of the time signature is kept.
  EXPECT_EQ(sung.music->time_signature, "6");
  EXPECT_EQ(sung.music->bpm, 300u);
  // What a body with just model and prompt is filled with. These values enter the digest, so
  // changing one breaks repeats of stored requests.
  auto defaults = accepted(R"({"model":"ace-step-1.5-turbo","prompt":"a"})");
  EXPECT_EQ(defaults.version, "1.2.0");
  EXPECT_EQ(defaults.music->duration, 24.0);
  EXPECT_EQ(defaults.music->key, "G major");
  EXPECT_EQ(accepted(R"({"model":"yue2-3b","prompt":"a","lyrics":"b"})").yue2->duration, 60.0);

  // A speaker may be an object or an array, where the second place is the prompt and the null and
  // empty places here are accepted. Ids and tags match in either letter case: "SPK1" becomes
  // "spk1", and "[SPK2]" finds "spk2".
  auto speakers = accepted(R"({"model":"voxcpm2","text":"[spk1]你好。[SPK2]再见。",
                              "speakers":[{"id":"SPK1"},["spk2","p",null,""]]})");
  ASSERT_EQ(speakers.speech->speakers.size(), 2u);
  EXPECT_EQ(speakers.speech->speakers[0].id, "spk1");
  EXPECT_EQ(speakers.speech->speakers[1].prompt, "p");
  // For omnivoice "[spk1]" is plain text, while voxcpm2 refuses it without speakers. The seed is
  // the largest accepted, 2^53 - 1.
  auto omni = accepted(R"({"model":"omnivoice","text":"[spk1]a","language":" ja ","reference_audio":" /in/a.wav ",
                          "reference_text":"t","seed":9007199254740991})");
  EXPECT_EQ(omni.speech->language, "ja");
  EXPECT_EQ(omni.speech->reference, "/in/a.wav");
  EXPECT_EQ(omni.speech->seed, 9007199254740991u);
  EXPECT_EQ(accepted(R"({"model":"omnivoice","text":"a","language":"  "})").speech->language, "auto");
  // Neither "[spk6]" nor the unclosed "[spk" is a speaker tag, so no speakers are needed. A
  // recording without its transcript also passes for voxcpm2, unlike omnivoice.
  EXPECT_TRUE(accepted(R"({"model":"voxcpm2","text":"[spk6] and [spk","reference_audio":"/in/a.wav"})").speech);
}

TEST(MediaValidation, ImageSizesFollowTheRatioTableRoundedToMultiplesOf32) {
  // The first size is for base 1024, the second for 2048. For 3:2 at 2048 a plain division gives
  // 2048 by 1365.33; the expected 2016 by 1344 is 63 and 42 times 32, which keeps the ratio exact.
  // In the same way 1024 gives 960 by 640, or 30 and 20 times 32.
  const std::pair<std::string_view, std::array<ImageSize, 2>> expected[] = {
      {"1:1", {{{1024, 1024}, {2048, 2048}}}}, {"4:3", {{{1024, 768}, {2048, 1536}}}},
      {"3:4", {{{768, 1024}, {1536, 2048}}}},  {"3:2", {{{960, 640}, {2016, 1344}}}},
      {"2:3", {{{640, 960}, {1344, 2016}}}},   {"16:9", {{{1024, 576}, {2048, 1152}}}},
      {"9:16", {{{576, 1024}, {1152, 2048}}}}};
  for (const auto& [name, sizes] : expected) {
    const Ratio* r = nullptr;
    for (const Ratio& x : kRatios)
      if (x.name == name) r = &x;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(image_size_for(*r, 1024), sizes[0]) << name;
    EXPECT_EQ(image_size_for(*r, 2048), sizes[1]) << name;
  }
}

TEST(MediaValidation, ReferenceTextsAreHttpsOnPort443OrAbsolutePaths) {
  for (const char* ok : {"https://example.com/a.png", "HTTPS://example.com/a.png", "https://example.com:443/a",
                         "https://127.0.0.1/a", "https://[::1]/a"})
    EXPECT_TRUE(check_public_https_url(ok).ok()) << ok;
  for (const char* bad : {"https://example.com:8443/a", "http://example.com/a", "ftp://example.com/a",
                          "https://user@example.com/a", "https://:pw@example.com/a", "/media/a.png", "a.png"})
    EXPECT_FALSE(check_public_https_url(bad).ok()) << bad;
  EXPECT_TRUE(is_reference_source("/media/a.wav"));
  EXPECT_FALSE(is_reference_source("media/a.wav"));
  // The length is given because the text holds a NUL; without it the string would end at "/a" and
  // the NUL would go untested.
  EXPECT_FALSE(is_reference_source(std::string("/a\0b", 4)));
  EXPECT_FALSE(is_reference_source("/" + std::string(4096, 'a')));
  // 3000 Chinese characters: within the music check's 4096 characters, past the speech check's 4096 bytes.
  std::string path = "/";
  // One byte for the slash and 2999 times three make 8998 bytes.
  for (int i = 0; i < 2999; ++i) path += "音";
  EXPECT_TRUE(check_music_reference_audio("1.2.0", Value(path)).ok());
  EXPECT_FALSE(is_reference_source(path));
  // 5 is also of the wrong type, but the version is checked first and its message is the one
  // returned.
  EXPECT_EQ(check_music_reference_audio("1.1.0", Value(5)).issue().message, "自 1.2.0 起支持参考音频");
}

TEST(MediaCanonicalRequest, EqualRequestsShareADigestAndFilledDefaultsCount) {
  auto digest = [](std::string_view body) { return canonical_media_request(accepted(body)); };
  // The second body differs in member order and spacing and names the default version; none of it
  // reaches the digest.
  EXPECT_EQ(digest(R"({"model":"yue2-3b","prompt":"a","lyrics":"b"})"),
            digest(R"( { "lyrics" : "b", "version":"1.0.0", "prompt":"a", "model":"yue2-3b" } )"));
  // No seed is written as null, so it is not the same request as seed 0.
  EXPECT_NE(digest(R"({"model":"yue2-3b","prompt":"a","lyrics":"b"})"),
            digest(R"({"model":"yue2-3b","prompt":"a","lyrics":"b","seed":0})"));
  EXPECT_EQ(digest(R"({"model":"omnivoice","text":"a"})"), digest(R"({"model":"omnivoice","text":"a","format":"flac"})"));
  // The duration 30 comes out as 30.0, because it is held as a floating-point value. The escapes
  // in the raw string are JSON's: they are decoded on reading and written again in the same form.
  EXPECT_EQ(canonical_media_text(accepted(R"({"model":"ace-step-1.5-turbo","prompt":"p\n\u0001","duration":30,"format":"wav"})")),
            R"({"model":"ace-step-1.5-turbo","version":"1.2.0","prompt":"p\n\u0001","urls":[],"music":{"lyrics":"[Instrumental]","duration":30.0,"bpm":96,"time_signature":"4","key":"G major","language":"unknown","seed":null,"format":"wav"}})");
  // A speaker's unset members are left out, whereas those of the speech object itself, apart from
  // format, are written as null, empty text or default numbers.
  EXPECT_EQ(canonical_media_text(accepted(R"({"model":"voxcpm2","text":"[spk1]a[spk2]b","speakers":[{"id":"spk1","reference_audio":"https://a.example/v.wav"},{"id":"spk2","prompt":"x"}]})")),
            R"({"model":"voxcpm2","version":"1.0.0","prompt":"","urls":[],"speech":{"text":"[spk1]a[spk2]b","reference":null,"reference_text":"","speakers":[{"id":"spk1","reference_audio":"https://a.example/v.wav"},{"id":"spk2","prompt":"x"}],"speed":1.0,"duration":0.0,"language":"auto","seed":null}})");
  EXPECT_EQ(canonical_media_text(accepted(R"({"model":"ideogram-46-dev","prompt":"a","ratio":"16:9"})")),
            R"({"model":"ideogram-46-dev","version":"1.1.0","prompt":"a","urls":[],"image_size":[1024,576]})");
}

// Stored jobs are matched by these digests: the text of every model's members stays as it is.
TEST(MediaCanonicalRequest, EachModelsTextIsPinned) {
  struct Case {
    const char* body;
    const char* text;
  };
  // The expected text may not be adjusted to make a case pass: a request stored earlier would then
  // no longer match its repeat. Members that a body leaves out show their defaults, such as
  // language "zh" for sung ace-step lyrics, and values at the edges are kept, such as seed 0 and
  // the largest seed. reference_audio follows the music object.
  const Case cases[] = {
      {R"({"model":"ideogram-46-dev","version":"1.0.0","prompt":"a\"b","urls":["https://a.example/1.png","https://a.example/2.png"]})",
       R"({"model":"ideogram-46-dev","version":"1.0.0","prompt":"a\"b","urls":["https://a.example/1.png","https://a.example/2.png"]})"},
      {R"({"model":"ace-step-1.5-turbo","prompt":"p","lyrics":"l","duration":12.5,"bpm":120,"key":"C minor","seed":7,"format":"mp3","reference_audio":"/media/r.wav"})",
       R"({"model":"ace-step-1.5-turbo","version":"1.2.0","prompt":"p","urls":[],"music":{"lyrics":"l","duration":12.5,"bpm":120,"time_signature":"4","key":"C minor","language":"zh","seed":7,"format":"mp3"},"reference_audio":"/media/r.wav"})"},
      {R"({"model":"yue2-3b","prompt":"a","lyrics":"b","seed":9007199254740991,"format":"wav"})", R"({"model":"yue2-3b","version":"1.0.0","prompt":"a","urls":[],"yue2":{"lyrics":"b","duration":60.0,"seed":9007199254740991,"format":"wav"}})"},
      {R"({"model":"yue2-3b","prompt":"a","lyrics":"b"})", R"({"model":"yue2-3b","version":"1.0.0","prompt":"a","urls":[],"yue2":{"lyrics":"b","duration":60.0,"seed":null}})"},
      {R"({"model":"omnivoice","text":"读这句","reference_audio":"/media/v.wav","reference_text":"t","speed":1.25,"duration":3,"language":"zh","seed":0,"format":"mp3"})",
       R"({"model":"omnivoice","version":"1.0.0","prompt":"","urls":[],"speech":{"text":"读这句","reference":"/media/v.wav","reference_text":"t","speakers":[],"speed":1.25,"duration":3.0,"language":"zh","seed":0,"format":"mp3"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_media_text(accepted(c.body)), c.text) << c.body;
}

TEST(MediaCanonicalRequest, AnIdempotencyKeyNamesOneVersion8Uuid) {
  std::string id = job_id_for_key("retry-me");
  EXPECT_EQ(id.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen put the version digit at index 14; the
  // variant digit is five further on, at 19.
  EXPECT_EQ(id[14], '8');
  EXPECT_TRUE(std::string("89ab").find(id[19]) != std::string::npos);
  EXPECT_EQ(id, job_id_for_key("retry-me"));
  EXPECT_NE(id, job_id_for_key("retry-me "));
  EXPECT_TRUE(is_json_content_type("APPLICATION/json ; charset=utf-8"));
  EXPECT_FALSE(is_json_content_type("application/json-seq"));
  EXPECT_FALSE(is_json_content_type(std::nullopt));
  EXPECT_FALSE(is_json_content_type("application/json\x01"));
}

TEST(MediaTicket, ReadsWithDefaultsAndWritesInDeclaredOrder) {
  // Model and version are missing and take the defaults of Ticket, a null error is accepted, and
  // the unknown "extra" is ignored.
  auto t = read_ticket(R"({"request_digest":"d","process":"p","error":null,"extra":1})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->model, "ideogram-46-dev");
  EXPECT_EQ(t->version, "1.0.0");
  // The digest has no default; a ticket without it cannot be read.
  EXPECT_FALSE(read_ticket(R"({"process":"p"})").ok());
  t->error = job_issue("MEDIA_INVALID", "m", false, std::string("urls[1]"));
  EXPECT_EQ(write_ticket(*t),
            R"({"request_digest":"d","model":"ideogram-46-dev","version":"1.0.0","process":"p","error":{"code":"MEDIA_INVALID","message":"m","retryable":false,"field":"urls[1]"}})");
  // The same issue in a reply has field before message, unlike the stored form above.
  EXPECT_EQ(error_body(*t->error), R"({"error":{"code":"MEDIA_INVALID","field":"urls[1]","message":"m","retryable":false}})");
  auto back = read_ticket(write_ticket(*t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->error, t->error);
}

TEST(MediaAudioOutput, TheFormatComesFromTheNameAndFlacDetailsFromTheFile) {
  testkit::TempDir dir;
  // Builds the start of a FLAC file by hand: the marker, a block header and a 34-byte STREAMINFO,
  // which ends at byte 42. Padding follows, so that the file does not stop there.
  auto flac = [&](std::uint32_t rate, unsigned channels, std::uint64_t samples, std::size_t pad = 64) {
    std::string b = "fLaC";
    // 0x80 marks the last metadata block, of type 0 (STREAMINFO), and 0x22 is its length, 34. The
    // explicit length keeps the NUL bytes, which would otherwise end the string.
    b += std::string("\x80\x00\x00\x22", 4);
    b += std::string(10, '\0');
    // Twenty bits of sample rate, three of channels less one, five of bits per sample less one and
    // 36 of sample count. So 15 stands for 16 bits, and two channels are stored as 1.
    std::uint64_t packed = (std::uint64_t(rate) << 44) | (std::uint64_t(channels - 1) << 41) | (15ull << 36) | samples;
    // Highest byte first, as FLAC is big-endian.
    for (int i = 7; i >= 0; --i) b += char((packed >> (i * 8)) & 0xFF);
    b += std::string(16, '\0') + std::string(pad, '\0');
    return b;
  };
  auto asset = [&](std::string name, std::string bytes) {
    testkit::write_file(dir / name, bytes);
    studio::Asset a;
    a.name = name;
    a.path = dir / name;
    a.kind = "audio";
    a.bytes = bytes.size();
    return a;
  };
  // 96000 samples at 48000 a second are the 2.0 seconds expected below.
  auto good = output_audio_description(asset("a.flac", flac(48000, 2, 96000)));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->first, studio::AudioFormat::flac);
  EXPECT_EQ(good->second.sample_rate_hz, 48000u);
  EXPECT_EQ(good->second.channels, 2);
  EXPECT_EQ(good->second.bit_depth, 16);
  EXPECT_DOUBLE_EQ(good->second.duration, 2.0);
  // The bytes are good; the upper-case extension alone refuses it.
  EXPECT_FALSE(output_audio_description(asset("b.FLAC", flac(48000, 2, 96000))));
  EXPECT_FALSE(output_audio_description(asset("c.flac", flac(48000, 3, 96000))));
  // The cut at 42 leaves a complete STREAMINFO with nothing after it, which is still refused.
  EXPECT_FALSE(output_audio_description(asset("d.flac", flac(48000, 1, 96000).substr(0, 42))));
  EXPECT_FALSE(output_audio_description(asset("e.wav", "RIFF")));  // no stored details
  // The file holds no more than "RIFF", so the description can only come from the stored details.
  studio::Asset wav = asset("f.wav", "RIFF");
  wav.audio = studio::AudioInfo{1.5, 24000, 1, 16};
  EXPECT_EQ(output_audio_description(wav)->first, studio::AudioFormat::wav);
  EXPECT_FALSE(output_audio_description(asset(".mp3", "ID3")));
}

TEST(MediaCatalogue, DetailsDescribeEachVersion) {
  // The schema of 1.0.0 offers no ratio and no presets, in step with the validation, which refuses
  // ratio and resolution for that version.
  Value image10 = image_input_schema("1.0.0", false);
  EXPECT_FALSE(image10["input_schema"]["properties"].contains("ratio"));
  EXPECT_EQ(image10["outputs"][0]["geometry"]["selectable"], false);
  EXPECT_FALSE(image10["outputs"][0]["geometry"].contains("presets"));
  Value image11 = image_input_schema("1.1.0", true);
  EXPECT_EQ(image11["input_schema"]["properties"]["version"], Value({{"const", "1.1.0"}, {"default", "1.1.0"}}));
  // Preset 0 is the 1K level, and index 3 is 3:2: 960 by 640, as in the size table above.
  EXPECT_EQ(image11["outputs"][0]["geometry"]["presets"][0]["size"][3],
            Value({{"height", 640}, {"ratio", "3:2"}, {"width", 960}}));
  // The first 40 characters end inside "input_schema"; comparing text rather than values pins the
  // order of the keys.
  EXPECT_EQ(json::write(image11).substr(0, 40), R"({"capability":"image_generation","input_)");

  // format appears from 1.1.0 and reference_audio from 1.2.0, the same versions at which the
  // validation starts to accept them. A schema that offered more would invite requests that are
  // refused.
  Value ace10 = music_input_schema("1.0.0", true), ace11 = music_input_schema("1.1.0", true),
        ace12 = music_input_schema("1.2.0", true);
  EXPECT_FALSE(ace10["input_schema"]["properties"].contains("format"));
  EXPECT_FALSE(ace10["outputs"][0].contains("media_types"));
  EXPECT_TRUE(ace11["input_schema"]["properties"].contains("format"));
  EXPECT_FALSE(ace11["input_schema"]["properties"].contains("reference_audio"));
  EXPECT_EQ(ace12["input_schema"]["properties"]["reference_audio"]["x-media"]["max_bytes"], 33554432);
  const Value& keys = ace12["input_schema"]["properties"]["key"]["enum"];
  EXPECT_EQ(keys.size(), 34u);
  EXPECT_EQ(keys.front(), "C major");
  EXPECT_EQ(keys.back(), "B minor");
  EXPECT_EQ(ace12["input_schema"]["properties"]["language"]["enum"].size(), 51u);
  // Searched as text because the decimal point is what counts: 600.0 and not 600.
  EXPECT_NE(json::write(ace12).find(R"("maximum":600.0)"), std::string::npos);

  Value omni = speech_input_schema("omnivoice", true), vox = speech_input_schema("voxcpm2", false);
  // These rates have to agree with those media_job_view demands of a finished file, or a job would
  // promise one rate and fail on it.
  EXPECT_EQ(omni["outputs"][0]["sample_rate_hz"], 24000);
  EXPECT_EQ(vox["outputs"][0]["sample_rate_hz"], 48000);
  // Same split as in the key lists: speakers belong to voxcpm2, speed to omnivoice.
  EXPECT_FALSE(omni["input_schema"]["properties"].contains("speakers"));
  EXPECT_FALSE(vox["input_schema"]["properties"].contains("speed"));
  EXPECT_EQ(vox["input_schema"]["properties"]["speakers"]["items"]["properties"]["reference_audio"],
            vox["input_schema"]["properties"]["reference_audio"]);
  EXPECT_NE(json::write(omni).find(R"("maximum":120,)"), std::string::npos);
  EXPECT_EQ(omni["input_schema"]["properties"]["format"]["default"], "flac");
  EXPECT_NE(json::write(yue_input_schema(true)).find(R"("default":60.0)"), std::string::npos);
}

}  // namespace
}  // namespace tessarix::local_api
