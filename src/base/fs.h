// File-system helpers with the crash-safety rules every state file follows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::base {

// Creates a folder and its missing parents with the given mode (not left to
// the umask). An existing folder is success; an existing non-folder fails.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// fsync of a folder, so that a create, rename or unlink inside it is durable.
Status SyncDir(const std::string& path);

// Replaces a state file: "name.new" is written (mode, fsync), renamed over
// "name" and the folder fsynced. "name" is never missing during the replace;
// a leftover "name.new" is unlinked first and the new one created
// exclusively, without following a link.
Status ReplaceStateFile(const std::string& path, ByteView data, mode_t mode = 0600);

// Crash tests stop a process at a step of ReplaceStateFile: the hook is
// called with "new-written" once "name.new" is on disk and with "renamed"
// once it replaced "name". None is installed in the program.
using StateFileStepHook = void (*)(const char* step);
void SetStateFileStepHook(StateFileStepHook hook);

// Removes a state file on purpose: "name.new", then "name", then fsync of the
// folder. Missing files are not errors.
Status RemoveStateFile(const std::string& path);

// Writes a new file atomically through a unique temporary in the target
// folder (mode, fsync, rename, folder fsync); the temporary is removed on
// failure. Replaces an existing target.
Status WriteFileAtomic(const std::string& path, ByteView data, mode_t mode = 0600);

// Deletes a file; a file that is already gone is success.
Status RemoveIfExists(const std::string& path);

// True when the path exists (lstat); errors other than absence are returned.
Result<bool> Exists(const std::string& path);

// The names in a folder (without "." and ".."), unsorted.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Makes a path absolute against the working folder, then cleans it
// lexically (POSIX rules).
Result<std::string> Absolute(const std::string& path);
// POSIX lexical clean (path.Clean).
std::string CleanPOSIX(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace zelvane::base
