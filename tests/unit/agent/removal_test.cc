// The removal gate: when `uninstall` may remove the agent.
#include "agent/removal.h"

#include <gtest/gtest.h>

#include "support/program_data.h"

namespace gux {
namespace {

// The ProgramDataTest base supplies dir_, the data directory whose removal.json checkRemovalGate
// reads.
class RemovalGate : public testing::ProgramDataTest {};

// Protection off always allows removal, and authorization allows it whether or not a product is
// present. Only protection on, not authorized and a managed product present refuses.
TEST(Removal, GateTable) {
  // Compared byte-for-byte, including the multi-byte UTF-8 separators.
  const std::string refusal =
      "This machine is managed by Gux and still has protected software installed. Removal must "
      "be authorized in the Gux portal (Wardline \xe2\x86\x92 Gux Agent \xe2\x86\x92 Authorize "
      "removal). It is allowed automatically once no Gux-managed protection remains.";
  struct Case {
    bool protection, authorized, present;
    RemovalDecision want;
  } cases[] = {
      {false, false, false, {true, "uninstall protection is off"}},
      {false, false, true, {true, "uninstall protection is off"}},
      {false, true, true, {true, "uninstall protection is off"}},
      {true, true, true, {true, "removal authorized in the portal"}},
      {true, true, false, {true, "removal authorized in the portal"}},
      {true, false, true, {false, refusal}},
      {true, false, false, {true, "no Gux-managed protection remains on this machine"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removalAllowed(RemovalPolicy{c.protection, c.authorized}, c.present), c.want)
        << c.protection << c.authorized << c.present;
  }
}

// A product counts when its key reads exactly "installed", or its _service key reads exactly
// "running" or "stopped". Case and trailing spaces matter, _files and _exe keys never count, and
// unknown product names are ignored.
TEST(Removal, ManagedProductPresence) {
  struct Case {
    StatesMap states;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"limacharlie", "installed"}}, true},
      {{{"threatlocker", "installed"}}, true},
      {{{"magicsword", "installed"}}, true},
      {{{"limacharlie_service", "running"}}, true},
      {{{"limacharlie_service", "stopped"}}, true},
      {{{"threatlocker_service", "running"}}, true},
      {{{"threatlocker_service", "stopped"}}, true},
      {{{"magicsword_service", "running"}}, true},
      {{{"limacharlie_service", "present"}}, false},  // paused or pending alone does not count
      {{{"limacharlie_service", "absent"}, {"threatlocker_service", "absent"}}, false},
      {{{"limacharlie", "Installed"}}, false},
      {{{"limacharlie", "installed "}}, false},
      {{{"limacharlie_service", "RUNNING"}}, false},
      {{{"limacharlie_files", "C:\\x"}, {"limacharlie_exe", "C:\\y"}}, false},
      {{{"other", "installed"}, {"other_service", "running"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anyManagedProductPresent(c.states), c.want) << ::testing::PrintToString(c.states);
  }
}

// With no removal.json yet, the gate treats protection as off. After that, authorization is
// checked before presence, so it wins even when nothing is present.
TEST_F(RemovalGate, ReadsThePolicyAndTakesAnInventory) {
  // Nothing managed on this machine: the inventory finds no product here.
  EXPECT_EQ(checkRemovalGate(), (RemovalDecision{true, "uninstall protection is off"}));
  writeRemovalPolicy(dir_, RemovalPolicy{true, false});
  EXPECT_EQ(checkRemovalGate(),
            (RemovalDecision{true, "no Gux-managed protection remains on this machine"}));
  writeRemovalPolicy(dir_, RemovalPolicy{true, true});
  EXPECT_EQ(checkRemovalGate(), (RemovalDecision{true, "removal authorized in the portal"}));
}

// The reason gets the prefix "Refusing to uninstall: " and a newline, and its bytes are passed
// through unchanged.
TEST(Removal, RefusalGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  printRemovalRefusal("why \xe2\x86\x92 not");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Refusing to uninstall: why \xe2\x86\x92 not\n");
}

}  // namespace
}  // namespace gux
