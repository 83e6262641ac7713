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

// send counts the first request as hop 0, so ten redirects are followed and an eleventh is
// refused.
constexpr int kMaxRedirects = 10;

// Owns one WinHTTP handle and closes it at scope end; it cannot be copied, so each handle is
// closed once. In send, req is declared after connection, so the request closes before its
// connection.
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
  // Codes outside WinHTTP's range are looked up in the system's table through windowsErrorText.
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return windowsErrorText(code);
  std::string text;
  wchar_t* buf = nullptr;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = mod ? FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr)
                : 0;
  // The message comes back wide and ends with a line break; it is narrowed and trimmed.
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
  // Any code still gets its number, with a name in parentheses when the list above has one.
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

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // These are RFC 3986 scheme characters: a letter first, then letters, digits, '+', '-' and '.'.
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The scheme of an absolute URL ("" for a relative reference), lowercased.
std::string schemeOf(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return "";
  std::string s(url.substr(0, i));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stripFragment(std::string_view url) {
  // Everything from the first '#' on is dropped; without one, find returns npos and the whole
  // string is kept.
  return std::string(url.substr(0, url.find('#')));
}

// RFC 3986 dot-segment removal for a path that starts with '/'.
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> segs;
  bool trailing = false;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
    // '..' removes the previous segment but never climbs above the root. A path that ends in '.'
    // or '..' keeps a trailing '/'. So "/a/b/../c/." collects a and c, sets trailing, and gives
    // "/a/c/".
    if (seg == "." || seg == "..") {
      if (seg == ".." && !segs.empty()) segs.pop_back();
      trailing = last;
    } else {
      segs.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  // When no segment remains, as for "/..", the result is the root "/".
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

// A Location value made absolute against the URL it came from.
std::string resolve(const std::string& base, std::string_view ref) {
  std::string r = stripFragment(ref);
  if (!schemeOf(r).empty()) return r;
  std::string scheme = schemeOf(base);
  size_t authStart = scheme.size() + 3;  // after "scheme://"
  // The authority ends at the first '/' or '?'; with neither, the whole base is the origin.
  size_t pathStart = base.find_first_of("/?", authStart);
  if (pathStart == std::string::npos) pathStart = base.size();
  std::string origin = base.substr(0, pathStart);
  size_t queryStart = base.find('?', pathStart);
  // When there is no query, queryStart is npos, the length becomes huge and substr takes the rest
  // of the string.
  std::string path = base.substr(pathStart, queryStart - std::min(queryStart, pathStart));
  if (path.empty()) path.push_back('/');

  // A network-path reference such as "//host/x" keeps only the base's scheme.
  if (r.rfind("//", 0) == 0) return scheme + ":" + r;
  // An empty reference, including one that was only a fragment, means the base itself.
  if (r.empty()) return stripFragment(base);
  size_t q = r.find('?');
  std::string refPath = r.substr(0, q);
  std::string refQuery = q == std::string::npos ? "" : r.substr(q);
  // A query-only reference such as "?q" keeps the base's path.
  if (refPath.empty()) return origin + path + refQuery;
  if (refPath[0] != '/') refPath = path.substr(0, path.rfind('/') + 1) + refPath;
  return origin + removeDots(refPath) + refQuery;
}

// text is the URL without its fragment and serves as the base for the next redirect. port is the
// number WinHttpCrackUrl filled in, which is the scheme's default when the URL gives none.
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
  // A bracketed host must hold at least one character between '[' and ']'.
  if (bracketed && (host.size() < 3 || host.back() != L']')) {
    return Error::make("invalid URL: bad IPv6 address");
  }
  std::wstring_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  for (wchar_t c : inner) {
    // Control characters, space, DEL and URL delimiters are refused anywhere in the name, inside
    // brackets as well.
    if (c <= L' ' || c == 0x7f ||
        std::wstring_view(L"[]<>\"{}|\\^`/?#@").find(c) != std::wstring_view::npos) {
      return Error::make("invalid URL: bad host name");
    }
  }
  return {};
}

Result<Url> parseUrl(const std::string& text) {
  std::string scheme = schemeOf(text);
  if (scheme != "http" && scheme != "https") {
    return Error::make("unsupported protocol scheme \"" + scheme + "\"");
  }
  Url u;
  u.text = stripFragment(text);
  std::wstring wide = widen(u.text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into `wide` instead of
  // copying. The parts are copied out below, while `wide` is still alive.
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
  // This is empty when the client has no timeout, and then no WinHTTP timeout is changed.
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
    // Resolve, connect, send and receive, plus the wait for response headers, all get the time
    // left when the hop's request is opened.
    WinHttpSetTimeouts(request, *ms, *ms, *ms, *ms);
    DWORD v = DWORD(*ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  }
}

void limitReceive(HINTERNET request, const Deadline& d) {
  if (auto ms = d.leftMs()) {
    DWORD v = DWORD(*ms);
    // This is called before each body read, so later reads get less time as the deadline nears.
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
  }
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  // The first call only learns the size in bytes; a missing header or any other failure gives
  // nullopt.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // One extra wide character leaves room for the terminator. The size returned on success excludes
  // it, and the string is cut to that size.
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

bool followed(DWORD status) {
  // Only these statuses are followed, and only when a Location header comes with them; 300, 304
  // and any other status are returned as responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// One session per client, opened by the first send and reused by every later send; it is closed
// with the client.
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
  // The method must match exactly: "get" is refused.
  if (request.method != "POST" && request.method != "GET") {
    return Error::make(what + ": unsupported method");
  }
  Result<Url> first = parseUrl(request.url);
  if (!first.ok()) return wrap(what, first.err);

  Deadline deadline;
  // A timeout of zero or less sets no deadline.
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
  // These are copies, because a redirect may change the method, body and headers. `first` stays
  // the origin that Authorization is tied to.
  std::vector<HttpHeader> headers = request.headers;
  Url url = first.value;

  // Each hop opens its own connection and request; both are closed when the iteration ends.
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
    // WinHTTP's own redirects and cookie handling are off, so every hop and every header is chosen
    // here.
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
      return Error::make(what + ": " + failure(GetLastError()));
    }
    // This is set per hop, so each hop gets only what is left of the single deadline.
    limitAll(req.h, deadline);

    // While withBody holds, the same body is sent on every hop; after a switch to GET, none is.
    void* data = withBody ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD size = withBody ? DWORD(request.body.size()) : 0;
    if (!WinHttpSendRequest(
            req.h, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
            DWORD(headerBlock.size()), data, size, size, 0) ||
        !WinHttpReceiveResponse(req.h, nullptr)) {
      DWORD code = GetLastError();
      // A failure after the deadline has passed is reported as the timeout, with the transport's
      // reason appended.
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
        // The limit is checked only when there is a redirect to follow, so a final answer at hop
        // 10 is still returned.
        if (hop == kMaxRedirects) return Error::make(what + ": stopped after 10 redirects");
        // The Location is resolved against this hop's URL, not the first one.
        std::string target = resolve(url.text, narrow(*location));
        Result<Url> next = parseUrl(target);
        // A target that does not parse, such as one with another scheme, fails the whole send.
        if (!next.ok()) return wrap(what + ": redirect to \"" + target + "\"", next.err);
        // 301, 302 and 303 turn a POST into a GET with no body and no body headers; 307 and 308
        // send the POST again unchanged.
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

    // From here the response is final. Its status is returned even when reading the body fails,
    // with the failure in bodyError rather than as an error result.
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
      // Zero available bytes mean the body has ended.
      if (avail == 0) break;
      size_t have = resp.body.size();
      // The body grows by what WinHTTP reports as available and is cut back to what was actually
      // read.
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
        // A value that does not parse reads as 0 and never fails the check; a response without the
        // header is not checked at all.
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

// Unlike send, each call opens and closes its own session and has no overall deadline. Each chunk
// goes to the sink as it arrives, so only one 64 KiB buffer is held.
Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall) {
  const std::string what = requestLabel(HttpRequest{"GET", url, {}, ""});
  Result<Url> u = parseUrl(url);
  if (!u.ok()) return wrap(what, u.err);
  // GetLastError is read when fail runs, so fail must be called right after the failing call.
  // `step` is empty until the body is being read.
  auto fail = [&](const std::string& step) {
    return Error::make(what + ": " + step + failure(GetLastError()));
  };

  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return fail("");
  Handle connection(WinHttpConnect(session.h, u.value.host.c_str(), u.value.port, 0));
  if (!connection.h) return fail("");
  Handle req(WinHttpOpenRequest(connection.h, L"GET", u.value.pathAndQuery.c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                u.value.https ? WINHTTP_FLAG_SECURE : 0));
  if (!req.h) return fail("");
  // No headers of ours go anywhere, so WinHTTP may follow redirects itself
  // (never from HTTPS down to HTTP).
  DWORD maxRedirects = 10;
  WinHttpSetOption(req.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects,
                   sizeof maxRedirects);
  // No overall limit: every blocking step gets `stall`, each read included.
  int stallMs = int(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall).count(), 1000, 0x7fffffff));
  // Name resolution gets 0 here; connect, send and receive each get stallMs.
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
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(req.h, &avail)) return fail("reading body: ");
    if (avail == 0) break;
    DWORD got = 0;
    // At most the buffer's 64 KiB is read at a time, even when more is available.
    if (!WinHttpReadData(req.h, buf.data(), std::min<DWORD>(avail, DWORD(buf.size())), &got)) {
      return fail("reading body: ");
    }
    if (got == 0) break;
    received += got;
    // A sink error stops the download and is returned as it is, without the request label.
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
  // Any status comes back, 4xx and 5xx included, after its body has gone to the sink; the caller
  // must check it.
  return int(status);
}

}  // namespace gux
