// Windows functions looked up by name in their system library when first
// called, so a missing function is an exception that the notice chain's catch
// turns into a plain message box instead of a process that does not start.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

namespace gux {

// The library comes from the system directory only, never from beside the
// executable or from PATH.
inline FARPROC lookupWindowsFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC fn = module ? GetProcAddress(module, name) : nullptr;
  if (!fn) throw std::runtime_error(std::string("cannot find ") + name);
  return fn;
}

template <typename F>
class WinFn;

template <typename R, typename... A>
class WinFn<R WINAPI(A...)> {
 public:
  constexpr WinFn(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}
  R operator()(A... args) { return resolve()(args...); }
  // Looks the function up now, so a window procedure never has to throw.
  auto resolve() {
    if (!fn_) {
      // Through void(*)() so the compiler accepts the cast to the real signature.
      auto generic = reinterpret_cast<void (*)()>(lookupWindowsFunction(dll_, name_));
      fn_ = reinterpret_cast<R(WINAPI*)(A...)>(generic);
    }
    return fn_;
  }

 private:
  const wchar_t* dll_;
  const char* name_;
  R(WINAPI* fn_)(A...) = nullptr;
};

}  // namespace gux

// A lookup of Windows function `name` in `dll`, declared under the same name.
#define GUX_WINFN(dll, name)                   \
  static ::gux::WinFn<decltype(::name)> name { \
    dll, #name                                 \
  }
