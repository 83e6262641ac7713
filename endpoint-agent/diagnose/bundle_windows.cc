// The bundle's platform half on Windows: reparse points as links, owners from
// the files' security descriptors, and the Application event log.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/text.h"
#include "base/win/file_time.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "diagnose/bundle_platform.h"

namespace gux {
namespace {

struct FindHandleTraits : NullMeansNone<HANDLE> {
  static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
using ScopedFindHandle = GenericScopedHandle<FindHandleTraits>;

struct EventLogTraits : NullMeansNone<HANDLE> {
  static void close(Handle h) { CloseEventLog(h); }
};
using ScopedEventLog = GenericScopedHandle<EventLogTraits>;

PathKind kindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

// "DOMAIN\name", or the SID's text when the account cannot be looked up.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    std::wstring full = domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return narrow(full);
  }
  ScopedLocalMemory<wchar_t> text;
  if (ConvertSidToStringSidW(sid, text.receive())) return narrow(text.get());
  return "unknown";
}

// The owner of the file or folder at `path` itself, a link not followed.
std::string ownerOf(const std::string& path) {
  ScopedHandle h{CreateFileW(
      widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (!h.isValid()) return windowsError("open", GetLastError()).message();
  PSID owner = nullptr;
  ScopedLocalMemory<void> sd;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, sd.receive());
  if (rc != ERROR_SUCCESS) return windowsError("owner", rc).message();
  return accountName(owner);
}

const char* eventTypeText(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    default:
      return "other";
  }
}

// One record as a line: time, type, event id and its strings. Null when it
// is not the agent's; `record` holds `size` readable bytes.
std::optional<std::string> agentEventLine(const EVENTLOGRECORD& record, size_t size) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&record);
  // The source's name follows the fixed part.
  std::wstring_view rest(reinterpret_cast<const wchar_t*>(bytes + sizeof record),
                         (size - sizeof record) / sizeof(wchar_t));
  std::wstring_view source = rest.substr(0, rest.find(L'\0'));
  if (source.size() == rest.size() || !equalFoldAscii(narrow(source), kEventSource)) {
    return std::nullopt;
  }
  std::string line = utcText(record.TimeGenerated) + "  " + eventTypeText(record.EventType) +
                     "  event " + std::to_string(record.EventID & 0xffff);
  if (record.StringOffset >= sizeof record && record.StringOffset < size) {
    std::wstring_view strings(reinterpret_cast<const wchar_t*>(bytes + record.StringOffset),
                              (size - record.StringOffset) / sizeof(wchar_t));
    for (WORD i = 0; i < record.NumStrings && !strings.empty(); ++i) {
      size_t end = std::min(strings.find(L'\0'), strings.size());
      line += (i == 0 ? "  " : " | ") + log::escapeControls(narrow(strings.substr(0, end)));
      strings.remove_prefix(std::min(end + 1, strings.size()));
    }
  }
  return line;
}

}  // namespace

PathKind pathKind(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return missing ? PathKind::kMissing : PathKind::kOther;
  }
  return kindOf(attributes);
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  ScopedFindHandle find{FindFirstFileExW(widen(joinPath(dir, "*")).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0)};
  if (!find.isValid()) return windowsError("list " + dir, GetLastError());
  std::vector<FolderEntry> entries;
  do {
    std::string name = narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    entry.kind = kindOf(found.dwFileAttributes);
    entry.size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entry.modified = unixTimeOf(found.ftLastWriteTime);
    entry.owner = ownerOf(joinPath(dir, name));
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    return {std::move(entries), windowsError("list " + dir, GetLastError())};
  }
  return entries;
}

Result<std::vector<std::string>> agentEvents(size_t count) {
  ScopedEventLog eventLog{OpenEventLogW(nullptr, L"Application")};
  if (!eventLog.isValid()) return windowsError("open the Application log", GetLastError());
  std::vector<std::string> lines;
  std::vector<BYTE> buf(64 * 1024);
  while (lines.size() < count) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogW(eventLog.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                       buf.data(), DWORD(buf.size()), &read, &needed)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      if (code == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      return {std::move(lines), windowsError("read the Application log", code)};
    }
    for (size_t at = 0; at + sizeof(EVENTLOGRECORD) <= read && lines.size() < count;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
      if (record->Length < sizeof(EVENTLOGRECORD) || record->Length > read - at) break;
      if (auto line = agentEventLine(*record, record->Length)) lines.push_back(std::move(*line));
      at += record->Length;
    }
  }
  return lines;
}

}  // namespace gux
