// The notice chain: card, native window, message box.
#include "desktop/dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace gux {
namespace {

TEST(NoticeChain, StopsAtFirstShownAndEndsInOneBox) {
  // kFalse stands for a step that could not show the notice, kTrue for one that did, and kThrow
  // for one that throws.
  enum Step { kFalse, kTrue, kThrow };
  struct Case {
    const char* name;
    Step card, native;
    bool boxThrows;
    // The letters of the steps in the order they were called: C card, N native window, B message
    // box.
    std::string calls;
    bool escapes;
  } cases[] = {
      {"card shown", kTrue, kTrue, false, "C", false},
      {"no view: native window", kFalse, kTrue, false, "CN", false},
      {"native fails: one box", kFalse, kFalse, false, "CNB", false},
      {"native throws: one box", kFalse, kThrow, false, "CNB", false},
      {"card throws: one box", kThrow, kTrue, false, "CB", false},
      {"box throws: one more box, then the caller", kFalse, kFalse, true, "CNBB", true},
  };
  for (const auto& c : cases) {
    std::string calls;
    // Builds one step; every step checks that it gets the title and message exactly as passed to
    // the chain.
    auto step = [&calls](char tag, Step s) {
      return [&calls, tag, s](const std::string& title, const std::string& msg) {
        EXPECT_EQ(title, "Gux Agent");
        EXPECT_EQ(msg, "m\n\nx");
        calls += tag;
        if (s == kThrow) throw std::runtime_error("broken");
        return s == kTrue;
      };
    };
    // The message box returns nothing; the only thing a case can change about it is whether it
    // throws.
    NoticeSteps steps{step('C', c.card), step('N', c.native),
                      [&](const std::string&, const std::string&) {
                        calls += 'B';
                        if (c.boxThrows) throw std::runtime_error("box");
                      }};
    bool escaped = false;
    // An exception from the card or the native window is absorbed inside the chain and leads to
    // the box. An exception from the box leads to one more box and is then rethrown, giving "CNBB"
    // and an escape.
    try {
      runNoticeChain(steps, "Gux Agent", "m\n\nx");
    } catch (const std::runtime_error&) {
      escaped = true;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(escaped, c.escapes) << c.name;
  }
}

}  // namespace
}  // namespace gux
