// File access: whole-file reads, atomic whole-file writes with an access mode,
// directory creation, and path joining by the platform's rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// Access modes. On Windows, which has no mode bits, they become explicit access
// lists that do not inherit from the parent folder: SYSTEM and Administrators
// get full control, and so does the writing account when it is neither SYSTEM
// nor an elevated administrator (a console user keeps its own files); local
// Users get read access for 0644, read and execute for 0755, and nothing for
// 0600 or 0700.
inline constexpr unsigned kModePrivate = 0600;
inline constexpr unsigned kModeShared = 0644;
inline constexpr unsigned kModeDirectory = 0755;
// A program anyone may run.
inline constexpr unsigned kModeProgram = 0755;
// Owner only, and runnable where execution is a mode bit: a downloaded program
// gets the protection of 0600 (the same access list on Windows).
inline constexpr unsigned kModePrivateProgram = 0700;

// The protected access list of a mode, in SDDL ("D:P(A;;FA;;;SY)..."), for a
// directory (its entries inherited by what is made in it) or a file.
// `writerSid` gets an entry of its own unless it is empty.
std::string protectedSddl(unsigned mode, bool directory, std::string_view writerSid);

Result<std::string> readFile(const std::string& path);

// Replaces `path` as a whole: the data goes to a temporary file in the same
// directory, is flushed, and is renamed over the old file, so a reader sees
// either the old or the new content and a crash never leaves half a file.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` and its missing parents. The directories it creates get
// `mode`; an existing directory is left as it is, whoever's it is.
Error makeDirs(const std::string& path, unsigned mode);
// The mode makeDataDir gives a file it finds in the directory, by its name.
using FileModeByName = std::function<unsigned(std::string_view name)>;
// Makes the data directory safe before anything is written into it, so a
// folder planted beforehand by another user does not keep that user's rights:
// a link (junction or symbolic link) in its place is refused; otherwise it is
// created like makeDirs with mode 0755, or, when it exists, gets the owner
// Administrators (Windows) and mode 0755, and so does every folder in it.
// Every file in it gets `fileMode` for its name (0600 when not given). Links
// and files with more than one name (hard links) in it are removed instead:
// changing a hard link's access would change another file's.
Error makeDataDir(const std::string& path, const FileModeByName& fileMode = {});

// writeFileAtomic, skipped when the file already holds exactly `data`: no
// temporary file, flush or rename for a record that did not change.
Error writeFileIfChanged(const std::string& path, std::string_view data, unsigned mode);

// Removes the temporary files of earlier writes of `path` (path + ".tmp-*")
// left by a process killed mid-write: those whose writing process is gone, and
// any older than a few minutes.
// Called by every write of a file.
void removeStaleTemps(const std::string& path);

bool pathExists(const std::string& path);
Error removeFile(const std::string& path);
// Renames a file, replacing a file of the target name (on Windows a move with
// the replace-existing option).
Error renameFile(const std::string& from, const std::string& to);

// The bytes of this process's own executable file, read once through a handle
// that lets no one write or delete the file meanwhile, after checking that the
// file is the one this process runs from: a file put at its path after the
// start (the running one renamed away) is refused.
Result<std::string> readOwnExecutable();

// A new file open for writing; closed by close() or when it goes away.
class FileWriter {
 public:
  FileWriter(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  const std::string& path() const { return path_; }
  Error write(std::string_view data);
  // Closes the file; later calls do nothing.
  Error close();

 private:
  std::string path_;
  intptr_t handle_;  // a descriptor, or a Windows HANDLE; -1 once closed
};

// The platform's temporary directory for this process.
std::string tempDir();
// Creates a new file in `dir` named `prefix` and a random decimal number, open
// for writing. The file is created exclusively, so an existing name (another
// job's file, or one planted by someone else) is never opened; it gets `mode`'s
// access from the start, so no one else can open it between writes.
Result<std::unique_ptr<FileWriter>> createUniqueFile(const std::string& dir,
                                                     std::string_view prefix, unsigned mode);
// Creates `path` anew, open for writing with `mode`'s access: whatever holds
// the name (a file, or a link) is removed first, never opened, so nothing is
// written through it and the new file keeps none of its access.
Result<std::unique_ptr<FileWriter>> createFileAnew(const std::string& path, unsigned mode);
// A random decimal number for the names of new files.
std::string randomFileSuffix();
// Creates the directory `path` itself, with `mode`'s access from the start
// (on Windows a protected access list). It fails when anything holds the name
// already: a directory, a file or a link is never taken over.
Error createNewDir(const std::string& path, unsigned mode);
// Creates a new directory in `parent` named `prefix` and a random decimal
// number, as createNewDir does; the value is its path.
Result<std::string> createUniqueDir(const std::string& parent, std::string_view prefix,
                                    unsigned mode);
// Deletes `path` with everything in it. Links (symbolic links, and junctions
// on Windows) are removed as links: what they point to is never touched.
Error removeTree(const std::string& path);

// What a path names, looked up without following a link at its end. Windows
// junctions and symbolic links, and other reparse points, are all kLink;
// kOther is a device, a pipe or a socket; kUnreadable, a path that cannot be
// looked up (access denied, a name too long).
enum class PathKind { kMissing, kFile, kFolder, kLink, kOther, kUnreadable };
PathKind lookUpPath(const std::string& path);

// Calls `visit` with the name of each entry of the folder `path` ("." and ".."
// left out), in the order the system lists them, until it returns false. A
// listing that fails part way has visited what it read up to there.
Error forEachDirName(const std::string& path,
                     const std::function<bool(const std::string& name)>& visit);
// How long ago the file at `path` was last written, links followed; none when
// it is no regular file or cannot be looked up.
std::optional<std::chrono::system_clock::duration> regularFileAge(const std::string& path);
// Whether `a` and `b` name one existing file or folder, links followed (the
// same path spelt otherwise, a hard link); false when either cannot be opened.
bool sameFile(const std::string& a, const std::string& b);

// The platform's path syntax: its separator, whether a character separates
// (Windows takes '/' as well), and the length of a volume prefix ("C:").
char pathSeparator();
bool isPathSeparator(char c);
size_t volumeLength(std::string_view path);

// Opens a file with C stdio for reading ("rb") or appending ("ab"). Null on
// failure, with errno set.
FILE* openStdioFile(const std::string& path, const char* mode);
// The size of an open file, or -1.
int64_t openFileSize(FILE* file);

// Joins a directory and a name with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view name);
// The path without its last element; "." for a bare name.
std::string dirName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);

}  // namespace gux
