// What http.cc asks of a platform's HTTP stack: one round trip at a time. The
// redirect policy that strings round trips together is http.cc's alone; the
// platform halves (http_posix.cc on libcurl, http_windows.cc on WinHTTP) follow
// no redirect, add no header and keep no cookie of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "portal/http.h"

namespace gux {

// When a whole exchange, redirects included, must be over.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;  // none: no limit
  std::chrono::seconds limit{0};                            // as the caller set it

  // `limit` from now; zero means no limit.
  static Deadline after(std::chrono::seconds limit);
  bool passed() const;
  // The time left, at least 1 ms; nullopt when there is no limit.
  std::optional<std::chrono::milliseconds> left() const;
  // "timeout after 30s", the reason every platform gives for a passed deadline.
  Error timedOut() const;
};

// How long a round trip may take: until the exchange's deadline, or, for a
// download, which has none, as long as no step waits `stall` for a byte. And
// how long an answer may be.
struct HopLimits {
  Deadline deadline;
  std::chrono::seconds stall{0};  // nonzero for downloads only
  // An answer whose Content-Length is above it is not read; zero: no limit.
  // What arrives is counted by the caller's sink.
  uint64_t maxBody = 0;
};

// One request exactly as it goes on the wire.
struct Hop {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute, accepted by checkUrl, no fragment
  std::vector<HttpHeader> headers;
  std::string body;  // sent with a POST, also when empty
};

// What one round trip brought back.
struct HopAnswer {
  int status = 0;
  std::string location;  // the Location header's value, trimmed; "" when none
  // Why the body stopped short: the transport's failure ("reading body: ...")
  // or, as it was returned, the error of the sink that refused a chunk.
  Error bodyError;
  // The answer announced a body longer than HopLimits::maxBody: none was read.
  bool overLimit = false;
};

// True for an answer the client follows to its Location: a 301, 302, 303, 307
// or 308 that names one. Its body is never read.
bool followsRedirect(int status, std::string_view location);

// Refuses, before anything is sent, what the platform cannot send to: anything
// but an absolute http(s) URL with a usable host. Defined by each platform.
Error checkUrl(const std::string& url);

// The hop that follows a redirect answer to `hop`: the Location made absolute
// against its URL and checked (never an http URL after an https one: an
// attacker on the path could answer it), and a POST turned into a GET without
// body, Content-Type or Content-Length on a 301, 302 or 303. The error says
// why it is not followed.
Result<Hop> nextHop(const Hop& hop, int status, std::string_view location);

// True when a Content-Length value announces more than `maxBody` bytes (zero:
// no limit). A value that is no number announces nothing.
bool announcesMoreThan(std::string_view contentLength, uint64_t maxBody);
// "reading body: answer longer than N bytes", for an answer announced or found
// to be longer than the limit.
Error answerTooLong(uint64_t maxBody);

// A platform's connection state kept between round trips: a curl handle and
// its connection cache, or a WinHTTP session. Nothing is opened before the
// first round trip.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `hop` as it is, with no redirect followed and no header added, and
  // waits for the answer's status line and headers within `limits`. Unless the
  // answer is a redirect to follow, its body goes to `body` chunk by chunk;
  // a sink's error stops the reading. The error means no answer arrived; its
  // text is the reason alone, without the request's label.
  Result<HopAnswer> roundTrip(const Hop& hop, const HopLimits& limits, const ChunkSink& body);

 private:
  struct State;  // the platform's handles
  std::unique_ptr<State> state_;
};

}  // namespace gux
