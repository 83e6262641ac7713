// File access: whole-file reads, atomic whole-file writes with an access mode,
// directory creation, and path joining by the platform's rules.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace gux {

// Access modes. On Windows, which has no mode bits, they become explicit access
// lists that do not inherit from the parent folder: SYSTEM, Administrators and
// the writing account get full control; local Users get read access for 0644
// and 0755 and nothing for 0600.
inline constexpr unsigned kModePrivate = 0600;
inline constexpr unsigned kModeShared = 0644;
inline constexpr unsigned kModeDirectory = 0755;

Result<std::string> readFile(const std::string& path);

// Replaces `path` as a whole: the data goes to a temporary file in the same
// directory, is flushed, and is renamed over the old file, so a reader sees
// either the old or the new content and a crash never leaves half a file.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` and its missing parents. The directories it creates get
// `mode`; an existing directory is left as it is, whoever's it is.
Error makeDirs(const std::string& path, unsigned mode);
// The data directory: created like makeDirs with mode 0755, and its mode (its
// access list on Windows) applied even when it exists, so a folder planted
// beforehand by another user does not keep that user's rights.
Error makeDataDir(const std::string& path);

// writeFileAtomic, skipped when the file already holds exactly `data`: no
// temporary file, flush or rename for a record that did not change.
Error writeFileIfChanged(const std::string& path, std::string_view data, unsigned mode);

// Removes the temporary files of earlier writes of `path` (path + ".tmp-*")
// that are older than a few minutes: left by a process killed mid-write.
// Called by every write of a file.
void removeStaleTemps(const std::string& path);

bool pathExists(const std::string& path);
Error removeFile(const std::string& path);

// Joins a directory and a name with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);
// The path without its last element; "." for a bare name.
std::string dirName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);

}  // namespace gux
