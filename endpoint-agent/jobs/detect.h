// Inventory of the protection products the portal manages (LimaCharlie,
// ThreatLocker, MagicSword), and the probes of services, registry and folders
// it rests on. Nothing here fails: a tool that cannot run, a file that cannot
// be read, end as the negative answer, so an inventory always completes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "portal/client.h"

namespace gux {

// What one inventory saw, e.g. "limacharlie_service" = "running". A key that
// is missing means the thing was not seen.
using StatesMap = std::map<std::string, std::string>;

// The vendor list and the states of one inventory run.
struct Inventory {
  // Detector order, at most one per product; empty but present when no
  // product gave an id.
  std::vector<VendorID> vendorIds;
  StatesMap states;
};

// Runs a system tool and captures its output; runProgram in the agent, canned
// outputs in tests.
using ToolRunner =
    std::function<Result<std::string>(std::string_view, const std::vector<std::string>&)>;

// The leftmost LimaCharlie sensor id anywhere in `content`, or "": three runs
// of exactly 36 hex digits (either case) or hyphens, then two runs of ASCII
// digits, all separated by dots; the digit runs take every digit that follows.
// The same match as std::regex_search with
// [0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9]+\.[0-9]+
std::string_view findLCID(std::string_view content);

// Runs every detector in turn (LimaCharlie, ThreatLocker, MagicSword).
Inventory Collect(const ToolRunner& run = runProgram);

// Each writes its keys into `states` and returns the product's device id or "".
std::string detectLimaCharlie(StatesMap& states, const ToolRunner& run = runProgram);
std::string detectThreatLocker(StatesMap& states, const ToolRunner& run = runProgram);
// MagicSword shows up in the states only; it never has an id.
std::string detectMagicSword(StatesMap& states, const ToolRunner& run = runProgram);

// The sensor id in a LimaCharlie status file: the first non-empty string under
// "sid", "sensor_id", "sensorId" or "SID" of a JSON object, else findLCID's
// match anywhere in the bytes, else "".
std::string extractLCID(std::string_view content);

// Service state through `sc query NAME`: "running", "stopped", "present"
// (another state, e.g. pending) or "absent" (the query failed).
std::string serviceState(const std::string& name, const ToolRunner& run = runProgram);
// The executable of a service through `sc qc NAME`, or "".
std::string serviceBinary(const std::string& name, const ToolRunner& run = runProgram);
// The last word of a registry value's data through `reg query KEY /v NAME`, or "".
std::string regValue(const std::string& key, const std::string& name,
                     const ToolRunner& run = runProgram);
// Whether some value's data under `key` (recursively) holds `needle`, through
// `reg query KEY /s /f NEEDLE /d`; the match must be case-exact.
bool regKeyHasData(const std::string& key, const std::string& needle,
                   const ToolRunner& run = runProgram);

// The non-folder paths under `roots`, walked depth first in byte order of the
// names without following links, joined by "; ". Each root stops as soon as
// `max` paths are collected; unreadable paths are skipped.
std::string listFiles(const std::vector<std::string>& roots, size_t max);

// The parsing halves of the probes, over a successful run's output.
std::string parseServiceState(std::string_view output);
std::string parseServiceBinary(std::string_view output);
std::string parseRegValue(std::string_view output, std::string_view name);
bool searchOutputHasNeedle(std::string_view output, std::string_view needle);

}  // namespace gux
