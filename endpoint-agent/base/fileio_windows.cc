#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <vector>

#include "base/fileio.h"
#include "base/host.h"
#include "base/text.h"
#include "base/win/file_time.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {
namespace {

// Whether the token holds Administrators enabled: an elevated administrator,
// or SYSTEM (a filtered token keeps Administrators only for denying).
bool runsAsAdministrators() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

// The account that gets an entry of its own in the access lists this process
// writes, in SDDL string form; empty for SYSTEM and administrators, whom the
// lists name already, so an admin's unelevated processes get no full control.
std::string writerSid() {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return "";
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (!size || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return "";
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (IsWellKnownSid(user, WinLocalSystemSid) || runsAsAdministrators()) return "";
  ScopedLocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(user, text.receive())) return "";
  return narrow(text.get());
}

// A protected access list (no inheritance from the parent) for a mode.
std::wstring sddlForMode(unsigned mode, bool directory) {
  return widen(protectedSddl(mode, directory, writerSid()));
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

namespace {

bool isReparsePoint(DWORD attr) {
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

Error linkRefused(const std::string& path) {
  return Error::make("data directory " + path +
                     " is a link (junction or symbolic link): remove it and install again");
}

// Enables the privileges that let an administrator take over a file whose
// access list shuts it out, for as long as it lives.
class TakeOverPrivileges {
 public:
  TakeOverPrivileges() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                          token_.receive())) {
      return;
    }
    Privileges wanted{};
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
      LUID luid;
      if (LookupPrivilegeValueW(nullptr, name, &luid)) {
        wanted.entries[wanted.count++] = {luid, SE_PRIVILEGE_ENABLED};
      }
    }
    DWORD size = 0;
    saved_ = AdjustTokenPrivileges(token_.get(), FALSE, wanted.get(), sizeof previous_,
                                   previous_.get(), &size);
  }
  ~TakeOverPrivileges() {
    if (saved_) AdjustTokenPrivileges(token_.get(), FALSE, previous_.get(), 0, nullptr, nullptr);
  }
  TakeOverPrivileges(const TakeOverPrivileges&) = delete;
  TakeOverPrivileges& operator=(const TakeOverPrivileges&) = delete;

 private:
  // TOKEN_PRIVILEGES with room for three entries.
  struct Privileges {
    DWORD count = 0;
    LUID_AND_ATTRIBUTES entries[3];
    TOKEN_PRIVILEGES* get() { return reinterpret_cast<TOKEN_PRIVILEGES*>(this); }
  };
  ScopedHandle token_;
  Privileges previous_{};
  bool saved_ = false;
};

// What the walk asks of an entry: its access list, its owner, its attributes,
// and for a folder its listing. Taken over with backup semantics, and never
// through a link.
constexpr DWORD kTakeOverAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr DWORD kTakeOverFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Gives an open file or folder the owner Administrators and a mode's protected list.
Error takeOver(HANDLE h, const std::string& path, unsigned mode, bool directory) {
  ScopedLocalMemory<void> sd;
  std::wstring sddl = L"O:BA" + sddlForMode(mode, directory);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            sd.receive(), nullptr)) {
    return lastError("security descriptor for", path);
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
  DWORD rc = SetSecurityInfo(
      h, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("set access list " + path, rc);
  return {};
}

struct DirEntry {
  std::wstring name;
  DWORD attributes = 0;
};

// The entries of an open folder, "." and ".." left out, read through the handle.
Result<std::vector<DirEntry>> listDirectory(HANDLE dir, const std::string& path) {
  std::vector<DirEntry> entries;
  alignas(8) BYTE buf[16384];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(dir, kind, buf, sizeof buf)) {
    kind = FileIdBothDirectoryInfo;
    for (BYTE* at = buf;;) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({name, e->FileAttributes});
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) return lastError("list", path);
  return entries;
}

// Removes a link or a file name without touching what it leads to.
Error removeEntry(const std::string& path, DWORD attributes) {
  std::wstring wpath = widen(path);
  bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wpath.c_str())
                                                         : DeleteFileW(wpath.c_str());
  if (!removed) return lastError("remove", path);
  return {};
}

Error takeOverDirectory(HANDLE dir, const std::string& path, const FileModeByName& fileMode);

// One entry of a folder already taken over: a link or a hard-linked file is
// removed, a folder taken over with what it holds, a file given its mode.
Error takeOverEntry(const std::string& path, const std::wstring& name, DWORD listed,
                    const FileModeByName& fileMode) {
  std::wstring wpath = widen(path);
  // Wine shows a link to a folder only in listings and in the path's attributes.
  DWORD attributes = GetFileAttributesW(wpath.c_str());
  if (isReparsePoint(attributes)) return removeEntry(path, attributes);
  if (isReparsePoint(listed)) return removeEntry(path, listed);
  bool directory = listed & FILE_ATTRIBUTE_DIRECTORY;
  ScopedHandle h{CreateFileW(wpath.c_str(), kTakeOverAccess | (directory ? FILE_LIST_DIRECTORY : 0),
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, kTakeOverFlags, nullptr)};
  if (!h.isValid()) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return lastError("stat", path);
  if (isReparsePoint(info.dwFileAttributes) ||
      (!directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
    h.reset();
    return removeEntry(path, info.dwFileAttributes);
  }
  if (directory) return takeOverDirectory(h.get(), path, fileMode);
  if (info.nNumberOfLinks > 1) {
    h.reset();
    return removeEntry(path, info.dwFileAttributes);
  }
  return takeOver(h.get(), path, fileMode ? fileMode(narrow(name)) : kModePrivate, false);
}

// An open folder taken over first, so that listing it cannot be refused,
// then everything in it.
Error takeOverDirectory(HANDLE dir, const std::string& path, const FileModeByName& fileMode) {
  if (Error err = takeOver(dir, path, kModeDirectory, true)) return err;
  auto entries = listDirectory(dir, path);
  if (!entries.ok()) return entries.err;
  for (const DirEntry& e : entries.value) {
    std::string child = joinPath(path, narrow(e.name));
    if (Error err = takeOverEntry(child, e.name, e.attributes, fileMode)) return err;
  }
  return {};
}

}  // namespace

Error makeDataDir(const std::string& path, const FileModeByName& fileMode) {
  std::wstring wpath = widen(path);
  if (isReparsePoint(GetFileAttributesW(wpath.c_str()))) return linkRefused(path);
  if (Error err = makeDirs(path, kModeDirectory)) return err;
  TakeOverPrivileges privileges;
  // Not shared for deletion while it is taken over: no one renames it away
  // and puts another folder in its place.
  ScopedHandle dir{CreateFileW(wpath.c_str(), kTakeOverAccess | FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               kTakeOverFlags, nullptr)};
  if (!dir.isValid()) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return lastError("stat", path);
  if (isReparsePoint(info.dwFileAttributes) || isReparsePoint(GetFileAttributesW(wpath.c_str()))) {
    return linkRefused(path);
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error::make("mkdir " + path + ": not a directory");
  }
  return takeOverDirectory(dir.get(), path, fileMode);
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Error removeFile(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) return lastError("remove", path);
  return {};
}

namespace {

struct FindHandleTraits : NullMeansNone<HANDLE> {
  static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
using ScopedFindHandle = GenericScopedHandle<FindHandleTraits>;

}  // namespace

Error forEachDirName(const std::string& path,
                     const std::function<bool(const std::string& name)>& visit) {
  std::wstring pattern = widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  ScopedFindHandle find{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0)};
  if (!find.isValid()) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};  // nothing in it, not even "."
    return lastError("list", path);
  }
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (!visit(narrow(name))) return {};
  } while (FindNextFileW(find.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return lastError("list", path);
  return {};
}

std::optional<std::chrono::system_clock::duration> regularFileAge(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  using FileTimeTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      FileTimeTicks(int64_t(fileTimeTicks(now)) - int64_t(fileTimeTicks(data.ftLastWriteTime))));
}

bool sameFile(const std::string& a, const std::string& b) {
  // A file's identity is its volume and its index on it; opening for no
  // access at all needs no right to read it, and backup semantics opens folders.
  auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    ScopedHandle h{CreateFileW(widen(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    return h.isValid() && GetFileInformationByHandle(h.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return identify(a, ia) && identify(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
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

FILE* openStdioFile(const std::string& path, const char* mode) {
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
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

Result<std::unique_ptr<FileWriter>> createFileAnew(const std::string& path, unsigned mode) {
  std::wstring wpath = widen(path);
  DWORD attributes = GetFileAttributesW(wpath.c_str());
  bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  bool link = isReparsePoint(attributes);
  // A real folder stays, and the create below fails; a link to one goes as a folder.
  if (attributes != INVALID_FILE_ATTRIBUTES && (!folder || link)) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !link) {
      SetFileAttributesW(wpath.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    bool removed = folder ? RemoveDirectoryW(wpath.c_str()) : DeleteFileW(wpath.c_str());
    if (!removed) return lastError("remove", path);
  }
  ScopedLocalMemory<void> sd = securityDescriptor(mode, false);
  if (!sd.isValid()) return lastError("security descriptor for", path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  // CREATE_NEW: a name taken again meanwhile is an error, never opened.
  HANDLE h =
      CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("create", path);
  return std::make_unique<FileWriter>(path, reinterpret_cast<intptr_t>(h));
}

namespace {

// A view of a file mapping, unmapped when it goes.
struct MappedViewTraits : NullMeansNone<const void*> {
  static void close(const void* p) { UnmapViewOfFile(p); }
};
using ScopedMappedView = GenericScopedHandle<MappedViewTraits>;

// Whether a view maps the file this process's image was loaded from.
Result<bool> mapsOwnImage(const void* view) {
  using SameFn = LONG(NTAPI*)(PVOID, PVOID);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto generic = ntdll ? GetProcAddress(ntdll, "NtAreMappedFilesTheSame") : nullptr;
  if (!generic) return Error::make("cannot compare mapped files");
  auto same = reinterpret_cast<SameFn>(reinterpret_cast<void (*)()>(generic));
  LONG status = same(GetModuleHandleW(nullptr), const_cast<void*>(view));
  constexpr LONG kNotSameDevice = LONG(0xC00000D4);
  if (status == 0) return true;
  if (status == kNotSameDevice) return false;
  return Error::make("compare mapped files: status " + std::to_string(uint32_t(status)));
}

}  // namespace

Result<std::string> readOwnExecutable() {
  auto path = executablePath();
  if (!path.ok()) return path.err;
  // Shared for reading only: the file cannot be written, renamed or deleted
  // between the check below and the read.
  ScopedHandle file{CreateFileW(widen(path.value).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.isValid()) return lastError("open", path.value);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return lastError("read", path.value);
  if (size.QuadPart <= 0 || uint64_t(size.QuadPart) > SIZE_MAX) {
    return Error::make("read " + path.value + ": not the running program");
  }
  ScopedHandle mapping{CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (!mapping.isValid()) return lastError("read", path.value);
  ScopedMappedView view{MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0)};
  if (!view.isValid()) return lastError("read", path.value);
  auto own = mapsOwnImage(view.get());
  if (!own.ok()) return wrap("read " + path.value, own.err);
  if (!own.value) {
    return Error::make("read " + path.value +
                       ": not the file this program runs from (replaced since it started)");
  }
  return std::string(static_cast<const char*>(view.get()), size_t(size.QuadPart));
}

namespace {

// CreateDirectoryW with a mode's protected access list: it never opens an
// existing name, a planted junction included. 0, or the Windows error.
DWORD createDirWithMode(const std::string& path, unsigned mode) {
  ScopedLocalMemory<void> sd = securityDescriptor(mode, true);
  if (!sd.isValid()) return GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  return CreateDirectoryW(widen(path).c_str(), &sa) ? 0 : GetLastError();
}

// Deletes one entry without walking into it: a file, an emptied directory, or
// a link of either kind (RemoveDirectoryW takes a junction away, not its target).
bool deleteEntry(const std::wstring& path, DWORD attr) {
  if ((attr & FILE_ATTRIBUTE_READONLY) && !isReparsePoint(attr)) {
    SetFileAttributesW(path.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
  }
  return (attr & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                           : DeleteFileW(path.c_str());
}

// Deletes what a directory that is no link holds, then the entry itself. Every
// entry is tried; the value is the first failure's code, or 0.
DWORD deleteTree(const std::wstring& path, DWORD attr) {
  DWORD failure = 0;
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(attr)) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = path + L"\\" + name;
        // A link may show in the listing or only in the path's own attributes.
        DWORD attrs = found.dwFileAttributes;
        if (isReparsePoint(GetFileAttributesW(child.c_str()))) {
          attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
        }
        DWORD code = deleteTree(child, attrs);
        if (!failure) failure = code;
      } while (FindNextFileW(h, &found));
      FindClose(h);
    }
  }
  if (!deleteEntry(path, attr) && !failure) failure = GetLastError();
  return failure;
}

}  // namespace

Error createNewDir(const std::string& path, unsigned mode) {
  if (DWORD code = createDirWithMode(path, mode)) return windowsError("mkdir " + path, code);
  return {};
}

Error removeTree(const std::string& path) {
  std::wstring wpath = widen(path);
  DWORD attr = GetFileAttributesW(wpath.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return windowsError("remove " + path, code);
  }
  if (DWORD code = deleteTree(wpath, attr)) return windowsError("remove " + path, code);
  return {};
}

PathKind lookUpPath(const std::string& path) {
  // The attributes describe a link itself, not its target.
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return missing ? PathKind::kMissing : PathKind::kUnreadable;
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

}  // namespace gux
