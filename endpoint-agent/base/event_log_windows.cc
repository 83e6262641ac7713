/*
 * Writes agent events to the Windows Application log and keeps the HKLM registry key that names
 * this executable as the source's message file. registerEventSource sets EventMessageFile and
 * TypesSupported under that key, and removeEventSource deletes it. reportEvent opens the source by
 * name for each event, maps the id's severity to a Windows type and sends one escaped,
 * length-capped string. The test helpers return nothing here.
 */
#include <windows.h>
// windows.h first

#include "base/event_log.h"
#include "base/event_log_test_helper.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"

namespace gux {
namespace {

constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\GuxAgent";

// Error and warning map directly, and everything else becomes information.
WORD windowsEventType(EventType type) {
  switch (type) {
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value, DWORD type) {
  // The byte count includes the terminating NUL, so a 10-character path stores 22 bytes.
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

void reportEvent(EventId id, std::string_view text) {
  // Events are rare: the source is opened for each one, so nothing stays open.
  HANDLE source = RegisterEventSourceW(nullptr, widen(kEventSource).c_str());
  // If the source cannot be opened, the event is dropped with no error.
  if (!source) return;
  std::wstring detail = widen(eventText(text));
  const wchar_t* strings[] = {detail.c_str()};
  // The EventId is passed as the message id, with category 0, one insertion string and no raw
  // data; the result is not checked.
  ReportEventW(source, windowsEventType(eventType(id)), 0, static_cast<DWORD>(id), nullptr, 1, 0,
               strings, nullptr);
  DeregisterEventSource(source);
}

Result<std::string> registeredEventSourceFile() {
  wchar_t buf[MAX_PATH * 2];
  // The size is given in bytes, not characters, as RegGetValueW expects.
  DWORD size = sizeof buf;
  // Without RRF_NOEXPAND a REG_EXPAND_SZ comes back expanded, typed as REG_SZ.
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, L"EventMessageFile", RRF_RT_REG_SZ,
                            nullptr, buf, &size);
  // A missing key or value is reported as not registered rather than as a system error.
  if (rc == ERROR_FILE_NOT_FOUND) return Error::make("event source not registered");
  if (rc != ERROR_SUCCESS) return windowsError("read EventMessageFile", static_cast<uint32_t>(rc));
  return narrow(buf);
}

Error registerEventSource(const std::string& exePath) {
  ScopedRegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, key.receive(), nullptr);
  if (rc != ERROR_SUCCESS) return windowsError("open event source key", static_cast<uint32_t>(rc));
  // REG_EXPAND_SZ, the type event viewers expect for the message file.
  rc = setString(key.get(), L"EventMessageFile", widen(exePath), REG_EXPAND_SZ);
  if (rc != ERROR_SUCCESS) return windowsError("write EventMessageFile", static_cast<uint32_t>(rc));
  // Declares all three severities that eventType can produce.
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                      reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS) return windowsError("write TypesSupported", static_cast<uint32_t>(rc));
  return {};
}

void removeEventSource() {
  // The return code is discarded, and RegDeleteKeyW does not remove a key that has subkeys.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
}

std::vector<std::pair<EventId, std::string>> reportedEvents() {
  return {};
}

void clearReportedEvents() {}

}  // namespace gux
