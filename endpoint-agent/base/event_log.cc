/*
 * Holds the portable parts of event reporting: each EventId's severity, the shaping of the detail
 * text, and the streak tracker that picks which repeated outcomes are reported.
 */
#include "base/event_log.h"

#include "base/log.h"

namespace gux {

EventType eventType(EventId id) {
  switch (id) {
    case EventId::kLoopFailed:
    case EventId::kEnrollRejected:
    case EventId::kInstallJobFailed:
    case EventId::kUpdateRolledBack:
    case EventId::kInstallFailed:
    case EventId::kUninstallFailed:
      return EventType::kError;
    case EventId::kCheckinFailing:
    case EventId::kUninstallRefused:
    case EventId::kProtectedRestart:
      return EventType::kWarning;
    case EventId::kServiceStarted:
    case EventId::kCheckinRecovered:
    case EventId::kUpdateApplied:
      // These three fall through to Information after the switch.
      break;
  }
  return EventType::kInformation;
}

std::string eventText(std::string_view text) {
  std::string out = log::escapeControls(text);
  if (out.size() <= kMaxEventText) return out;
  // If the byte at 2048 is a continuation byte (10xxxxxx), cut moves back to a lead or ASCII byte,
  // so the kept prefix ends on a whole character.
  size_t cut = kMaxEventText;
  // Back off to a character boundary: no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "\xe2\x80\xa6";
  return out;
}

FailureStreak::Change FailureStreak::record(bool ok) {
  State before = state_;
  state_ = ok ? State::kGood : State::kFailing;
  // kStart counts as not failing, so a first success reports nothing and a first failure reports
  // kFailing.
  if (ok) return before == State::kFailing ? Change::kRecovered : Change::kNone;
  return before == State::kFailing ? Change::kNone : Change::kFailing;
}

}  // namespace gux
