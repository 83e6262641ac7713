// Owners of system handles. Every kind of handle is closed by its own function
// and has its own values meaning "none", so one move-only owner takes both
// from a traits class:
//
//   struct Traits {
//     using Handle = ...;
//     static Handle nullHandle();        // what an empty owner holds
//     static bool isValid(Handle h);     // whether h is a handle to close
//     static void close(Handle h);       // called once, only for a valid h
//   };
//
// The Windows kinds are in base/win/scoped_handle.h, descriptors in
// base/scoped_fd.h; kinds that one file alone uses declare their traits there.
#pragma once

#include <cerrno>
#include <cstdio>
#include <utility>

#ifdef _WIN32
// As <windows.h> declares them, so that this header need not include it.
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError();
extern "C" __declspec(dllimport) void __stdcall SetLastError(unsigned long code);
#endif

namespace gux {

// Puts the thread's last error back when it goes: a close that fails (or
// succeeds and writes a code anyway) must not change what the caller is about
// to read of the call that failed before it.
class LastErrorKeeper {
 public:
  LastErrorKeeper() = default;
  ~LastErrorKeeper() {
    errno = errno_;
#ifdef _WIN32
    SetLastError(lastError_);
#endif
  }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  int errno_ = errno;
#ifdef _WIN32
  unsigned long lastError_ = GetLastError();
#endif
};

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

  // Gives up ownership: the caller closes what is returned, so dropping it
  // would leak the handle.
  [[nodiscard]] Handle release() { return std::exchange(handle_, Traits::nullHandle()); }

  // Closes the handle held, if any, and takes `h`. Taking the handle already
  // held keeps it open: closing it would leave the owner holding a dead one.
  // The thread's last error is the same afterwards.
  void reset(Handle h = Traits::nullHandle()) {
    if (h == handle_) return;
    Handle old = std::exchange(handle_, h);
    if (!Traits::isValid(old)) return;
    LastErrorKeeper keep;
    Traits::close(old);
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

// A C stream, for files read or appended to whole. A write error that only
// fclose would report is not seen: streams written with care check fflush.
struct FileTraits : NullMeansNone<std::FILE*> {
  static void close(Handle h) { std::fclose(h); }
};
using ScopedFile = GenericScopedHandle<FileTraits>;

}  // namespace gux
