#include <windows.h>

#include "desktop/webview.h"

namespace gux {

namespace {

// Where an installed WebView2 runtime registers its version, machine-wide
// (32-bit view) or per user.
constexpr wchar_t kRuntimeClientKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kRuntimeClientKeyUser[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool runtimeRegisteredUnder(HKEY root, const wchar_t* path) {
  wchar_t version[64] = {};
  DWORD size = sizeof version;
  LSTATUS r = RegGetValueW(root, path, L"pv", RRF_RT_REG_SZ, nullptr, version, &size);
  return r == ERROR_SUCCESS && version[0] != L'\0' && wcscmp(version, L"0.0.0.0") != 0;
}

bool webRuntimeInstalled() {
  return runtimeRegisteredUnder(HKEY_LOCAL_MACHINE, kRuntimeClientKey) ||
         runtimeRegisteredUnder(HKEY_CURRENT_USER, kRuntimeClientKeyUser);
}

}  // namespace

// This build carries no WebView2 host: with or without the runtime there is
// no view, and the notice chain goes on to the native window.
std::unique_ptr<WebView> createWebView(const WebViewOptions&, std::string* whyNot) {
  if (whyNot) {
    *whyNot = webRuntimeInstalled() ? "no web view host in this build"
                                    : "the WebView2 runtime is not installed";
  }
  return nullptr;
}

}  // namespace gux
