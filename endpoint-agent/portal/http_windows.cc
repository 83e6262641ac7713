// One round trip on WinHTTP, synchronous. WinHTTP follows no redirect and keeps
// no cookie: http.cc follows the redirects, so that the headers sent to each hop
// are its to choose. A deadline is kept by giving every blocking call only the
// time left, and by a watchdog: WinHTTP restarts a phase's timeout at every
// byte, so headers that trickle in would hold a call far beyond it. A round
// trip with a deadline runs on a worker thread that the caller stops waiting
// for at the deadline.
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/scoped_handle.h"
#include "base/text.h"
#include "base/win/win_error.h"
#include "portal/http_transport.h"
#include "portal/winhttp_windows.h"

// Missing from older mingw-w64 headers.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace gux {

namespace winhttp {

// WinHTTP's own codes have their texts in winhttp.dll, not in the system table.
std::string errorText(DWORD code) {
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
      {ERROR_WINHTTP_AUTODETECTION_FAILED, "autodetection failed"},
  };
  const char* name = nullptr;
  for (const auto& e : names) {
    if (e.code == code) name = e.name;
  }
  text = "WinHTTP error " + std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

std::string failure(DWORD code) {
  std::string text = errorText(code);
  if (code == ERROR_WINHTTP_TIMEOUT) text = "timeout: " + text;
  return text;
}

std::optional<std::wstring> headerText(HINTERNET request, DWORD what) {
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

HINTERNET WorkerState::track(HINTERNET h) {
  std::lock_guard<std::mutex> lock(mu);
  if (h && abandoned) {
    WinHttpCloseHandle(h);
    return nullptr;
  }
  if (h) handles.push_back(h);
  return h;
}

void WorkerState::release(HINTERNET h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(mu);
  auto it = std::find(handles.begin(), handles.end(), h);
  if (it == handles.end()) return;
  handles.erase(it);
  WinHttpCloseHandle(h);
}

void WorkerState::finish(Error e) {
  std::lock_guard<std::mutex> lock(mu);
  err = std::move(e);
  done = true;
  cv.notify_all();
}

namespace {

// What a worker thread owns: it may outlive the call that started it.
struct Task {
  std::shared_ptr<WorkerState> state;
  std::function<Error()> work;
};

DWORD WINAPI runTask(void* param) {
  std::unique_ptr<Task> t(static_cast<Task*>(param));
  t->state->finish(t->work());
  return 0;
}

// True when the machine has a static proxy (`netsh winhttp set proxy`).
bool hasStaticProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy;
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return named;
}

}  // namespace

Result<bool> runUntil(const std::shared_ptr<WorkerState>& state, std::function<Error()> work,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    // Nothing to stop waiting for: the caller's thread does the work.
    state->finish(work());
    return true;
  }
  auto* task = new Task{state, std::move(work)};
  HANDLE thread = CreateThread(nullptr, 0, runTask, task, 0, nullptr);
  if (!thread) {
    delete task;
    return Error::make("start worker: " + windowsErrorText(GetLastError()));
  }
  CloseHandle(thread);
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->cv.wait_until(lock, *deadline, [&] { return state->done; })) return true;
  // Out of time: leave the worker behind. Closing its handles makes its call
  // return on Windows; elsewhere it ends when the server lets go.
  state->abandoned = true;
  for (HINTERNET h : state->handles) WinHttpCloseHandle(h);
  state->handles.clear();
  return false;
}

// The system's proxy configuration, as other programs follow it. A static
// proxy is what an administrator sets for services: it is taken as it is, as
// before. Otherwise automatic resolution (auto-discovery, a PAC file, the
// user's settings), which Windows has from 8.1 on; older systems refuse that
// type and connect directly, as before.
HINTERNET openSession(SessionProxy* how) {
  SessionProxy ignored;
  if (!how) how = &ignored;
  if (!hasStaticProxy()) {
    *how = SessionProxy::kAutomatic;
    HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h || GetLastError() != ERROR_INVALID_PARAMETER) return h;
    *how = SessionProxy::kDirect;
  } else {
    *how = SessionProxy::kStatic;
  }
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

}  // namespace winhttp

namespace {

using winhttp::failure;
using winhttp::Session;
using winhttp::WorkerHandle;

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
    return Error::make("invalid URL: " + winhttp::errorText(GetLastError()));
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

// The limit of every blocking step of a hop, in ms: a download's stall limit,
// else the time left before the deadline; nullopt when there is none.
std::optional<DWORD> stepLimitMs(const HopLimits& limits) {
  std::optional<std::chrono::milliseconds> ms = limits.deadline.left();
  if (limits.stall.count() > 0) ms = limits.stall;
  if (!ms) return std::nullopt;
  return DWORD(std::clamp<long long>(ms->count(), 1, 0x7fffffff));
}

void limitAll(HINTERNET request, const HopLimits& limits) {
  if (auto ms = stepLimitMs(limits)) {
    // Name resolution keeps no limit of its own: the caller stops waiting at
    // the deadline anyway, and a limited lookup costs Wine's WinHTTP a
    // thread-pool thread that outlives the call.
    WinHttpSetTimeouts(request, 0, int(*ms), int(*ms), int(*ms));
    DWORD v = *ms;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  }
}

void limitReceive(HINTERNET request, const HopLimits& limits) {
  if (auto ms = stepLimitMs(limits)) {
    DWORD v = *ms;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
  }
}

// The status code of the answer the request holds; nullopt when it has none.
std::optional<DWORD> statusCode(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return status;
}

// What the caller and the worker of one round trip share; the worker's
// error (`err`) means no answer arrived.
struct Exchange : winhttp::WorkerState {
  const ChunkSink* sink = nullptr;  // the caller's: called only while it waits
  bool answered = false;            // the status line is in `reply`
  HopAnswer reply;

  void answer(int status, std::string location) {
    std::lock_guard<std::mutex> lock(mu);
    reply.status = status;
    reply.location = std::move(location);
    answered = true;
  }
  // Hands a body chunk to the caller's sink. False when reading stops: the
  // sink refused the chunk (its error is the body's) or the caller has left.
  bool deliver(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    if (abandoned) return false;
    if (Error e = (*sink)(chunk)) {
      reply.bodyError = std::move(e);
      return false;
    }
    return true;
  }
  void bodyFailed(Error e) {
    std::lock_guard<std::mutex> lock(mu);
    reply.bodyError = std::move(e);
  }
  void tooLong() {
    std::lock_guard<std::mutex> lock(mu);
    reply.overLimit = true;
  }
};

// The reason of a failed call; after the caller left it is never read.
Error callFailed(const Deadline& deadline, DWORD code) {
  if (deadline.passed()) return Error::make(deadline.timedOut().message() + ": " + failure(code));
  return Error::make(failure(code));
}

Error readFailed(DWORD code) {
  return Error::make("reading body: " + failure(code));
}

// Reads an answer of the portal's API: what WinHTTP has ready, each wait
// limited to the time left. False when the body stopped short.
bool readAvailable(Exchange& ex, HINTERNET req, const HopLimits& limits, uint64_t& received) {
  std::string chunk;
  for (;;) {
    if (limits.deadline.passed()) {
      ex.bodyFailed(wrap("reading body", limits.deadline.timedOut()));
      return false;
    }
    limitReceive(req, limits);
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(req, &avail)) {
      ex.bodyFailed(readFailed(GetLastError()));
      return false;
    }
    if (avail == 0) return true;
    chunk.resize(avail);
    DWORD got = 0;
    if (!WinHttpReadData(req, chunk.data(), avail, &got)) {
      ex.bodyFailed(readFailed(GetLastError()));
      return false;
    }
    if (got == 0) return true;
    received += got;
    if (!ex.deliver(std::string_view(chunk.data(), got))) return false;
  }
}

// Reads a download: 64 KiB at a time straight into WinHttpReadData, every wait
// limited by the stall limit. False when the body stopped short.
bool readStraight(Exchange& ex, HINTERNET req, uint64_t& received) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(req, buf.data(), DWORD(buf.size()), &got)) {
      ex.bodyFailed(readFailed(GetLastError()));
      return false;
    }
    if (got == 0) return true;
    received += got;
    if (!ex.deliver(std::string_view(buf.data(), got))) return false;
  }
}

// WinHTTP ends a body quietly when the server hangs up early. With a length
// that shows; a chunked body's missing last chunk does not (Wine ends it as if
// it had come), so a chunked body cut before any data, which would read as an
// empty answer, is taken as cut. A later cut leaves broken JSON, or a download
// whose digest is wrong.
Error checkComplete(HINTERNET req, uint64_t received) {
  if (received == 0) {
    auto coding = winhttp::headerText(req, WINHTTP_QUERY_TRANSFER_ENCODING);
    if (coding && narrow(*coding).find("chunked") != std::string::npos) {
      return Error::make("reading body: chunked answer ended without data");
    }
  }
  if (auto length = winhttp::headerText(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
    unsigned long long want = std::wcstoull(length->c_str(), nullptr, 10);
    if (received < want) {
      return Error::make("reading body: connection closed after " + std::to_string(received) +
                         " of " + std::to_string(want) + " bytes");
    }
  }
  return {};
}

// One round trip: on the worker thread when there is a deadline, else on the
// caller's.
Error runHop(Exchange& ex, HINTERNET session, const Hop& hop, const HopLimits& limits) {
  Result<Url> url = parseUrl(hop.url);
  if (!url.ok()) return url.err;
  std::wstring headerBlock;
  for (const auto& h : hop.headers) headerBlock += widen(h.name + ": " + h.value) + L"\r\n";

  WorkerHandle connection(ex, WinHttpConnect(session, url.value.host.c_str(), url.value.port, 0));
  if (!connection.h) return Error::make(failure(GetLastError()));
  WorkerHandle req(ex, WinHttpOpenRequest(connection.h, widen(hop.method).c_str(),
                                          url.value.pathAndQuery.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.value.https ? WINHTTP_FLAG_SECURE : 0));
  if (!req.h) return Error::make(failure(GetLastError()));
  // No kept-alive connection either: the next call is usually a whole interval
  // away, and a pooled connection keeps WinHTTP waking up to expire it.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  if (!WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
    return Error::make(failure(GetLastError()));
  }
  // WinHTTP's own redirect policy off too: every hop, one from https to http
  // included, goes back to http.cc's loop rather than ending in WinHTTP's bare
  // error 12156.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    return Error::make(failure(GetLastError()));
  }
  limitAll(req.h, limits);

  const bool post = hop.method == "POST";
  void* data = post ? const_cast<char*>(hop.body.data()) : WINHTTP_NO_REQUEST_DATA;
  DWORD size = post ? DWORD(hop.body.size()) : 0;
  if (!WinHttpSendRequest(req.h,
                          headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                          DWORD(headerBlock.size()), data, size, size, 0) ||
      !WinHttpReceiveResponse(req.h, nullptr)) {
    return callFailed(limits.deadline, GetLastError());
  }

  std::optional<DWORD> status = statusCode(req.h);
  if (!status) return Error::make(failure(GetLastError()));
  std::string location;
  if (auto value = winhttp::headerText(req.h, WINHTTP_QUERY_LOCATION)) {
    location = std::string(trimSpace(narrow(*value)));
  }
  ex.answer(int(*status), location);
  // Neither a redirect's body nor a proxy's refusal is read.
  if (followsRedirect(int(*status), location) || wantsProxyCredentials(int(*status))) return {};
  if (auto length = winhttp::headerText(req.h, WINHTTP_QUERY_CONTENT_LENGTH);
      length && announcesMoreThan(narrow(*length), limits.maxBody)) {
    ex.tooLong();
    return {};
  }

  uint64_t received = 0;
  bool whole = limits.stall.count() > 0 ? readStraight(ex, req.h, received)
                                        : readAvailable(ex, req.h, limits, received);
  if (whole) {
    if (Error err = checkComplete(req.h, received)) ex.bodyFailed(err);
  }
  return {};
}

}  // namespace

Error checkUrl(const std::string& url) {
  return parseUrl(url).err;
}

struct HttpTransport::State {
  std::shared_ptr<Session> session;
};

HttpTransport::HttpTransport() : state_(std::make_unique<State>()) {}
HttpTransport::~HttpTransport() = default;

Result<HopAnswer> HttpTransport::roundTrip(const Hop& hop, const HopLimits& limits,
                                           const ChunkSink& body) {
  if (!state_->session) {
    auto session = std::make_shared<Session>();
    session->reset(winhttp::openSession());
    if (!session->isValid()) return Error::make(winhttp::errorText(GetLastError()));
    state_->session = std::move(session);
  }

  auto ex = std::make_shared<Exchange>();
  ex->sink = &body;
  // The worker owns what it needs: it may outlive this call and the client.
  Result<bool> finished = winhttp::runUntil(
      ex,
      [ex, session = state_->session, hop, limits] {
        return runHop(*ex, session->get(), hop, limits);
      },
      limits.deadline.at);
  if (!finished.ok()) return finished.err;

  std::lock_guard<std::mutex> lock(ex->mu);
  if (finished.value) {
    if (ex->err) return ex->err;
    return std::move(ex->reply);
  }
  // Out of time: the worker was left behind.
  if (!ex->answered) return limits.deadline.timedOut();
  HopAnswer late = ex->reply;
  late.bodyError = wrap("reading body", limits.deadline.timedOut());
  return late;
}

}  // namespace gux
