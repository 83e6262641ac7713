// The walk to the portal on Linux: the proxy libcurl would take from the
// environment, getaddrinfo on a worker with a deadline, a non-blocking
// connect, then the handshake and the request through libcurl as the agent's
// own requests go.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"
#include "base/scoped_handle.h"
#include "base/text.h"
#include "base/url.h"
#include "portal/http_posix.h"
#include "portal/probe.h"

namespace gux {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since the epoch from time(), used only for the recorded wall times; every deadline here
// uses the steady Clock instead, so a clock change cannot shorten or lengthen a wait.
int64_t wallClock() {
  return int64_t(std::time(nullptr));
}

// Returns null both when the variable is unset and when it is set but empty, so an empty variable
// counts as absent everywhere below.
const char* environment(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// True when no_proxy exempts `host`: "*", or the host or one of its parent
// domains listed, as libcurl reads it.
bool exempt(const std::string& host) {
  // The lowercase no_proxy wins; NO_PROXY is read only when no_proxy is unset or empty.
  const char* list = environment("no_proxy");
  if (!list) list = environment("NO_PROXY");
  if (!list) return false;
  // Splits on commas and trims each entry, so "localhost, .corp.example" yields "localhost" and
  // ".corp.example".
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Dropping one leading dot makes ".example.com" and "example.com" match the same hosts.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (entry == "*" || equalFoldAscii(host, entry)) return true;
    // A suffix match needs a dot just before it: for entry "example.com", host "a.example.com" (13
    // chars, 11 in the entry) has '.' at index 1 and matches, while "badexample.com" has 'd' at
    // index 2 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFoldAscii(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The variables libcurl reads for a URL, in its order.
ProxyFacts proxyFromEnvironment(const std::string& url) {
  // The lowercase name is built from the URL's scheme, such as "https_proxy"; the uppercase form
  // is tried only for https, so an http URL reads just "http_proxy" and then the all_proxy pair.
  ProxyFacts out;
  const std::string scheme = urlScheme(url);
  const std::string lower = scheme + "_proxy";
  const std::string upper = scheme == "https" ? "HTTPS_PROXY" : "";
  for (const std::string& name :
       {lower, upper, std::string("all_proxy"), std::string("ALL_PROXY")}) {
    // Skips the empty uppercase slot of a non-https URL and any variable that is unset or empty.
    if (name.empty() || !environment(name.c_str())) continue;
    // no_proxy is consulted only once some proxy variable is set; an exempt host keeps the default
    // kind and empty proxy, and the source tells why.
    if (exempt(splitHostPort(url).host)) {
      out.source = "no_proxy";
      return out;
    }
    // The first set variable in the list decides; later names are not read.
    out.kind = ProxyFacts::Kind::kStatic;
    out.proxy = proxyForScheme(environment(name.c_str()), scheme);
    out.source = name;
    return out;
  }
  // No variable set: the default facts with an empty proxy, so the caller connects straight to the
  // URL's host.
  return out;
}

// Big enough for an IPv4 or IPv6 address; len is the length getaddrinfo reported, which connect
// and getnameinfo need.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::string numeric(const Address& a, bool withPort) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // A failed conversion shows as "?" rather than failing the step.
    return "?";
  }
  if (!withPort) return host;
  return a.addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                      : std::string(host) + ":" + port;
}

// What the lookup's worker hands back; the caller may have left by then.
struct Lookup {
  // Guards done, err and addresses, which the worker writes and the caller reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::vector<Address> addresses;
};

// getaddrinfo cannot be stopped: it runs on a worker the caller stops waiting
// for at the deadline.
Result<std::vector<Address>> resolve(const HostPort& target, std::chrono::seconds limit) {
  // Shared so the worker can still write its results after resolve has returned on a timeout.
  auto lookup = std::make_shared<Lookup>();
  // The worker captures target by value because the caller's reference may be gone before the
  // lookup ends.
  std::thread([lookup, target] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port goes in as the service string, so each returned address already carries it for
    // connect.
    int rc = getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
    std::vector<Address> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
      Address one;
      std::memcpy(&one.addr, a->ai_addr, a->ai_addrlen);
      one.len = socklen_t(a->ai_addrlen);
      addresses.push_back(one);
    }
    if (found) freeaddrinfo(found);
    // Results are published under the lock and done is set last, so the waiting predicate never
    // sees half-written results.
    std::lock_guard<std::mutex> lock(lookup->mu);
    if (rc != 0) lookup->err = Error::make(gai_strerror(rc));
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // wait_for with a predicate returns false only when the limit passes with done still false; the
  // detached worker keeps running and its results are then dropped.
  if (!lookup->cv.wait_for(lock, limit, [&] { return lookup->done; })) {
    // A 5-second limit reads "timeout after 5s".
    return Error::make("timeout after " + std::to_string(limit.count()) + "s");
  }
  if (lookup->err) return lookup->err;
  // A lookup that succeeds with no address is still reported as a failure.
  if (lookup->addresses.empty()) return Error::make("no address");
  return lookup->addresses;
}

// One non-blocking connection attempt, within `deadline`.
Error connectOne(const Address& a, Clock::time_point deadline) {
  // SOCK_NONBLOCK makes connect return at once so poll can bound the wait; ScopedFd closes the
  // socket on every return, since this socket only shows the target is reachable and the exchange
  // opens its own.
  ScopedFd fd(socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.isValid()) return errnoError("socket", errno);
  // A connect can finish immediately, for example to a local address.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return {};
  if (errno != EINPROGRESS) return Error::make(std::strerror(errno));
  // The time left comes from the deadline shared by all addresses; a negative remainder is clamped
  // to 0, making poll return at once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd.get(), POLLOUT, 0};
  int n = poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
  // poll returning 0 means the deadline passed before the socket became writable.
  if (n == 0) return Error::make("timeout");
  if (n < 0) return Error::make(std::strerror(errno));
  int soError = 0;
  socklen_t len = sizeof soError;
  // Writability only says the attempt ended; SO_ERROR tells whether it succeeded or why it failed.
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) return Error::make(std::strerror(soError));
  return {};
}

// Tries each address in turn until one connects or the time is up.
StepFacts connectAny(const std::vector<Address>& addresses, std::chrono::seconds limit) {
  StepFacts out;
  out.taken = true;
  // One deadline for all addresses: each later address gets only the time the earlier ones left.
  const Clock::time_point deadline = Clock::now() + limit;
  for (const Address& a : addresses) {
    // Each failure replaces the previous error, so only the last address's error is kept.
    out.err = connectOne(a, deadline);
    if (!out.err) {
      out.detail = numeric(a, true);
      return out;
    }
    out.err = Error::make(numeric(a, true) + ": " + out.err.message());
    if (Clock::now() >= deadline) break;
  }
  return out;
}

// Lets GenericScopedHandle free easy handles with curl_easy_cleanup on every return.
struct CurlTraits : NullMeansNone<CURL*> {
  static void close(Handle h) { curl_easy_cleanup(h); }
};

// The headers of the last answer; the body is never read.
struct Answer {
  int status = 0;
  // Set only when the final answer's header block has ended; the exchange uses it instead of the
  // transfer's return code.
  bool complete = false;
  // The facts onHeader writes into, pointed at the caller's PortalPathFacts.
  HttpFacts* http = nullptr;
};

// The name before the first colon is compared case-insensitively and the rest is trimmed: "date:
// X" with name "Date" gives "X"; a line without a colon gives nothing.
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !equalFoldAscii(line.substr(0, colon), name)) {
    return std::nullopt;
  }
  return std::string(trimSpace(line.substr(colon + 1)));
}

// A fresh HttpFacts marked as taken, so any facts from an earlier answer are cleared.
HttpFacts takenStep(Error err = {}) {
  HttpFacts h;
  h.taken = true;
  h.err = std::move(err);
  return h;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// each block.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  HttpFacts& h = *a->http;
  std::string_view line(data, size * n);
  // A status line starts over, so an interim answer's headers do not carry into the final one;
  // "HTTP/1.1 302 Found" has its first space at index 8, and atoi reads 302 from the rest.
  if (line.substr(0, 5) == "HTTP/") {
    h = takenStep();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      h.status = std::atoi(std::string(line.substr(sp + 1)).c_str());
  } else if (trimSpace(line).empty()) {
    // An interim 1xx answer is followed by the real one.
    if (h.status >= 200) {
      // The local time is taken when the final header block ends, next to the server's Date.
      h.localTimeAtAnswer = wallClock();
      a->complete = true;
      // Returning less than size * n makes libcurl abort the transfer with an error, which is why
      // the exchange checks complete rather than the return code.
      return 0;  // the body is not read
    }
  } else if (auto v = headerValue(line, "Date")) {
    h.date = *v;
  } else if (auto v = headerValue(line, "Server")) {
    h.server = *v;
  } else if (auto v = headerValue(line, "Via")) {
    h.via = *v;
  } else if (auto v = headerValue(line, "Location")) {
    h.location = *v;
  }
  return size * n;
}

// "Mar 17 09:33:20 2027 GMT", as libcurl prints OpenSSL's expiry dates.
std::optional<int64_t> certificateTime(std::string_view text) {
  // The words are month, day, time, year and "GMT"; they are reordered into day, month, year,
  // time, GMT behind a weekday slot, with a one-digit day padded to two, so parseHttpDate can read
  // them.
  std::vector<std::string> w = splitWords(text);
  // Any other shape gives no expiry rather than a wrong one.
  if (w.size() != 5 || w[4] != "GMT") return std::nullopt;
  if (w[1].size() == 1) w[1] = "0" + w[1];
  return parseHttpDate("Xxx, " + w[1] + " " + w[0] + " " + w[3] + " " + w[2] + " GMT");
}

// The leaf's subject, issuer and expiry from libcurl's certificate details.
void readCertificate(CURL* c, TlsFacts& tls) {
  // Certificate details are there only when CURLOPT_CERTINFO was set; entry 0 is the first
  // certificate of the chain, the server's own.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs < 1) {
    return;
  }
  // Each entry of the list is one "Name:value" line.
  for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
    std::string_view line = s->data;
    if (auto v = headerValue(line, "Subject")) tls.subject = *v;
    if (auto v = headerValue(line, "Issuer")) tls.issuer = *v;
    if (auto v = headerValue(line, "Expire date")) tls.notAfter = certificateTime(*v);
  }
}

// A second handshake that ignores certificate errors, to read the certificate
// that failed: curl stops once connected, nothing is sent over it.
void readUntrustedCertificate(const std::string& url, std::chrono::seconds limit, TlsFacts& tls) {
  // A separate handle, because the first transfer ended at the failed verification without leaving
  // certificate details.
  GenericScopedHandle<CurlTraits> c(curl_easy_init());
  if (!c.isValid()) return;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  applyCommonOptions(c.get());
  // With CONNECT_ONLY the perform returns once the connection and the handshake are done.
  curl_easy_setopt(c.get(), CURLOPT_CONNECT_ONLY, 1L);
  // Both checks are off so the handshake completes and the refused certificate can be read.
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c.get(), CURLOPT_CERTINFO, 1L);
  // This handshake gets its own full limit, so a failed verification can take up to twice the
  // exchange limit.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, long(limit.count() * 1000));
  // If this handshake fails too, the TLS facts keep the trust problem without subject, issuer or
  // expiry.
  if (curl_easy_perform(c.get()) == CURLE_OK) readCertificate(c.get(), tls);
}

// The handshake and the request: a GET with no header of ours, as libcurl
// sends it; the answer's headers are read, its body is not.
void exchange(PortalPathFacts& f, std::chrono::seconds limit) {
  static std::once_flag globalInit;
  // call_once makes the process-wide libcurl initialisation run a single time even if probes run
  // on several threads.
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const bool https = urlScheme(f.url) == "https";
  GenericScopedHandle<CurlTraits> c(curl_easy_init());
  if (!c.isValid()) {
    f.http = takenStep(Error::make("cannot create a curl handle"));
    return;
  }
  Answer answer;
  answer.http = &f.http;
  // libcurl writes a more specific message here than curl_easy_strerror gives; it is preferred
  // when non-empty.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c.get(), CURLOPT_URL, f.url.c_str());
  applyCommonOptions(c.get());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are not followed, so the first answer's status and Location are what is reported.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, long(limit.count() * 1000));
  // The proxy's answer to CONNECT is kept from onHeader, so the headers read are only the
  // origin's.
  curl_easy_setopt(c.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &answer);
  // rc is an error even for a complete answer, because onHeader stops the transfer after the
  // headers.
  CURLcode rc = curl_easy_perform(c.get());
  std::string reason = curl_easy_strerror(rc);
  if (errbuf[0]) reason = std::string(trimSpace(errbuf));

  long connectCode = 0;
  // The proxy's status for a CONNECT tunnel; it stays 0 when no tunnel was asked for.
  curl_easy_getinfo(c.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_off_t handshakeDone = 0;
  // Stays 0 when no TLS handshake finished, as for a plain http URL.
  curl_easy_getinfo(c.get(), CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
  // A proxy answering 407 to CONNECT gives connectCode 407 and no origin answer: the HTTP step
  // reports 407 and the TLS step stays untaken.
  if (rc != CURLE_OK && !answer.complete && connectCode >= 300) {
    // The proxy refused the tunnel: its answer is the one there is.
    f.http = takenStep();
    f.http.status = int(connectCode);
    f.http.localTimeAtAnswer = wallClock();
    return;
  }
  if (https) {
    f.tls.taken = true;
    // A failed verification records libcurl's reason, then reads the certificate over a second
    // handshake; the HTTP step stays untaken.
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      f.tls.trustProblem = reason;
      readUntrustedCertificate(f.url, limit, f.tls);
      return;
    }
    // The handshake never finished and no answer came: the failure belongs to TLS and the HTTP
    // step stays untaken.
    if (handshakeDone == 0 && !answer.complete) {
      f.tls.err = Error::make(reason);
      return;
    }
    // Reaching here means the handshake finished or an answer arrived, so the certificate passed
    // verification.
    f.tls.trusted = true;
    readCertificate(c.get(), f.tls);
  }
  // A complete answer was already written by onHeader; otherwise the HTTP step fails with the
  // transfer's reason.
  if (!answer.complete) f.http = takenStep(Error::make(reason));
}

}  // namespace

PortalPathFacts probePortalPath(const std::string& portalBase, const ProbeLimits& limits) {
  PortalPathFacts f;
  f.startedAt = wallClock();
  f.url = probeUrl(portalBase);
  // The same proxy decision libcurl would take decides which host is resolved and connected to.
  f.proxy = proxyFromEnvironment(f.url);
  // With a proxy the resolve and connect steps test the proxy; without one, the URL's own host.
  HostPort target =
      f.proxy.proxy.empty() ? splitHostPort(f.url) : splitHostPort(f.proxy.proxy, 1080);
  // An IPv6 literal contains ':', so it is bracketed: host "2001:db8::1" and port 8080 give
  // "[2001:db8::1]:8080".
  f.target = target.host.find(':') != std::string::npos
                 ? "[" + target.host + "]:" + std::to_string(target.port)
                 : target.host + ":" + std::to_string(target.port);

  f.resolve.taken = true;
  // An empty host fails the resolve step; the URL is passed through redactUrl before it goes into
  // the message.
  if (target.host.empty()) {
    f.resolve.err = Error::make("no host in \"" +
                                redactUrl(f.proxy.proxy.empty() ? f.url : f.proxy.proxy) + "\"");
    return f;
  }
  Result<std::vector<Address>> addresses = resolve(target, limits.resolve);
  if (!addresses.ok()) {
    f.resolve.err = addresses.err;
    return f;
  }
  std::vector<std::string> seen;  // one address per socket type
  for (const Address& a : addresses.value) {
    std::string one = numeric(a, false);
    if (std::find(seen.begin(), seen.end(), one) != seen.end()) continue;
    f.resolve.detail += (seen.empty() ? "" : ", ") + one;
    seen.push_back(one);
  }
  f.connect = connectAny(addresses.value, limits.connect);
  // A failed connect ends the probe; the exchange connects again through libcurl and does not
  // reuse this socket.
  if (f.connect.err) return f;
  exchange(f, limits.exchange);
  return f;
}

}  // namespace gux
