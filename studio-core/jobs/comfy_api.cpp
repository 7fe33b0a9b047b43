/*
 * Builds requests to ComfyUI from a base address and a path, sends them through the studio's
 * engine client, and turns replies into a body, a JSON value or an error. The GET helper passes
 * its reply to read_comfy_json, which goes through read_comfy_body, so a transport error or a bad
 * status is reported before any parsing. The POST helpers stop at the raw response, so their
 * callers must check the status themselves.
 */
#include "studio-core/jobs/comfy_api.h"

#include <cstdio>

#include "core/json/reader.h"

namespace tessarix::studio {

namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte. "a b&.png" gives
// "a+b%26.png".
std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum must not be given a negative value and %02X would print a
  // sign-extended byte with too many digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for a percent sign, two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

Result<http::Response> post_json(Studio& studio, std::string_view base, std::string_view path,
                                 const json::Value& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::string(base) + std::string(path);
  req.headers.add("Content-Type", "application/json");
  req.body = json::write(body);
  return studio.engine_client().send(req);
}

}  // namespace

Result<std::string> read_comfy_body(const Result<http::Response>& reply) {
  if (!reply.ok()) return reply.error();
  if (reply->status >= 400 && reply->status <= 599)
    return Error("ComfyUI 返回 HTTP " + std::to_string(reply->status));
  return reply->body;
}

Result<json::Value> read_comfy_json(const Result<http::Response>& reply) {
  TX_ASSIGN_OR_RETURN(std::string body, read_comfy_body(reply));
  return json::parse(body);
}

Result<json::Value> comfy_get_json(Studio& studio, std::string_view base, std::string_view path) {
  return read_comfy_json(studio.engine_client().get(std::string(base) + std::string(path)));
}

Result<http::Response> comfy_post_raw(Studio& studio, std::string_view base, std::string_view path,
                                      const json::Value& body) {
  return post_json(studio, base, path, body);
}

Result<http::Response> comfy_post_prompt(Studio& studio, std::string_view base,
                                         const std::string& client_id, const json::Value& graph,
                                         const std::string& prompt_id) {
  json::Value body = json::Value::object();
  body["client_id"] = client_id;
  body["prompt"] = graph;
  body["prompt_id"] = prompt_id;
  return post_json(studio, base, "/prompt", body);
}

std::string comfy_view_path(std::string_view file_name) {
  return "/view?filename=" + form_encode(file_name) + "&subfolder=studio&type=output";
}

}  // namespace tessarix::studio
