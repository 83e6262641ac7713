/*
 * Parses, checks and rewrites URLs by hand. urlScheme comes first in most paths: redactUrl,
 * splitHostPort, urlOrigin and checkPortalUrl branch on it. urlOrigin builds on splitHostPort,
 * which takes the authority from urlAuthority. checkPortalUrl combines urlOrigin with the loopback
 * tests, and resolveReference normalizes joined paths with removeDots.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace gux {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// RFC 3986 dot-segment removal for a path that starts with '/'.
std::string removeDots(std::string_view path) {
  // Each piece between slashes is a segment, empty ones included, and ".." pops the previous one
  // but never goes above the root. Example: "/a/b/../c/." keeps a and b, pops b, keeps c, and ends
  // with trailing set on the final dot, giving "/a/c/".
  std::vector<std::string_view> segs;
  bool trailing = false;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
    if (seg == "." || seg == "..") {
      if (seg == ".." && !segs.empty()) segs.pop_back();
      // A dot segment at the end leaves a trailing slash, so "/a/.." becomes "/" and "/a/."
      // becomes "/a/".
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
std::string redactUrl(std::string_view url) {
  std::string out;
  size_t pathStart = 0;
  const std::string scheme = urlScheme(url);
  // Only a scheme followed by "://" has an authority. Other text keeps its whole path part and
  // loses just the query and fragment.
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

std::string_view urlAuthority(std::string_view text) {
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    text = text.substr(sep + 3);
    text = text.substr(0, text.find_first_of("/?#"));
  }
  // The last '@' ends the user information, so "u@x@host:8" yields "host:8".
  if (size_t at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  return text;
}

HostPort splitHostPort(std::string_view urlOrAuthority, int defaultPort) {
  const std::string scheme = urlScheme(urlOrAuthority);
  if (scheme == "https") defaultPort = 443;
  if (scheme == "http") defaultPort = 80;
  std::string_view authority = urlAuthority(urlOrAuthority);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal is split at ']' because its colons cannot mark the port, and anything
  // after ']' must be ":port". Example: "[::1]:8080" gives host "::1" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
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
  HostPort out{std::string(host), defaultPort};
  if (!port.empty()) {
    // Five digits at most keeps number small enough for int before the range test. Every refusal
    // returns an empty host.
    if (port.size() > 5) return {};
    int number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return {};
      number = number * 10 + (c - '0');
    }
    if (number == 0 || number > 65535) return {};
    out.port = number;
  }
  return out;
}

std::string urlOrigin(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string scheme = urlScheme(url);
  if ((scheme != "http" && scheme != "https") || url.substr(scheme.size(), 3) != "://") {
    return {};
  }
  HostPort where = splitHostPort(url);
  if (where.host.empty()) return {};
  // An IPv6 literal keeps its brackets in an origin, as in the URL.
  const bool literal = where.host.find(':') != std::string::npos;
  return scheme + "://" + (literal ? "[" : "") + lower(where.host) + (literal ? "]" : "") + ":" +
         std::to_string(where.port);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  std::string origin = urlOrigin(a);
  // Two unusable URLs both give an empty origin; the emptiness check keeps them from matching.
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
  // Takes the text between "://" and the last colon, which urlOrigin always writes before the
  // port, so an IPv6 host keeps its brackets.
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
  // https passes for any host and http only for a loopback host, both only when urlOrigin produced
  // an origin.
  if (usable && (scheme == "https" || isLoopbackHost(originHost(origin)))) return {};
  // The message goes through redactUrl, so user information and query tokens of a refused URL are
  // not shown.
  return Error::make("portal \"" + redactUrl(portal) +
                     "\": not an https:// URL (plain http:// only to a loopback host)");
}

std::string urlScheme(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i], i == 0)) ++i;
  // No scheme when the first character is not a letter or when the scheme characters are not
  // followed by ':'. "//host" and "a/b" both give "".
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
  // A ref with its own scheme is already absolute and is returned minus its fragment.
  if (!urlScheme(r).empty()) return r;
  std::string scheme = urlScheme(base);
  size_t authStart = scheme.size() + 3;  // after "scheme://"
  size_t pathStart = base.find_first_of("/?", authStart);
  if (pathStart == std::string::npos) pathStart = base.size();
  std::string origin = base.substr(0, pathStart);
  size_t queryStart = base.find('?', pathStart);
  std::string path = base.substr(pathStart, queryStart - std::min(queryStart, pathStart));
  if (path.empty()) path.push_back('/');

  // A network-path reference such as "//other/x" keeps only the base scheme.
  if (r.rfind("//", 0) == 0) return scheme + ":" + r;
  if (r.empty()) return stripFragment(base);
  size_t q = r.find('?');
  std::string refPath = r.substr(0, q);
  std::string refQuery = q == std::string::npos ? "" : r.substr(q);
  if (refPath.empty()) return origin + path + refQuery;
  // A relative path joins the base path up to its last slash. "c/../d" against "/a/b" becomes
  // "/a/c/../d", which removeDots reduces to "/a/d".
  if (refPath[0] != '/') refPath = path.substr(0, path.rfind('/') + 1) + refPath;
  return origin + removeDots(refPath) + refQuery;
}
}  // namespace gux
