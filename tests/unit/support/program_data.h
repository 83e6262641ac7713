// A private ProgramData for one test, so dataDir() points into a fresh folder
// of its own (created), and the variable is put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/fileio.h"
#include "records/config.h"
#include "support/temp_dir.h"

namespace gux::testing {

class ProgramDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("ProgramData");
    oldProgramData_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("ProgramData", root_.path.c_str(), 1);
    dir_ = dataDir();
    ASSERT_FALSE(makeDirs(dir_, kModeDirectory));
  }
  void TearDown() override {
    if (oldProgramData_) {
      setenv("ProgramData", oldProgramData_->c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
  }

  TempDir root_{"gux-programdata"};
  std::string dir_;  // the data directory
  std::optional<std::string> oldProgramData_;
};

}  // namespace gux::testing
