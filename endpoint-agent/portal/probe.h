// The way from this PC to the portal, walked step by step so that the step
// that fails can be named: the proxy in effect, the name, the connection, the
// TLS handshake and one HTTP request that carries no credential and changes
// nothing on the portal. Nothing here judges what it found (doctor does);
// each step only records what it saw, or why it could not be taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// The proxy the system's HTTP stack uses for the portal's URL.
struct ProxyFacts {
  enum class Kind { kNone, kStatic, kAutomatic };
  Kind kind = Kind::kNone;
  // host:port of the proxy the portal's URL goes through; "" for a direct
  // connection (also an automatic configuration that answers DIRECT).
  std::string proxy;
  // How it was found, for the reader: "netsh winhttp", "auto-detect",
  // "PAC https://…/proxy.pac", "https_proxy", …; never a credential.
  std::string source;
  // Why the automatic configuration could not be read; the request is then
  // made directly, as the agent's own requests are.
  Error err;
};

// One step that either worked or did not.
struct StepFacts {
  bool taken = false;  // false: an earlier step failed, or it does not apply
  Error err;           // set when taken and failed
  std::string detail;  // what it found: "127.0.0.1, ::1", "127.0.0.1:8443", …
};

struct TlsFacts {
  bool taken = false;        // false for an http:// portal or after an earlier failure
  Error err;                 // the handshake itself failed (no certificate to judge)
  bool trusted = false;      // the chain is trusted and names the host
  std::string trustProblem;  // why not, when not trusted: "untrusted root", …
  std::string protocol;      // "TLS 1.2", "TLS 1.3"; "" when the system does not say
  std::string subject;       // the leaf's subject, as the system prints it
  std::string issuer;
  std::optional<int64_t> notAfter;  // the leaf's expiry, seconds since 1970 (UTC)
};

struct HttpFacts {
  bool taken = false;
  Error err;             // no answer arrived
  int status = 0;        // the answer's status code
  std::string date;      // the Date header, as sent
  std::string server;    // the Server header
  std::string via;       // the Via header: something in the way said it passed the answer on
  std::string location;  // the Location header of a redirect
  int64_t localTimeAtAnswer = 0;  // this PC's clock when the answer came, seconds since 1970 (UTC)
};

struct PortalPathFacts {
  int64_t startedAt = 0;  // this PC's clock when the walk began, seconds since 1970 (UTC)
  std::string url;        // the URL requested: the portal's origin and "/api/agent/checkin"
  std::string target;     // host:port the TCP steps went to (the proxy's, when there is one)
  ProxyFacts proxy;
  StepFacts resolve;
  StepFacts connect;
  TlsFacts tls;
  HttpFacts http;
};

// How long each step may take; the whole walk stays within about their sum.
struct ProbeLimits {
  std::chrono::seconds proxy{5};
  std::chrono::seconds resolve{5};
  std::chrono::seconds connect{5};
  std::chrono::seconds exchange{8};  // TLS handshake and the request together
};

// The URL the probe requests for a portal base URL: the check-in endpoint
// asked with GET, which a portal answers without acting on it. The base's
// user information, query and fragment are never sent.
std::string probeUrl(const std::string& portalBase);

// The proxy for `scheme` ("http" or "https") in a proxy list as the system
// writes it: "host:port", "http://host:port", or per scheme
// "http=host:port;https=host:port" (several entries: the first). The
// authority alone, without scheme or credentials; "" when the list has none
// for the scheme.
std::string proxyForScheme(std::string_view list, std::string_view scheme);

// True when a WinHTTP bypass list ("<local>;*.corp.example;10.*", entries
// separated by ';' or spaces, '*' matching any run of characters, case
// ignored) exempts `host` from the proxy. "<local>" names the hosts without
// a dot.
bool proxyBypassed(std::string_view host, std::string_view bypassList);

// An HTTP Date header (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") in
// seconds since 1970; nullopt when it is not one.
std::optional<int64_t> parseHttpDate(std::string_view value);

// Walks the way to `portalBase` (an http(s) URL). Never sends a credential,
// a token or the bypass secret. Defined by each platform.
PortalPathFacts probePortalPath(const std::string& portalBase, const ProbeLimits& limits = {});

}  // namespace gux
