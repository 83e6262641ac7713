// A small HTTP(S) client: WinHTTP on Windows, libcurl elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace gux {

class HttpTransport;  // the platform's half, in http_transport.h

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  std::string body;  // sent with POST, also when empty
  // The most answer body bytes to read; zero means no limit. An answer that
  // announces more is not read at all; one that grows past it is cut there.
  // Both are reported in bodyError.
  size_t maxBody = 0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // A failure while reading the body; `body` then holds what arrived before it.
  Error bodyError;
  // The answer was longer than maxBody (announced so, or cut off there).
  bool overLimit = false;
};

// How errors name a request: the method in title case and the quoted URL,
// e.g. Post "https://portal.example.com/api/agent/checkin". The URL is shown
// as redactUrl gives it.
std::string requestLabel(const HttpRequest& request);

// Refuses a request whose header names or values could break the header block.
Error checkHeaders(const std::vector<HttpHeader>& headers);

// Headers that carry the portal's secrets and go only to the origin the
// request started at: Authorization and x-vercel-protection-bypass.
bool isOriginBound(std::string_view headerName);

// A proxy's demand for credentials (407, on a plain request or on the CONNECT
// of an https one). The agent has none of its own to give: the request fails
// with "proxy authentication required", and the proxy's body is not read.
bool wantsProxyCredentials(int status);

// One client per task. Certificates are always verified, the system's proxy
// configuration applies (see wantsProxyCredentials), and redirects are
// followed (301, 302, 303, 307 and 308, at most 10; 301, 302 and 303 turn a
// POST into a GET without body; a redirect's own body is not read), but never
// from https to plain http.
// Origin-bound headers are never sent to another origin than the first.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Bounds the whole exchange (connect, redirects, body); zero means no limit.
  std::chrono::seconds timeout{0};

  // Sends the request and reads the whole answer. An error means no answer
  // arrived: bad URL, no connection, TLS failure, or the timeout before the
  // status line. A failure after the status line is reported in bodyError.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  std::unique_ptr<HttpTransport> transport_;
};

// Takes a download's body chunk by chunk as it arrives; an error stops it.
using ChunkSink = std::function<Error(std::string_view chunk)>;

// GETs `url` with no headers of ours, following redirects as HttpClient does,
// and hands the final answer's body to `sink` as it arrives, so memory does not
// grow with its size.
// There is no overall time limit, but a connection on which no byte arrives for
// `stall` fails. The value is the final status code, which is not judged here.
// The error is the request's failure, the body's (cut short, stalled) or the
// sink's, each with its own text.
Result<int> streamGet(const std::string& url, const ChunkSink& sink, std::chrono::seconds stall);

}  // namespace gux
