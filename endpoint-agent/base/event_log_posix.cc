// Stand-in: there is no Event Log here. Events are kept in memory for tests.
#include <mutex>

#include "base/event_log.h"
#include "base/event_log_test_helper.h"

namespace gux {
namespace {

// Once 256 events are kept, the oldest is erased before each new one, which bounds memory over a
// long run.
constexpr size_t kKeptEvents = 256;
std::mutex g_mu;
std::vector<std::pair<EventId, std::string>> g_events;

}  // namespace

// Every access to g_events holds g_mu, so reports from several threads are appended whole.
void reportEvent(EventId id, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_events.size() == kKeptEvents) g_events.erase(g_events.begin());
  g_events.emplace_back(id, eventText(text));
}

std::vector<std::pair<EventId, std::string>> reportedEvents() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_events;
}

void clearReportedEvents() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.clear();
}

// Registering succeeds as a no-op while reading the registration back fails, so callers see no
// registered message file here.
Error registerEventSource(const std::string&) {
  return {};
}

void removeEventSource() {}

Result<std::string> registeredEventSourceFile() {
  return Error::make("the Event Log is not available on this platform");
}

}  // namespace gux
