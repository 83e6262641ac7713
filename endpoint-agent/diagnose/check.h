// One line of the doctor's report: what was checked, its verdict and why.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace gux {

enum class Verdict { kPass, kWarn, kFail };

struct Check {
  std::string name;  // "service", "connection", ...: lower case, stable, for scripts
  Verdict verdict = Verdict::kPass;
  std::string reason;  // short, one line, never a secret
  bool operator==(const Check&) const = default;
};

// "PASS", "WARN", "FAIL".
constexpr std::string_view verdictName(Verdict v) {
  switch (v) {
    case Verdict::kPass:
      return "PASS";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      break;
  }
  return "FAIL";
}

inline Check pass(std::string name, std::string reason) {
  return {std::move(name), Verdict::kPass, std::move(reason)};
}
inline Check warn(std::string name, std::string reason) {
  return {std::move(name), Verdict::kWarn, std::move(reason)};
}
inline Check fail(std::string name, std::string reason) {
  return {std::move(name), Verdict::kFail, std::move(reason)};
}

}  // namespace gux
