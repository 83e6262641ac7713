// The Event Log's shared policy: which attempts are worth an event, the text an
// event carries, and the log line an installer's failure leaves in agent.log.
#include "base/event_log_test_helper.h"

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace gux {
namespace {

using Change = FailureStreak::Change;

TEST(FailureStreak, OneEventPerChangeNotPerRetry) {
  struct Case {
    const char* name;
    std::vector<bool> outcomes;
    std::vector<Change> changes;
  } cases[] = {
      {"good from the start", {true, true}, {Change::kNone, Change::kNone}},
      {"failing from the start",
       {false, false, false},
       {Change::kFailing, Change::kNone, Change::kNone}},
      {"a failure after a good one, then good again",
       {true, false, false, true, true},
       {Change::kNone, Change::kFailing, Change::kNone, Change::kRecovered, Change::kNone}},
      {"every change reported again",
       {false, true, false, true},
       {Change::kFailing, Change::kRecovered, Change::kFailing, Change::kRecovered}},
  };
  for (const Case& c : cases) {
    FailureStreak streak;
    std::vector<Change> got;
    for (bool ok : c.outcomes) got.push_back(streak.record(ok));
    EXPECT_EQ(got, c.changes) << c.name;
  }
}

TEST(EventText, ControlsEscapedAndLongTextCutOnACharacter) {
  EXPECT_EQ(eventText("checkin: a\r\nb\x01"), "checkin: a\\r\\nb\\x01");
  // A two-byte character straddling the limit is left out whole.
  std::string text = std::string(kMaxEventText - 1, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(eventText(text), std::string(kMaxEventText - 1, 'x') + "\xe2\x80\xa6");
}

TEST(AppendTo, WritesALogLineOnlyWhereAFileCanBeOpened) {
  testing::TempDir tmp("gux-append");
  const std::string file = tmp / "agent.log";
  log::appendTo(file, "install: refused\nsecond line");
  auto text = readFile(file);
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(text.value.substr(20), "install: refused\\nsecond line\n") << text.value;

  // A missing data directory is not made.
  log::appendTo(tmp / "missing/agent.log", "install: refused");
  EXPECT_FALSE(pathExists(tmp / "missing"));
}

TEST(ReportEvent, TheStandInKeepsEachEventsText) {
  clearReportedEvents();
  reportEvent(EventId::kUninstallRefused, "uninstall: refused: why\n");
  EXPECT_EQ(reportedEvents(), (std::vector<std::pair<EventId, std::string>>{
                                  {EventId::kUninstallRefused, "uninstall: refused: why\\n"}}));
  clearReportedEvents();
}

}  // namespace
}  // namespace gux
