// Sets or clears the machine's static WinHTTP proxy, as `netsh winhttp set
// proxy` does on Windows (Wine's netsh has no winhttp context).
//
//   winhttp_proxy set HOST:PORT [BYPASS]   a named proxy, optional bypass list
//   winhttp_proxy clear                    direct connections
//   winhttp_proxy show                     prints "direct" or "proxy HOST:PORT"
//
// exit 0 on success, 1 on failure, 2 on bad usage.
#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/text.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: winhttp_proxy set HOST:PORT [BYPASS] | clear | show\n");
  return 2;
}

int apply(DWORD access, const std::wstring& proxy, const std::wstring& bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = access;
  info.lpszProxy = proxy.empty() ? nullptr : const_cast<wchar_t*>(proxy.c_str());
  info.lpszProxyBypass = bypass.empty() ? nullptr : const_cast<wchar_t*>(bypass.c_str());
  if (!WinHttpSetDefaultProxyConfiguration(&info)) {
    std::fprintf(stderr, "winhttp_proxy: set: error %lu\n", GetLastError());
    return 1;
  }
  return 0;
}

int show() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) {
    std::fprintf(stderr, "winhttp_proxy: get: error %lu\n", GetLastError());
    return 1;
  }
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
    std::printf("proxy %s\n", gux::narrow(info.lpszProxy).c_str());
  } else {
    std::printf("direct\n");
  }
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  if (args.size() >= 3 && args.size() <= 4 && args[1] == "set") {
    return apply(WINHTTP_ACCESS_TYPE_NAMED_PROXY, gux::widen(args[2]),
                 args.size() == 4 ? gux::widen(args[3]) : std::wstring());
  }
  if (args.size() == 2 && args[1] == "clear") return apply(WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {});
  if (args.size() == 2 && args[1] == "show") return show();
  return usage();
}
