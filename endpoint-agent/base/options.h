// Command-line options in the agent's syntax: "-name value", "-name=value",
// "--name" as "-name", booleans as "-name" or "-name=true|false". Parsing stops
// at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // The option's storage must outlive the set; its current value is the default.
  void addString(std::string name, std::string* value, std::string usage);
  void addBool(std::string name, bool* value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // for kError: what was wrong
    std::vector<std::string> rest;  // arguments left after the options
  };
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of NAME:" and one entry per option, sorted by name. Defaults are not
  // shown: they come from the environment and may be secrets.
  std::string usage() const;
  // The entries of usage() alone, without its first line.
  std::string optionsText() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string* str = nullptr;
    bool* flag = nullptr;
  };
  const Option* find(std::string_view name) const;

  std::string name_;
  std::vector<Option> options_;
};

}  // namespace gux
