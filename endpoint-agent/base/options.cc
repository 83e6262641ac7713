/*
 * Parses arguments against options registered with addString or addBool, storing each value
 * through the pointer kept for it. parse reads from the first argument, stops at the first
 * non-option or after "--", and returns what is left. Unknown names fail, except -h and -help,
 * which yield kHelp. find scans in order of registration, so the first of two options with one
 * name wins.
 */
#include "base/options.h"

#include <algorithm>

namespace gux {
namespace {

// The boolean spellings accepted after "=".
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

void OptionSet::addString(std::string name, std::string* value, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), value, nullptr});
}

void OptionSet::addBool(std::string name, bool* value, std::string usage) {
  options_.push_back({std::move(name), std::move(usage), nullptr, value});
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::ParseResult OptionSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string message) {
    r.outcome = Outcome::kError;
    r.error = std::move(message);
    return r;
  };
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and plain words end the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the options and is consumed
      break;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects a third dash, as in "---x", and a name starting with "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad option syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c". "-a=" counts as a given,
    // empty value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = find(name);
    if (!opt) {
      // Help is reported only when no option of that name was registered.
      if (name == "h" || name == "help") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail("option provided but not defined: -" + std::string(name));
    }
    if (opt->flag) {
      bool v = true;
      // A bare flag sets true, and a flag never takes the next argument: "-v false" sets v and
      // leaves "false" as the first rest argument.
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name));
      }
      *opt->flag = v;
    } else {
      if (!hasValue) {
        // Without "=", a string option takes the next argument whatever it is, even one starting
        // with a dash.
        if (i + 1 >= args.size()) return fail("option needs an argument: -" + std::string(name));
        value = args[++i];
      }
      *opt->str = std::string(value);
    }
  }
  // After "--", i already points past it, so rest holds only what follows.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string OptionSet::usage() const {
  return "Usage of " + name_ + ":\n" + optionsText();
}

std::string OptionSet::optionsText() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    // String options show " string" after the name, and their usage follows on the next line after
    // a tab.
    out += "  -" + o->name + (o->str ? " string" : "") + "\n    \t" + o->usage;
    out += "\n";
  }
  return out;
}

}  // namespace gux
