// HttpClient on libcurl's easy interface.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "http.h"
#include "text.h"

namespace gux {

namespace {

bool hasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const HttpHeader& h) { return equalFoldAscii(h.name, name); });
}

bool isRedirect(long status) {
  return status >= 300 && status < 400;
}

// What the header callback saw of the latest response; curl runs one response
// per redirect hop, and 1xx interim responses come through here too.
struct Exchange {
  std::string body;
  long status = 0;
  bool hasLocation = false;
  bool headersDone = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->status = 0;
    ex->hasLocation = false;
    ex->headersDone = false;
    ex->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) ex->status = std::strtol(line.data() + sp + 1, nullptr, 10);
  } else if (trimSpace(line).empty()) {
    ex->headersDone = true;
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos && equalFoldAscii(line.substr(0, colon), "location")) {
    ex->hasLocation = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Rejects what is not an absolute http(s) URL with a host, before anything is sent.
Error checkUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::make("out of memory");
  Error err;
  char* scheme = nullptr;
  char* host = nullptr;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = Error::make(std::string("invalid URL: ") + curl_url_strerror(rc));
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
    err =
        Error::make(std::string("unsupported protocol scheme \"") + (scheme ? scheme : "") + "\"");
  } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !*host) {
    err = Error::make("invalid URL: no host");
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return err;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string what = requestLabel(request);
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return Error::make(what + ": unsupported method");
  }
  if (Error err = checkUrl(request.url)) return wrap(what, err);

  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!impl_->curl) {
    impl_->curl = curl_easy_init();
    if (!impl_->curl) return Error::make(what + ": cannot create a curl handle");
  } else {
    // Keeps the connection cache, drops every option of the previous request.
    curl_easy_reset(impl_->curl);
  }
  CURL* c = impl_->curl;

  HeaderList headers;
  bool ok = true;
  for (const auto& h : request.headers) ok = ok && headers.add(h.name + ": " + h.value);
  // curl would add these to a POST on its own; the request's headers are all we send.
  if (post && !hasHeader(request, "Content-Type")) ok = ok && headers.add("Content-Type:");
  if (post && !hasHeader(request, "Expect")) ok = ok && headers.add("Expect:");
  if (!ok) return Error::make(what + ": out of memory");

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  // A custom Authorization header stays with the first host: curl drops it on
  // a redirect elsewhere as long as UNRESTRICTED_AUTH is off (its default).
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::chrono::milliseconds(timeout).count()));
  // A proxy's CONNECT answer is not the server's status line.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // Unhook the stack buffers from the handle that outlives this call.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  if (rc == CURLE_TOO_MANY_REDIRECTS) return Error::make(what + ": stopped after 10 redirects");
  std::string reason = curl_easy_strerror(rc);
  // curl's texts can leave out the system's reason ("Couldn't connect to server").
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno && std::string_view(errbuf).find(std::strerror(int(osErrno))) == std::string::npos) {
    reason += std::string(": ") + std::strerror(int(osErrno));
  }
  if (errbuf[0]) reason += std::string(" (") + std::string(trimSpace(errbuf)) + ")";

  HttpResponse resp;
  resp.status = ex.status;
  resp.body = std::move(ex.body);
  if (rc == CURLE_OK) return resp;
  // The final answer had arrived (not a redirect curl was about to follow):
  // what failed was reading its body.
  if (ex.headersDone && ex.status >= 200 && !(isRedirect(ex.status) && ex.hasLocation)) {
    resp.bodyError = Error::make(what + ": reading body: " + reason);
    return resp;
  }
  return Error::make(what + ": " + reason);
}

namespace {

struct StreamState {
  const ChunkSink* sink;
  Error sinkError;
};

size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (Error err = (*st->sink)(std::string_view(data, size * n))) {
    st->sinkError = err;
    return 0;  // curl stops with a write error
  }
  return size * n;
}

}  // namespace

Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall) {
  const std::string what = requestLabel(HttpRequest{"GET", url, {}, ""});
  if (Error err = checkUrl(url)) return wrap(what, err);
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return Error::make(what + ": cannot create a curl handle");

  StreamState st{&sink, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  const long stallSec = std::max<long>(1, long(stall.count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No overall limit; a connection that stops delivering fails after `stall`.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stallSec);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSec);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);

  if (st.sinkError) return st.sinkError;
  if (rc == CURLE_OK) return int(status);
  if (rc == CURLE_TOO_MANY_REDIRECTS) return Error::make(what + ": stopped after 10 redirects");
  std::string reason = curl_easy_strerror(rc);
  if (errbuf[0]) reason += std::string(" (") + std::string(trimSpace(errbuf)) + ")";
  if (status >= 200) return Error::make(what + ": reading body: " + reason);
  return Error::make(what + ": " + reason);
}

}  // namespace gux
