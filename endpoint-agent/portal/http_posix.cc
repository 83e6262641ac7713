// One round trip on libcurl's easy interface; http.cc follows the redirects.
#include "portal/http_posix.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/scoped_handle.h"
#include "base/text.h"
#include "portal/http_transport.h"

namespace gux {

namespace {

struct CurlTraits : NullMeansNone<CURL*> {
  static void close(Handle h) { curl_easy_cleanup(h); }
};
struct CurlUrlTraits : NullMeansNone<CURLU*> {
  static void close(Handle h) { curl_url_cleanup(h); }
};
// A string curl allocated.
struct CurlTextTraits : NullMeansNone<char*> {
  static void close(Handle h) { curl_free(h); }
};
struct CurlListTraits : NullMeansNone<curl_slist*> {
  static void close(Handle h) { curl_slist_free_all(h); }
};

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return equalFoldAscii(h.name, name); });
}

// What the callbacks saw of one answer; 1xx interim answers come through the
// header callback too.
struct Exchange {
  const ChunkSink* sink = nullptr;
  uint64_t maxBody = 0;
  Error sinkError;
  long status = 0;
  std::string location;
  std::string contentLength;
  bool headersDone = false;
  bool redirected = false;  // a redirect to follow, or a proxy's 407: its body was not read
  bool overLimit = false;   // announced longer than maxBody: its body was not read
};

// The trimmed value of a header line with this name; nullopt for another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !equalFoldAscii(line.substr(0, colon), name)) {
    return std::nullopt;
  }
  return trimSpace(line.substr(colon + 1));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->status = 0;
    ex->headersDone = false;
    ex->location.clear();
    ex->contentLength.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) ex->status = std::strtol(line.data() + sp + 1, nullptr, 10);
  } else if (trimSpace(line).empty()) {
    ex->headersDone = true;
    // Stop before the body: curl ends the transfer when a callback takes less.
    if (followsRedirect(int(ex->status), ex->location) || wantsProxyCredentials(int(ex->status))) {
      ex->redirected = true;
      return 0;
    }
    if (ex->status >= 200 && announcesMoreThan(ex->contentLength, ex->maxBody)) {
      ex->overLimit = true;
      return 0;
    }
  } else if (auto value = headerValue(line, "Location"); value && ex->location.empty()) {
    ex->location = std::string(*value);
  } else if (auto length = headerValue(line, "Content-Length")) {
    ex->contentLength = std::string(*length);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (Error err = (*ex->sink)(std::string_view(data, size * n))) {
    ex->sinkError = err;
    return 0;  // curl stops with a write error
  }
  return size * n;
}

struct HeaderList {
  GenericScopedHandle<CurlListTraits> list;
  bool add(const std::string& line) {
    // The list's head, the same one once there is a list.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    list.reset(head);
    return true;
  }
};

// Time limits: the deadline's time left for the whole transfer, or, for a
// download, a connection that takes `stall` to connect or delivers less than a
// byte a second over `stall` fails.
void limit(CURL* c, const HopLimits& limits) {
  if (limits.stall.count() > 0) {
    const long stallSec = long(limits.stall.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stallSec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSec);
  } else if (auto left = limits.deadline.left()) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left->count()));
  }
}

// curl's text for a failed transfer, with the system's reason.
std::string failureText(CURL* c, CURLcode rc, const char* errbuf) {
  std::string reason = curl_easy_strerror(rc);
  // curl's texts can leave out the system's reason ("Couldn't connect to server").
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno && std::string_view(errbuf).find(std::strerror(int(osErrno))) == std::string::npos) {
    reason += std::string(": ") + std::strerror(int(osErrno));
  }
  if (errbuf[0]) reason += std::string(" (") + std::string(trimSpace(errbuf)) + ")";
  return reason;
}

}  // namespace

void applyCommonOptions(CURL* c) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This stand-in takes its trusted roots where OpenSSL's own tools do when
  // SSL_CERT_FILE names them, so tests can trust a test CA as the Wine tests
  // do through the prefix's root store. Verification itself stays on.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) {
    curl_easy_setopt(c, CURLOPT_CAINFO, roots);
  }
}

Error checkUrl(const std::string& url) {
  GenericScopedHandle<CurlUrlTraits> u(curl_url());
  if (!u.isValid()) return Error::make("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error::make(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  GenericScopedHandle<CurlTextTraits> scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, scheme.receive(), 0) != CURLUE_OK ||
      (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https")) {
    return Error::make(std::string("unsupported protocol scheme \"") +
                       (scheme.isValid() ? scheme.get() : "") + "\"");
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, host.receive(), 0) != CURLUE_OK || !*host.get()) {
    return Error::make("invalid URL: no host");
  }
  return {};
}

struct HttpTransport::State {
  GenericScopedHandle<CurlTraits> curl;
};

HttpTransport::HttpTransport() : state_(std::make_unique<State>()) {}
HttpTransport::~HttpTransport() = default;

Result<HopAnswer> HttpTransport::roundTrip(const Hop& hop, const HopLimits& limits,
                                           const ChunkSink& body) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!state_->curl.isValid()) {
    state_->curl.reset(curl_easy_init());
    if (!state_->curl.isValid()) return Error::make("cannot create a curl handle");
  }
  CURL* c = state_->curl.get();
  // Keeps the connection cache, drops every option of the previous transfer.
  curl_easy_reset(c);

  const bool post = hop.method == "POST";
  HeaderList headers;
  bool ok = true;
  for (const auto& h : hop.headers) ok = ok && headers.add(h.name + ": " + h.value);
  // curl would add these to a POST on its own; the hop's headers are all we send.
  if (post && !hasHeader(hop.headers, "Content-Type")) ok = ok && headers.add("Content-Type:");
  if (post && !hasHeader(hop.headers, "Expect")) ok = ok && headers.add("Expect:");
  if (!ok) return Error::make("out of memory");

  Exchange ex;
  ex.sink = &body;
  ex.maxBody = limits.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  applyCommonOptions(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  limit(c, limits);
  // A proxy's CONNECT answer is not the server's status line.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // Unhook the stack buffers from the handle that outlives this call.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  HopAnswer answer{int(ex.status), std::move(ex.location), {}, ex.overLimit};
  // The proxy refused the tunnel: its answer to the CONNECT is the one there is.
  long connectCode = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (rc != CURLE_OK && wantsProxyCredentials(int(connectCode))) {
    answer.status = int(connectCode);
    return answer;
  }
  if (ex.redirected || ex.overLimit || rc == CURLE_OK) return answer;
  if (ex.sinkError) {
    answer.bodyError = ex.sinkError;
    return answer;
  }
  std::string reason = failureText(c, rc, errbuf);
  // The answer had arrived: what failed was reading its body.
  if (ex.headersDone && ex.status >= 200) {
    answer.bodyError = Error::make("reading body: " + reason);
    return answer;
  }
  return Error::make(reason);
}

}  // namespace gux
