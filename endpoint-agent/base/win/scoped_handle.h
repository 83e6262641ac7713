// Owners of Windows handles: the traits of the kinds several files use, for
// the owner in base/scoped_handle.h. Kinds whose close function needs a header
// beyond <windows.h> (BCrypt, WinHTTP) declare their traits in their file.
#pragma once

#include <windows.h>

#include "base/scoped_handle.h"

namespace gux {

// Kernel objects: files, pipes, processes, threads, tokens, snapshots. Some
// functions fail with null, others (CreateFileW, toolhelp) with
// INVALID_HANDLE_VALUE; neither is closed.
struct KernelHandleTraits : NullMeansNone<HANDLE> {
  static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
using ScopedHandle = GenericScopedHandle<KernelHandleTraits>;

// The service manager and the services opened through it.
struct ServiceHandleTraits : NullMeansNone<SC_HANDLE> {
  static void close(Handle h) { CloseServiceHandle(h); }
};
using ScopedServiceHandle = GenericScopedHandle<ServiceHandleTraits>;

struct RegKeyTraits : NullMeansNone<HKEY> {
  static void close(Handle h) { RegCloseKey(h); }
};
using ScopedRegKey = GenericScopedHandle<RegKeyTraits>;

// Memory the system allocated for the caller to free with LocalFree: SID and
// security-descriptor strings, FormatMessage texts, CommandLineToArgvW's array.
template <typename T>
struct LocalMemoryTraits : NullMeansNone<T*> {
  static void close(T* p) { LocalFree(p); }
};
template <typename T>
using ScopedLocalMemory = GenericScopedHandle<LocalMemoryTraits<T>>;

}  // namespace gux
