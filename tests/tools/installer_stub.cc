// Stands in for a downloaded installer: prints the arguments it was given on
// one line, "args:N [a] [b] ...", and exits with the code an argument
// "/exit=CODE" names (0 without one).
//
// Two more arguments show where it runs and what is left behind:
//   /where          adds the lines "path:<its own full path>" and
//                   "dir-sddl:<the access list of its folder>"
//   /litter=TARGET  leaves things in its folder for the clean-up: a
//                   subfolder with a read-only file ("litter:ok" or
//                   "litter:failed"), and a junction "link" to the folder
//                   TARGET ("junction:ok" or "junction:<error code>")
#include <windows.h>
// windows.h first
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace {

std::wstring ownPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

std::wstring folderOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::string folderSddl(const std::wstring& folder) {
  DWORD size = 0;
  GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::string sd(size, '\0');
  if (!size ||
      !GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, sd.data(), size, &size)) {
    return "error " + std::to_string(GetLastError());
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "error " + std::to_string(GetLastError());
  }
  std::string out = gux::narrow(text);
  LocalFree(text);
  return out;
}

// The mount-point form of a reparse buffer (a junction).
struct MountPointBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  wchar_t PathBuffer[1024];
};

// Makes `link` a junction to the folder `target`; 0 or the Windows error.
DWORD makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return GetLastError();
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::wstring substitute = L"\\??\\" + target;
  MountPointBuffer buf{};
  buf.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD subBytes = WORD(substitute.size() * sizeof(wchar_t));
  WORD printBytes = WORD(target.size() * sizeof(wchar_t));
  buf.SubstituteNameLength = subBytes;
  buf.PrintNameOffset = WORD(subBytes + sizeof(wchar_t));
  buf.PrintNameLength = printBytes;
  substitute.copy(buf.PathBuffer, substitute.size());
  target.copy(buf.PathBuffer + substitute.size() + 1, target.size());
  buf.ReparseDataLength = WORD(8 + subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t));
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(
      h, FSCTL_SET_REPARSE_POINT, &buf,
      DWORD(offsetof(MountPointBuffer, SubstituteNameOffset)) + buf.ReparseDataLength, nullptr, 0,
      &returned, nullptr);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (code) RemoveDirectoryW(link.c_str());
  return code;
}

std::string litter(const std::wstring& folder, const std::wstring& target) {
  std::wstring sub = folder + L"\\sub";
  std::wstring file = sub + L"\\read-only.txt";
  bool made = CreateDirectoryW(sub.c_str(), nullptr);
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_READONLY, nullptr);
  made = made && h != INVALID_HANDLE_VALUE;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  made = made && (GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
  DWORD code = makeJunction(folder + L"\\link", target);
  return std::string("litter:") + (made ? "ok" : "failed") +
         "\r\njunction:" + (code ? std::to_string(code) : "ok");
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  std::string line = "args:" + std::to_string(argc - 1);
  std::string extra;
  unsigned long code = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = gux::narrow(argv[i]);
    line += " [" + arg + "]";
    if (arg.rfind("/exit=", 0) == 0) code = std::strtoul(arg.c_str() + 6, nullptr, 0);
    if (arg == "/where") {
      extra += "\r\npath:" + gux::narrow(ownPath());
      extra += "\r\ndir-sddl:" + folderSddl(folderOf(ownPath()));
    }
    if (arg.rfind("/litter=", 0) == 0) {
      extra += "\r\n" + litter(folderOf(ownPath()), gux::widen(arg.substr(8)));
    }
  }
  line += extra + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
  ExitProcess(static_cast<UINT>(code));
}
