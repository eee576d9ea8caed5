// The service user's access to the owner's profile folder and library
// roots. The grants themselves come with the mode and library-access
// helpers; until then these refuse nothing, grant nothing and answer ready,
// and the service reads only what its user may already read.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "hostservice/journal.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

struct PreparedLibraryRoot {
  std::string Path;
};

// Waiting: the roots as given, each cleaned.
base::Result<std::vector<PreparedLibraryRoot>> prepareServiceLibraryRoots(const std::vector<std::string>& roots);
Details libraryAccessDiagnosticDetails(const base::Error& err, std::size_t pathCount);
// Waiting: no grant is made.
base::Result<std::vector<ManagedAccessGrant>> grantServiceRuntimeAccess(const std::string& dataDir);
base::Result<std::vector<ManagedAccessGrant>> grantServiceReadPathsTracked(const std::vector<std::string>& paths);
DetailValue serviceRuntimeAccessEvidence(const std::string& dataDir);
// Waiting: ready.
base::Result<bool> serviceLibraryRootsReady(const std::vector<PreparedLibraryRoot>& roots);
base::Result<bool> serviceRuntimeAccessReady(const std::string& dataDir);

}  // namespace zelvane::hostservice
