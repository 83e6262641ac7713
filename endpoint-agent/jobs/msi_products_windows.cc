#include <windows.h>
// windows.h first
#include <msi.h>

#include "base/text.h"
#include "base/win/win_error.h"
#include "jobs/msi_products.h"

namespace gux {
namespace {

// Every user's products, and the machine's.
constexpr wchar_t kAllUsers[] = L"S-1-1-0";

// The product's name in the context it was listed in; empty when it has none.
std::string productName(const wchar_t* code, const wchar_t* userSid, MSIINSTALLCONTEXT context) {
  std::wstring name(128, L'\0');
  for (;;) {
    DWORD size = DWORD(name.size());
    // INSTALLPROPERTY_PRODUCTNAME, whose wide form mingw's header spells only with UNICODE.
    UINT rc = MsiGetProductInfoExW(code, userSid, context, L"ProductName", name.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      name.resize(size + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return {};
    name.resize(size);
    return narrow(name);
  }
}

}  // namespace

Result<std::vector<MsiProduct>> installedMsiProducts() {
  std::vector<MsiProduct> products;
  std::wstring sid(64, L'\0');
  for (DWORD index = 0;;) {
    wchar_t code[39] = {};
    MSIINSTALLCONTEXT context = MSIINSTALLCONTEXT_NONE;
    DWORD sidSize = DWORD(sid.size());
    UINT rc = MsiEnumProductsExW(nullptr, kAllUsers, MSIINSTALLCONTEXT_ALL, index, code, &context,
                                 sid.data(), &sidSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // a longer user SID: the same index again
      sid.resize(sidSize + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return windowsError("list installed products", rc);
    // Per-machine products belong to no user, and are asked for without one.
    const wchar_t* user = context == MSIINSTALLCONTEXT_MACHINE ? nullptr : sid.c_str();
    products.push_back({narrow(code), productName(code, user, context)});
    ++index;
  }
  return products;
}

}  // namespace gux
