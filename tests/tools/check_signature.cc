// Runs the agent's Authenticode check on files, so the Wine tests see what the
// system's trust provider says.
//
//   check_signature FILE...
//
// prints one JSON object per file: {"valid": bool, "thumbprint": "...", "problem": "..."}.
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "jobs/signature.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fprintf(stderr, "usage: check_signature FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    gux::SignatureCheck check = gux::checkSignature(gux::narrow(argv[i]));
    nlohmann::json out = {
        {"valid", check.valid}, {"thumbprint", check.thumbprint}, {"problem", check.problem}};
    std::printf("%s\n", out.dump().c_str());
  }
  return 0;
}
