// Writes files and directories through the agent's file helpers and reads
// back the access lists they end up with.
//
//   acl_tool write FILE MODE     gux::writeFileAtomic(FILE, "acl_tool\n", MODE)
//   acl_tool mkdir DIR MODE      gux::makeDirs(DIR, MODE)
//   acl_tool datadir DIR 755     gux::makeDataDir(DIR)
//   acl_tool show PATH           prints the DACL as one line of JSON:
//     {"sddl": "D:P(...)", "protected": true, "user": "S-1-5-21-...",
//      "aces": [{"type": 0, "flags": 3, "mask": 2032127, "sid": "S-1-5-18"}, ...],
//      "wine": false}
//
// MODE is octal (600, 644, 755). "user" is the account acl_tool runs as; "wine"
// says whether it runs under Wine, which keeps no access lists on files (it
// folds them into Unix mode bits and rebuilds a default list when asked).
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fileio.h"
#include "base/text.h"

namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string s = gux::narrow(text);
  LocalFree(text);
  return s;
}

std::string currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string sid;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    sid = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  CloseHandle(token);
  return sid;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

int show(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring p = path;
  DWORD rc = GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "acl_tool: GetNamedSecurityInfoW: error %lu\n", rc);
    return 1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);

  wchar_t* sddl = nullptr;
  std::string sddlText;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    sddlText = gux::narrow(sddl);
    LocalFree(sddl);
  }

  nlohmann::json aces = nlohmann::json::array();
  if (dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) continue;
      auto* header = static_cast<ACE_HEADER*>(raw);
      nlohmann::json ace = {{"type", header->AceType}, {"flags", header->AceFlags}};
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        // Allowed and denied entries share one layout.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        ace["mask"] = allowed->Mask;
        ace["sid"] = sidText(&allowed->SidStart);
      }
      aces.push_back(ace);
    }
  }
  nlohmann::json out = {{"sddl", sddlText},
                        {"protected", (control & SE_DACL_PROTECTED) != 0},
                        {"present", dacl != nullptr},
                        {"user", currentUser()},
                        {"aces", aces},
                        {"wine", underWine()}};
  std::string text = out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  LocalFree(sd);
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: acl_tool write FILE MODE | acl_tool mkdir DIR MODE | acl_tool datadir DIR 755 | "
      "acl_tool show PATH\n");
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return usage();
  std::wstring cmd = argv[1];
  std::string path = gux::narrow(argv[2]);
  if (cmd == L"show" && argc == 3) return show(argv[2]);
  if (argc != 4) return usage();
  char* end = nullptr;
  std::string modeText = gux::narrow(argv[3]);
  unsigned mode = static_cast<unsigned>(std::strtoul(modeText.c_str(), &end, 8));
  if (modeText.empty() || *end != '\0') return usage();
  gux::Error err;
  if (cmd == L"write") {
    err = gux::writeFileAtomic(path, "acl_tool\n", mode);
  } else if (cmd == L"mkdir") {
    err = gux::makeDirs(path, mode);
  } else if (cmd == L"datadir") {
    err = gux::makeDataDir(path);
  } else {
    return usage();
  }
  if (err) {
    std::fprintf(stderr, "acl_tool: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
