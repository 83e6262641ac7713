// The facts only Windows has: a folder's owner and access list, and whether
// someone is logged on at the PC.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "diagnose/facts.h"

namespace gux {
namespace {

std::string sidText(PSID sid) {
  ScopedLocalMemory<wchar_t> text;
  // Gives "" for a null SID or a failed conversion; the text comes back in memory that the call
  // allocates.
  if (!sid || !ConvertSidToStringSidW(sid, text.receive())) return "";
  return narrow(text.get());
}

// "DOMAIN\name", or the SID's text when the account cannot be looked up.
std::string accountName(PSID sid) {
  // A name or domain longer than 255 characters makes the lookup fail, and the SID text is used
  // instead.
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    // On success the sizes hold the lengths written, so an account with no domain gets its bare
    // name.
    std::wstring full = domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return narrow(full);
  }
  return sidText(sid);
}

// The allow and deny entries; others (audit, object entries) grant nothing here.
std::vector<AccessEntry> listEntries(const ACL* list) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* ace = nullptr;
    // An entry that cannot be fetched is skipped rather than ending the list.
    if (!GetAce(const_cast<ACL*>(list), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // Allowed and denied entries share one layout, so one cast reads Mask and SidStart for both.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);  // same shape as denied
    AccessEntry e;
    // The SID is stored inline, starting at SidStart.
    e.sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    e.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    e.mask = allowed->Mask;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<FileSecurity> readFileSecurity(const std::string& path) {
  const std::wstring wide = widen(path);
  // Read before opening, so isLink describes the path itself.
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return windowsError("read " + path, GetLastError());
  FileSecurity fs;
  fs.isLink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // OPEN_REPARSE_POINT opens a link rather than its target, BACKUP_SEMANTICS lets a folder be
  // opened, READ_CONTROL is enough to read the owner and list, and full sharing avoids clashing
  // with other open handles.
  ScopedHandle h{CreateFileW(
      wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (!h.isValid()) return windowsError("open " + path, GetLastError());
  PSID owner = nullptr;
  PACL list = nullptr;
  ScopedLocalMemory<void> sd;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &list, nullptr, sd.receive());
  if (rc != ERROR_SUCCESS) return windowsError("read the access list of " + path, rc);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Its result is not checked; control stays 0 on failure, which reads as an unprotected list.
  GetSecurityDescriptorControl(sd.get(), &control, &revision);
  fs.ownerSid = sidText(owner);
  fs.ownerName = accountName(owner);
  // A null list, which allows everyone, is kept apart from an empty one, which has no entries and
  // allows nobody.
  fs.hasList = list != nullptr;
  fs.listProtected = (control & SE_DACL_PROTECTED) != 0;
  if (list) fs.entries = listEntries(list);
  return fs;
}

Result<bool> interactiveSessionPresent() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return windowsError("list sessions", GetLastError());
  }
  bool active = false;
  // True when at least one listed session is in the active state.
  for (DWORD i = 0; i < count; ++i) active = active || sessions[i].State == WTSActive;
  WTSFreeMemory(sessions);
  return active;
}

}  // namespace gux
