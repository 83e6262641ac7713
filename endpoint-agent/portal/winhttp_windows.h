// What the agent's WinHTTP users share (defined in http_windows.cc): the
// session and the proxy decision it carries, the texts of WinHTTP's errors,
// and the worker a caller stops waiting for at its deadline, which is how a
// deadline is kept at all: under Wine, closing a handle does not make a
// blocked synchronous call return.
#pragma once

#include <windows.h>
// windows.h first
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scoped_handle.h"

namespace gux::winhttp {

// The text of a WinHTTP code, with a name for the usual ones where the
// system has no text for them (Wine).
std::string errorText(DWORD code);
// The transport's reason for a failed call; a timeout is called one whatever
// the system's wording.
std::string failure(DWORD code);

// A header of the answer `request` holds; nullopt when it has none.
std::optional<std::wstring> headerText(HINTERNET request, DWORD what);

struct InternetHandleTraits : NullMeansNone<HINTERNET> {
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
using Session = GenericScopedHandle<InternetHandleTraits>;

// How a session finds its proxy.
enum class SessionProxy {
  kStatic,     // the machine's static proxy (`netsh winhttp set proxy`)
  kAutomatic,  // WinHTTP's automatic resolution: auto-discovery, PAC, the user's settings
  kDirect,     // a system older than 8.1 without a static proxy
};

// A session as every request of the agent makes it; `how` says which proxy
// decision it carries. Null on failure (GetLastError).
HINTERNET openSession(SessionProxy* how = nullptr);

// What a caller and the worker it may leave behind share. The caller may
// leave at the deadline; the worker then finds `abandoned` set and its
// handles closed, and ends when its blocked call returns.
struct WorkerState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::vector<HINTERNET> handles;  // open handles of the worker
  Error err;                       // the work's own failure

  virtual ~WorkerState() = default;
  // Registers a handle the worker opened; null when the caller has already left.
  HINTERNET track(HINTERNET h);
  // Closes a handle unless the caller closed it already.
  void release(HINTERNET h);
  void finish(Error e);
};

// A handle of the worker, closed when it goes out of scope.
struct WorkerHandle {
  WorkerState& state;
  const HINTERNET h;
  WorkerHandle(WorkerState& s, HINTERNET handle) : state(s), h(s.track(handle)) {}
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() { state.release(h); }
};

// Runs `work` on a worker thread until `deadline`, or on the caller's thread
// when there is none. True when it finished (its error is in state->err);
// false when the caller left it behind: `abandoned` is then set and the
// worker's handles are closed. `work` owns what it needs: it may outlive the
// call.
Result<bool> runUntil(const std::shared_ptr<WorkerState>& state, std::function<Error()> work,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace gux::winhttp
