#include "portal/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "portal/http_transport.h"

namespace gux {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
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
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

}  // namespace

std::string requestLabel(const HttpRequest& request) {
  std::string method = request.method;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') method[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') method[i] = static_cast<char>(c - 'A' + 'a');
  }
  return method + " \"" + redactUrl(request.url) + "\"";
}

std::string redactUrl(std::string_view url) {
  std::string out;
  size_t pathStart = 0;
  const std::string scheme = urlScheme(url);
  if (!scheme.empty() && url.substr(scheme.size(), 3) == "://") {
    size_t start = scheme.size() + 3;
    size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    out = std::string(url.substr(0, start));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += "***";
      authority = authority.substr(at);
    }
    out += authority;
    pathStart = end;
  }
  std::string_view rest = url.substr(pathStart);
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

bool breaksHeader(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error checkHeaders(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    bool badName = h.name.empty() ||
                   h.name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos;
    if (badName) return Error::make("invalid header name \"" + h.name + "\"");
    if (breaksHeader(h.value)) {
      return Error::make("header " + h.name + ": value holds a control character");
    }
  }
  return {};
}

bool isOriginBound(std::string_view headerName) {
  return equalFoldAscii(headerName, "Authorization") ||
         equalFoldAscii(headerName, "x-vercel-protection-bypass");
}

std::string urlOrigin(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {};
  unsigned long number = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5) return {};
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return {};
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535) return {};
  }
  return scheme + "://" + lower(host) + ":" + std::to_string(number);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  std::string origin = urlOrigin(a);
  return !origin.empty() && origin == urlOrigin(b);
}

namespace {

// A dotted-quad IPv4 address in 127.0.0.0/8, written canonically: four decimal
// parts, no leading zeros, so no resolver reads it as a name or in octal.
bool isLoopbackIPv4(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool digits = !part.empty() && part.size() <= 3 &&
                  part.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The host of an origin as urlOrigin writes it ("http://[::1]:80" -> "[::1]").
std::string_view originHost(std::string_view origin) {
  size_t start = origin.find("://") + 3;
  return origin.substr(start, origin.rfind(':') - start);
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || isLoopbackIPv4(host);
}

}  // namespace

Error checkPortalUrl(std::string_view portal) {
  const std::string scheme = urlScheme(portal);
  const std::string origin = urlOrigin(portal);
  // A backslash is read as a path separator by some URL parsers and not by
  // others: which host it names is not certain.
  bool usable = !origin.empty() && portal.find('\\') == std::string_view::npos;
  if (usable && (scheme == "https" || isLoopbackHost(originHost(origin)))) return {};
  return Error::make("portal \"" + redactUrl(portal) +
                     "\": not an https:// URL (plain http:// only to a loopback host)");
}

std::string urlScheme(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return "";
  std::string s(url.substr(0, i));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string stripFragment(std::string_view url) {
  return std::string(url.substr(0, url.find('#')));
}

std::string resolveReference(const std::string& base, std::string_view ref) {
  std::string r = stripFragment(ref);
  if (!urlScheme(r).empty()) return r;
  std::string scheme = urlScheme(base);
  size_t authStart = scheme.size() + 3;  // after "scheme://"
  size_t pathStart = base.find_first_of("/?", authStart);
  if (pathStart == std::string::npos) pathStart = base.size();
  std::string origin = base.substr(0, pathStart);
  size_t queryStart = base.find('?', pathStart);
  std::string path = base.substr(pathStart, queryStart - std::min(queryStart, pathStart));
  if (path.empty()) path.push_back('/');

  if (r.rfind("//", 0) == 0) return scheme + ":" + r;
  if (r.empty()) return stripFragment(base);
  size_t q = r.find('?');
  std::string refPath = r.substr(0, q);
  std::string refQuery = q == std::string::npos ? "" : r.substr(q);
  if (refPath.empty()) return origin + path + refQuery;
  if (refPath[0] != '/') refPath = path.substr(0, path.rfind('/') + 1) + refPath;
  return origin + removeDots(refPath) + refQuery;
}

Deadline Deadline::after(std::chrono::seconds limit) {
  Deadline d;
  d.limit = limit;
  if (limit.count() > 0) d.at = std::chrono::steady_clock::now() + limit;
  return d;
}

bool Deadline::passed() const {
  return at && std::chrono::steady_clock::now() >= *at;
}

std::optional<std::chrono::milliseconds> Deadline::left() const {
  if (!at) return std::nullopt;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
  return std::max(ms, std::chrono::milliseconds(1));
}

Error Deadline::timedOut() const {
  return Error::make("timeout after " + std::to_string(limit.count()) + "s");
}

bool wantsProxyCredentials(int status) {
  return status == 407;
}

bool followsRedirect(int status, std::string_view location) {
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !trimSpace(location).empty();
}

bool announcesMoreThan(std::string_view contentLength, uint64_t maxBody) {
  std::string_view digits = trimSpace(contentLength);
  if (maxBody == 0 || digits.empty() || digits.front() == '-') return false;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (end != digits.data() + digits.size()) return false;
  // Beyond 64 bits is more than any limit.
  return ec == std::errc::result_out_of_range || (ec == std::errc() && length > maxBody);
}

Error answerTooLong(uint64_t maxBody) {
  return Error::make("reading body: answer longer than " + std::to_string(maxBody) + " bytes");
}

Result<Hop> nextHop(const Hop& hop, int status, std::string_view location) {
  Hop next = hop;
  next.url = resolveReference(hop.url, trimSpace(location));
  if (Error err = checkUrl(next.url)) {
    return wrap("redirect to \"" + redactUrl(next.url) + "\"", err);
  }
  if (urlScheme(hop.url) == "https" && urlScheme(next.url) != "https") {
    return Error::make("redirect from https to http refused");
  }
  if (hop.method == "POST" && status != 307 && status != 308) {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const HttpHeader& h) {
      return equalFoldAscii(h.name, "Content-Type") || equalFoldAscii(h.name, "Content-Length");
    });
  }
  return next;
}

namespace {

constexpr int kMaxRedirects = 10;

// Sends `first` and follows the redirects of its answers: the one redirect loop
// of both platforms. Only the final answer's body reaches `body`. Every hop is
// bounded by the same deadline, and origin-bound headers go only to the
// origin `first` went to. Errors are labelled with `what`.
Result<HopAnswer> exchange(HttpTransport& transport, Hop first, const HopLimits& limits,
                           const ChunkSink& body, const std::string& what) {
  const std::string origin = first.url;
  Hop hop = std::move(first);
  for (int redirects = 0;; ++redirects) {
    if (limits.deadline.passed()) return wrap(what, limits.deadline.timedOut());
    Hop sent = hop;
    if (redirects > 0 && !sameOrigin(origin, hop.url)) {
      std::erase_if(sent.headers, [](const HttpHeader& h) { return isOriginBound(h.name); });
    }
    auto answer = transport.roundTrip(sent, limits, body);
    if (!answer.ok()) return wrap(what, answer.err);
    HopAnswer& got = answer.value;
    // Not a status of the server's: no caller may take it for the portal's answer.
    if (wantsProxyCredentials(got.status)) {
      return wrap(what, Error::make("proxy authentication required"));
    }
    if (!followsRedirect(got.status, got.location)) {
      if (got.overLimit) got.bodyError = answerTooLong(limits.maxBody);
      return answer;
    }
    if (redirects == kMaxRedirects) {
      return Error::make(what + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto next = nextHop(hop, got.status, got.location);
    if (!next.ok()) return wrap(what, next.err);
    hop = std::move(next.value);
  }
}

// Collects a body of at most `maxBody` bytes (zero: no limit); of the chunk
// that crosses the limit, what fits is kept, and `over` is set.
ChunkSink collectInto(std::string& out, size_t maxBody, bool& over) {
  return [&out, maxBody, &over](std::string_view chunk) {
    if (maxBody && out.size() + chunk.size() > maxBody) {
      out.append(chunk.substr(0, maxBody - out.size()));
      over = true;
      return answerTooLong(maxBody);
    }
    out.append(chunk);
    return Error();
  };
}

}  // namespace

HttpClient::HttpClient() : transport_(std::make_unique<HttpTransport>()) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string what = requestLabel(request);
  if (request.method != "POST" && request.method != "GET") {
    return Error::make(what + ": unsupported method");
  }
  if (Error err = checkUrl(request.url)) return wrap(what, err);
  if (Error err = checkHeaders(request.headers)) return wrap(what, err);

  HttpResponse resp;
  Hop first{request.method, stripFragment(request.url), request.headers,
            request.method == "POST" ? request.body : std::string()};
  bool cut = false;
  HopLimits limits{Deadline::after(timeout), {}, request.maxBody};
  auto answer = exchange(*transport_, std::move(first), limits,
                         collectInto(resp.body, request.maxBody, cut), what);
  if (!answer.ok()) return answer.err;
  resp.status = answer.value.status;
  resp.bodyError = wrap(what, answer.value.bodyError);
  resp.overLimit = cut || answer.value.overLimit;
  return resp;
}

Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall) {
  const std::string what = requestLabel(HttpRequest{"GET", url, {}, ""});
  if (Error err = checkUrl(url)) return wrap(what, err);
  // The sink's own error goes back as it is, with no label of ours.
  Error refused;
  ChunkSink body = [&](std::string_view chunk) { return refused = sink(chunk); };
  HttpTransport transport;
  HopLimits limits{{}, std::max(stall, std::chrono::seconds(1))};
  auto answer = exchange(transport, {"GET", stripFragment(url), {}, {}}, limits, body, what);
  if (!answer.ok()) return answer.err;
  if (refused) return refused;
  if (answer.value.bodyError) return wrap(what, answer.value.bodyError);
  return answer.value.status;
}

}  // namespace gux
