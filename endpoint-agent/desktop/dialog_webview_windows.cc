// The web card. The WebView2 runtime is hosted in a child process of our own
// executable (`__card`): an undocumented entry, a runtime that fails or hangs
// or crashes then costs only that process, and the notice goes on to the
// native window.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/host.h"
#include "base/process.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/win_error.h"
#include "base/win/winfn_windows.h"
#include "desktop/card.h"
#include "desktop/dialog.h"
#include "desktop/webview.h"
#include "desktop/webview2_host.h"
#include "desktop/winui.h"

namespace gux {

namespace {

constexpr int kPageWidth = 460;
constexpr int kPageHeight = 250;
constexpr char kCardCommand[] = "__card";
constexpr char kFolderPrefix[] = "gux-card-";
// Names taken already (planted ones among them) before giving up.
constexpr int kFolderNameTries = 100;
constexpr char kRequestFile[] = "card.json";
constexpr char kProfileFolder[] = "profile";
// Starting the runtime's browser processes can take seconds on a cold machine.
constexpr DWORD kShowTimeoutMs = 20000;
// The runtime's browser processes may hold the profile briefly after the card closes.
constexpr int kRemoveTries = 25;
constexpr DWORD kRemoveRetryMs = 200;

GUX_WINFN(L"user32.dll", MsgWaitForMultipleObjectsEx);
GUX_WINFN(L"user32.dll", PeekMessageW);
GUX_WINFN(L"user32.dll", TranslateMessage);
GUX_WINFN(L"user32.dll", DispatchMessageW);
GUX_WINFN(L"user32.dll", PostQuitMessage);

enum CardExit : int {
  kCardClosed = 0,
  kCardBadArguments = 2,
  kCardBadRequest = 3,
  kCardNoView = 4,
  kCardNotShown = 5,
  kCardFailed = 6,
  kCardCrashed = 7,
};

// A crash inside the runtime ends the card's process at once, with no error
// report window or debugger for the user to face.
LONG WINAPI endCrashedCard(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), kCardCrashed);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Waits for one of `handles` while pumping this
// thread's messages, so the caller's own windows stay responsive meanwhile.
DWORD waitPumping(const HANDLE* handles, DWORD count, DWORD timeoutMs) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    DWORD left = timeoutMs == INFINITE ? INFINITE
                 : now >= deadline     ? 0
                                       : static_cast<DWORD>(deadline - now);
    DWORD r = MsgWaitForMultipleObjectsEx(count, handles, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r != WAIT_OBJECT_0 + count) return r;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Not ours to take: the caller's loop ends on it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return WAIT_FAILED;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

// The card's private folder, removed with everything in it when it goes.
class CardFolder {
 public:
  explicit CardFolder(std::string path) : path_(std::move(path)) {}
  CardFolder(const CardFolder&) = delete;
  CardFolder& operator=(const CardFolder&) = delete;
  ~CardFolder() {
    for (int i = 0; i < kRemoveTries; ++i) {
      if (!removeTree(path_) || !pathExists(path_)) return;
      Sleep(kRemoveRetryMs);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string systemWindowsDir() {
  wchar_t dir[MAX_PATH + 1] = {};
  UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
  return n == 0 || n > MAX_PATH ? std::string() : narrow(std::wstring_view(dir, n));
}

// A new folder in `parent` with `sddl`'s access from the start. A name taken
// already is never opened, only tried again under another.
Result<std::string> createUniqueDirWithSddl(const std::string& parent, const std::string& sddl) {
  ScopedLocalMemory<void> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                            sd.receive(), nullptr)) {
    return windowsError("security descriptor for " + parent, GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  for (int attempt = 1;; ++attempt) {
    std::string path = joinPath(parent, kFolderPrefix + randomFileSuffix());
    if (CreateDirectoryW(widen(path).c_str(), &sa)) return path;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt >= kFolderNameTries) {
      return windowsError("mkdir " + path, code);
    }
  }
}

// The card's private folder, new (see cardFolderParent for where): no other
// process of the user can read it, write in it or put another in its place.
Result<std::string> createCardFolder() {
  if (!runsAboveStandardUser()) {
    return createUniqueDir(tempDir(), kFolderPrefix, kModePrivateProgram);
  }
  std::string windowsDir = systemWindowsDir();
  if (windowsDir.empty()) return windowsError("the Windows folder", GetLastError());
  return createUniqueDirWithSddl(cardFolderParent(true, tempDir(), windowsDir),
                                 privilegedCardFolderSddl());
}

// Starts this executable as the card's process; it inherits `shown` and nothing else.
ScopedHandle startCardProcess(const std::string& folder, HANDLE shown) {
  Result<std::string> exe = executablePath();
  if (!exe.ok()) return {};
  std::wstring commandLine = widen(windowsCommandLine(
      exe.value, {kCardCommand, folder, std::to_string(reinterpret_cast<uintptr_t>(shown))}));
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return {};
  HANDLE inherited[] = {shown};
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  BOOL started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                           inherited, sizeof inherited, nullptr, nullptr) &&
                 CreateProcessW(widen(exe.value).c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attributes);
  if (!started) return {};
  CloseHandle(pi.hThread);
  return ScopedHandle{pi.hProcess};
}

// Whether the card's process showed the card within the time allowed and
// then ended normally, once the user closed it. A process that fails, crashes
// or takes too long has shown nothing the user could rely on.
bool cardShownAndClosed(HANDLE process, HANDLE shown) {
  HANDLE waits[] = {shown, process};
  if (waitPumping(waits, 2, kShowTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process, kCardNotShown);
    WaitForSingleObject(process, 5000);
    return false;
  }
  if (waitPumping(&process, 1, INFINITE) != WAIT_OBJECT_0) {
    TerminateProcess(process, kCardFailed);
    return false;
  }
  DWORD code = kCardFailed;
  return GetExitCodeProcess(process, &code) && code == kCardClosed;
}

// The card in this process: the web view, sized, with guxClose, fed the page.
int showCard(const CardRequest& request, const std::string& folder, HANDLE shownEvent) {
  bool shown = false;
  WebViewOptions options;
  options.title = request.title;
  options.width = kPageWidth;
  options.height = kPageHeight;
  options.dataDir = joinPath(folder, kProfileFolder);
  options.onShown = [&shown, shownEvent] {
    shown = true;
    SetEvent(shownEvent);
  };
  std::unique_ptr<WebView> view = createWebView(options, nullptr);
  if (!view) return kCardNoView;
  // From here the view is destroyed on every way out, by its owner.
  view->setSize(kPageWidth, kPageHeight, WebView::SizeHint::kFixed);
  WebView* raw = view.get();
  // Exposed before the page is set, so the page's script finds it from the start.
  ignoreError(view->bind("guxClose", [raw] { raw->terminate(); }),
              "without the host function the window still closes from its frame");
  view->setHtml(cardHTML(request.message));
  view->run();
  return shown ? kCardClosed : kCardNotShown;
}

}  // namespace

bool showWebviewDialog(const std::string& title, const std::string& message) {
  try {
    // No runtime: no process to start.
    if (!findWebRuntime().ok()) return false;
    // A fresh private profile: the runtime's default beside the executable
    // fails in protected folders and litters the user's downloads.
    Result<std::string> made = createCardFolder();
    if (!made.ok()) return false;
    CardFolder folder(made.value);
    if (writeFileAtomic(joinPath(folder.path(), kRequestFile), encodeCardRequest({title, message}),
                        kModePrivate)) {
      return false;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    ScopedHandle shown{CreateEventW(&inheritable, TRUE, FALSE, nullptr)};
    if (!shown.isValid()) return false;
    ScopedHandle process = startCardProcess(folder.path(), shown.get());
    return process.isValid() && cardShownAndClosed(process.get(), shown.get());
  } catch (...) {
    return false;
  }
}

int runCardProcess(const std::vector<std::string>& args) {
  // A crash inside the runtime ends this process quietly; the parent shows
  // the notice another way.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(endCrashedCard);
  if (args.size() != 2) return kCardBadArguments;
  try {
    Result<std::string> text = readFile(joinPath(args[0], kRequestFile));
    if (!text.ok()) return kCardBadRequest;
    Result<CardRequest> request = decodeCardRequest(text.value);
    if (!request.ok()) return kCardBadRequest;
    auto shownEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[1])));
    return showCard(request.value, args[0], shownEvent);
  } catch (...) {
    return kCardFailed;
  }
}

}  // namespace gux
