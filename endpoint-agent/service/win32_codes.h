// The service manager's numbers the platform-free code works with, written out
// so it builds without <windows.h>; the Windows halves check them against the
// system's headers (static_assert in manager_windows.cc).
#pragma once

#include <cstdint>

namespace gux {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceRunning = 4;
// Controls a service accepts, and the control codes.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// Start types, and the recovery action that restarts.
inline constexpr uint32_t kServiceAutoStart = 2;  // SERVICE_AUTO_START
inline constexpr uint32_t kScActionRestart = 1;   // SC_ACTION_RESTART

// Access rights to the manager and to a service.
inline constexpr uint32_t kScManagerConnect = 0x0001;     // SC_MANAGER_CONNECT
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
inline constexpr uint32_t kServiceQueryConfig = 0x0001;   // SERVICE_QUERY_CONFIG
inline constexpr uint32_t kServiceQueryStatus = 0x0004;   // SERVICE_QUERY_STATUS
inline constexpr uint32_t kServiceStart = 0x0010;         // SERVICE_START
inline constexpr uint32_t kServiceStop = 0x0020;          // SERVICE_STOP
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;    // SERVICE_ALL_ACCESS

// Win32 errors.
inline constexpr uint32_t kErrorAccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrorServiceSpecific = 1066;      // ERROR_SERVICE_SPECIFIC_ERROR
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST

}  // namespace gux
