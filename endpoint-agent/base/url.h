// URLs as the agent judges and shows them, and the values that go into requests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// The URL as messages show it: scheme, host, port and path. User information
// becomes "***"; the query and the fragment are left out, as signed download
// links carry their tokens there.
std::string redactUrl(std::string_view url);

// Refuses a portal base URL the agent must not talk to: anything but an
// absolute https URL, except plain http to a loopback host (127.0.0.0/8, ::1,
// localhost) for development. The credential, the secret and the jobs would
// otherwise travel in the clear.
Error checkPortalUrl(std::string_view portal);

// True when a header value holds CR, LF or NUL: sent, it would end the header
// early and let the value add headers or requests of its own.
bool breaksHeader(std::string_view value);

// The origin of an absolute http(s) URL: lower-case scheme and host, and the port
// (the scheme's default when none is written), e.g. "https://portal.example.com:443".
// User information is not part of it. Empty when the URL is not absolute http(s).
std::string urlOrigin(std::string_view url);
// The authority of an absolute URL without its user information
// ("host:port"); the whole text when it is no URL (an authority already).
std::string_view urlAuthority(std::string_view urlOrAuthority);
// The host (without brackets) and port of an absolute http(s) URL or of a
// "host:port" authority (the scheme's port, else `defaultPort`, when it names
// none). Empty host when neither.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort splitHostPort(std::string_view urlOrAuthority, int defaultPort = 0);
// True when both URLs are absolute http(s) URLs of the same origin.
bool sameOrigin(std::string_view a, std::string_view b);
// The scheme of an absolute URL, lower-cased; "" for a relative reference.
std::string urlScheme(std::string_view url);
std::string stripFragment(std::string_view url);
// A Location value made absolute against the absolute URL it came from, dot
// segments removed, fragment dropped.
std::string resolveReference(const std::string& base, std::string_view ref);

}  // namespace gux
