/*
 * Turns a short idea into a full video prompt, through a local chat server when one is connected
 * and through a fixed template otherwise. expand_h3_prompt trims the idea, tries the model, and
 * falls back to the template whenever that attempt gives nothing, so a failed request does not
 * surface as an error; an idea that is empty after trimming does. The reply carries the text
 * together with the source that produced it. One phrase table feeds both the template and the list
 * of modes.
 */
#include <optional>

#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/text/text.h"
#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/local_chat/local_chat.h"

namespace tessarix::studio {

namespace {

constexpr const char* kSystemMessage =
    "You are a film director and prompt engineer for MiniMax-H3 video+audio generation. Expand the user's brief "
    "idea into a vivid, cinematic single-paragraph prompt suitable for MiniMax-H3. Include concrete camera "
    "movement, framing, lighting, texture, subject motion, and synchronized ambient/dialogue audio cues. "
    "STRICTLY preserve any reference placeholders like <Picture 1>, <Video 1>, <Audio 1> verbatim. Keep the same "
    "language as the user input (Chinese if Chinese, English if English). Output ONLY the expanded prompt text "
    "without quotes or explanations.";

struct ModePhrase {
  std::string_view mode;
  const char* english;
  const char* chinese;
};

constexpr ModePhrase kPhrases[] = {
    {"i2v", "seamlessly animating from the opening frame with a smooth cinematic push-in",
     "承接首帧画面自然延展动态，镜头平稳缓慢推进"},
    {"fl2v", "creating a fluid cinematic camera transition bridging the opening and closing frames",
     "在首尾帧之间建立丝滑流畅的运镜过渡与光影衔接"},
    {"ref2v",
     "preserving the subject identity, textures, and atmosphere from the reference media with steady tracking "
     "camera motion",
     "精准保持参考素材中的主体特征、服装纹理与场景氛围，镜头自然跟拍"},
};
// Used for t2v, which has no row in the table, and for any mode string that is not recognised.
constexpr ModePhrase kDefaultPhrase{
    "", "framed in a cinematic medium shot transitioning smoothly with natural camera movement",
    "电影级中景开场后缓慢推进至近景，构图层次分明"};

// The returned reference points at static data, so callers may hold it. An unknown mode is not an
// error here.
const ModePhrase& phrase_of(std::string_view mode) {
  for (const auto& p : kPhrases)
    if (p.mode == mode) return p;
  return kDefaultPhrase;
}

// A single CJK ideograph in the brief selects the Chinese text. The brief itself goes in
// unchanged, so reference placeholders survive: "a cat" with i2v gives "a cat, seamlessly
// animating from the opening frame ...".
std::string template_prompt(std::string_view brief, std::string_view mode) {
  const ModePhrase& phrase = phrase_of(mode);
  if (tessarix::text::has_cjk_ideograph(brief)) {
    return std::string(brief) + "。" + phrase.chinese +
           "，柔和自然电影光影勾勒主体轮廓与环境细节，浅景深背景虚化细腻，动作连贯流畅、表情与材质真实自然；"
           "配以贴合场景的立体环境音效与细腻空间混响，音画自然同步。";
  }
  return std::string(brief) + ", " + phrase.english +
         ", rich cinematic lighting with realistic textures and natural motion depth, subtle filmic shallow depth "
         "of field, accompanied by immersive synchronized ambient soundscape and realistic spatial audio.";
}

// The model's expansion, or none for any outcome that gives no usable text.
std::optional<std::string> expand_with_local_model(Studio& studio, const LocalChatEndpoint& endpoint,
                                                   std::string_view brief, std::string_view mode) {
  json::Value messages = json::Value::array();
  messages.push_back({{"content", kSystemMessage}, {"role", "system"}});
  // The model gets the bare mode name, not the phrase from the table.
  messages.push_back({{"content", "Mode: " + std::string(mode) + "\nBrief: " + std::string(brief)}, {"role", "user"}});
  json::Value body = {{"max_tokens", 360}, {"messages", std::move(messages)}, {"temperature", 0.7}};

  http::Request req;
  req.method = "POST";
  req.url = endpoint.base + "/v1/chat/completions";
  req.headers.add("Authorization", "Bearer " + endpoint.api_key);
  req.headers.add("Content-Type", "application/json");
  req.body = json::write(body);
  req.total_timeout = chat_limits().expand_request;
  auto res = studio.engine_client().send(req);
  // A transport failure and a status outside 200 to 299 end the same way: no value, which sends
  // the caller to the template.
  if (!res.ok() || res->status < 200 || res->status > 299) return std::nullopt;
  auto answer = json::parse(res->body);
  if (!answer.ok() || !answer->is_object()) return std::nullopt;
  auto choices = answer->find("choices");
  // The emptiness test has to come before the index, and each level's type is checked before it is
  // searched, so a reply of another shape gives no value.
  if (choices == answer->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return std::nullopt;
  const json::Value& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  // This view points into the parsed answer, which dies with this function; the return below
  // therefore makes a copy.
  std::string_view text = tessarix::text::trim_unicode_space(content->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

json::Value expansion_reply(std::string prompt, std::string_view source) {
  return {{"prompt", std::move(prompt)}, {"source", std::string(source)}};
}

}  // namespace

// t2v is added by hand because it has no phrase row; the others follow in table order, giving t2v,
// i2v, fl2v, ref2v.
std::vector<std::string_view> h3_expansion_modes() {
  std::vector<std::string_view> out{"t2v"};
  for (const auto& p : kPhrases) out.push_back(p.mode);
  return out;
}

Result<json::Value> expand_h3_prompt(Studio& studio, std::string_view prompt, std::string_view mode) {
  // Only the connection data is copied under the slot's lock; the request
  // runs without it, beside a chat on the same server.
  std::optional<LocalChatEndpoint> endpoint = local_chat_endpoint(studio);
  // An input of nothing but spaces is refused before any request is made.
  std::string_view brief = tessarix::text::trim_unicode_space(prompt);
  if (brief.empty()) return Error("请先输入简短的画面描述再进行扩写");
  if (endpoint) {
    if (auto expanded = expand_with_local_model(studio, *endpoint, brief, mode))
      return expansion_reply(std::move(*expanded), kExpansionSources[0]);
  }
  // Index 0 of the sources stands for the model and index 1 for the template, so the order of that
  // array matters here.
  return expansion_reply(template_prompt(brief, mode), kExpansionSources[1]);
}

}  // namespace tessarix::studio
