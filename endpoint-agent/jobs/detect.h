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

// Who owns a file, as far as believing what it says goes. Unknown: the owner
// could not be read.
enum class FileOwner { System, Administrators, TrustedInstaller, Other, Unknown };

// The owner kind of a Windows account given as a SID string ("S-1-5-18").
FileOwner ownerOfSid(std::string_view sid);

// Whether a product's status file with that owner is the product's own. Any
// user may create folders under ProgramData, so a file there that the
// accounts installing software did not write is a user's claim, not a sensor's.
bool isTrustedOwner(FileOwner owner);

// Decides, by owner, whether a file is read; isTrustedOwner in the agent.
using OwnerTrust = std::function<bool(FileOwner)>;

// Reads the whole regular file at `path` when `trusted` accepts its owner.
// A link at the end of `path` is not followed, and it, a folder, anything
// else that is not a plain file, and a file of an owner not accepted are
// errors. Platform half: the owner is a Windows account (the SID read from
// the open file), or on Linux root (System) and anyone else (Other).
Result<std::string> readOwnedFile(const std::string& path, const OwnerTrust& trusted);

// Bounds of one root's folder walk, so that a planted tree cannot stall the
// inventory: folders that lead back into themselves where links look like
// folders, or a tree too deep or too wide. Both are far above a product folder
// (a few levels, a few hundred entries; the folder of LimaCharlie's executable
// may be System32, about 5,000). Folders this many levels below the root are
// not entered; once this many entries have been read from folder listings the
// walk of that root ends. The listing then holds what was seen up to there.
inline constexpr int kMaxWalkDepth = 8;
inline constexpr size_t kMaxWalkEntries = 10000;

// The leftmost LimaCharlie sensor id anywhere in `content`, or "": three runs
// of exactly 36 hex digits (either case) or hyphens, then two runs of ASCII
// digits, all separated by dots; the digit runs take every digit that follows.
// The same match as std::regex_search with
// [0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9a-fA-F-]{36}\.[0-9]+\.[0-9]+
std::string_view findLCID(std::string_view content);

// Runs every detector in turn (LimaCharlie, ThreatLocker, MagicSword). Status
// files count only when `trusted` accepts their owner.
Inventory Collect(const ToolRunner& run = runProgram, const OwnerTrust& trusted = isTrustedOwner);

// Each writes its keys into `states` and returns the product's device id or "".
std::string detectLimaCharlie(StatesMap& states, const ToolRunner& run = runProgram,
                              const OwnerTrust& trusted = isTrustedOwner);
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
// `max` paths are collected, and at the walk bounds above; unreadable paths
// are skipped.
std::string listFiles(const std::vector<std::string>& roots, size_t max);

// The parsing halves of the probes, over a successful run's output.
std::string parseServiceState(std::string_view output);
std::string parseServiceBinary(std::string_view output);
std::string parseRegValue(std::string_view output, std::string_view name);
bool searchOutputHasNeedle(std::string_view output, std::string_view needle);

}  // namespace gux
