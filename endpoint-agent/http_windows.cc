// HttpClient on WinHTTP, synchronous. Redirects are followed here rather than by
// WinHTTP so that the headers sent to each hop are ours to choose, and the
// overall deadline is kept by giving every blocking call only the time left.
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "http.h"
#include "text.h"
#include "win_error.h"

namespace gux {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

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

  // Where credentials may go: same scheme, host and port.
  bool sameOrigin(const Url& o) const {
    return https == o.https && port == o.port && equalFoldAscii(narrow(host), narrow(o.host));
  }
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
    WinHttpSetTimeouts(request, *ms, *ms, *ms, *ms);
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

}  // namespace

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  ~Impl() {
    if (session) WinHttpCloseHandle(session);
  }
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

  Deadline deadline;
  if (timeout.count() > 0) deadline.at = Clock::now() + timeout;
  auto timedOut = [&] {
    return Error::make(what + ": timeout after " + std::to_string(timeout.count()) + "s");
  };

  if (!impl_->session) {
    impl_->session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
    if (!impl_->session) return Error::make(what + ": " + winhttpErrorText(GetLastError()));
  }

  std::string method = request.method;
  bool withBody = method == "POST";
  std::vector<HttpHeader> headers = request.headers;
  Url url = first.value;

  for (int hop = 0;; ++hop) {
    if (deadline.passed()) return timedOut();

    std::wstring headerBlock;
    for (const auto& h : headers) {
      // Credentials stay with the origin the caller chose.
      if (!url.sameOrigin(first.value) && equalFoldAscii(h.name, "Authorization")) continue;
      headerBlock += widen(h.name + ": " + h.value) + L"\r\n";
    }

    Handle connection(WinHttpConnect(impl_->session, url.host.c_str(), url.port, 0));
    if (!connection.h) return Error::make(what + ": " + failure(GetLastError()));
    Handle req(WinHttpOpenRequest(connection.h, widen(method).c_str(), url.pathAndQuery.c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  url.https ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) return Error::make(what + ": " + failure(GetLastError()));
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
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
      DWORD code = GetLastError();
      if (deadline.passed()) return Error::make(timedOut().message() + ": " + failure(code));
      return Error::make(what + ": " + failure(code));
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
        if (!next.ok()) return wrap(what + ": redirect to \"" + target + "\"", next.err);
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

    HttpResponse resp;
    resp.status = int(status);
    for (;;) {
      if (deadline.passed()) {
        resp.bodyError = Error::make(what + ": reading body: timeout after " +
                                     std::to_string(timeout.count()) + "s");
        break;
      }
      limitReceive(req.h, deadline);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(req.h, &avail)) {
        resp.bodyError = Error::make(what + ": reading body: " + failure(GetLastError()));
        break;
      }
      if (avail == 0) break;
      size_t have = resp.body.size();
      resp.body.resize(have + avail);
      DWORD got = 0;
      if (!WinHttpReadData(req.h, resp.body.data() + have, avail, &got)) {
        resp.body.resize(have);
        resp.bodyError = Error::make(what + ": reading body: " + failure(GetLastError()));
        break;
      }
      resp.body.resize(have + got);
      if (got == 0) break;
    }
    // WinHTTP ends a body quietly when the server hangs up early.
    if (!resp.bodyError) {
      if (auto length = queryText(req.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
        unsigned long long want = std::wcstoull(length->c_str(), nullptr, 10);
        if (resp.body.size() < want) {
          resp.bodyError = Error::make(what + ": reading body: connection closed after " +
                                       std::to_string(resp.body.size()) + " of " +
                                       std::to_string(want) + " bytes");
        }
      }
    }
    return resp;
  }
}

}  // namespace gux
