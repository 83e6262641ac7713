// The walk to the portal on Windows: the proxy the agent's WinHTTP session
// takes for the URL, the name and the connection through Winsock, then the
// handshake and the request through WinHTTP as the agent's own requests go,
// each on a worker the caller stops waiting for at its deadline.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "base/win/file_time.h"
#include "base/win/win_error.h"
#include "portal/probe.h"
#include "portal/winhttp_windows.h"

// Missing from older mingw-w64 headers.
#ifndef WINHTTP_OPTION_SECURITY_INFO
#define WINHTTP_OPTION_SECURITY_INFO 151
#endif

namespace gux {

namespace {

using Clock = std::chrono::steady_clock;
using winhttp::SessionProxy;
using winhttp::WorkerHandle;
using winhttp::WorkerState;

// Seconds since the epoch from time(), for the recorded wall times; deadlines use the steady
// Clock.
int64_t wallClock() {
  return int64_t(std::time(nullptr));
}

// A deadline on the steady clock, `limit` from now.
Clock::time_point after(std::chrono::seconds limit) {
  return Clock::now() + limit;
}

// A 10-second limit reads "timeout after 10s".
Error timedOut(std::chrono::seconds limit) {
  return Error::make("timeout after " + std::to_string(limit.count()) + "s");
}

// Memory WinHTTP allocated for a caller.
struct GlobalText {
  wchar_t* p = nullptr;
  // WinHTTP's proxy strings must be freed with GlobalFree; holding them here frees them on every
  // return.
  ~GlobalText() {
    if (p) GlobalFree(p);
  }
  // An absent string reads as empty.
  std::string text() const { return p ? narrow(p) : std::string(); }
};

// Reads WinHTTP's machine-wide default proxy, the one netsh winhttp sets, as a static decision.
ProxyFacts staticProxy(const std::string& url) {
  ProxyFacts out;
  out.kind = ProxyFacts::Kind::kStatic;
  out.source = "netsh winhttp";
  WINHTTP_PROXY_INFO info{};
  // On failure the facts keep the static kind and an empty proxy, with the error.
  if (!WinHttpGetDefaultProxyConfiguration(&info)) {
    out.err = Error::make(winhttp::errorText(GetLastError()));
    return out;
  }
  // Both strings are wrapped at once so they are freed on the early return too.
  GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  // The bypass list is checked before a proxy is chosen, and the source notes it.
  if (proxyBypassed(splitHostPort(url).host, bypass.text())) {
    out.source += ", bypassed for this host";
    return out;
  }
  // proxyForScheme picks from the configured proxy string the entry used for the URL's scheme.
  out.proxy = proxyForScheme(proxy.text(), urlScheme(url));
  return out;
}

// What WinHttpGetProxyForUrl found, handed from its worker.
struct AutoProxy : WorkerState {
  bool noConfiguration = false;  // auto-detection found none
  // The proxy and bypass lists exactly as WinHttpGetProxyForUrl returned them.
  std::string proxy;
  std::string bypass;
};

// WinHTTP's automatic resolution for `url` from the user's settings: a PAC
// file or auto-discovery first, then the user's own proxy. Auto-discovery
// may wait on the network: it runs on a worker with the proxy step's limit.
ProxyFacts automaticProxy(const std::string& url, std::chrono::seconds limit) {
  ProxyFacts out;
  out.kind = ProxyFacts::Kind::kAutomatic;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // Without the user's settings there is nothing automatic to try.
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    out.source = "no proxy settings";
    return out;
  }
  // All three strings belong to this call and are freed when it returns.
  GlobalText pac{ie.lpszAutoConfigUrl}, manual{ie.lpszProxy}, manualBypass{ie.lpszProxyBypass};
  const std::string host = splitHostPort(url).host;
  // A PAC URL is used when present, even if auto-detection is also on.
  if (ie.fAutoDetect || pac.p) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (pac.p) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = pac.p;
      out.source = "PAC " + redactUrl(pac.text());
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Auto-detection looks for a configuration through DHCP and DNS.
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      out.source = "auto-detect";
    }
    // Shared so the worker can still write its results after the caller has stopped waiting.
    auto found = std::make_shared<AutoProxy>();
    const std::wstring wideUrl = widen(url);
    // The worker gets its own copy of the PAC URL, because pac is freed when this function returns
    // while the worker may still run; the lambda repoints options at that copy.
    std::wstring pacUrl = pac.p ? pac.p : L"";
    Result<bool> finished = winhttp::runUntil(
        found,
        [found, wideUrl, options, pacUrl]() mutable -> Error {
          if (!pacUrl.empty()) options.lpszAutoConfigUrl = pacUrl.c_str();
          // WinHttpGetProxyForUrl needs a session handle; this one uses no proxy of its own.
          WorkerHandle session(
              *found, WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
          if (!session.h) return Error::make(winhttp::errorText(GetLastError()));
          WINHTTP_PROXY_INFO info{};
          if (!WinHttpGetProxyForUrl(session.h, wideUrl.c_str(), &options, &info)) {
            const DWORD code = GetLastError();
            // Nothing announces a configuration: WinHTTP connects directly.
            std::lock_guard<std::mutex> lock(found->mu);
            // Only a failed auto-detection counts as "no configuration"; any other error is still
            // returned and reported.
            found->noConfiguration = code == ERROR_WINHTTP_AUTODETECTION_FAILED;
            return Error::make(winhttp::errorText(code));
          }
          GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
          std::lock_guard<std::mutex> lock(found->mu);
          // Only a named proxy is recorded; a direct answer leaves proxy empty.
          if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
            found->proxy = proxy.text();
            found->bypass = bypass.text();
          }
          return {};
        },
        after(limit));
    // Read under the lock because a worker past the deadline may still be writing.
    std::lock_guard<std::mutex> lock(found->mu);
    // A runUntil error means the worker could not be run; a false value means the deadline passed
    // first.
    if (!finished.ok()) {
      out.err = finished.err;
    } else if (!finished.value) {
      out.err = timedOut(limit);
    } else if (found->noConfiguration) {
      out.source += ": no configuration found";
    } else if (found->err) {
      out.err = found->err;
    } else if (!proxyBypassed(host, found->bypass)) {
      out.proxy = proxyForScheme(found->proxy, urlScheme(url));
    }
    // A configuration that cannot be read leaves the user's own proxy, if any.
    if (!out.err || !manual.p) return out;
  }
  if (manual.p) {
    // A failed automatic step is cleared, since the user's own proxy then decides.
    out.err = {};
    out.source = "the user's proxy settings";
    if (!proxyBypassed(host, manualBypass.text())) {
      out.proxy = proxyForScheme(manual.text(), urlScheme(url));
    }
    return out;
  }
  // Neither automatic settings nor a user proxy.
  out.kind = ProxyFacts::Kind::kNone;
  out.source = "no proxy configured";
  return out;
}

// Maps how the agent's session was opened to the matching proxy lookup; a direct session reports
// no proxy with its reason.
ProxyFacts findProxy(const std::string& url, SessionProxy how, std::chrono::seconds limit) {
  switch (how) {
    case SessionProxy::kStatic:
      return staticProxy(url);
    case SessionProxy::kAutomatic:
      return automaticProxy(url, limit);
    case SessionProxy::kDirect:
      break;
  }
  ProxyFacts none;
  none.source = "no automatic proxy before Windows 8.1";
  return none;
}

// Winsock takes the address length as an int.
struct Address {
  sockaddr_storage addr{};
  int len = 0;
};

// GetNameInfoW gives wide text, narrowed for the facts; with the port, IPv6 is bracketed as
// "[2001:db8::1]:443".
std::string numeric(const Address& a, bool withPort) {
  wchar_t host[NI_MAXHOST] = {};
  wchar_t port[NI_MAXSERV] = {};
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&a.addr), a.len, host, NI_MAXHOST, port,
                   NI_MAXSERV, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string h = narrow(host);
  if (!withPort) return h;
  return (a.addr.ss_family == AF_INET6 ? "[" + h + "]" : h) + ":" + narrow(port);
}

struct Lookup : WorkerState {
  std::vector<Address> addresses;
};

// The name lookup cannot be stopped: it runs on a worker the caller stops
// waiting for at the deadline.
Result<std::vector<Address>> resolve(const HostPort& target, std::chrono::seconds limit) {
  // Shared with the worker so its results outlive a timeout here.
  auto lookup = std::make_shared<Lookup>();
  const std::wstring host = widen(target.host);
  const std::wstring port = std::to_wstring(target.port);
  Result<bool> finished = winhttp::runUntil(
      lookup,
      [lookup, host, port]() -> Error {
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ADDRINFOW* found = nullptr;
        // A non-zero return is itself the error code, so it is formatted directly rather than read
        // back afterwards.
        if (int rc = GetAddrInfoW(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
          return Error::make(windowsErrorText(uint32_t(rc)));
        }
        std::vector<Address> addresses;
        for (ADDRINFOW* a = found; a; a = a->ai_next) {
          Address one;
          // The copy is bounded by the size of sockaddr_storage.
          std::memcpy(&one.addr, a->ai_addr, std::min(sizeof one.addr, size_t(a->ai_addrlen)));
          one.len = int(a->ai_addrlen);
          addresses.push_back(one);
        }
        FreeAddrInfoW(found);
        std::lock_guard<std::mutex> lock(lookup->mu);
        lookup->addresses = std::move(addresses);
        return {};
      },
      after(limit));
  // Could not run the worker; then the deadline; then the worker's own error.
  if (!finished.ok()) return finished.err;
  std::lock_guard<std::mutex> lock(lookup->mu);
  if (!finished.value) return timedOut(limit);
  if (lookup->err) return lookup->err;
  if (lookup->addresses.empty()) return Error::make("no address");
  return lookup->addresses;
}

// Lets GenericScopedHandle hold a SOCKET, with INVALID_SOCKET as empty and closesocket on release.
struct SocketTraits {
  using Handle = SOCKET;
  static Handle nullHandle() { return INVALID_SOCKET; }
  static bool isValid(Handle h) { return h != INVALID_SOCKET; }
  static void close(Handle h) { closesocket(h); }
};

// One non-blocking connection attempt, within `deadline`.
Error connectOne(const Address& a, Clock::time_point deadline) {
  GenericScopedHandle<SocketTraits> s(socket(a.addr.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!s.isValid()) return Error::make("socket: " + windowsErrorText(WSAGetLastError()));
  u_long nonBlocking = 1;
  // With FIONBIO set, connect returns WSAEWOULDBLOCK at once and select bounds the wait.
  ioctlsocket(s.get(), FIONBIO, &nonBlocking);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return {};
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Error::make(windowsErrorText(WSAGetLastError()));
  // The remaining time, clamped to zero, is split for timeval: 2.5 s left gives {2, 500000}.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::microseconds(0));
  timeval tv{long(left.count() / 1000000), long(left.count() % 1000000)};
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  // Winsock ignores the first argument; a finished connect shows in the write set, a failed one in
  // the except set.
  int n = select(0, nullptr, &writable, &failed, &tv);
  if (n == 0) return Error::make("timeout");
  if (n < 0) return Error::make(windowsErrorText(WSAGetLastError()));
  int soError = 0;
  int len = sizeof soError;
  getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
  // A failure flagged by the except set with SO_ERROR at 0 is reported as connection refused.
  if (soError != 0 || FD_ISSET(s.get(), &failed)) {
    return Error::make(windowsErrorText(uint32_t(soError ? soError : WSAECONNREFUSED)));
  }
  return {};
}

// Tries each address in turn under one shared deadline, keeping only the last address's error,
// prefixed with that address.
StepFacts connectAny(const std::vector<Address>& addresses, std::chrono::seconds limit) {
  StepFacts out;
  out.taken = true;
  const Clock::time_point deadline = after(limit);
  for (const Address& a : addresses) {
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

// What the handshake and the request found, handed from their worker.
struct ProbeExchange : WorkerState {
  bool handshakeDone = false;  // WinHTTP was about to send the request
  DWORD certificateFlags = 0;  // from the secure-failure notice
  // Written by the worker under mu and copied out by the caller once it has finished in time.
  TlsFacts tls;
  HttpFacts http;
};

// The context is the ProbeExchange set on the request; WinHTTP calls this during the send, so
// fields are written under the lock.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD size) {
  auto* ex = reinterpret_cast<ProbeExchange*>(context);
  if (!ex) return;
  std::lock_guard<std::mutex> lock(ex->mu);
  // Sending the request means any handshake has already succeeded.
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) ex->handshakeDone = true;
  // For a secure failure, info points at the flags naming what was wrong with the certificate.
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && size >= sizeof(DWORD)) {
    ex->certificateFlags = *static_cast<DWORD*>(info);
  }
}

// Joins the texts of every flag set: untrusted root plus bad date gives "untrusted root, expired
// or not yet valid"; with no flag known it falls back to the error code's text.
std::string certificateProblem(DWORD flags, DWORD code) {
  static const struct {
    DWORD flag;
    const char* text;
  } problems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "untrusted root"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "name does not match the host"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation not checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not for server use"},
  };
  std::string out;
  for (const auto& p : problems) {
    if (flags & p.flag) out += (out.empty() ? "" : ", ") + std::string(p.text);
  }
  return out.empty() ? winhttp::errorText(code) : out;
}

// The codes of a handshake that reached the certificate and refused it.
bool refusedCertificate(DWORD code, DWORD flags) {
  // Any flag besides a plain channel error shows the certificate was reached; otherwise only the
  // certificate error codes do.
  if (flags & ~DWORD(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)) return true;
  switch (code) {
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

// The system writes a name one part a line.
std::string oneLine(const wchar_t* name) {
  // Parts are trimmed, which also drops a trailing '\r', and joined with commas: "CN=a\r\nO=b"
  // becomes "CN=a, O=b".
  std::string out;
  const std::string all = narrow(name);
  std::string_view rest = all;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view part = trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!part.empty()) out += (out.empty() ? "" : ", ") + std::string(part);
  }
  return out;
}

// The leaf's subject, issuer and expiry as WinHTTP reports them (no crypt32).
void readCertificate(HINTERNET req, TlsFacts& tls) {
  WINHTTP_CERTIFICATE_INFO cert{};
  DWORD size = sizeof cert;
  // If the query fails the TLS facts are left as they were.
  if (!WinHttpQueryOption(req, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &cert, &size)) return;
  if (cert.lpszSubjectInfo) tls.subject = oneLine(cert.lpszSubjectInfo);
  if (cert.lpszIssuerInfo) tls.issuer = oneLine(cert.lpszIssuerInfo);
  tls.notAfter = unixTimeOf(cert.ftExpiry);
  // WinHTTP allocates every string of the structure for the caller, including those not read here,
  // so each is freed with LocalFree.
  for (wchar_t* p : {cert.lpszSubjectInfo, cert.lpszIssuerInfo, cert.lpszProtocolName,
                     cert.lpszSignatureAlgName, cert.lpszEncryptionAlgName}) {
    if (p) LocalFree(p);
  }
}

// The protocol, where the system tells it (Windows 10 and later; not Wine 8).
std::string protocolOf(HINTERNET req) {
  // WINHTTP_SECURITY_INFO begins with SecPkgContext_ConnectionInfo, whose
  // first member is the protocol.
  alignas(8) unsigned char info[512] = {};
  DWORD size = sizeof info;
  // Fewer than 4 bytes leave no protocol field to read.
  if (!WinHttpQueryOption(req, WINHTTP_OPTION_SECURITY_INFO, info, &size) || size < 4) return "";
  DWORD protocol = 0;
  // Copied out of the byte buffer rather than read through a cast pointer.
  std::memcpy(&protocol, info, sizeof protocol);
  static const struct {
    DWORD mask;
    const char* name;
  } names[] = {{0x3000, "TLS 1.3"},
               {0xC00, "TLS 1.2"},
               {0x300, "TLS 1.1"},
               {0xC0, "TLS 1.0"},
               {0x30, "SSL 3"}};
  // The first matching mask, newest protocol first, names it; no match gives an empty string.
  for (const auto& n : names) {
    if (protocol & n.mask) return n.name;
  }
  return "";
}

// The two failure codes a handshake can end with without a certificate error code.
bool isSecureFailure(DWORD code) {
  return code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
}

// A second handshake on `connection` with the certificate's checks off, only
// to read what the server presents. The request goes out with it, as WinHTTP
// sends once connected; it carries no header of ours and its answer is not read.
std::optional<TlsFacts> handshakeUnchecked(WorkerState& ex, HINTERNET connection,
                                           const std::string& path) {
  // A new request on the same connection, so it reaches the same server through the same proxy.
  WorkerHandle req(
      ex, WinHttpOpenRequest(connection, L"GET", widen(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!req.h) return std::nullopt;
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD noLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &noLogon, sizeof noLogon);
  // Ignores an unknown root, a bad date, a wrong name and wrong usage, so the handshake completes
  // and the certificate can be read.
  DWORD unchecked = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  // Only the send is needed: the handshake happens during it, and the answer is never received.
  if (!WinHttpSetOption(req.h, WINHTTP_OPTION_SECURITY_FLAGS, &unchecked, sizeof unchecked) ||
      !WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return std::nullopt;
  }
  TlsFacts seen;
  readCertificate(req.h, seen);
  return seen;
}

// Empty when the header is absent.
std::string header(HINTERNET req, DWORD what) {
  std::optional<std::wstring> value = winhttp::headerText(req, what);
  return value ? std::string(trimSpace(narrow(*value))) : std::string();
}

// One GET of the probe's URL with no header of ours, on the worker: only the
// answer's headers are read.
Error runExchange(ProbeExchange& ex, HINTERNET session, const std::string& url,
                  std::chrono::seconds limit) {
  const HostPort where = splitHostPort(url);
  const bool https = urlScheme(url) == "https";
  std::string path = url.substr(std::min(url.find('/', url.find("://") + 3), url.size()));
  WorkerHandle connection(
      ex, WinHttpConnect(session, widen(where.host).c_str(), INTERNET_PORT(where.port), 0));
  if (!connection.h) return Error::make(winhttp::failure(GetLastError()));
  WorkerHandle req(
      ex, WinHttpOpenRequest(connection.h, L"GET", widen(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (!req.h) return Error::make(winhttp::failure(GetLastError()));
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // No credential of the logged-on user either, to a server or a proxy.
  DWORD noLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &noLogon, sizeof noLogon);
  // The same limit for connect, send and receive; the resolve slot is 0, which WinHTTP takes as no
  // limit, and the caller's deadline on the worker bounds the whole exchange.
  const int ms = int(std::chrono::milliseconds(limit).count());
  WinHttpSetTimeouts(req.h, 0, ms, ms, ms);
  // onStatus reads this pointer back; ex is shared and stays alive while the request exists.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&ex);
  WinHttpSetOption(req.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  // Only the two notices onStatus uses are asked for.
  WinHttpSetStatusCallback(
      req.h, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
      0);

  // Both calls block; the receive returns once the answer's headers are in, and the body is never
  // read.
  const bool answered = WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                           WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                        WinHttpReceiveResponse(req.h, nullptr);
  // The error is read straight after the failure, before any other call can overwrite it.
  const DWORD code = answered ? 0 : GetLastError();
  const int64_t at = wallClock();
  // Some stacks (Wine's) end a refused certificate as a channel error without
  // saying why: a handshake that works once the certificate is not checked
  // shows it was the certificate.
  std::optional<TlsFacts> unchecked;
  // The retry is only for a secure failure whose cause is not yet known.
  if (https && !answered && isSecureFailure(code)) {
    bool reasonKnown;
    {
      std::lock_guard<std::mutex> lock(ex.mu);
      // A failure after sending the request cannot be the certificate; certificate flags or codes
      // already say it was.
      reasonKnown = ex.handshakeDone || refusedCertificate(code, ex.certificateFlags);
    }
    // The unchecked handshake runs before the lock below is taken.
    if (!reasonKnown) unchecked = handshakeUnchecked(ex, connection.h, path);
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  // The status is read only from an answer that arrived.
  if (answered) {
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  }
  // Held to the end, since the notice callback writes the same fields.
  std::lock_guard<std::mutex> lock(ex.mu);
  // A proxy's 407 to the tunnel comes before any handshake.
  const bool tunnelRefused = answered && status == 407;
  if (https && !tunnelRefused) {
    ex.tls.taken = true;
    // A refused certificate fails the TLS step; the HTTP step stays untaken.
    if (!answered && refusedCertificate(code, ex.certificateFlags)) {
      ex.tls.trustProblem = certificateProblem(ex.certificateFlags, code);
      readCertificate(req.h, ex.tls);  // where the failed request still holds it
      return {};
    }
    // Failed before the request was sent: either the unchecked handshake shows the certificate was
    // the cause, or the TLS step failed.
    if (!answered && !ex.handshakeDone) {
      if (unchecked) {
        ex.tls.subject = unchecked->subject;
        ex.tls.issuer = unchecked->issuer;
        ex.tls.notAfter = unchecked->notAfter;
        ex.tls.trustProblem = "refused by the system: " + winhttp::errorText(code);
        return {};
      }
      ex.tls.err = Error::make(winhttp::failure(code));
      return {};
    }
    // Reaching here means the request was sent or answered, so the handshake passed.
    ex.tls.trusted = true;
    ex.tls.protocol = protocolOf(req.h);
    readCertificate(req.h, ex.tls);
  }
  ex.http.taken = true;
  if (!answered) {
    ex.http.err = Error::make(winhttp::failure(code));
    return {};
  }
  // The status, date and headers of the single answer read; redirects are off, so Location is
  // reported, not followed.
  ex.http.status = int(status);
  ex.http.date = header(req.h, WINHTTP_QUERY_DATE);
  ex.http.server = header(req.h, WINHTTP_QUERY_SERVER);
  ex.http.via = header(req.h, WINHTTP_QUERY_VIA);
  ex.http.location = header(req.h, WINHTTP_QUERY_LOCATION);
  ex.http.localTimeAtAnswer = at;
  return {};
}

void exchange(PortalPathFacts& f, winhttp::Session&& owned, std::chrono::seconds limit) {
  // The session and results are shared with the worker, so both stay alive if the caller stops
  // waiting.
  auto session = std::make_shared<winhttp::Session>(std::move(owned));
  auto ex = std::make_shared<ProbeExchange>();
  Result<bool> finished = winhttp::runUntil(
      ex,
      [ex, session, url = f.url, limit] { return runExchange(*ex, session->get(), url, limit); },
      after(limit));
  std::lock_guard<std::mutex> lock(ex->mu);
  // Only a worker that finished in time without error hands over its facts whole.
  if (finished.ok() && finished.value && !ex->err) {
    f.tls = ex->tls;
    f.http = ex->http;
    return;
  }
  // The cause is, in order, the worker not running, the worker's own error, or the deadline.
  Error why = !finished.ok() ? finished.err : finished.value ? ex->err : timedOut(limit);
  // Out of time or no worker: the step the worker was on failed.
  if (urlScheme(f.url) == "https" && !ex->handshakeDone) {
    f.tls.taken = true;
    f.tls.err = why;
    return;
  }
  // Whatever the worker already found about TLS is kept, and the HTTP step carries the failure.
  f.tls = ex->tls;
  f.http.taken = true;
  f.http.err = why;
}

// Makes WSAStartup run a single time per process.
std::once_flag winsockStarted;

}  // namespace

PortalPathFacts probePortalPath(const std::string& portalBase, const ProbeLimits& limits) {
  // Winsock has to be started before the name lookup and the sockets below.
  std::call_once(winsockStarted, [] {
    // A failed start shows as a failed lookup.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  PortalPathFacts f;
  f.startedAt = wallClock();
  f.url = probeUrl(portalBase);

  // The same session, and so the same proxy decision, as the agent's requests.
  SessionProxy how = SessionProxy::kDirect;
  // openSession reports in how which proxy mode the agent's session uses.
  winhttp::Session session(winhttp::openSession(&how));
  // The session error is read at once but reported only after the connect step, so resolve and
  // connect are still tested.
  const DWORD sessionError = session.isValid() ? 0 : GetLastError();
  // The proxy step has its own limit, separate from the resolve, connect and exchange limits.
  f.proxy = findProxy(f.url, how, limits.proxy);

  // With a proxy the resolve and connect steps test the proxy; without one, the URL's own host.
  HostPort target = f.proxy.proxy.empty() ? splitHostPort(f.url) : splitHostPort(f.proxy.proxy, 80);
  f.target = target.host.find(':') != std::string::npos
                 ? "[" + target.host + "]:" + std::to_string(target.port)
                 : target.host + ":" + std::to_string(target.port);
  f.resolve.taken = true;
  if (target.host.empty()) {
    f.resolve.err = Error::make("no host");
    return f;
  }
  Result<std::vector<Address>> addresses = resolve(target, limits.resolve);
  if (!addresses.ok()) {
    f.resolve.err = addresses.err;
    return f;
  }
  // Each address text is listed once in the detail, while connect still tries the full list.
  std::vector<std::string> seen;
  for (const Address& a : addresses.value) {
    std::string one = numeric(a, false);
    if (std::find(seen.begin(), seen.end(), one) != seen.end()) continue;
    f.resolve.detail += (seen.empty() ? "" : ", ") + one;
    seen.push_back(one);
  }
  f.connect = connectAny(addresses.value, limits.connect);
  // A failed connect ends the probe; WinHTTP opens its own connection for the exchange.
  if (f.connect.err) return f;
  if (!session.isValid()) {
    f.http.taken = true;
    f.http.err = Error::make(winhttp::errorText(sessionError));
    return f;
  }
  // The session is moved into the exchange, which shares it with its worker.
  exchange(f, std::move(session), limits.exchange);
  return f;
}

}  // namespace gux
