// Build-time generator of the embedded asset table: every file of the front
// end's build output becomes one Brotli stream in a perfect-hash table,
// written as C++ source. The output is rewritten only when its inputs
// changed, so an unchanged front end costs no recompilation.
//
// embed_assets --dist DIR [--fallback DIR] --out FILE [--global-script FILE]...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/asset_hash.h"

namespace fs = std::filesystem;
using tessarix::platform::desktop::phf_generate;
using tessarix::platform::desktop::PhfIndex;

namespace {

struct Asset {
  std::string path;  // "/..." with forward slashes
  fs::path file;
  std::string bytes;
};

struct Hash {
  bool script;
  std::string source;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

std::string compress(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

// Inline <script> (without src) and <style> bodies of a page.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> out;
  for (const auto& [open, close, script] :
       {std::tuple{"<script", "</script>", true}, std::tuple{"<style", "</style>", false}}) {
    size_t pos = 0;
    while ((pos = html.find(open, pos)) != std::string::npos) {
      size_t tag_end = html.find('>', pos);
      if (tag_end == std::string::npos) break;
      std::string tag = html.substr(pos, tag_end - pos);
      size_t end = html.find(close, tag_end);
      if (end == std::string::npos) break;
      std::string body = html.substr(tag_end + 1, end - tag_end - 1);
      bool external = script && tag.find(" src=") != std::string::npos;
      if (!external && !body.empty()) out.push_back({script, sha256_source(body)});
      pos = end;
    }
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string disps_array(const char* name, const PhfIndex& idx) {
  std::ostringstream o;
  o << "const std::pair<uint32_t, uint32_t> " << name << "[] = {";
  for (auto [a, b] : idx.disps) o << "{" << a << "u, " << b << "u}, ";
  if (idx.disps.empty()) o << "{0u, 0u}";
  o << "};\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, fallback, out;
  std::vector<fs::path> globals;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dist") dist = argv[i + 1];
    else if (a == "--fallback") fallback = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--global-script") globals.emplace_back(argv[i + 1]);
    else {
      std::cerr << "embed_assets: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (out.empty()) {
    std::cerr << "embed_assets: --out is required\n";
    return 2;
  }
  std::error_code ec;
  fs::path root = dist;
  if (root.empty() || !fs::is_regular_file(root / "index.html", ec)) root = fallback;
  if (root.empty() || !fs::is_directory(root, ec)) {
    std::cerr << "embed_assets: no front-end folder with index.html\n";
    return 1;
  }

  std::vector<Asset> assets;
  std::string signature = "root=" + root.string() + "\n";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    assets.push_back({"/" + rel, it->path(), {}});
  }
  if (ec) {
    std::cerr << "embed_assets: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  for (auto& a : assets) {
    a.bytes = read_file(a.file);
    signature += a.path + " " + sha256_source(a.bytes) + "\n";
  }
  std::vector<Hash> global_hashes;
  for (const auto& g : globals) global_hashes.push_back({true, sha256_source(read_file(g))});
  for (const auto& h : global_hashes) signature += "global " + h.source + "\n";

  // Unchanged inputs: leave the output (and its timestamp) alone.
  std::string sig_line = "// inputs: " + sha256_source(signature) + "\n";
  if (fs::exists(out, ec)) {
    std::ifstream prev(out);
    std::string first;
    std::getline(prev, first);
    if (first + "\n" == sig_line) return 0;
  }

  std::vector<std::string_view> keys;
  for (const auto& a : assets) keys.emplace_back(a.path);
  auto idx = phf_generate(keys);
  std::vector<size_t> pages;
  for (size_t i = 0; i < assets.size(); ++i)
    if (assets[i].path.size() >= 5 && assets[i].path.compare(assets[i].path.size() - 5, 5, ".html") == 0)
      pages.push_back(i);
  if (!idx) {
    std::cerr << "embed_assets: no perfect hash found\n";
    return 1;
  }
  // The page map shares the entries' key; search displacements for it.
  std::vector<std::string_view> page_keys;
  for (size_t i : pages) page_keys.emplace_back(assets[i].path);
  PhfIndex page_idx;
  page_idx.key = idx->key;
  if (!page_keys.empty()) {
    size_t buckets = (page_keys.size() + 4) / 5;
    bool found = false;
    for (uint32_t d1 = 0; d1 < 4096 && !found; ++d1)
      for (uint32_t d2 = 0; d2 < 64 && !found; ++d2) {
        std::vector<std::pair<uint32_t, uint32_t>> disps(buckets, {d1, d2});
        std::vector<int> map(page_keys.size(), -1);
        bool clash = false;
        for (size_t k = 0; k < page_keys.size() && !clash; ++k) {
          auto h = tessarix::platform::desktop::phf_hash(page_keys[k], idx->key);
          uint32_t s = tessarix::platform::desktop::phf_slot(h, disps.data(), disps.size(), page_keys.size());
          if (map[s] >= 0) clash = true;
          else map[s] = int(k);
        }
        if (clash) continue;
        page_idx.disps = disps;
        for (int m : map) page_idx.map.push_back(size_t(m));
        found = true;
      }
    if (!found) {
      // Many pages: give the page map its own generated index instead.
      std::cerr << "embed_assets: pages need a key of their own; not supported\n";
      return 1;
    }
  }

  std::ostringstream o;
  o << sig_line;
  o << "// Generated by tools/embed_assets from " << root.generic_string() << "; do not edit.\n";
  o << "#include \"src/shell/embedded_assets.h\"\n\nnamespace tessarix::desktop {\nnamespace {\n";
  o << "using platform::desktop::CspHash;\nusing platform::desktop::HashKind;\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    std::string c = compress(assets[i].bytes);
    o << "const unsigned char kBlob" << i << "[] = {";
    for (size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << int(static_cast<unsigned char>(c[j])) << ",";
    }
    o << "};\n";
    o << "constexpr size_t kBlobSize" << i << " = " << c.size() << ";\n";
  }
  o << disps_array("kDisps", *idx);
  o << "const platform::desktop::EmbeddedAsset kEntries[] = {\n";
  for (size_t slot : idx->map) o << "  {" << c_string(assets[slot].path) << ", kBlob" << slot << ", kBlobSize" << slot << "},\n";
  if (idx->map.empty()) o << "  {\"\", nullptr, 0},\n";
  o << "};\n";
  o << "const CspHash kGlobal[] = {\n";
  for (const auto& h : global_hashes) o << "  {HashKind::kScript, " << c_string(h.source) << "},\n";
  if (global_hashes.empty()) o << "  {HashKind::kScript, \"\"},\n";
  o << "};\n";
  for (size_t k = 0; k < pages.size(); ++k) {
    auto hs = inline_hashes(assets[pages[k]].bytes);
    o << "const CspHash kPage" << k << "[] = {\n";
    for (const auto& h : hs)
      o << "  {" << (h.script ? "HashKind::kScript" : "HashKind::kStyle") << ", " << c_string(h.source) << "},\n";
    if (hs.empty()) o << "  {HashKind::kScript, \"\"},\n";
    o << "};\nconstexpr size_t kPageCount" << k << " = " << hs.size() << ";\n";
  }
  o << disps_array("kPageDisps", page_idx);
  o << "const platform::desktop::PageHashes kPages[] = {\n";
  for (size_t m : page_idx.map)
    o << "  {" << c_string(assets[pages[m]].path) << ", kPage" << m << ", kPageCount" << m << "},\n";
  if (page_idx.map.empty()) o << "  {\"\", nullptr, 0},\n";
  o << "};\n}  // namespace\n\n";
  o << "const platform::desktop::EmbeddedAssetTable& embedded_asset_table() {\n"
    << "  static const platform::desktop::EmbeddedAssetTable t{\n"
    << "      " << idx->key << "ull, kDisps, " << idx->disps.size() << ", kEntries, " << idx->map.size()
    << ", kGlobal, " << global_hashes.size() << ", kPageDisps, " << page_idx.disps.size() << ", kPages, "
    << page_idx.map.size() << "};\n  return t;\n}\n\n}  // namespace tessarix::desktop\n";

  fs::create_directories(out.parent_path(), ec);
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f) {
      std::cerr << "embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "embed_assets: cannot write " << out << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
