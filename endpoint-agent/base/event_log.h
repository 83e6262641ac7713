// Events in the Windows Application log under the source "GuxAgent", for an
// administrator who sees neither the console nor agent.log. The message texts
// are built into the executable (base/event_messages.mc); each event carries
// one string, the detail, which never holds a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gux {

inline constexpr char kEventSource[] = "GuxAgent";

// The message ids of base/event_messages.mc; the values must stay in step with it.
enum class EventId : uint32_t {
  kServiceStarted = 1,
  kLoopFailed = 2,
  kEnrollRejected = 3,
  kCheckinFailing = 4,
  kCheckinRecovered = 5,
  kUninstallRefused = 6,
  kUpdateApplied = 7,
  kProtectedRestart = 8,
  kInstallJobFailed = 9,
  kUpdateRolledBack = 10,
  kInstallFailed = 11,
  kUninstallFailed = 12,
};

enum class EventType { kError, kWarning, kInformation };
EventType eventType(EventId id);

// One event in the Application log under the source "GuxAgent"; a failure to write is ignored.
void reportEvent(EventId id, std::string_view text);

// The detail as an event carries it: control characters escaped as in the log,
// cut at kMaxEventText bytes on a character boundary.
inline constexpr size_t kMaxEventText = 2048;
std::string eventText(std::string_view text);

// Registers the source with `exePath` as its message file, under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\GuxAgent.
Error registerEventSource(const std::string& exePath);
// Deletes that registration; failures are silent.
void removeEventSource();
// The message file the source is registered with, environment variables
// expanded; an error when it is not registered or cannot be read.
Result<std::string> registeredEventSourceFile();

// Which outcomes of a repeated attempt (a check-in, an enrollment) are worth an
// event: the first failure after a success or after the start, and the first
// success after failures. A retry that fails again says nothing.
class FailureStreak {
 public:
  enum class Change { kNone, kFailing, kRecovered };
  Change record(bool ok);

 private:
  enum class State { kStart, kGood, kFailing };
  State state_ = State::kStart;
};

}  // namespace gux
