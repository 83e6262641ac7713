// Owners of Windows handles. Every kind of handle is closed by its own
// function and has its own values meaning "none", so one move-only owner takes
// both from a traits class:
//
//   struct Traits {
//     using Handle = ...;
//     static Handle nullHandle();        // what an empty owner holds
//     static bool isValid(Handle h);     // whether h is a handle to close
//     static void close(Handle h);       // called once, only for a valid h
//   };
//
// Kinds that one file alone uses, or whose close function needs a header
// beyond <windows.h> (BCrypt, WinHTTP), declare their traits in that file.
#pragma once

#include <windows.h>

#include <utility>

namespace gux {

template <typename Traits>
class GenericScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  GenericScopedHandle() = default;
  explicit GenericScopedHandle(Handle h) : handle_(h) {}
  GenericScopedHandle(GenericScopedHandle&& other) noexcept : handle_(other.release()) {}
  GenericScopedHandle& operator=(GenericScopedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  GenericScopedHandle(const GenericScopedHandle&) = delete;
  GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;
  ~GenericScopedHandle() { reset(); }

  bool isValid() const { return Traits::isValid(handle_); }
  Handle get() const { return handle_; }

  // Gives up ownership: the caller closes what is returned.
  Handle release() { return std::exchange(handle_, Traits::nullHandle()); }

  // Closes the handle held, if any, and takes `h`. Taking the handle already
  // held keeps it open: closing it would leave the owner holding a dead one.
  void reset(Handle h = Traits::nullHandle()) {
    if (h == handle_) return;
    Handle old = std::exchange(handle_, h);
    if (Traits::isValid(old)) Traits::close(old);
  }

  // For functions that hand a new handle back through a pointer: closes what
  // is held and lends the slot to write into.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::nullHandle();
};

// Most kinds have null as their one "none"; their traits add only close().
template <typename H>
struct NullMeansNone {
  using Handle = H;
  static Handle nullHandle() { return nullptr; }
  static bool isValid(Handle h) { return h != nullptr; }
};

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
