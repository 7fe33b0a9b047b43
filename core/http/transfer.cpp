// One libcurl transfer: the callbacks that read its reply, the handle set
// up for one hop, the error it ended with.
#include "core/http/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>

namespace tessarix::http {

namespace {

// Removes every trace of the URLs' queries from a transport message.
std::string scrub(std::string text, const std::string& url) {
  // The query or fragment starts at the first '?' or '#'; a URL with neither leaves the text as it
  // is.
  auto q = url.find_first_of("?#");
  if (q == std::string::npos) return text;
  // The whole URL goes first: taking out the query first would break that match and leave the
  // front of the URL behind.
  for (const std::string& secret : {url, url.substr(q)}) {
    // A URL ending in a bare "?" gives the one-character secret "?", which would strip every
    // question mark from the message.
    if (secret.size() <= 1) continue;
    for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p)) {
      text.replace(p, secret.size(), "");
    }
  }
  return text;
}

// Returning a count other than the one given makes libcurl end the transfer with
// CURLE_WRITE_ERROR. hop_result then reads the Transfer's flags to find the real reason.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->on_header_line(std::string_view(data, size * n)) ? size * n : 0;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->on_body(data, size * n) ? size * n : 0;
}

// Runs after the name is resolved, for each address tried: what is judged
// here is what gets connected to.
curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    for (const AddressFilter* f : t->filters) {
      // Null entries and empty filters are skipped; the address must pass all the others.
      if (f != nullptr && *f && !(*f)(&address->addr)) {
        // Refusing one address lets libcurl go on to the next, so this flag alone does not mean
        // the hop failed. hop_result weighs it together with the result code.
        t->address_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
  }
  // SOCK_CLOEXEC keeps the socket from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once the connection is ready and before the request is sent; a return value
// other than OK would abort the transfer.
int prereq_cb(void* user, char*, char*, int, int) {
  const auto* t = static_cast<Transfer*>(user);
  if (t->req->on_connected) t->req->on_connected();
  return CURL_PREREQFUNC_OK;
}

// Folds libcurl's codes into the few texts client_error knows. Codes not listed, CURLE_WRITE_ERROR
// among them, become kTextFailed, so hop_result must sort out deliberate stops before calling
// this.
Error error_for(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return client_error(kTextTimeout);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return client_error(kTextConnect);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return client_error(kTextTls);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return client_error(kTextBadUrl);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return client_error(kTextInterrupted);
    default:
      return client_error(kTextFailed);
  }
}

// These methods send a body even when it is empty, so a PUT without data goes out with a zero
// length, while a DELETE without data carries no body at all.
bool has_body_method(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

void global_init() {
  static std::once_flag once;
  // call_once makes threads that arrive together wait until the first has finished the set-up.
  std::call_once(once, [] { TX_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init"); });
}

// A CR or LF would end the header line and start another one, and a NUL would cut the C string
// handed to curl_slist_append.
bool valid_header_part(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// A failure of the client itself, with its kind set from its fixed text.
Error client_error(std::string_view text) {
  // Matched by content, so a new text needs its own row here or it is reported as kOther.
  static const std::pair<std::string_view, ErrorKind> kTexts[] = {
      {kTextTimeout, ErrorKind::kTimeout},
      {kTextCancelled, ErrorKind::kCancelled},
      {kTextTooLarge, ErrorKind::kTooLarge},
      {kTextConnect, ErrorKind::kConnect},
      {kTextTls, ErrorKind::kTls},
      {kTextInterrupted, ErrorKind::kInterrupted},
      {kTextBadUrl, ErrorKind::kBadUrl},
      {kTextTooManyRedirects, ErrorKind::kTooManyRedirects},
      {kTextWriteFailed, ErrorKind::kWriteFailed},
      {kTextBadRange, ErrorKind::kBadRange},
      {kTextNotAllowed, ErrorKind::kNotAllowed},
      {kTextFailed, ErrorKind::kOther},
  };
  ErrorKind kind = ErrorKind::kOther;
  for (const auto& [t, k] : kTexts)
    if (t == text) kind = k;
  return Error(std::string(text)).with_kind(kClientKindBase + static_cast<int>(kind));
}

// A file the body could not be written to: the system's error number is
// the kind when there is one, so a full disk reads as one to every caller.
Error write_failure(int err, const std::string& path) {
  // Starts with the client's write-failed kind, which stays in place when system_kind gives 0 for
  // err.
  Error e = client_error(kTextWriteFailed);
  if (!path.empty()) e.because(path);
  e.because(std::strerror(err));
  if (int kind = system_kind(err)) e.with_kind(kind);
  return e;
}

// Adds the request line, then the detail if there is one. The detail may be libcurl's own message,
// which can quote the URL, so it is scrubbed against the same URL.
Error with_context(Error e, const std::string& method, const std::string& url, std::string detail) {
  std::move(e).because(method + " " + redact_url(url));
  if (!detail.empty()) std::move(e).because(scrub(std::move(detail), url));
  return e;
}

// Sets up one hop on `c`. `url` and `method`/`body` may differ from the
// request's after a redirect.
Status configure_hop(const ClientOptions& opt, const Request& req, Transfer& t, const std::string& method,
                     const std::string& url, bool send_body, const Headers& headers, std::chrono::milliseconds total,
                     CURL* c, HopSetup& s) {
  // libcurl keeps pointers into `s` (error buffer, lists, mime), `t` and the request body, so all
  // of them must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Each redirect comes back to the caller as a hop of its own, so method, headers and body can be
  // chosen anew for the next URL.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; VERIFYPEER alone checks just the chain.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A lookup that never answers must not hold up the end of its transfer
  // (nor the other transfers of a shared multi handle).
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (req.on_connected) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, prereq_cb);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
  if (opt.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file->c_str());
  for (const auto& [entries, list, option] :
       {std::tuple{&opt.resolve, &s.pins, CURLOPT_RESOLVE}, std::tuple{&opt.connect_to, &s.redirects, CURLOPT_CONNECT_TO}}) {
    for (const std::string& entry : *entries) {
      curl_slist* n = curl_slist_append(list->get(), entry.c_str());
      TX_CHECK(n != nullptr, "curl_slist_append");
      // Appending to a non-empty list returns the same head, so reset without release would free
      // the list it is about to hold. The check comes first, so a failed append leaves the old
      // list owned.
      list->release();
      list->reset(n);
    }
    if (*list) curl_easy_setopt(c, option, list->get());
  }
  // An empty proxy turns off every proxy, the environment's included.
  if (!opt.use_env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Zero means no limit to libcurl, so a used-up budget of 0 or -5 ms becomes 1 ms and ends almost
  // at once.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total.count())));
  auto connect = req.connect_timeout.value_or(opt.connect_timeout);
  // Raised to at least 1 as well, because zero here would select libcurl's own default of 300
  // seconds.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connect.count())));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Big bodies to files move in larger pieces (as curl's own tool does):
  // fewer callbacks and writes per byte.
  if (std::holds_alternative<FileSink>(req.sink)) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);

  auto append = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(s.list.get(), line.c_str());
    TX_CHECK(n != nullptr, "curl_slist_append");
    s.list.release();
    s.list.reset(n);
  };
  bool has_accept = false;
  for (const auto& h : headers) {
    // A ':' in the name would move the point where name and value split. The error quotes the name
    // but leaves out the value, which may be a credential.
    if (h.name.empty() || !valid_header_part(h.name) || !valid_header_part(h.value) ||
        h.name.find(':') != std::string::npos) {
      return client_error(kTextFailed).because("invalid header " + h.name);
    }
    if (iequals(h.name, "Accept")) has_accept = true;
    // "X-Trace;" is libcurl's way to send a header with an empty value; "X-Trace:" would instead
    // remove the header.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl adds these on its own; we send only what callers ask for.
  if (!has_accept) append("Accept:");
  append("Expect:");
  // Start 100 with end 199 gives "bytes=100-199", both ends included; without an end it is
  // "bytes=100-", the rest of the resource.
  if (req.range) {
    append("Range: bytes=" + std::to_string(req.range->start) + "-" +
           (req.range->end ? std::to_string(*req.range->end) : ""));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.list.get());

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Without NOBODY libcurl would wait for a body that a HEAD reply does not carry.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes just the verb; whether a body is sent follows from the MIMEPOST or
    // POSTFIELDS options below. POST needs no override because those options imply it.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Parts take precedence over req.body when both are set.
    if (send_body && req.multipart) {
      s.mime.reset(curl_mime_init(c));
      for (const auto& p : req.multipart->parts) {
        curl_mimepart* part = curl_mime_addpart(s.mime.get());
        curl_mime_name(part, p.name.c_str());
        if (p.file) {
          if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK) {
            return client_error(kTextFailed).because("could not read " + p.file->string());
          }
        } else {
          curl_mime_data(part, p.value.data(), p.value.size());
        }
        // Must follow curl_mime_filedata, which sets the file's base name as the part's filename;
        // this replaces it.
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (!p.content_type.empty()) {
          curl_mime_type(part, p.content_type.c_str());
        } else if (p.filename) {
          curl_mime_type(part, "application/octet-stream");
        }
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, s.mime.get());
    } else if (send_body && (!req.body.empty() || has_body_method(method))) {
      // The explicit size lets the body contain NUL bytes. POSTFIELDS is not copied, so req.body
      // must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    } else if (method == "POST") {
      // Reached when send_body is false. Without these options the handle would send a GET, as no
      // verb was set above for POST.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  }

  return ok_status();
}

// The outcome of a hop that ended with `result`.
Result<Response> hop_result(const Request& req, Transfer& t, CURLcode result, const std::string& method,
                            const std::string& url, CURL* c, const char* errbuf) {
  // Adds libcurl's error buffer. The stops of our own below give their own detail instead, since
  // libcurl knows them merely as an aborted transfer.
  auto fail = [&](Error e) { return with_context(std::move(e), method, url, errbuf); };
  // Our own reasons are tested before `result`, which would show just the generic code they
  // caused.
  if (t.cancelled) return with_context(client_error(kTextCancelled), method, url, "");
  if (t.stalled) {
    return with_context(client_error(kTextTimeout), method, url,
                        "nothing received for " + std::to_string(req.stall_timeout->count()) + " ms");
  }
  // Moves the error out of the Transfer, as the headers and body are moved further down, so call
  // this once per hop.
  if (t.stopped) return with_context(std::move(*t.stopped), method, url, "");
  if (t.too_large) {
    return with_context(client_error(kTextTooLarge), method, url,
                        "over " + std::to_string(t.cap) + " bytes");
  }
  // If another address of the host had connected, the result would be a different code and the
  // refusal would not matter.
  if (t.address_refused && result == CURLE_COULDNT_CONNECT) {
    return with_context(client_error(kTextNotAllowed), method, url, "every address of the host was refused");
  }
  // A body cut on purpose makes write_cb return 0, hence CURLE_WRITE_ERROR; with either flag set
  // that counts as success. Other codes still fail.
  if (result != CURLE_OK && !((t.truncated_error_body || t.redirect_body_cut) && result == CURLE_WRITE_ERROR)) {
    return fail(error_for(result));
  }
  // Even a transfer libcurl calls complete is treated as interrupted if its headers did not end.
  if (!t.headers_done) return fail(client_error(kTextInterrupted));
  // Finishing the file can still fail, so it comes before a Response is built and reported as a
  // success.
  if (auto s = t.finish_file(); !s.ok()) return with_context(std::move(s).error(), method, url, "");

  Response r;
  r.status = t.status;
  r.reason = t.reason;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  r.body_bytes = t.body_bytes;
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  r.url = eff != nullptr ? eff : url;
  if (!t.final_hop) {
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    // The resolved Location travels in the body slot of a hop response.
    r.body = next != nullptr ? next : "";
    // A hop cut short before its end leaves curl without the target.
    if (r.body.empty())
      if (auto location = r.headers.get("Location"))
        r.body = resolve_url_reference(url, *location).value_or("");
  }
  return r;
}

}  // namespace tessarix::http
