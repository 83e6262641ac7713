#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <atomic>

#include "base/fileio.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {
namespace {

// The account this process runs as, in SDDL string form ("S-1-5-18" for SYSTEM).
std::wstring currentUserSid() {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return L"";
  std::wstring sid;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size && GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    ScopedLocalMemory<wchar_t> text;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid,
                               text.receive())) {
      sid = text.get();
    }
  }
  return sid;
}

// A protected access list (no inheritance from the parent) for a mode.
std::wstring sddlForMode(unsigned mode, bool directory) {
  const wchar_t* flags = directory ? L"OICI" : L"";
  auto ace = [&](const wchar_t* rights, const std::wstring& who) {
    return L"(A;" + std::wstring(flags) + L";" + rights + L";;;" + who + L")";
  };
  std::wstring sddl = L"D:P" + ace(L"FA", L"SY") + ace(L"FA", L"BA");
  std::wstring me = currentUserSid();
  if (!me.empty()) sddl += ace(L"FA", me);
  // Users may run a 0755 program (the tray runs as the logged-on user).
  if (mode & 0044) sddl += ace(directory || (mode & 0011) ? L"FRFX" : L"FR", L"BU");
  return sddl;
}

// A mode's access list as a security descriptor; empty when it cannot be made,
// with the reason in GetLastError().
ScopedLocalMemory<void> securityDescriptor(unsigned mode, bool directory) {
  ScopedLocalMemory<void> sd;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddlForMode(mode, directory).c_str(),
                                                       SDDL_REVISION_1, sd.receive(), nullptr);
  return sd;
}

Error lastError(const std::string& op, const std::string& path) {
  return windowsError(op + " " + path, GetLastError());
}

// Applies a mode's access list to an existing directory.
Error applyDirectoryAcl(const std::string& path, unsigned mode) {
  ScopedLocalMemory<void> sd = securityDescriptor(mode, true);
  if (!sd.isValid()) return lastError("security descriptor for", path);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  std::wstring wpath = widen(path);
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("set access list " + path, rc);
  return {};
}

bool isDirectory(const std::wstring& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates the missing parents of a directory with the system's default access.
Error makeParents(const std::string& path) {
  std::wstring wpath = widen(path);
  if (isDirectory(wpath)) return {};
  std::string parent = dirName(path);
  if (parent != path && parent != ".") {
    if (Error err = makeParents(parent)) return err;
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError("mkdir", path);
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  ScopedHandle h{CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.isValid()) return lastError("open", path);
  std::string data;
  char buf[65536];
  DWORD n = 0;
  Error err;
  for (;;) {
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      err = lastError("read", path);
      break;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return {std::move(data), err};
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  removeStaleTemps(path);
  static std::atomic<unsigned> counter{0};
  std::wstring target = widen(path);
  std::wstring tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter++);
  ScopedLocalMemory<void> sd = securityDescriptor(mode, false);
  if (!sd.isValid()) return lastError("security descriptor for", path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  ScopedHandle h{
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.isValid()) return lastError("create", path);
  // Closed first: opened without sharing, the file could not be deleted.
  auto fail = [&](const char* op) {
    Error err = lastError(op, path);
    h.reset();
    DeleteFileW(tmp.c_str());
    return err;
  };
  for (size_t off = 0; off < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data() + off, chunk, &written, nullptr)) return fail("write");
    off += written;
  }
  if (!FlushFileBuffers(h.get())) return fail("flush");
  h.reset();  // closed before it is renamed over the target
  // A reader holding the old file open briefly blocks the rename: try a few times.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD code = GetLastError();
    if (attempt >= 10 || (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED)) {
      DeleteFileW(tmp.c_str());
      return windowsError("rename " + path, code);
    }
    Sleep(20);
  }
}

Error makeDirs(const std::string& path, unsigned mode) {
  std::wstring wpath = widen(path);
  // An existing folder keeps its list: it may be anyone's (C:\ProgramData too).
  if (isDirectory(wpath)) return {};
  std::string parent = dirName(path);
  if (parent != path && parent != ".") {
    if (Error err = makeParents(parent)) return err;
  }
  ScopedLocalMemory<void> sd = securityDescriptor(mode, true);
  if (!sd.isValid()) return lastError("security descriptor for", path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (!CreateDirectoryW(wpath.c_str(), &sa)) {
    // Made by someone else just now: as good as existing before.
    if (GetLastError() == ERROR_ALREADY_EXISTS && isDirectory(wpath)) return {};
    return lastError("mkdir", path);
  }
  return {};
}

Error makeDataDir(const std::string& path) {
  if (isDirectory(widen(path))) return applyDirectoryAcl(path, kModeDirectory);
  return makeDirs(path, kModeDirectory);
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return lastError("remove", path);
  return {};
}

char pathSeparator() {
  return '\\';
}

bool isPathSeparator(char c) {
  return c == '\\' || c == '/';
}

size_t volumeLength(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

std::filesystem::path toFsPath(const std::string& path) {
  return std::filesystem::path(widen(path));
}

std::string fromFsPath(const std::filesystem::path& path) {
  return narrow(path.native());
}

FILE* openStdioFile(const std::string& path, const char* mode) {
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

FILE* openFileForReplacing(const std::string& path, unsigned) {
  // The access list comes from the folder; callers that need their own set it.
  return _wfopen(widen(path).c_str(), L"wb");
}

int64_t openFileSize(FILE* file) {
  return _filelengthi64(_fileno(file));
}

Error renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return lastError("rename " + from + " to", to);
  }
  return {};
}

FileWriter::~FileWriter() {
  ignoreError(close(), "a writer dropped unclosed is a write abandoned");
}

Error FileWriter::write(std::string_view data) {
  if (handle_ == -1) return Error::make("write " + path_ + ": file is closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  for (size_t off = 0; off < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + off, chunk, &written, nullptr)) {
      return lastError("write", path_);
    }
    off += written;
  }
  return {};
}

Error FileWriter::close() {
  if (handle_ == -1) return {};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  return narrow(std::wstring_view(buf, n));
}

Result<std::unique_ptr<FileWriter>> createUniqueFile(const std::string& dir,
                                                     std::string_view prefix, unsigned mode) {
  ScopedLocalMemory<void> sd = securityDescriptor(mode, false);
  if (!sd.isValid()) return lastError("security descriptor for", dir);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomFileSuffix());
    // CREATE_NEW never opens an existing file, a planted link included.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::make_unique<FileWriter>(path, reinterpret_cast<intptr_t>(h));
    }
    DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 10000) {
      return windowsError("create " + path, code);
    }
  }
}

}  // namespace gux
