/*
 * Obtains one model file and returns its library record. The call takes a slot from the studio's
 * download gate, then walks the allowed sources with the preferred provider first. For each source
 * it reloads the settings, resolves the publisher's digest and size, and then either reuses the
 * model stored under that digest or downloads, imports and unstages the file. A failed source
 * gives way to the next one, and the last failure is what the caller sees.
 */
#include "studio-core/install/workflow_model_download.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/errors/system_error.h"
#include "core/json/value.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/install/publisher_file.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The count is a snapshot taken under the gate's lock: a connection share worked out from it is
// not revised when other downloads start or end.
unsigned slots_in_use(DownloadGate& gate) {
  std::lock_guard lock(gate.lock);
  return std::max(1u, gate.active);
}

}  // namespace

std::string plain_file_name(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return {};
  // The length 3 is spelled out because the set ends in a NUL character, which a plain C string
  // would drop. "a/b.safetensors" passes as "b.safetensors", while "a/" has already been refused
  // as empty.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return {};
  return std::string(name);
}

unsigned shared_connections(unsigned max_connections, unsigned slots) {
  slots = std::max(1u, slots);
  if (slots <= 1) return max_connections;
  // The divisor stops at 3. With a maximum of 8, one slot gets 8, two get 4 each, and three or
  // more get 2 each. A maximum of 1 shared by two slots would divide to 0, so the result is lifted
  // to 1.
  return std::max(1u, max_connections / std::min(slots, 3u));
}

Result<Model> download_workflow_model_file(Studio& studio, const WorkflowDownload& need,
                                           const CancelProbe& stop, const DownloadProgress& progress,
                                           bool trusted_only) {
  std::optional<DownloadSlot> slot;
  // `slot` lives until the function returns, so one slot covers all the sources tried. The probe
  // is called without an emptiness check, so callers must pass a callable one.
  while (!(slot = acquire_download_slot(studio.download_gate))) {
    if (stop()) return Error(kTextPaused);
    std::this_thread::sleep_for(150ms);
  }
  if (stop()) return Error(kTextPaused);
  if (progress) progress(0, 0);
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(studio.store()));
  std::vector<Source> sources;
  for (const Source& s : need.sources)
    if (!trusted_only || is_trusted_publisher(s)) sources.push_back(s);
  if (sources.empty()) return Error(kTextNoVerifiableSource);
  // The partition is stable, so within the preferred and the remaining group the sources keep the
  // order given in `need`.
  std::stable_partition(sources.begin(), sources.end(),
                        [&](const Source& s) { return s.provider == settings.preferred_source; });
  std::optional<Error> last;
  for (const Source& source : sources) {
    if (stop()) return Error(kTextPaused);
    // The lambda confines the early returns of the macros to one source; directly in the loop they
    // would end the whole call instead of moving to the next source.
    Result<Model> got = [&]() -> Result<Model> {
      TX_ASSIGN_OR_RETURN(DownloadSettings s, load_download_settings(studio.store()));
      s.max_connections = static_cast<std::uint8_t>(
          shared_connections(s.max_connections, slots_in_use(studio.download_gate)));
      TX_ASSIGN_OR_RETURN(http::Client client,
                          build_model_download_client(s.connect_timeout_secs, s.single_timeout_minutes));
      TX_ASSIGN_OR_RETURN(PinnedFile file, resolve_publisher_file(client, source));
      TX_ASSIGN_OR_RETURN(auto known, get_record<Model>(studio.store(), "model", need.kind + ":" + file.sha256,
                                                        read_model));
      // A record alone is not enough: if its file does not resolve, the model is downloaded again.
      if (known && model_file_path(studio, *known).ok()) {
        if (progress) progress(file.size, file.size);
        return *known;
      }
      // The publisher's name becomes a path part only as a plain name.
      std::string name = plain_file_name(joined_path(source));
      if (name.empty()) return Error(kTextBadModelFileName);
      TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
      const fs::path incoming = roots.models / ".incoming" / "workflow-models";
      std::error_code ec;
      fs::create_directories(incoming, ec);
      if (ec) return Error("无法创建下载目录 " + incoming.string() + ": " + ec.message()).with_kind(tessarix::system_kind(ec));
      // The digest in the staged name keeps files with equal names but different content apart,
      // and gives a repeated attempt the same path.
      TX_ASSIGN_OR_RETURN(fs::path staged, segmented_download(client, {file.url}, incoming / (file.sha256 + "-" + name),
                                                              file.sha256, file.size, s, stop, progress));
      ImportOptions o;
      o.name = need.name;
      o.expected_sha = file.sha256;
      o.link_source = true;
      TX_ASSIGN_OR_RETURN(Model m, import_model_file(studio, staged, need.kind, o));
      // The import has already succeeded, so a failed removal is ignored.
      fs::remove(staged, ec);
      return m;
    }();
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    // The library may hold the same content under another name; the alias maps the needed kind and
    // name to that model's id. A failed write here ends the call rather than trying another
    // source.
    if (got->name != need.name)
      TX_TRY(studio.store().put_text("workflow-model-alias", need.kind + "/" + need.name,
                                     write_text_record(got->id)));
    return got;
  }
  return last.value_or(Error(kTextNoVerifiableSource));
}

}  // namespace tessarix::studio
