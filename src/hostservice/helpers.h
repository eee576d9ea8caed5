// The privileged helper runs of the program ("--service-install",
// "--service-update", "--service-grant-library-access",
// "--service-apply-mode", "--service-remove"), each but the last
// journalling its stages under the operation's id, and the pieces they
// share.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hostservice/journal.h"
#include "hostservice/scm.h"
#include "hostservice/staging.h"

namespace zelvane::hostservice {

base::Error RunInstallHelper(const std::string& dataDir, const std::string& ownerSID, const std::string& operationID,
                             const std::vector<std::string>& roots);
base::Error RunUpdateHelper(const std::string& dataDir, const std::string& operationID, bool restart,
                            const std::string& mode);
// Grants the service user the data folder and the roots, recorded in the
// configuration as each is made.
base::Error RunLibraryAccessHelper(const std::string& dataDir, const std::string& operationID,
                                   const std::vector<std::string>& roots);
// "AUTOMATIC" (enabled, started, ready) or "OFF" (stopped, disabled), in
// any letter case; a failure restores the registration and running state.
base::Error RunModeHelper(const std::string& dataDir, const std::string& operationID, const std::string& mode);
// Stops the service and takes away its grants, unit, stage, sealing pair,
// polkit action and the service user's folders. Run again after being cut
// short, it finishes the work.
base::Error RunRemoveHelper(const std::string& dataDir);

// The helper's own program ("/proc/self/exe"), or the one tests name.
std::string helperExecutable();
void setHelperExecutableForTesting(std::string path);

// A staging run's record as the helpers journal it.
Details stageResultDetails(const serviceStageResult& r);

// The registration's rights: the owner may watch and nothing more. The unit
// file and its folder are root's, so this is the readback alone.
base::Status grantServiceControl(const std::string& ownerSID);
// Removes the unit file and reloads.
base::Status deleteWindowsService(const ServiceHandle& service);
base::Status waitForServiceDeletion(const platform::SystemdManager& manager, std::chrono::milliseconds timeout);

namespace testhooks {
// Called by the remove helper after each of its steps ("grants_removed").
void SetRemoveStepHook(std::function<void(const char* step)> hook);
}  // namespace testhooks

// The service's system user, made when missing; an existing account outside
// the system range is refused.
base::Result<uid_t> ensureServiceAccount();
// The service's sealing pair, made when missing: the private key the
// service user's (0600, in its own 0700 folder), the public key root's.
base::Status ensureSealingKeyPair(uid_t serviceUser);

// The shared frame: journals a stage when the id is valid (and, when
// asked, the data folder is not blank); failures to journal are ignored.
class HelperJournal {
public:
  HelperJournal(std::string dataDir, std::string id, std::string source, bool needDataDir);
  void record(const std::string& stage, std::chrono::system_clock::time_point started, const base::Error& err,
              Details details = {}) const;
  bool enabled() const { return enabled_; }
  StageRecorder recorder() const;

private:
  std::string dataDir_, id_, source_;
  bool enabled_ = false;
};

}  // namespace zelvane::hostservice
