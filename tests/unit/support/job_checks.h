// Checks shared by the job tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace gux::testing {

// A job's error against a table's expectation: "" for none, a text ending in
// "..." for a prefix, else the whole message.
inline void expectJobError(const Error& err, const std::string& want, const std::string& name) {
  if (want.empty()) {
    EXPECT_FALSE(err) << name << ": " << err.message();
  } else if (want.ends_with("...")) {
    EXPECT_TRUE(err.message().starts_with(want.substr(0, want.size() - 3)))
        << name << ": " << err.message();
  } else {
    EXPECT_EQ(err.message(), want) << name;
  }
}

}  // namespace gux::testing
