// The clean-up of a protected folder's emptied source directories: only
// directories a manifest names, deepest first, only when empty, never the
// root, a link or another mount, and never a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/confine.h"
#include "platform/reparse.h"

namespace zelvane::library {

// Every directory that held the files, up to but not including the root,
// as a directory manifest (deepest first).
std::vector<std::string> protectedSourceDirectories(const std::vector<std::string>& relativePaths);

// Anything apart from the protected store is left under the root: a file
// of any status, a link or an unreadable entry. A root that cannot be
// walked answers false.
bool hasReadableEligibleFiles(const std::string& rootPath);

// The entry of the folder is a mount of its own (a bind mount, another
// drive) rather than a part of the root's mount.
bool onAnotherMount(const platform::Dir& parent, const std::string& leaf, const platform::MountKey& rootMount);

namespace testhooks {
// Answers in place of the mount comparison for the absolute path (true:
// another mount); null restores the real one.
void SetMountProbe(std::function<bool(const std::string& path)> probe);
}  // namespace testhooks

}  // namespace zelvane::library
