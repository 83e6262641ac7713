// The console command line: NUL bytes split the input into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  // A NUL ends the current argument, so the bytes "a\0\0b" give three arguments: "a", "" and "b".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // The last argument is always pushed, so an empty input gives one empty argument and a trailing
  // NUL gives a trailing empty one.
  args.push_back(current);

  std::string portal, token, state, bypass;
  bool collect = false, once = false;
  gux::OptionSet set("gux-agent");
  set.addString("portal", &portal, "portal base URL");
  set.addString("token", &token, "enrollment token");
  set.addString("state", &state, "state file");
  set.addBool("collect", &collect, "print the inventory");
  set.addBool("once", &once, "one check-in");
  set.addString("bypass", &bypass, "access secret");
  gux::OptionSet::ParseResult r = set.parse(args);
  // The parse may not leave more arguments than it was given, and an error outcome must carry a
  // message.
  if (r.rest.size() > args.size()) __builtin_trap();
  if (r.outcome == gux::OptionSet::Outcome::kError && r.error.empty()) __builtin_trap();
  (void)set.usage();
  return 0;
}
