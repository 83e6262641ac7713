/*
 * Carries an HTTP request through the platform transport and its redirects. send checks the
 * method, URL and headers, then hands the first hop to exchange, with a deadline from timeout and
 * a sink that keeps at most maxBody bytes. streamGet uses the same loop with a stall bound and the
 * caller's sink. exchange sends one hop at a time and stops on a non-redirect answer, a 407, or a
 * redirect after ten followed; otherwise nextHop gives the next URL and method. Origin-bound
 * headers are dropped on any hop whose origin differs from the first URL.
 */
#include "portal/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "portal/http_transport.h"

namespace gux {

// Example: method "post" labels as Post and "GET" as Get; only ASCII letters change.
std::string requestLabel(const HttpRequest& request) {
  std::string method = request.method;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') method[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') method[i] = static_cast<char>(c - 'A' + 'a');
  }
  return method + " \"" + redactUrl(request.url) + "\"";
}

Error checkHeaders(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    // The explicit length 6 keeps the NUL inside the set. Without it the view would end at the
    // NUL, and space and tab would pass in names.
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

Deadline Deadline::after(std::chrono::seconds limit) {
  Deadline d;
  d.limit = limit;
  // A zero or negative limit leaves at empty: passed() is then never true and left() gives no
  // bound.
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
  // The clamp to 1 ms means a deadline that passes between the check in exchange and the transfer
  // still gives the transport a positive bound, never zero or a negative value.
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
  // A redirect status with no usable Location is not followed; it becomes the final answer.
  return redirect && !trimSpace(location).empty();
}

bool announcesMoreThan(std::string_view contentLength, uint64_t maxBody) {
  std::string_view digits = trimSpace(contentLength);
  // Zero means no limit. An empty or negative length announces nothing, which leaves the byte
  // count in collectInto to catch an overlong body.
  if (maxBody == 0 || digits.empty() || digits.front() == '-') return false;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Trailing text such as "12x", or no digits at all, makes the length unusable, so nothing is
  // announced.
  if (end != digits.data() + digits.size()) return false;
  // Beyond 64 bits is more than any limit.
  return ec == std::errc::result_out_of_range || (ec == std::errc() && length > maxBody);
}

Error answerTooLong(uint64_t maxBody) {
  return Error::make("reading body: answer longer than " + std::to_string(maxBody) + " bytes");
}

Result<Hop> nextHop(const Hop& hop, int status, std::string_view location) {
  Hop next = hop;
  // Resolved against the current hop's URL, not the first one.
  next.url = resolveReference(hop.url, trimSpace(location));
  if (Error err = checkUrl(next.url)) {
    return wrap("redirect to \"" + redactUrl(next.url) + "\"", err);
  }
  // Only a step down is refused; an http hop may move to https.
  if (urlScheme(hop.url) == "https" && urlScheme(next.url) != "https") {
    return Error::make("redirect from https to http refused");
  }
  // Example: a POST answered by 302 goes on as a GET without body or content headers, while 307
  // and 308 repeat the POST with its body.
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
  // The origin stays the first URL's for the whole chain, not the previous hop's.
  const std::string origin = first.url;
  Hop hop = std::move(first);
  for (int redirects = 0;; ++redirects) {
    if (limits.deadline.passed()) return wrap(what, limits.deadline.timedOut());
    // Headers are removed from a copy only: hop keeps them, so a chain that comes back to the
    // first origin sends them again.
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
      // An announced overlength becomes the same error the collector raises, so callers meet one
      // kind of failure.
      if (got.overLimit) got.bodyError = answerTooLong(limits.maxBody);
      return answer;
    }
    // redirects counts hops already followed and the first request runs with 0, so an answer still
    // redirecting after ten follows ends the chain.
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
  // out and over are captured by reference and must outlive the sink; send keeps both alive for
  // the whole exchange.
  return [&out, maxBody, &over](std::string_view chunk) {
    // Example: with maxBody 10, out holding 8 and a 5-byte chunk, 2 bytes are kept, over is set
    // and the error stops the transfer.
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
  // A GET never carries a body, even if one was set, and the fragment is removed before the URL is
  // sent.
  Hop first{request.method, stripFragment(request.url), request.headers,
            request.method == "POST" ? request.body : std::string()};
  bool cut = false;
  // The stall bound stays empty, so the deadline alone limits the exchange.
  HopLimits limits{Deadline::after(timeout), {}, request.maxBody};
  auto answer = exchange(*transport_, std::move(first), limits,
                         collectInto(resp.body, request.maxBody, cut), what);
  if (!answer.ok()) return answer.err;
  resp.status = answer.value.status;
  resp.bodyError = wrap(what, answer.value.bodyError);
  // cut marks a body that grew past the limit while being read, overLimit one announced as longer;
  // either counts.
  resp.overLimit = cut || answer.value.overLimit;
  return resp;
}

Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall) {
  // A request built only to reuse the label format.
  const std::string what = requestLabel(HttpRequest{"GET", url, {}, ""});
  if (Error err = checkUrl(url)) return wrap(what, err);
  // The sink's own error goes back as it is, with no label of ours.
  Error refused;
  // Each chunk's verdict is kept so that a sink refusal can be told apart from the body error,
  // which the transport may also fill with it.
  ChunkSink body = [&](std::string_view chunk) { return refused = sink(chunk); };
  HttpTransport transport;
  // No deadline and no body limit: only the stall bound, raised to at least one second, stops a
  // slow download.
  HopLimits limits{{}, std::max(stall, std::chrono::seconds(1))};
  auto answer = exchange(transport, {"GET", stripFragment(url), {}, {}}, limits, body, what);
  if (!answer.ok()) return answer.err;
  // The sink's error is checked first and returned without a label.
  if (refused) return refused;
  if (answer.value.bodyError) return wrap(what, answer.value.bodyError);
  return answer.value.status;
}

}  // namespace gux
