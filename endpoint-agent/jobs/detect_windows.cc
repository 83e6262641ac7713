#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "jobs/detect.h"

namespace gux {

namespace {

// The owner of an open file; Unknown when it cannot be read.
FileOwner ownerOfHandle(HANDLE file) {
  PSID owner = nullptr;
  ScopedLocalMemory<void> sd;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, sd.receive()) != ERROR_SUCCESS ||
      !owner) {
    return FileOwner::Unknown;
  }
  ScopedLocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(owner, text.receive())) return FileOwner::Unknown;
  return ownerOfSid(narrow(text.get()));
}

}  // namespace

Result<std::string> readOwnedFile(const std::string& path, const OwnerTrust& trusted) {
  // The reparse-point flag opens a link itself instead of what it points at;
  // owner and content then come from the one handle that was checked.
  ScopedHandle h{CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (!h.isValid()) return windowsError("open " + path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return windowsError("stat " + path, GetLastError());
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Error::make("open " + path + ": not a plain file");
  }
  if (!trusted(ownerOfHandle(h.get()))) return Error::make("open " + path + ": untrusted owner");

  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      return {std::move(data), windowsError("read " + path, err)};
    }
    if (n == 0) return data;
    data.append(buf, n);
  }
}

}  // namespace gux
