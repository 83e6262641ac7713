// HttpClient on WinHTTP, synchronous. Redirects are followed here rather than by
// WinHTTP so that the headers sent to each hop are ours to choose. The overall
// deadline is kept by giving every blocking call only the time left, and by a
// watchdog: WinHTTP restarts a phase's timeout at every byte, so headers that
// trickle in would hold a call far beyond it. The exchange runs on a worker
// thread that the caller stops waiting for at the deadline.
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/win/win_error.h"
#include "portal/http.h"

namespace gux {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// WinHTTP's own codes have their texts in winhttp.dll, not in the system table.
std::string winhttpErrorText(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return windowsErrorText(code);
  std::string text;
  wchar_t* buf = nullptr;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = mod ? FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr)
                : 0;
  if (n && buf) text = std::string(trimSpace(narrow(std::wstring_view(buf, n))));
  if (buf) LocalFree(buf);
  if (!text.empty()) return text;
  // Wine's winhttp.dll carries no texts; name the usual ones at least.
  static const struct {
    DWORD code;
    const char* name;
  } names[] = {
      {ERROR_WINHTTP_TIMEOUT, "timeout"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "name not resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "cannot connect"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "connection error"},
      {ERROR_WINHTTP_SECURE_FAILURE, "secure failure"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "secure channel error"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid server response"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, "operation cancelled"},
      {ERROR_WINHTTP_INVALID_URL, "invalid URL"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unrecognized scheme"},
  };
  const char* name = nullptr;
  for (const auto& e : names) {
    if (e.code == code) name = e.name;
  }
  text = "WinHTTP error " + std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

// The transport's reason for a failed call; a timeout is called one whatever
// the system's wording.
std::string failure(DWORD code) {
  std::string text = winhttpErrorText(code);
  if (code == ERROR_WINHTTP_TIMEOUT) text = "timeout: " + text;
  return text;
}

struct Url {
  std::string text;
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

// WinHttpCrackUrl takes almost anything as a host name ("[::1" included).
Error checkHost(std::wstring_view host) {
  if (host.empty()) return Error::make("invalid URL: no host");
  bool bracketed = host.front() == L'[';
  if (bracketed && (host.size() < 3 || host.back() != L']')) {
    return Error::make("invalid URL: bad IPv6 address");
  }
  std::wstring_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  for (wchar_t c : inner) {
    if (c <= L' ' || c == 0x7f ||
        std::wstring_view(L"[]<>\"{}|\\^`/?#@").find(c) != std::wstring_view::npos) {
      return Error::make("invalid URL: bad host name");
    }
  }
  return {};
}

Result<Url> parseUrl(const std::string& text) {
  std::string scheme = urlScheme(text);
  if (scheme != "http" && scheme != "https") {
    return Error::make("unsupported protocol scheme \"" + scheme + "\"");
  }
  Url u;
  u.text = stripFragment(text);
  std::wstring wide = widen(u.text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = DWORD(-1);
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) {
    return Error::make("invalid URL: " + winhttpErrorText(GetLastError()));
  }
  u.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (Error err = checkHost(u.host)) return err;
  u.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  u.port = parts.nPort;
  u.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  u.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (u.pathAndQuery.empty() || u.pathAndQuery[0] != L'/') u.pathAndQuery.insert(0, L"/");
  return u;
}

// The time left before the deadline, at least 1 ms; nullopt when there is none.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool passed() const { return at && Clock::now() >= *at; }
  std::optional<int> leftMs() const {
    if (!at) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
    return int(std::clamp<long long>(ms, 1, 0x7fffffff));
  }
};

void limitAll(HINTERNET request, const Deadline& d) {
  if (auto ms = d.leftMs()) {
    // Name resolution keeps no limit of its own: the caller stops waiting at
    // the deadline anyway, and a limited lookup costs Wine's WinHTTP a
    // thread-pool thread that outlives the call.
    WinHttpSetTimeouts(request, 0, *ms, *ms, *ms);
    DWORD v = DWORD(*ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  }
}

void limitReceive(HINTERNET request, const Deadline& d) {
  if (auto ms = d.leftMs()) {
    DWORD v = DWORD(*ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
  }
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

bool followed(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A WinHTTP session shared by a client and the workers it may have abandoned.
struct Session {
  HINTERNET h = nullptr;
  ~Session() {
    if (h) WinHttpCloseHandle(h);
  }
};

// What the caller and the worker share. The caller may leave at the deadline;
// the worker then finds `abandoned` set and its handles closed, and ends when
// its blocked call returns.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::vector<HINTERNET> handles;  // open handles of the worker
  bool answered = false;           // the final status line is in `resp`
  HttpResponse resp;
  Error err;  // no answer arrived

  // Registers a handle the worker opened; null when the caller has already left.
  HINTERNET track(HINTERNET h) {
    std::lock_guard<std::mutex> lock(mu);
    if (h && abandoned) {
      WinHttpCloseHandle(h);
      return nullptr;
    }
    if (h) handles.push_back(h);
    return h;
  }
  // Closes a handle unless the caller closed it already.
  void release(HINTERNET h) {
    if (!h) return;
    std::lock_guard<std::mutex> lock(mu);
    auto it = std::find(handles.begin(), handles.end(), h);
    if (it == handles.end()) return;
    handles.erase(it);
    WinHttpCloseHandle(h);
  }
  void answer(int status) {
    std::lock_guard<std::mutex> lock(mu);
    resp.status = status;
    answered = true;
  }
  void append(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (!abandoned) resp.body.append(data, n);
  }
  size_t bodySize() {
    std::lock_guard<std::mutex> lock(mu);
    return resp.body.size();
  }
  void bodyFailed(Error e) {
    std::lock_guard<std::mutex> lock(mu);
    resp.bodyError = std::move(e);
  }
  void finish(Error e) {
    std::lock_guard<std::mutex> lock(mu);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
};

// A handle of the worker, closed when it goes out of scope.
struct Handle {
  Exchange& ex;
  const HINTERNET h;
  Handle(Exchange& exchange, HINTERNET handle) : ex(exchange), h(exchange.track(handle)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ex.release(h); }
};

// The error of a failed call; after the caller left it is never read.
Error callFailed(const std::string& what, const Deadline& deadline, std::chrono::seconds timeout,
                 DWORD code) {
  if (deadline.passed()) {
    return Error::make(what + ": timeout after " + std::to_string(timeout.count()) +
                       "s: " + failure(code));
  }
  return Error::make(what + ": " + failure(code));
}

// Reads the answer's body into the exchange, up to the request's limit.
void readBody(Exchange& ex, HINTERNET req, const HttpRequest& request, const Deadline& deadline,
              std::chrono::seconds timeout, const std::string& what) {
  std::string chunk;
  for (;;) {
    if (deadline.passed()) {
      ex.bodyFailed(Error::make(what + ": reading body: timeout after " +
                                std::to_string(timeout.count()) + "s"));
      return;
    }
    limitReceive(req, deadline);
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(req, &avail)) {
      ex.bodyFailed(Error::make(what + ": reading body: " + failure(GetLastError())));
      return;
    }
    if (avail == 0) break;
    chunk.resize(avail);
    DWORD got = 0;
    if (!WinHttpReadData(req, chunk.data(), avail, &got)) {
      ex.bodyFailed(Error::make(what + ": reading body: " + failure(GetLastError())));
      return;
    }
    if (got == 0) break;
    size_t have = ex.bodySize();
    if (request.maxBody && have + got > request.maxBody) {
      // Keep what fits and read no further.
      ex.append(chunk.data(), request.maxBody - have);
      ex.bodyFailed(Error::make(what + ": reading body: answer longer than " +
                                std::to_string(request.maxBody) + " bytes"));
      return;
    }
    ex.append(chunk.data(), got);
  }
  // WinHTTP ends a body quietly when the server hangs up early. With a length
  // that shows; a chunked body's missing last chunk does not (Wine ends it as
  // if it had come), so a chunked body cut before any data, which would read as
  // an empty answer, is taken as cut. A later cut leaves broken JSON.
  if (ex.bodySize() == 0) {
    auto coding = queryText(req, WINHTTP_QUERY_TRANSFER_ENCODING);
    if (coding && narrow(*coding).find("chunked") != std::string::npos) {
      ex.bodyFailed(Error::make(what + ": reading body: chunked answer ended without data"));
      return;
    }
  }
  if (auto length = queryText(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
    unsigned long long want = std::wcstoull(length->c_str(), nullptr, 10);
    size_t have = ex.bodySize();
    if (have < want) {
      ex.bodyFailed(Error::make(what + ": reading body: connection closed after " +
                                std::to_string(have) + " of " + std::to_string(want) + " bytes"));
    }
  }
}

// The whole exchange, redirects included; runs on the worker thread.
Error exchange(Exchange& ex, HINTERNET session, const HttpRequest& request, const Url& first,
               const Deadline& deadline, std::chrono::seconds timeout, const std::string& what) {
  std::string method = request.method;
  bool withBody = method == "POST";
  std::vector<HttpHeader> headers = request.headers;
  Url url = first;

  for (int hop = 0;; ++hop) {
    if (deadline.passed()) {
      return Error::make(what + ": timeout after " + std::to_string(timeout.count()) + "s");
    }

    // The portal's secrets stay with the origin the caller chose.
    bool home = hop == 0 || sameOrigin(request.url, url.text);
    std::wstring headerBlock;
    for (const auto& h : headers) {
      if (!home && isOriginBound(h.name)) continue;
      headerBlock += widen(h.name + ": " + h.value) + L"\r\n";
    }

    Handle connection(ex, WinHttpConnect(session, url.host.c_str(), url.port, 0));
    if (!connection.h) return Error::make(what + ": " + failure(GetLastError()));
    Handle req(ex, WinHttpOpenRequest(connection.h, widen(method).c_str(), url.pathAndQuery.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.https ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) return Error::make(what + ": " + failure(GetLastError()));
    // No kept-alive connection either: the next call is usually a whole interval
    // away, and a pooled connection keeps WinHTTP waking up to expire it.
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    if (!WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
      return Error::make(what + ": " + failure(GetLastError()));
    }
    limitAll(req.h, deadline);

    void* data = withBody ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD size = withBody ? DWORD(request.body.size()) : 0;
    if (!WinHttpSendRequest(
            req.h, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
            DWORD(headerBlock.size()), data, size, size, 0) ||
        !WinHttpReceiveResponse(req.h, nullptr)) {
      return callFailed(what, deadline, timeout, GetLastError());
    }

    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Error::make(what + ": " + failure(GetLastError()));
    }

    if (followed(status)) {
      if (auto location = queryText(req.h, WINHTTP_QUERY_LOCATION)) {
        if (hop == kMaxRedirects) return Error::make(what + ": stopped after 10 redirects");
        std::string target = resolveReference(url.text, narrow(*location));
        Result<Url> next = parseUrl(target);
        if (!next.ok()) return wrap(what + ": redirect to \"" + redactUrl(target) + "\"", next.err);
        if (status != 307 && status != 308 && method == "POST") {
          method = "GET";
          withBody = false;
          std::erase_if(headers, [](const HttpHeader& h) {
            return equalFoldAscii(h.name, "Content-Type") ||
                   equalFoldAscii(h.name, "Content-Length");
          });
        }
        url = std::move(next.value);
        continue;
      }
    }

    ex.answer(int(status));
    readBody(ex, req.h, request, deadline, timeout, what);
    return {};
  }
}

// What a worker needs, owned by the worker alone: it may outlive the call that
// started it and the client.
struct Task {
  std::shared_ptr<Exchange> ex;
  std::shared_ptr<Session> session;
  HttpRequest request;
  Url url;
  Deadline deadline;
  std::chrono::seconds timeout;
  std::string what;
};

DWORD WINAPI runTask(void* param) {
  std::unique_ptr<Task> t(static_cast<Task*>(param));
  t->ex->finish(
      exchange(*t->ex, t->session->h, t->request, t->url, t->deadline, t->timeout, t->what));
  return 0;
}

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<Session> session;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string what = requestLabel(request);
  if (request.method != "POST" && request.method != "GET") {
    return Error::make(what + ": unsupported method");
  }
  Result<Url> first = parseUrl(request.url);
  if (!first.ok()) return wrap(what, first.err);
  if (Error err = checkHeaders(request.headers)) return wrap(what, err);

  Deadline deadline;
  if (timeout.count() > 0) deadline.at = Clock::now() + timeout;

  if (!impl_->session) {
    auto session = std::make_shared<Session>();
    session->h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session->h) return Error::make(what + ": " + winhttpErrorText(GetLastError()));
    impl_->session = std::move(session);
  }

  auto ex = std::make_shared<Exchange>();
  auto* task = new Task{ex, impl_->session, request, first.value, deadline, timeout, what};
  HANDLE thread = CreateThread(nullptr, 0, runTask, task, 0, nullptr);
  if (!thread) {
    delete task;
    return Error::make(what + ": start worker: " + windowsErrorText(GetLastError()));
  }
  CloseHandle(thread);

  std::unique_lock<std::mutex> lock(ex->mu);
  auto finished = [&] { return ex->done; };
  if (deadline.at) {
    ex->cv.wait_until(lock, *deadline.at, finished);
  } else {
    ex->cv.wait(lock, finished);
  }
  if (ex->done) {
    if (ex->err) return ex->err;
    return std::move(ex->resp);
  }

  // Out of time: leave the worker behind. Closing its handles makes its call
  // return on Windows; elsewhere it ends when the server lets go.
  ex->abandoned = true;
  for (HINTERNET h : ex->handles) WinHttpCloseHandle(h);
  ex->handles.clear();
  std::string late = "timeout after " + std::to_string(timeout.count()) + "s";
  if (!ex->answered) return Error::make(what + ": " + late);
  HttpResponse resp = std::move(ex->resp);
  resp.bodyError = Error::make(what + ": reading body: " + late);
  return resp;
}

namespace {

// A handle of a download, which runs on the caller's thread: closed when it ends.
struct DownloadHandle {
  const HINTERNET h;
  explicit DownloadHandle(HINTERNET handle) : h(handle) {}
  DownloadHandle(const DownloadHandle&) = delete;
  DownloadHandle& operator=(const DownloadHandle&) = delete;
  ~DownloadHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

}  // namespace

Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall) {
  const std::string what = requestLabel(HttpRequest{"GET", url, {}, ""});
  Result<Url> u = parseUrl(url);
  if (!u.ok()) return wrap(what, u.err);
  auto fail = [&](const std::string& step) {
    return Error::make(what + ": " + step + failure(GetLastError()));
  };

  DownloadHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return fail("");
  DownloadHandle connection(WinHttpConnect(session.h, u.value.host.c_str(), u.value.port, 0));
  if (!connection.h) return fail("");
  DownloadHandle req(WinHttpOpenRequest(connection.h, L"GET", u.value.pathAndQuery.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        u.value.https ? WINHTTP_FLAG_SECURE : 0));
  if (!req.h) return fail("");
  // No headers of ours go anywhere, so WinHTTP may follow redirects itself
  // (never from HTTPS down to HTTP).
  DWORD maxRedirects = 10;
  WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects,
                   sizeof maxRedirects);
  DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // No overall limit: every blocking step gets `stall`, each read included.
  int stallMs = int(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall).count(), 1000, 0x7fffffff));
  WinHttpSetTimeouts(req.h, 0, stallMs, stallMs, stallMs);
  DWORD v = DWORD(stallMs);
  WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);

  if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0) ||
      !WinHttpReceiveResponse(req.h, nullptr)) {
    return fail("");
  }
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                           WINHTTP_NO_HEADER_INDEX)) {
    return fail("");
  }

  std::string buf(64 * 1024, '\0');
  unsigned long long received = 0;
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(req.h, buf.data(), DWORD(buf.size()), &got)) {
      return fail("reading body: ");
    }
    if (got == 0) break;
    received += got;
    if (Error err = sink(std::string_view(buf.data(), got))) return err;
  }
  // WinHTTP ends a body quietly when the server hangs up early.
  if (auto length = queryText(req.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
    unsigned long long want = std::wcstoull(length->c_str(), nullptr, 10);
    if (received < want) {
      return Error::make(what + ": reading body: connection closed after " +
                         std::to_string(received) + " of " + std::to_string(want) + " bytes");
    }
  }
  return int(status);
}

}  // namespace gux
