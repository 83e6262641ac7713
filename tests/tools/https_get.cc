// Fetches one URL with WinHTTP and full certificate checks, so a test can see
// whether the machine trusts a server's certificate.
//
//   https_get URL     prints {"status": N, "body": "...", "error": 0}
//
// "error" is the WinHTTP error code of a failed request (12157/12175 for an
// untrusted certificate, 12029 for a refused connection); the exit code is 0
// when a response arrived and 1 otherwise.
#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <winhttp.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "base/win/scoped_handle.h"

namespace {

struct InternetHandleTraits : gux::NullMeansNone<HINTERNET> {
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
using ScopedInternetHandle = gux::GenericScopedHandle<InternetHandleTraits>;

int report(DWORD status, const std::string& body, DWORD error) {
  nlohmann::json out = {{"status", status}, {"body", body}, {"error", error}};
  std::string text = out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  return error ? 1 : 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fprintf(stderr, "usage: https_get URL\n");
    return 2;
  }
  std::wstring url = argv[1];
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return report(0, "", GetLastError());

  ScopedInternetHandle session{WinHttpOpen(L"gux-test/1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.isValid()) return report(0, "", GetLastError());
  WinHttpSetTimeouts(session.get(), 10000, 10000, 10000, 10000);
  ScopedInternetHandle connection{WinHttpConnect(session.get(), host, parts.nPort, 0)};
  if (!connection.isValid()) return report(0, "", GetLastError());
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  ScopedInternetHandle request{WinHttpOpenRequest(connection.get(), L"GET", path[0] ? path : L"/",
                                                  nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
  if (!request.isValid()) return report(0, "", GetLastError());
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return report(0, "", GetLastError());
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  std::string body;
  for (;;) {
    char buf[16384];
    DWORD n = 0;
    if (!WinHttpReadData(request.get(), buf, sizeof buf, &n))
      return report(status, body, GetLastError());
    if (n == 0) break;
    body.append(buf, n);
  }
  return report(status, body, 0);
}
