// Root's writes into the owner's data folder (the privileged helpers): the
// folder must be the owner's, the owner the one who asked for the helper,
// and nothing in it is followed or written through. What root creates is
// handed to the owner before it takes the file's name.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::hostservice {

inline const base::Error ErrForeignDataFolder =
    base::NewError("background service: the data folder does not belong to the desktop owner");

// True when this process must write as a privileged helper: it runs as
// root for an owner who is not root.
bool writingForOwner(const std::string& ownerSID);

// Replaces dir/name with data (mode 0600) as the owner's file: the owner
// (decimal uid) must own dir and, when PKEXEC_UID is set, be that uid; dir
// is opened without following a link; "name.new" is created exclusively
// beside it, fchowned to the owner, synced and renamed over name; an
// existing name must be a regular file with one link.
base::Status replaceInOwnerFolder(const std::string& dir, const std::string& name, base::ByteView data,
                                  const std::string& ownerSID);

}  // namespace zelvane::hostservice
