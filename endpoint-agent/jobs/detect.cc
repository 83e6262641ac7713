#include "jobs/detect.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/fileio.h"
#include "base/text.h"

namespace gux {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

constexpr const char* kLCService = "rphcpsvc";
constexpr const char* kLCStatusFile = "hcp_hbs_status.json";
constexpr const char* kLCStatusFiles[] = {
    "C:\\Program Files\\limacharlie\\hcp_hbs_status.json",
    "C:\\ProgramData\\limacharlie\\hcp_hbs_status.json",
    "C:\\Windows\\System32\\hcp_hbs_status.json",
};
constexpr const char* kLCFolder = "C:\\ProgramData\\limacharlie";
constexpr size_t kLCMaxFiles = 30;

constexpr const char* kTLService = "ThreatLockerService";
constexpr const char* kTLKey = "HKLM\\SOFTWARE\\ThreatLocker";
constexpr const char* kTLValue = "ComputerId";

constexpr const char* kUninstallKeys[] = {
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};
constexpr const char* kMSNeedle = "MagicSword";
constexpr const char* kMSFolders[] = {
    "C:\\ProgramData\\MagicSword",
    "C:\\ProgramData\\Magic Sword",
    "C:\\Program Files\\MagicSword",
    "C:\\Program Files (x86)\\MagicSword",
};
constexpr size_t kMSMaxFiles = 20;

constexpr size_t kLCRunLength = 36;

// A hand-written matcher rather than std::regex: this is the agent's only
// pattern, and <regex> made the executable about 136 KiB larger.
bool isLCRunChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// How many ASCII digits `s` holds from `at` on.
size_t digitsFrom(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && isAsciiDigit(s[end])) ++end;
  return end - at;
}

// The length of the sensor id starting exactly at `at`, or 0 when none does.
size_t lcIDLengthAt(std::string_view s, size_t at) {
  size_t p = at;
  for (int run = 0; run < 3; ++run) {
    if (s.size() - p <= kLCRunLength) return 0;
    for (size_t k = 0; k < kLCRunLength; ++k) {
      if (!isLCRunChar(s[p + k])) return 0;
    }
    p += kLCRunLength;
    if (s[p++] != '.') return 0;
  }
  // A digit is no dot, so the first run can only end where the dot is.
  size_t first = digitsFrom(s, p);
  if (first == 0) return 0;
  p += first;
  if (p == s.size() || s[p++] != '.') return 0;
  size_t second = digitsFrom(s, p);
  if (second == 0) return 0;
  return p + second - at;
}

// Tool output split at "\n"; a line may keep its "\r".
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = s.find('\n');
    lines.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    s.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return fields;
    s.remove_prefix(b);
    size_t e = s.find_first_of(kSpace);
    fields.push_back(s.substr(0, e));
    if (e == std::string_view::npos) return fields;
    s.remove_prefix(e);
  }
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

struct DirEntry {
  std::string name;
  PathKind kind = PathKind::kMissing;
};

// One root's walk: where its paths go and what is left of its entry budget.
struct Walk {
  size_t max;
  std::vector<std::string>& out;
  size_t entriesLeft = kMaxWalkEntries;
};

// A folder's entries in byte order of their names. False when the walk's
// entry budget runs out first, which ends the walk.
bool listFolder(const std::string& path, Walk& w, std::vector<DirEntry>& entries) {
  bool budgetLeft = true;
  Error err = forEachDirName(path, [&](const std::string& name) {
    if (w.entriesLeft == 0) {
      budgetLeft = false;
      return false;
    }
    --w.entriesLeft;
    PathKind kind = lookUpPath(joinPath(path, name));
    // Vanished or unreadable: skipped like any error.
    if (kind != PathKind::kMissing && kind != PathKind::kUnreadable) {
      entries.push_back({name, kind});
    }
    return true;
  });
  ignoreError(err, "a folder that cannot be listed (or stops listing) gives what was listed");
  if (!budgetLeft) return false;
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Visits `path`, `depth` levels below the root, and for a folder what lies
// below it. A link is listed like a file and never entered. Returns true once
// the walk of this root ends: `max` paths collected, or the budget spent.
bool walk(const std::string& path, PathKind kind, int depth, Walk& w) {
  bool isFolder = kind == PathKind::kFolder;
  if (!isFolder) w.out.push_back(path);
  if (w.out.size() >= w.max) return true;
  if (!isFolder || depth >= kMaxWalkDepth) return false;

  std::vector<DirEntry> entries;
  if (!listFolder(path, w, entries)) return true;
  for (const DirEntry& e : entries) {
    if (walk(joinPath(path, e.name), e.kind, depth + 1, w)) return true;
  }
  return false;
}

constexpr std::string_view kSystemSid = "S-1-5-18";
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

}  // namespace

std::string parseServiceState(std::string_view output) {
  // RUNNING first: output holding both words counts as running.
  if (contains(output, "RUNNING")) return "running";
  if (contains(output, "STOPPED")) return "stopped";
  return "present";
}

std::string parseServiceBinary(std::string_view output) {
  for (std::string_view line : splitLines(output)) {
    if (!contains(line, "BINARY_PATH_NAME")) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (!value.empty() && value.front() == '"') {
      size_t close = value.find('"', 1);
      if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
      // No closing quote: fall through with the quote kept.
    }
    for (size_t i = 0; i + 4 <= value.size(); ++i) {
      if (equalFoldAscii(value.substr(i, 4), ".exe")) return std::string(value.substr(0, i + 4));
    }
    return std::string(value);
  }
  return "";
}

std::string parseRegValue(std::string_view output, std::string_view name) {
  for (std::string_view line : splitLines(output)) {
    if (!contains(line, name)) continue;
    std::vector<std::string_view> fields = splitFields(line);
    // Name, type, data: only the data's last word survives the split.
    if (fields.size() >= 3) return std::string(fields.back());
  }
  return "";
}

bool searchOutputHasNeedle(std::string_view output, std::string_view needle) {
  // reg's own search ignores case; only an exact match counts here.
  return contains(output, needle);
}

std::string serviceState(const std::string& name, const ToolRunner& run) {
  Result<std::string> r = run("sc", {"query", name});
  if (!r.ok()) return "absent";
  return parseServiceState(r.value);
}

std::string serviceBinary(const std::string& name, const ToolRunner& run) {
  Result<std::string> r = run("sc", {"qc", name});
  if (!r.ok()) return "";
  return parseServiceBinary(r.value);
}

std::string regValue(const std::string& key, const std::string& name, const ToolRunner& run) {
  Result<std::string> r = run("reg", {"query", key, "/v", name});
  if (!r.ok()) return "";
  return parseRegValue(r.value, name);
}

bool regKeyHasData(const std::string& key, const std::string& needle, const ToolRunner& run) {
  Result<std::string> r = run("reg", {"query", key, "/s", "/f", needle, "/d"});
  if (!r.ok()) return false;
  return searchOutputHasNeedle(r.value, needle);
}

FileOwner ownerOfSid(std::string_view sid) {
  if (sid.empty()) return FileOwner::Unknown;
  if (sid == kSystemSid) return FileOwner::System;
  if (sid == kAdministratorsSid) return FileOwner::Administrators;
  if (sid == kTrustedInstallerSid) return FileOwner::TrustedInstaller;
  return FileOwner::Other;
}

bool isTrustedOwner(FileOwner owner) {
  switch (owner) {
    case FileOwner::System:
    case FileOwner::Administrators:
    case FileOwner::TrustedInstaller:
      return true;
    case FileOwner::Other:
    case FileOwner::Unknown:
      return false;
  }
  return false;
}

std::string listFiles(const std::vector<std::string>& roots, size_t max) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    PathKind kind = lookUpPath(root);
    if (kind == PathKind::kMissing || kind == PathKind::kUnreadable) continue;
    Walk w{max, out};
    walk(root, kind, 0, w);
  }
  std::string joined;
  for (const std::string& p : out) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return joined;
}

std::string_view findLCID(std::string_view content) {
  // Every start in turn, so an id inside a longer run of hex digits is found
  // where its last 36 begin.
  for (size_t at = 0; at < content.size(); ++at) {
    if (size_t length = lcIDLengthAt(content, at)) return content.substr(at, length);
  }
  return {};
}

std::string extractLCID(std::string_view content) {
  // A byte-order mark is not white space, so such a file is no JSON document.
  if (content.substr(0, 3) != "\xEF\xBB\xBF") {
    // Stray non-UTF-8 bytes in some string should not hide the id in another:
    // read them as U+FFFD instead of rejecting the whole file.
    // Parsed from a string_view, as every other document the agent reads, so
    // the executable holds one copy of the parser.
    const std::string text = utf16ToUtf8(utf8ToUtf16(content));
    nlohmann::json doc = nlohmann::json::parse(std::string_view(text), nullptr, false);
    if (doc.is_object()) {
      for (const char* key : {"sid", "sensor_id", "sensorId", "SID"}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) continue;
        const std::string& id = it->get_ref<const std::string&>();
        if (!id.empty()) return id;
      }
    }
  }
  return std::string(findLCID(content));
}

std::string detectLimaCharlie(StatesMap& states, const ToolRunner& run, const OwnerTrust& trusted) {
  std::string state = serviceState(kLCService, run);
  states["limacharlie_service"] = state;
  bool serviceInstalled = state == "running" || state == "stopped";

  std::string exe = serviceBinary(kLCService, run);
  if (!exe.empty()) states["limacharlie_exe"] = exe;

  std::vector<std::string> candidates;
  if (!exe.empty()) candidates.push_back(joinPath(dirName(exe), kLCStatusFile));
  candidates.insert(candidates.end(), std::begin(kLCStatusFiles), std::end(kLCStatusFiles));
  for (const std::string& path : candidates) {
    // A file of another owner is no more the sensor's than a missing one.
    Result<std::string> content = readOwnedFile(path, trusted);
    if (!content.ok()) continue;
    states["limacharlie"] = "installed";
    std::string id = extractLCID(content.value);
    if (!id.empty()) {
      states["limacharlie_id_source"] = path;
      return id;
    }
  }

  // No id: show what lies in the sensor's folders to help find one.
  std::vector<std::string> roots{kLCFolder};
  if (!exe.empty()) roots.push_back(dirName(exe));
  std::string files = listFiles(roots, kLCMaxFiles);
  if (!files.empty()) states["limacharlie_files"] = files;
  if (serviceInstalled) states["limacharlie"] = "installed";
  return "";
}

std::string detectThreatLocker(StatesMap& states, const ToolRunner& run) {
  states["threatlocker_service"] = serviceState(kTLService, run);
  // The service alone does not count: an installed agent has its ComputerId.
  std::string id = regValue(kTLKey, kTLValue, run);
  if (id.empty()) return "";
  states["threatlocker"] = "installed";
  return id;
}

std::string detectMagicSword(StatesMap& states, const ToolRunner& run) {
  bool found = regKeyHasData(kUninstallKeys[0], kMSNeedle, run) ||
               regKeyHasData(kUninstallKeys[1], kMSNeedle, run);
  if (found) {
    states["magicsword"] = "installed";
    std::string files = listFiles(
        std::vector<std::string>(std::begin(kMSFolders), std::end(kMSFolders)), kMSMaxFiles);
    if (!files.empty()) states["magicsword_files"] = files;
  }
  return "";
}

Inventory Collect(const ToolRunner& run, const OwnerTrust& trusted) {
  Inventory inv;
  if (std::string id = detectLimaCharlie(inv.states, run, trusted); !id.empty()) {
    inv.vendorIds.push_back({"limacharlie", id});
  }
  if (std::string id = detectThreatLocker(inv.states, run); !id.empty()) {
    inv.vendorIds.push_back({"threatlocker", id});
  }
  detectMagicSword(inv.states, run);
  return inv;
}

}  // namespace gux
