/*
 * Builds a diagnostics zip from the data directory. Logs, records, a file list and recent events
 * become members, each redacted against the secret values found in the records. writeBundle
 * redacts them again and sizes a worst-case manifest first so the limit covers it. It then shares
 * the remaining bytes among the members, cuts each at a line end, zips the manifest and members,
 * and writes the archive through a temporary file renamed into place. The archive comment marks
 * the result as a bundle, and checkTarget looks for it both before work starts and just before the
 * rename.
 */
#include "diagnose/bundle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/event_log.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/version.h"
#include "diagnose/bundle_platform.h"
#include "diagnose/redact.h"
#include "diagnose/zip_writer.h"
#include "records/config.h"

namespace gux {
namespace {

// A bundle is told from any other file by its zip archive comment, which only
// this command writes: a file at the output path that ends with it is an
// earlier bundle and may be replaced; anything else is someone's file and is
// kept. Changing the text makes bundles of older builds foreign.
constexpr std::string_view kBundleComment = "gux-agent diagnostics bundle";

constexpr char kManifestName[] = "manifest.txt";
// Members whose newest part is their end, kept when they are cut.
constexpr std::string_view kLogFolder = "logs/";
// Upper bound on the event lines asked of agentEvents.
constexpr size_t kEventCount = 500;

// The data directory's files read as records: all but the programs and the log.
std::vector<std::string> recordNames() {
  std::vector<std::string> names;
  for (const DataFile& f : dataFiles()) {
    // Every data file except the programs and the log becomes a record member, whether or not it
    // is present on disk.
    if (f.mode != kModeProgram && f.name != kLogFile) names.emplace_back(f.name);
  }
  return names;
}

// The log and its rotated copies ("agent.log.1"), the current one first.
std::vector<std::string> logNames(const std::string& dataDir) {
  std::vector<std::string> copies;
  const std::string copyPrefix = std::string(kLogFile) + ".";
  ignoreError(forEachDirName(dataDir,
                             [&](const std::string& name) {
                               // A prefix match, so any name that starts with the log's name plus
                               // a dot counts as a copy.
                               if (name.compare(0, copyPrefix.size(), copyPrefix) == 0) {
                                 copies.push_back(name);
                               }
                               return true;
                             }),
              "a folder that cannot be listed shows in the file list's member");
  // Plain text order, so "agent.log.10" sorts before "agent.log.2".
  std::sort(copies.begin(), copies.end());
  // The current log goes first even when it does not exist. A missing one becomes a "not included"
  // entry through readPresent.
  copies.insert(copies.begin(), kLogFile);
  return copies;
}

Result<std::string> readPresent(const std::string& path) {
  // A missing file gets the short reason "absent" in the manifest instead of a read error's text.
  if (lookUpPath(path) == PathKind::kMissing) return Error::make("absent");
  return readFile(path);
}

BundleMember logMember(const std::string& dataDir, const std::string& name,
                       const std::vector<std::string>& secrets) {
  auto text = readPresent(joinPath(dataDir, name));
  if (!text.ok()) return {std::string(kLogFolder) + name, text.err};
  return {std::string(kLogFolder) + name, redactText(text.value, secrets)};
}

BundleMember recordMember(const std::string& dataDir, const std::string& name,
                          const std::vector<std::string>& secrets) {
  const std::string member = "records/" + name;
  auto text = readPresent(joinPath(dataDir, name));
  if (!text.ok()) return {member, text.err};
  // An empty record is included as it is and skips the JSON pass.
  if (text.value.empty()) return {member, std::string()};
  auto json = redactJson(text.value, secrets);
  if (json.ok()) return {member, json.value};
  // Which of its values are secrets cannot be told without its members.
  if (dataFileMode(name) == kModePrivate) {
    return {member, Error::make("withheld: not valid JSON, and this record may hold a secret")};
  }
  // Records that are not private fall back to text redaction, which removes only the known secret
  // values.
  return {member, redactText(text.value, secrets), "not valid JSON, kept as text"};
}

const char* kindText(PathKind kind) {
  switch (kind) {
    case PathKind::kFile:
      return "file";
    case PathKind::kFolder:
      return "folder";
    case PathKind::kLink:
      return "link";
    default:
      return "other";
  }
}

BundleMember fileListMember(const std::string& dataDir) {
  // A failed listing may still carry the entries read before the error, so those are sorted and
  // written as well.
  auto entries = listFolder(dataDir);
  std::sort(entries.value.begin(), entries.value.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::string text = "folder: " + log::escapeControls(dataDir) + "\n";
  for (const FolderEntry& e : entries.value) {
    char size[32];
    // Sizes are right-aligned in 12 columns, so 4096 becomes eight spaces followed by 4096.
    std::snprintf(size, sizeof size, "%12llu", static_cast<unsigned long long>(e.size));
    text += std::string(size) + "  " + utcText(e.modified) + "  " + kindText(e.kind) + "  " +
            log::escapeControls(e.owner) + "  " + log::escapeControls(e.name) + "\n";
  }
  if (!entries.ok()) {
    // With no entries at all, the member is dropped and its error reported. Partial entries are
    // kept with a note.
    if (entries.value.empty()) return {"files.txt", entries.err};
    return {"files.txt", text, "listing ended early: " + entries.err.message()};
  }
  return {"files.txt", text};
}

BundleMember eventsMember() {
  const std::string name = "events.txt";
  auto lines = agentEvents(kEventCount);
  // Same pattern as the file list: the member is dropped only when nothing was read, and partial
  // lines are kept with a note.
  if (!lines.ok() && lines.value.empty()) return {name, lines.err};
  std::string text;
  for (const std::string& line : lines.value) text += line + "\n";
  std::string note;
  if (!lines.ok()) {
    note = "reading ended early: " + lines.err.message();
  } else if (lines.value.empty()) {
    note = std::string("empty: the Application log holds no entry of the ") + kEventSource +
           " source (none reported yet, the log cleared, or a system that keeps no entries, "
           "as Wine)";
  }
  return {name, text, note};
}

// A member's text cut to `keep` bytes at a line's end where there is one:
// the end of a log, the start of anything else.
std::string cut(const std::string& text, size_t keep, bool keepEnd) {
  if (keep >= text.size()) return text;
  if (keepEnd) {
    // Takes the last `keep` bytes and drops the partial first line. For "ab\ncd\nef" with keep 4,
    // the tail "d\nef" becomes "ef". A tail without a newline is returned whole.
    std::string tail = text.substr(text.size() - keep);
    size_t line = tail.find('\n');
    return line == std::string::npos ? tail : tail.substr(line + 1);
  }
  std::string head = text.substr(0, keep);
  // Cuts after the last newline. For "ab\ncd\nef" with keep 5, the head "ab\ncd" becomes "ab\n".
  size_t line = head.rfind('\n');
  if (line != std::string::npos) return head.substr(0, line + 1);
  // No line: at least no character cut in half.
  while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
  if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.pop_back();
  return head;
}

// A member that made it into the bundle, already redacted, waiting to be cut to its share.
struct Planned {
  std::string name;
  std::string text;
  size_t fullSize = 0;  // before it was cut
  std::string note;
};

// The bytes each member keeps of `budget`: the smaller ones whole, what is
// left shared evenly among those that do not fit.
std::vector<size_t> shares(const std::vector<Planned>& members, uint64_t budget) {
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Members are visited smallest first, and each takes the smaller of its size and an even split
  // of what is left. A small member leaves its unused share to larger ones. With budget 100 and
  // sizes 10, 50 and 80, the shares are 10 (fair 33), 45 (90/2) and 45.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return members[a].text.size() < members[b].text.size(); });
  std::vector<size_t> keep(members.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // Each share is at most `fair`, which is at most `budget`, so the subtraction below never
    // underflows.
    uint64_t fair = budget / (order.size() - k);
    keep[order[k]] = size_t(std::min<uint64_t>(members[order[k]].text.size(), fair));
    budget -= keep[order[k]];
  }
  return keep;
}

std::string manifestText(const std::vector<Planned>& included,
                         const std::vector<std::pair<std::string, std::string>>& missing,
                         int64_t now, uint64_t limit) {
  std::string text = std::string("gux-agent ") + kVersion + " diagnostics, written " +
                     utcText(now) + "\n" + "limit: " + std::to_string(limit) +
                     " bytes for all members together\n\nmembers:\n";
  for (const Planned& p : included) {
    text += "  " + p.name + "  " + std::to_string(p.text.size()) + " bytes";
    // Only a member shorter than its full size is described as cut. Logs report their newest
    // bytes, others their first.
    if (p.text.size() < p.fullSize) {
      text += ", cut at the limit: kept the " +
              std::string(p.name.starts_with(kLogFolder) ? "newest " : "first ") +
              std::to_string(p.text.size()) + " of " + std::to_string(p.fullSize) + " bytes";
    }
    if (!p.note.empty()) text += ", " + p.note;
    text += "\n";
  }
  text += "\nnot included:\n";
  if (missing.empty()) text += "  nothing\n";
  for (const auto& [name, why] : missing) text += "  " + name + ": " + why + "\n";
  return text;
}

// The manifest's size at most: every member named as cut, with its full size.
size_t manifestBound(const std::vector<Planned>& included,
                     const std::vector<std::pair<std::string, std::string>>& missing,
                     uint64_t limit) {
  std::vector<Planned> worst = included;
  // Giving each member a full size above its text makes every line carry the cut clause. Since
  // cutting only shrinks the texts, the real manifest stays within this bound.
  for (Planned& p : worst) p.fullSize = p.text.size() + 1;
  return manifestText(worst, missing, INT64_MAX, limit).size();
}

// Refuses a path that is no earlier bundle: a link, a folder, another file.
Error checkTarget(const std::string& path) {
  // Only a missing path or a regular file goes on. A link is refused even when it points at a
  // bundle.
  switch (lookUpPath(path)) {
    case PathKind::kMissing:
      return {};
    case PathKind::kLink:
      return Error::make(path + " is a link: refused, name a new file");
    case PathKind::kFolder:
      return Error::make(path + " is a folder: name a file");
    case PathKind::kOther:
      return Error::make(path + " is not a regular file: refused");
    case PathKind::kUnreadable:
      return Error::make(path + " cannot be looked up: refused, name another file");
    case PathKind::kFile:
      break;
  }
  FILE* f = openStdioFile(path, "rb");
  // A zip's end record is 22 fixed bytes followed by the comment, so this tail holds the whole
  // record when the comment is exactly the bundle text.
  std::string tail(kBundleComment.size() + 22, '\0');
  bool read = f && std::fseek(f, -long(tail.size()), SEEK_END) == 0 &&
              std::fread(tail.data(), 1, tail.size(), f) == tail.size();
  if (f) std::fclose(f);
  // A file too short to seek back this far, an unreadable file or any other comment leads to
  // refusal.
  if (read && archiveComment(tail) == kBundleComment) return {};
  return Error::make(path + " exists and is no bundle this command wrote: kept, name another file");
}

Error writeAtomically(const std::string& path, std::string_view data) {
  // Private from the start: the bundle describes the machine.
  auto file = createUniqueFile(dirName(path), baseName(path) + ".tmp-", kModePrivate);
  if (!file.ok()) return file.err;
  const std::string temp = file.value->path();
  Error err = file.value->write(data);
  // A write error takes precedence. A close error counts only when the write succeeded.
  if (Error closed = file.value->close(); !err) err = closed;
  // Looked at again just before: the name may have been taken meanwhile.
  if (!err) err = checkTarget(path);
  if (!err) err = renameFile(temp, path);
  // On any failure the temporary is removed and the target is left as it was.
  if (err) ignoreError(removeFile(temp), "nothing else to do with a temporary that stays");
  return err;
}

}  // namespace

std::string utcText(int64_t unixTime) {
  using namespace std::chrono;
  // floor, rather than truncation, keeps the time of day non-negative for times before 1970.
  sys_seconds t{seconds(unixTime)};
  sys_days day = floor<days>(t);
  year_month_day d{day};
  hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02dZ", int(d.year()),
                unsigned(d.month()), unsigned(d.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::vector<std::string> secretsOf(const std::string& dataDir) {
  std::vector<std::string> secrets;
  for (const std::string& name : recordNames()) {
    auto text = readFile(joinPath(dataDir, name));
    // An unreadable record adds no secrets. Its own member reports the error.
    if (!text.ok()) continue;
    for (std::string& s : secretValues(text.value)) secrets.push_back(std::move(s));
  }
  std::sort(secrets.begin(), secrets.end());
  // Sorted and deduplicated so that each value is passed to redaction only once.
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::vector<BundleMember> dataDirMembers(const std::string& dataDir,
                                         const std::vector<std::string>& secrets) {
  std::vector<BundleMember> members;
  for (const std::string& name : logNames(dataDir)) {
    members.push_back(logMember(dataDir, name, secrets));
  }
  for (const std::string& name : recordNames()) {
    members.push_back(recordMember(dataDir, name, secrets));
  }
  // Member order is logs, records, the file list, then events; the manifest lists them in this
  // order.
  members.push_back(fileListMember(dataDir));
  members.push_back(eventsMember());
  return members;
}

std::string defaultBundleName(const std::string& computer, int64_t unixTime) {
  std::string name;
  for (char c : computer) {
    // Any byte outside ASCII letters, digits, '-' and '_' becomes '_', so a multibyte character
    // yields one '_' per byte.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty()) name = "unknown";
  std::string time = utcText(unixTime);  // "2026-12-17 10:04:05Z"
  std::string stamp;
  // "2026-12-17 10:04:05Z" becomes "20261217T100405Z".
  for (char c : time) {
    if (c == ' ') {
      stamp += 'T';
    } else if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  return "gux-diagnostics-" + name + "-" + stamp + ".zip";
}

Error writeBundle(const std::string& path, std::vector<BundleMember> members,
                  const std::vector<std::string>& secrets, uint64_t limit) {
  // Checked first so that no work is done for a target that would be refused. writeAtomically
  // checks again before the rename.
  if (Error err = checkTarget(path)) return err;
  std::vector<Planned> included;
  std::vector<std::pair<std::string, std::string>> missing;
  for (BundleMember& m : members) {
    if (!m.content.ok()) {
      // Failed members go to the manifest's "not included" list, with their reasons redacted too.
      missing.emplace_back(m.name, redactText(m.content.err.message(), secrets));
      continue;
    }
    // Redacted again here so that members built by other callers are covered too. fullSize is
    // measured after redaction.
    std::string text = redactText(m.content.value, secrets);
    size_t size = text.size();
    included.push_back({m.name, std::move(text), size, redactText(m.note, secrets)});
  }
  uint64_t room = manifestBound(included, missing, limit);
  // A limit smaller than the worst-case manifest fails outright instead of dropping members.
  if (room > limit) return Error::make("the limit leaves no room for the manifest");
  std::vector<size_t> keep = shares(included, limit - room);
  for (size_t i = 0; i < included.size(); ++i) {
    Planned& p = included[i];
    p.text = cut(p.text, keep[i], p.name.starts_with(kLogFolder));
  }

  // One timestamp serves the manifest's text and every entry's time.
  const int64_t now = std::time(nullptr);
  ZipWriter zip;
  // The manifest is added first, so it is the archive's first member.
  if (Error err = zip.add(kManifestName, manifestText(included, missing, now, limit), now)) {
    return err;
  }
  for (const Planned& p : included) {
    if (Error err = zip.add(p.name, p.text, now)) return err;
  }
  // The bundle comment written here is what checkTarget recognises on a later run.
  auto archive = zip.finish(kBundleComment);
  if (!archive.ok()) return archive.err;
  return writeAtomically(path, archive.value);
}

}  // namespace gux
