// The one canonical form of a path inside a storage root, shared by every
// store, the scanner and the file layer, because stored identities and
// hashes depend on it byte for byte:
//   - both "\" and "/" separate elements; leading separators are dropped
//     ("\a", "/a" and "a" are one path, "\" is the root);
//   - the Windows lexical clean then applies, so elements are joined by "\"
//     and the root is ".";
//   - identities and comparisons add Unicode simple lower-casing per code
//     point.
// Volume forms ("C:\a", "C:a", "\\srv\share") and ".." that climbs out of
// the root are refused. Absolute paths, in contrast, are compared exactly as
// the file system does: case-sensitively, after a POSIX lexical clean.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::paths {

inline const base::Error ErrVolumePath = base::NewError("paths: a volume or drive path is not root-relative");
inline const base::Error ErrEscapesRoot = base::NewError("paths: path climbs out of its root");
inline const base::Error ErrInvalidText = base::NewError("paths: path is not valid UTF-8 text");
inline const base::Error ErrBackslashInName = base::NewError("paths: name contains a backslash");
inline const base::Error ErrDriveLikeName = base::NewError("paths: top-level name looks like a drive");

// The Windows lexical clean of a path without a volume name: "/" and "\"
// both separate; runs of separators collapse to one "\", "." elements
// vanish, ".." removes the element before it (".." at the start of a
// relative path stays, at the start of a rooted path it vanishes), a
// trailing separator is dropped, and an empty result becomes ".".
std::string WindowsClean(std::string_view path);

// The canonical root-relative form described above, or ErrVolumePath,
// ErrEscapesRoot or ErrInvalidText (invalid UTF-8 or a NUL byte).
base::Result<std::string> CanonicalRelative(std::string_view path);

// The canonical form lower-cased: the text root-relative identities hash
// and comparisons compare.
base::Result<std::string> IdentityForm(std::string_view path);

// True when both are valid root-relative paths with the same identity form.
bool SameRelative(std::string_view a, std::string_view b);

// A canonical form as a native relative path ("a\b" -> "a/b"); the one
// place where the separator changes, just before a real file is touched.
std::string ToNative(std::string_view canonical);

// Whether a name found on disk can be represented in the canonical form:
// valid UTF-8 without NUL (ErrInvalidText), no backslash
// (ErrBackslashInName), and at the top of a root not an ASCII letter
// followed by ":" (ErrDriveLikeName).
base::Status CheckName(std::string_view name, bool topLevel);

// The form in which two names of one folder are case twins when equal
// ("K", the Kelvin sign and "k" fold alike).
std::string FoldName(std::string_view name);

// Absolute paths compared as the file system does: exact bytes after a
// POSIX lexical clean.
bool SameAbsolute(std::string_view a, std::string_view b);

}  // namespace zelvane::paths
