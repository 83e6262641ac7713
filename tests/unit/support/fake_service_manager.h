// A service manager that keeps the service in memory and records the calls made
// to it, for the order of installation, upgrade, removal and roll-back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/manager.h"

namespace gux::testing {

class FakeServiceManager : public ServiceManager {
 public:
  bool registered = false;
  bool running = false;
  bool hangs = false;  // a Stop is not obeyed
  std::string commandLine;
  std::vector<std::string> calls;
  // A call by name that fails with this error instead.
  std::map<std::string, Error> failures;
  // Run at each call before it acts, with the call's name: a test looks at the
  // files there.
  std::function<void(const std::string&)> onCall;

  Result<bool> exists() override {
    if (Error err = note("exists")) return err;
    return registered;
  }
  Error create(const std::string& command) override {
    if (Error err = note("create")) return err;
    registered = true;
    commandLine = command;
    return {};
  }
  Error start() override {
    if (Error err = note("start")) return err;
    running = true;
    return {};
  }
  Error stop(std::chrono::seconds) override {
    if (Error err = note("stop")) return err;
    if (hangs && running) return Error::make("stop service: still running");
    running = false;
    return {};
  }
  Error endProcess() override {
    if (Error err = note("endProcess")) return err;
    running = false;
    return {};
  }
  Error disable() override { return note("disable"); }
  Error remove() override {
    if (Error err = note("remove")) return err;
    registered = false;
    return {};
  }

 private:
  Error note(const std::string& call) {
    calls.push_back(call);
    if (onCall) onCall(call);
    auto it = failures.find(call);
    return it == failures.end() ? Error{} : it->second;
  }
};

}  // namespace gux::testing
