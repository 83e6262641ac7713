// HttpClient on libcurl's easy interface.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "portal/http.h"

namespace gux {

namespace {

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return equalFoldAscii(h.name, name); });
}

// What the header callback saw of one response; 1xx interim responses come
// through here too.
struct Exchange {
  std::string body;
  size_t maxBody = 0;  // zero: no limit
  bool tooBig = false;
  long status = 0;
  bool headersDone = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->status = 0;
    ex->headersDone = false;
    ex->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) ex->status = std::strtol(line.data() + sp + 1, nullptr, 10);
  } else if (trimSpace(line).empty()) {
    ex->headersDone = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->maxBody && ex->body.size() + len > ex->maxBody) {
    // Keep what fits and stop: curl ends the transfer when fewer bytes are taken.
    ex->body.append(data, ex->maxBody - ex->body.size());
    ex->tooBig = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// One hop of a request: where it goes and what it sends.
struct Hop {
  bool post = false;
  std::string url;
  std::vector<HttpHeader> headers;
};

// The outcome of one curl transfer.
struct Attempt {
  CURLcode rc = CURLE_OK;
  Exchange ex;
  std::string reason;    // curl's text for rc, with the system's reason
  std::string location;  // the absolute redirect target, if the answer named one
};

// Runs one hop with curl. Origin-bound headers go only when `home` is set.
Result<Attempt> perform(CURL* c, const Hop& hop, const HttpRequest& request, bool home,
                        long timeoutMs, const std::string& what) {
  // Keeps the connection cache, drops every option of the previous transfer.
  curl_easy_reset(c);
  HeaderList headers;
  bool ok = true;
  for (const auto& h : hop.headers) {
    if (!home && isOriginBound(h.name)) continue;
    ok = ok && headers.add(h.name + ": " + h.value);
  }
  // curl would add these to a POST on its own; the request's headers are all we send.
  if (hop.post && !hasHeader(hop.headers, "Content-Type")) ok = ok && headers.add("Content-Type:");
  if (hop.post && !hasHeader(hop.headers, "Expect")) ok = ok && headers.add("Expect:");
  if (!ok) return Error::make(what + ": out of memory");

  Attempt at;
  at.ex.maxBody = request.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // A proxy's CONNECT answer is not the server's status line.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &at.ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &at.ex);
  if (hop.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  at.rc = curl_easy_perform(c);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    at.location = location;
  }
  // Unhook the stack buffers from the handle that outlives this call.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  at.reason = curl_easy_strerror(at.rc);
  // curl's texts can leave out the system's reason ("Couldn't connect to server").
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno && std::string_view(errbuf).find(std::strerror(int(osErrno))) == std::string::npos) {
    at.reason += std::string(": ") + std::strerror(int(osErrno));
  }
  if (errbuf[0]) at.reason += std::string(" (") + std::string(trimSpace(errbuf)) + ")";
  return at;
}

// The answer of the last hop, or the error that kept it from arriving.
Result<HttpResponse> finish(Attempt& at, const std::string& what, size_t maxBody) {
  HttpResponse resp;
  resp.status = at.ex.status;
  resp.body = std::move(at.ex.body);
  if (at.ex.tooBig) {
    resp.bodyError = Error::make(what + ": reading body: answer longer than " +
                                 std::to_string(maxBody) + " bytes");
    return resp;
  }
  if (at.rc == CURLE_OK) return resp;
  // The answer had arrived: what failed was reading its body.
  if (at.ex.headersDone && at.ex.status >= 200) {
    resp.bodyError = Error::make(what + ": reading body: " + at.reason);
    return resp;
  }
  return Error::make(what + ": " + at.reason);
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
  if (request.method != "POST" && request.method != "GET") {
    return Error::make(what + ": unsupported method");
  }
  if (Error err = checkUrl(request.url)) return wrap(what, err);
  if (Error err = checkHeaders(request.headers)) return wrap(what, err);

  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!impl_->curl) {
    impl_->curl = curl_easy_init();
    if (!impl_->curl) return Error::make(what + ": cannot create a curl handle");
  }

  using Clock = std::chrono::steady_clock;
  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto timedOut = [&] {
    return Error::make(what + ": timeout after " + std::to_string(timeout.count()) + "s");
  };

  // Redirects are followed here, not by curl, so that each hop's headers are
  // ours to choose: origin-bound ones stay with the first origin.
  Hop hop{request.method == "POST", request.url, request.headers};
  for (int hops = 0;; ++hops) {
    long leftMs = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return timedOut();
      leftMs = long(left.count());
    }
    bool home = hops == 0 || sameOrigin(request.url, hop.url);
    auto answer = perform(impl_->curl, hop, request, home, leftMs, what);
    if (!answer.ok()) return answer.err;
    Exchange& ex = answer.value.ex;
    if (answer.value.rc != CURLE_OK || !followed(ex.status) || answer.value.location.empty()) {
      return finish(answer.value, what, request.maxBody);
    }
    if (hops == 10) return Error::make(what + ": stopped after 10 redirects");
    const std::string& next = answer.value.location;
    if (Error err = checkUrl(next)) {
      return wrap(what + ": redirect to \"" + redactUrl(next) + "\"", err);
    }
    if (hop.post && ex.status != 307 && ex.status != 308) {
      hop.post = false;
      std::erase_if(hop.headers, [](const HttpHeader& h) {
        return equalFoldAscii(h.name, "Content-Type") || equalFoldAscii(h.name, "Content-Length");
      });
    }
    hop.url = next;
  }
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
