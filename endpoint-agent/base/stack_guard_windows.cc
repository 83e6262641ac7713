// The stack guard's value and the failure paths of the stack protector and of
// the fortified calls, in place of libssp's. libssp sets its guard up in a
// constructor that calls CryptAcquireContext, which loads the crypto providers
// and bcrypt.dll before main has limited where DLLs are found: a bcrypt.dll
// planted beside a downloaded copy would be loaded. The value here is mixed
// from what the process has without loading anything, as the Windows
// compilers' own security cookie is; the checks end the process as theirs do.
#include <windows.h>
// windows.h first
#include <x86intrin.h>

#include <cstdint>

extern "C" {

// Read by every guarded frame; set once, before any of our code runs.
void* __stack_chk_guard = nullptr;  // NOLINT: the name the compiler uses

namespace {

constexpr DWORD kStackBufferOverrun = 0xC0000409;  // STATUS_STACK_BUFFER_OVERRUN

[[noreturn]] void failWith(const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), kStackBufferOverrun);
  __builtin_unreachable();
}

}  // namespace

[[noreturn]] void __stack_chk_fail() {
  static const char kText[] = "*** stack smashing detected ***: terminated\n";
  failWith(kText, sizeof kText - 1);
}

[[noreturn]] void __stack_chk_fail_local() {
  __stack_chk_fail();
}

// Called by the fortified string and memory calls when a copy would overrun.
[[noreturn]] void __chk_fail() {
  static const char kText[] = "*** buffer overflow detected ***: terminated\n";
  failWith(kText, sizeof kText - 1);
}

}  // extern "C"

namespace {

// First of all constructors, and unguarded itself: a frame that is active
// while the value changes would fail its own check.
__attribute__((constructor(101), no_stack_protector)) void setUpStackGuard() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  uint64_t value = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  value ^= uint64_t(GetCurrentProcessId()) << 32;
  value ^= GetCurrentThreadId();
  value ^= uint64_t(counter.QuadPart) << 17;
  value ^= GetTickCount64() << 7;
  value ^= __rdtsc();
  value ^= reinterpret_cast<uintptr_t>(&now);  // the stack's place, moved by ASLR
  // A zero in the low byte stops string overruns at the guard.
  value &= ~uint64_t(0xFF);
  if (value == 0) value = 0x2B992DDFA23249D6 & ~uint64_t(0xFF);
  __stack_chk_guard = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

}  // namespace
