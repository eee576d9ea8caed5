#include "hostservice/library_access.h"

#include "base/fs.h"

namespace zelvane::hostservice {

base::Result<std::vector<PreparedLibraryRoot>> prepareServiceLibraryRoots(const std::vector<std::string>& roots) {
  std::vector<PreparedLibraryRoot> out;
  for (const auto& r : roots) out.push_back({base::CleanPOSIX(r)});
  return out;
}

Details libraryAccessDiagnosticDetails(const base::Error& err, std::size_t pathCount) {
  Details d = {{"pathCount", DetailValue::Int(static_cast<std::int64_t>(pathCount))},
               {"accessGranted", DetailValue::Bool(!err)}};
  if (err) d["accessError"] = DetailValue::Text(err.Text());
  return d;
}

base::Result<std::vector<ManagedAccessGrant>> grantServiceRuntimeAccess(const std::string&) {
  return std::vector<ManagedAccessGrant>{};
}
base::Result<std::vector<ManagedAccessGrant>> grantServiceReadPathsTracked(const std::vector<std::string>&) {
  return std::vector<ManagedAccessGrant>{};
}
DetailValue serviceRuntimeAccessEvidence(const std::string&) { return DetailValue::Texts({}); }
base::Result<bool> serviceLibraryRootsReady(const std::vector<PreparedLibraryRoot>&) { return true; }
base::Result<bool> serviceRuntimeAccessReady(const std::string&) { return true; }

}  // namespace zelvane::hostservice
