// Drives the agent's program runner from a test.
//
//   run_program [--hex] PROGRAM [ARG]...
//       gux::runProgram(PROGRAM, ARGs); prints {"output": ..., "error": ...}
//   run_program [--hex] --detached PROGRAM FLAGS COMMANDLINE
//       gux::startDetached(PROGRAM, COMMANDLINE, FLAGS); prints {"pid": ..., "error": ...}
//
// With --hex every following argument is UTF-8 written as hex digits, so a test
// can pass any text without going through another command-line quoting layer.
// "error" is "" on success. The JSON is ASCII only; the exit code is 0 whenever
// the call was made.
#include <windows.h>
// windows.h first

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/host.h"
#include "base/process.h"

namespace {

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

void print(const nlohmann::json& j) {
  std::string text = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: run_program [--hex] PROGRAM [ARG]...\n"
               "       run_program [--hex] --detached PROGRAM detached|nowindow COMMANDLINE\n");
  return 2;
}

}  // namespace

int main() {
  std::vector<std::string> args = gux::commandLineArgs(0, nullptr);
  args.erase(args.begin());  // the program itself

  bool hex = !args.empty() && args[0] == "--hex";
  if (hex) args.erase(args.begin());
  bool detached = !args.empty() && args[0] == "--detached";
  if (detached) args.erase(args.begin());
  if (hex) {
    for (auto& a : args) {
      auto decoded = fromHex(a);
      if (!decoded) return usage();
      a = *decoded;
    }
  }
  if (args.empty()) return usage();
  std::string program = args[0];
  args.erase(args.begin());

  if (detached) {
    if (args.size() != 2) return usage();
    if (args[0] != "detached" && args[0] != "nowindow") return usage();
    auto style = args[0] == "detached" ? gux::StartStyle::kDetached : gux::StartStyle::kNoWindow;
    gux::Result<uint32_t> r = gux::startDetached(program, args[1], style);
    print({{"pid", r.value}, {"error", r.ok() ? "" : r.err.message()}});
    return 0;
  }
  gux::Result<std::string> r = gux::runProgram(program, args);
  print({{"output", r.value}, {"error", r.ok() ? "" : r.err.message()}});
  return 0;
}
