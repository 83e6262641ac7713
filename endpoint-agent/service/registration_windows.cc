// The Add/Remove Programs entry in the registry.
#include <windows.h>
// windows.h first

#include "base/host.h"
#include "base/text.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "service/registration.h"

namespace gux {
namespace {

const wchar_t* uninstallKeyW() {
  static const std::wstring key = widen(kUninstallKey);
  return key.c_str();
}

// Numbers go in as REG_DWORD; text is widened and written as REG_SZ with its terminating null
// counted, so "Gux Agent" takes (9 + 1) * 2 = 20 bytes.
Error setRegistryValue(HKEY key, const UninstallValue& v) {
  std::wstring name = widen(v.Name);
  LSTATUS rc;
  if (const auto* number = std::get_if<uint32_t>(&v.Data)) {
    DWORD data = *number;
    rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                        sizeof data);
  } else {
    std::wstring data = widen(std::get<std::string>(v.Data));
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  }
  if (rc != ERROR_SUCCESS) return windowsError("write " + v.Name, static_cast<uint32_t>(rc));
  return {};
}

}  // namespace

// Creates the key when missing and writes the values in uninstallEntryValues order with this
// build's kVersion; the first failure returns, leaving the values before it written.
Error writeUninstallEntry(const std::string& installedExe) {
  ScopedRegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, uninstallKeyW(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("open uninstall key", static_cast<uint32_t>(rc));
  for (const UninstallValue& v : uninstallEntryValues(installedExe, kVersion)) {
    if (Error err = setRegistryValue(key.get(), v)) return err;
  }
  return {};
}

void refreshUninstallEntry() {
  {
    // The key opened here only proves the entry exists; it goes out of scope before the rewrite.
    ScopedRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstallKeyW(), 0, KEY_QUERY_VALUE, key.receive()) !=
        ERROR_SUCCESS) {
      return;
    }
  }
  // The entry is rewritten for the running executable's path as well as this build's version.
  auto exe = executablePath();
  if (!exe.ok()) return;
  ignoreError(writeUninstallEntry(exe.value), "the entry shows the version installed first");
}

void removeUninstallEntry() {
  // RegDeleteKeyW deletes a key that has no subkeys; its result is not looked at.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, uninstallKeyW());
}

}  // namespace gux
