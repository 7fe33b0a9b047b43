/*
 * Asks a model hub for its listing of one revision and turns the entry for a single file into an
 * address tied to a commit, a lower-case digest and a byte size. The listing comes in through a
 * size-limited GET, with the mirror as a second try for Hugging Face, and is then parsed and
 * checked field by field. The checks run in a fixed order (listed, commit, digest, size), and the
 * first that fails decides the error text the caller sees.
 */
#include "studio-core/install/publisher_file.h"

#include <algorithm>
#include <chrono>

#include "core/json/reader.h"
#include "core/text/text.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/install/json_members.h"
#include "core/http/web_url.h"

namespace tessarix::studio {
namespace {

using http::form_encode;
using http::percent_encode_segment;

using namespace std::chrono_literals;

// A status of 0 means the response did not complete, which here happens only when the body was cut
// at the limit.
struct Reply {
  int status = 0;
  std::string body;
};

// One GET whose body is kept up to the reply limit; a longer body is cut
// there and so fails later as incomplete JSON.
Result<Reply> fetch(const http::Client& client, const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.total_timeout = timeout;
  Reply reply;
  bool cut = false;
  req.sink = http::CallbackSink{
      nullptr,
      [&](std::string_view chunk) {
        // The subtraction cannot wrap, because the body grows only by what still fits. With 10
        // bytes of room left, a chunk of 25 adds its first 10 and stops the transfer.
        const std::uint64_t room = kMaxPublisherReplyBytes - reply.body.size();
        if (chunk.size() > room) {
          reply.body.append(chunk.substr(0, room));
          cut = true;
          return Status(Error("reply over the limit"));
        }
        reply.body.append(chunk);
        return Status{};
      }};
  auto sent = client.send(req);
  // A send that failed because the sink stopped it is passed on as a reply with status 0. That is
  // neither an unreachable hub nor a 4xx or 5xx, so the JSON parser gets to refuse the shortened
  // body.
  if (!sent.ok() && !cut) return sent.error();
  if (sent.ok()) {
    reply.status = sent->status;
    if (sent->status < 200 || sent->status > 299) reply.body = sent->body;  // kept by the client
  }
  return reply;
}

// The hub's own answer unless the hub cannot be reached at all; only then
// does the public mirror stand in for it.
Result<Reply> fetch_hugging_face(const http::Client& client, const std::string& hub_url) {
  auto hub = fetch(client, hub_url, 25s);
  // A 404 or 500 is an answer and stays the hub's. So does a refused redirect: it is returned as
  // the error it is and never leads to the mirror.
  const bool unreachable = hub.ok() ? (hub->status == 502 || hub->status == 503 || hub->status == 504)
                                    : hub.error().text() != kTextRedirectRefused;
  if (!unreachable) return hub;
  const DownloadEndpoints e = download_endpoints();
  std::string mirror_url = hub_url;
  if (mirror_url.starts_with(e.hugging_face_origin))
    mirror_url.replace(0, e.hugging_face_origin.size(), e.hugging_face_mirror);
  // An unchanged address means there is no separate mirror to ask, and a second request would only
  // repeat the first.
  if (mirror_url == hub_url) return hub;
  auto mirror = fetch(client, mirror_url, 20s);
  // A mirror that fails as well is dropped, so the caller reports the hub's status and not the
  // mirror's.
  if (mirror.ok() && (mirror->status < 400 || mirror->status > 599)) return mirror;
  return hub;
}

bool is_hex(std::string_view s, std::size_t length) {
  return s.size() == length && text::is_hex(s, text::HexLetters::any);
}

// The first object of `list` whose `key` is the text `path`.
const json::Value* find_entry(const json::Value* list, const char* key, const std::string& path) {
  if (!list || !list->is_array()) return nullptr;
  // Elements without a text under `key` match nothing and are passed over. The comparison is
  // exact, letter case and folders included.
  for (const auto& e : *list)
    if (json_text(&e, key) == path) return &e;
  return nullptr;
}

}  // namespace

Result<PinnedFile> resolve_publisher_file(const http::Client& client, const Source& source) {
  const std::string j = joined_path(source);
  const bool hf = source.provider == ModelProvider::hugging_face;
  std::string url;
  Result<Reply> got = Error("");
  if (hf) {
    // Without blobs=true the Hugging Face listing carries file names but not the `lfs` details
    // read below.
    url = provider_url(source, "api/models") + "/revision/" + percent_encode_segment(source.revision) +
          "?" + form_encode({{"blobs", "true"}});
    got = fetch_hugging_face(client, url);
  } else {
    url = provider_url(source, "api/v1/models") + "/repo/files?" +
          form_encode({{"Revision", source.revision}, {"Recursive", "true"}});
    got = fetch(client, url, 25s);
  }
  TX_TRY(got);
  if (got->status >= 400 && got->status <= 599) return http_status_error(got->status, "", url);
  TX_ASSIGN_OR_RETURN(json::Value reply, json::parse(got->body, json::Duplicates::keep_last));

  const json::Value* entry =
      hf ? find_entry(json_member(reply, "siblings"), "rfilename", j)
         : find_entry(json_member(reply, "Data") ? json_member(*json_member(reply, "Data"), "Files") : nullptr, "Path", j);
  if (!entry) return Error(kTextFileNotListed);
  // Hugging Face nests digest and size under `lfs`, while ModelScope puts them on the entry
  // itself. A null `lfs` is carried on and ends at the digest check.
  const json::Value* lfs = hf ? json_member(*entry, "lfs") : entry;
  // For Hugging Face the commit belongs to the whole reply; for ModelScope it is the file's own,
  // so two files of one model may be pinned to different commits.
  auto commit = hf ? json_text(&reply, "sha") : json_text(entry, "Revision");
  // Demanding all 40 digits turns away branch names and shortened commits.
  if (!commit || !is_hex(*commit, 40)) return Error(kTextNoPinnedCommit);
  auto digest = json_text(lfs, hf ? "sha256" : "Sha256");
  if (!digest || !is_hex(*digest, 64)) return Error(kTextNoPublisherDigest);
  // PinnedFile compares digests as plain text, so one spelling is needed. The cast matters because
  // tolower is undefined for negative char values.
  std::transform(digest->begin(), digest->end(), digest->begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const json::Value* size = lfs ? json_member(*lfs, hf ? "size" : "Size") : nullptr;
  // The type test comes first and refuses negative, fractional and quoted sizes before get reads
  // them. The upper bound is inclusive: 549755813888 passes, one more does not.
  if (!size || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
      size->get<std::uint64_t>() > kMaxModelFileBytes)
    return Error(kTextNoPublisherSize);

  PinnedFile file{"", *digest, size->get<std::uint64_t>()};
  if (hf) {
    // Only the revision is swapped in the copy, so the ordinary address builder yields a link that
    // names the commit instead of the branch.
    Source pinned = source;
    pinned.revision = *commit;
    file.url = source_download_url(pinned).url;  // the hub's own host, never the mirror
  } else {
    file.url = provider_url(source, "api/v1/models") + "/repo?" + form_encode({{"Revision", *commit}, {"FilePath", j}});
  }
  return file;
}

}  // namespace tessarix::studio
