/*
 * Serves compressed files from a read-only perfect-hash table and prepares pages for the browser.
 * resolve_asset turns a request path into a list of candidate keys, asks the AssetSource for each
 * and returns the first that decodes, with its MIME type. For an HTML page it also fetches the
 * hashes recorded for that key and merges them with the nonce into the policy. The look-ups depend
 * on the slot formula in asset_hash, with one hash key shared by the file table and the page
 * table.
 */
#include "platform/desktop/assets.h"

#include <brotli/decode.h>

#include <cstring>
#include <map>

#include "platform/desktop/asset_hash.h"

namespace tessarix::platform::desktop {

// The whole input is handed over at once, so the loop repeats only to empty the 4096-byte window.
// A truncated stream makes the decoder ask for more input, which ends the loop and gives none;
// output gathered up to then is dropped.
std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  const auto* in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  uint8_t window[4096];
  BrotliDecoderResult r;
  do {
    uint8_t* next_out = window;
    size_t avail_out = sizeof window;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so the difference is the number of bytes it wrote
    // in this pass.
    out.append(reinterpret_cast<char*>(window), sizeof window - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  // With no entries the slot formula would divide by zero.
  if (t_.entries_len == 0) return std::nullopt;
  auto h = phf_hash(path, t_.key);
  const auto& e = t_.entries[phf_slot(h, t_.disps, t_.disps_len, t_.entries_len)];
  // An unknown path also hashes to some slot, so only this comparison tells a hit from a miss.
  if (path != e.path) return std::nullopt;
  return brotli_decode({reinterpret_cast<const char*>(e.data), e.size});
}

// The views point into the table and hold compressed bytes; unlike get, nothing is decoded here.
std::vector<std::pair<std::string, std::string_view>> EmbeddedAssets::iter() const {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (size_t i = 0; i < t_.entries_len; ++i)
    out.emplace_back(t_.entries[i].path,
                     std::string_view(reinterpret_cast<const char*>(t_.entries[i].data),
                                      t_.entries[i].size));
  return out;
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view path) const {
  std::vector<CspHash> out(t_.global_hashes, t_.global_hashes + t_.global_hashes_len);
  if (t_.pages_len == 0) return out;
  auto h = phf_hash(path, t_.key);
  // The page table has its own displacements and slot count, but is built with the same hash key
  // as the files. A path without an entry lands on another page's slot and keeps the global hashes
  // only.
  const auto& p = t_.pages[phf_slot(h, t_.page_disps, t_.page_disps_len, t_.pages_len)];
  if (path == p.path) out.insert(out.end(), p.hashes, p.hashes + p.count);
  return out;
}

// Decodes once and does not look at its own output again: "%2541" becomes "%41", not "A". An
// escape that is cut short or has a non-hex digit is copied as it stands, so "%4" and "%zz" come
// out unchanged.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(char(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string mime_for_path(std::string_view path) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html"},       {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},     {"ico", "image/x-icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},    {"ttf", "font/ttf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},     {"mp4", "video/mp4"},
      {"webm", "video/webm"},      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // The cast matters because tolower is undefined for negative char values, which non-ASCII bytes
  // can be.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string csp_with_sources(std::string_view csp, const std::vector<CspHash>& hashes,
                             std::string_view nonce) {
  // Directives in their order, each as name and its source list.
  std::vector<std::pair<std::string, std::string>> dirs;
  size_t pos = 0;
  // The last directive needs no semicolon: end is then the length of the text, and pos moves past
  // it to stop the loop. Empty pieces, as in "a;;b", are skipped.
  while (pos <= csp.size()) {
    size_t end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view d = csp.substr(pos, end - pos);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      size_t sp = d.find(' ');
      dirs.emplace_back(std::string(d.substr(0, sp)),
                        sp == std::string_view::npos ? "" : std::string(d.substr(sp + 1)));
    }
    pos = end + 1;
  }
  // The pointer leads into dirs and is good only until the next emplace_back.
  auto find = [&](const std::string& name) -> std::string* {
    for (auto& [n, v] : dirs)
      if (n == name) return &v;
    return nullptr;
  };
  for (const char* name : {"script-src", "style-src"}) {
    HashKind kind = std::strcmp(name, "script-src") == 0 ? HashKind::kScript : HashKind::kStyle;
    std::string add;
    for (const auto& h : hashes)
      if (h.kind == kind) add += std::string(" ") + h.source;
    std::string* v = find(name);
    // A nonce would switch off 'unsafe-inline', which the policy asks for.
    bool inline_allowed = v && v->find("'unsafe-inline'") != std::string::npos;
    if (!nonce.empty() && !inline_allowed) add += " 'nonce-" + std::string(nonce) + "'";
    // With nothing to add, a missing directive stays missing and default-src goes on governing it.
    if (add.empty()) continue;
    if (!v) {
      const std::string* def = find("default-src");
      // A directive that is present replaces default-src in the browser rather than adding to it,
      // so the new one must start with those sources. The conditional makes a copy of them before
      // dirs can reallocate and leave def dangling.
      dirs.emplace_back(name, def ? *def : "");
      v = &dirs.back().second;
    }
    *v += v->empty() ? add.substr(1) : add;
  }
  std::string out;
  for (const auto& [n, v] : dirs) {
    if (!out.empty()) out += "; ";
    out += n;
    if (!v.empty()) out += " " + v;
  }
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetSource& assets, std::string_view request_path,
                                           std::string_view csp, std::string_view nonce) {
  std::string_view p = request_path;
  // One trailing slash is dropped so that "/docs/" tries docs, docs.html and then docs/index.html.
  // "/" becomes empty and is mapped to index.html below.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    auto bytes = assets.get(key);
    // A miss and a stream that does not decode look the same here, and both move on to the next
    // candidate.
    if (!bytes) continue;
    ResolvedAsset r{key, std::move(*bytes), mime_for_path(key), std::nullopt};
    // The test is on the key that was found, not on the request, so a page served as a fallback
    // gets its own hashes. The length check keeps the subtraction from wrapping.
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0)
      r.csp = csp_with_sources(csp, assets.csp_hashes(key), nonce);
    return r;
  }
  return std::nullopt;
}

}  // namespace tessarix::platform::desktop
