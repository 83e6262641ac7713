// What tests read of the Event Log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/event_log.h"

namespace gux {

// The events reported so far in this process, kept by the non-Windows
// stand-in so tests can read them (at most the last 256); empty on Windows.
std::vector<std::pair<EventId, std::string>> reportedEvents();
void clearReportedEvents();

}  // namespace gux
