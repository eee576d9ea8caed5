// Privileged helper runs: the launcher (pkexec) started with a trusted
// program and its words, returning once the helper runs (so waits begin
// after authentication), the helpers' command lines, and how a helper's
// result or silence is read from the journal, with the waiting loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "hostservice/journal.h"

namespace zelvane::hostservice {

inline constexpr char kSourceInstallHelper[] = "elevated-install-helper";
inline constexpr char kSourceLibraryAccessHelper[] = "elevated-library-access-helper";
inline constexpr char kSourceStageHelper[] = "elevated-stage-helper";
inline constexpr char kSourceModeHelper[] = "elevated-mode-helper";

inline constexpr std::uint32_t kErrCancelled = 1223;
inline constexpr std::uint32_t kErrElevationRequired = 740;

inline const base::Error ErrElevationRequired =
    NewWindowsError(kErrElevationRequired, "background service: the requested operation requires elevation");

// The failure a helper journalled (or the silence of a stalled one).
class elevatedHelperFailure : public base::ErrorImpl {
public:
  elevatedHelperFailure(std::string stage, std::string message, std::uint32_t code, std::string symbol);
  std::string Stage, Message;
  std::uint32_t Code = 0;
  std::string Symbol;
};
base::Error helperFailureFrom(const ServiceDiagnosticEvent& e);

// The limits of the loops; tests shorten them.
struct ElevationTimings {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds installLimit{45000};
  std::chrono::milliseconds helperLimit{45000};
  std::chrono::milliseconds updateLimit{120000};
  std::chrono::seconds stallSilence{90};
};
ElevationTimings elevationTimings();
void setElevationTimingsForTesting(ElevationTimings t);
// The clock the stall check reads; tests inject one.
base::Clock& elevationClock();
void setElevationClockForTesting(base::Clock* clock);

// Starts the launcher with program and args (argument vector, minimal
// environment). Returns once the helper runs (the child's process name is
// no longer the launcher's) or has ended; a launcher that ends with 126 or
// 127 first is the decline (1223); ctx bounds the wait.
base::Status launchElevated(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);
// Runs the launcher with the words to its end: the decline as above, any
// other non-zero status an error naming what ran ("the privileged copy").
base::Status runElevated(const base::Context& ctx, const std::vector<std::string>& words,
                         const char* what = "the privileged copy");
// Reaps launched helpers that have ended (never waits).
void reapElevatedHelpers();

std::vector<std::string> installHelperArguments(const std::string& dataDir, const std::string& ownerSID,
                                                const std::string& id, const std::vector<std::string>& roots);
std::vector<std::string> libraryAccessHelperArguments(const std::string& dataDir, const std::string& id,
                                                      const std::vector<std::string>& roots);
std::vector<std::string> updateHelperArguments(const std::string& dataDir, const std::string& id,
                                               const std::string& reportedMode, const std::string& configuredMode);
std::vector<std::string> stagingHelperArguments(const std::string& dataDir, const std::string& id);
std::vector<std::string> modeHelperArguments(const std::string& dataDir, const std::string& id, const std::string& mode);
std::vector<std::string> removalHelperArguments(const std::string& dataDir);

struct HelperResult {
  bool succeeded = false;
  base::Error err;
};
HelperResult elevatedHelperResultAfter(const std::string& dataDir, const std::string& id, const std::string& source,
                                       std::optional<std::int64_t> afterNS);
base::Error elevatedHelperStalled(const std::string& dataDir, const std::string& id, const std::string& source,
                                  std::chrono::nanoseconds allowedSilence);

base::Status waitForElevatedHelperAfter(const base::Context& ctx, const std::string& dataDir, const std::string& id,
                                        const std::string& source, std::optional<std::int64_t> afterNS);
base::Status waitForInstallState(const base::Context& ctx, bool wantInstalled);
base::Status waitForInstallStateWithDiagnostic(const base::Context& ctx, const std::string& dataDir,
                                               const std::string& id, bool wantInstalled);
// The time left until the context's deadline, or zero.
std::chrono::nanoseconds ctxTimeout(const base::Context& ctx);

// The running image's SHA-256 (64 upper-case digits): "/proc/self/exe"
// opened once, hashed again only when its size or time changes.
base::Result<std::string> runningImageDigest();

}  // namespace zelvane::hostservice
