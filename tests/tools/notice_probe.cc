// Shows one notice the way the agent does and prints what happened, so the
// Wine tests can look at and dismiss every presentation.
//
//   notice_probe chain TITLE MESSAGE    the whole chain (brandedNotify)
//   notice_probe native TITLE MESSAGE   only the native branded window
//   notice_probe taken TITLE MESSAGE    the chain, with the native window's class
//                                       already registered, so it cannot be created
// Prints "shown" (native: "shown true"/"shown false") once the call returns.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "desktop/dialog.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = gux::commandLineArgs(argc, argv);
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: notice_probe chain|native|taken TITLE MESSAGE\n");
    return 2;
  }
  const std::string& mode = args[1];
  if (mode == "native") {
    bool shown = gux::showBrandedDialog(args[2], args[3]);
    std::printf("shown %s\n", shown ? "true" : "false");
    return 0;
  }
  if (mode == "taken") {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"GuxAgentDialog";
    if (!RegisterClassExW(&wc)) return 3;
  } else if (mode != "chain") {
    return 2;
  }
  gux::brandedNotify(args[2], args[3]);
  std::printf("shown\n");
  return 0;
}
