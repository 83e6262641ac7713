// The bundle's platform half on Windows: reparse points as links, owners from
// the files' security descriptors, and the Application event log.
#include <windows.h>
// windows.h first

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
#include "diagnose/facts.h"

namespace gux {
namespace {

// Lets GenericScopedHandle close an event-log handle with CloseEventLog, a null handle counting as
// none.
struct EventLogTraits : NullMeansNone<HANDLE> {
  static void close(Handle h) { CloseEventLog(h); }
};
using ScopedEventLog = GenericScopedHandle<EventLogTraits>;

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
  // A source name with no terminating null within `size` bytes is not the agent's. Neither is any
  // source other than kEventSource, compared without regard to ASCII case.
  std::wstring_view source = rest.substr(0, rest.find(L'\0'));
  if (source.size() == rest.size() || !equalFoldAscii(narrow(source), kEventSource)) {
    return std::nullopt;
  }
  // Only the low 16 bits of the event id are shown.
  std::string line = utcText(record.TimeGenerated) + "  " + eventTypeText(record.EventType) +
                     "  event " + std::to_string(record.EventID & 0xffff);
  // The strings are read only when their offset lies past the fixed part and inside the record.
  // Each one is cut at its null, escaped and joined, e.g. strings "a" and "b" give "  a | b". The
  // loop ends early when the bytes run out before NumStrings strings.
  if (record.StringOffset >= sizeof record && record.StringOffset < size) {
    std::wstring_view strings(reinterpret_cast<const wchar_t*>(bytes + record.StringOffset),
                              (size - record.StringOffset) / sizeof(wchar_t));
    for (WORD i = 0; i < record.NumStrings && !strings.empty(); ++i) {
      size_t end = std::min(strings.find(L'\0'), strings.size());
      line += (i == 0 ? "  " : " | ") + log::escapeControls(narrow(strings.substr(0, end)));
      // Skipping end + 1 passes the null; the min keeps a last string without one from skipping
      // past the end.
      strings.remove_prefix(std::min(end + 1, strings.size()));
    }
  }
  return line;
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
  std::vector<FolderEntry> entries;
  Error err = forEachDirName(dir, [&](const std::string& name) {
    const std::string path = joinPath(dir, name);
    FolderEntry entry;
    entry.name = name;
    entry.kind = lookUpPath(path);
    // The attributes and times of a link itself, not of its target.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
      entry.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      entry.modified = unixTimeOf(data.ftLastWriteTime);
    }
    // The owner comes from the file's security descriptor, or is the error's message when that
    // cannot be read. A failed attribute read likewise leaves size and time at zero.
    auto security = readFileSecurity(path);
    entry.owner = security.ok() ? security.value.ownerName : security.err.message();
    entries.push_back(std::move(entry));
    return true;
  });
  if (err) return {std::move(entries), err};
  return entries;
}

Result<std::vector<std::string>> agentEvents(size_t count) {
  // Reads backwards in sequence, so each batch holds the newest unread records first and the lines
  // come out newest first.
  ScopedEventLog eventLog{OpenEventLogW(nullptr, L"Application")};
  if (!eventLog.isValid()) return windowsError("open the Application log", GetLastError());
  std::vector<std::string> lines;
  std::vector<BYTE> buf(64 * 1024);
  while (lines.size() < count) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogW(eventLog.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                       buf.data(), DWORD(buf.size()), &read, &needed)) {
      DWORD code = GetLastError();
      // Reaching the log's start ends the walk, so fewer than count lines means the log holds no
      // more of the agent's.
      if (code == ERROR_HANDLE_EOF) break;
      // A record larger than the buffer grows it to the size the call asks for and reads again.
      // Any other failure returns the lines found so far with the error.
      if (code == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      return {std::move(lines), windowsError("read the Application log", code)};
    }
    // Each record's Length steps to the next. A Length shorter than the fixed part, or running
    // past the bytes read, ends this batch, so no record is read beyond the buffer.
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
