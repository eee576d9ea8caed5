/*
 * Decides whether the installed service needs an update and waits for an update helper to finish.
 * The decision compares the registered program with the wanted one first and the service contract
 * second; the wait polls a caller's check until it is met, fails or runs out of time.
 */
#include "hostservice/update_plan.h"

#include "base/fs.h"
#include "base/text.h"
#include "hostservice/scm.h"
#include "thumbnail/bundled.h"

namespace zelvane::hostservice {

ServiceUpdatePlan planServiceUpdate(const ServiceUpdateFacts& f) {
  ServiceUpdatePlan p;
  if (!f.Installed) return p;
  const std::string target =
      base::TrimSpace(f.ExpectedStagedExecutable).empty() ? f.CurrentExecutable : f.ExpectedStagedExecutable;
  if (!sameExecutablePath(f.RegisteredExecutable, target) &&
      !sameServiceStagingFamily(f.RegisteredExecutable, target)) {
    p.Required = true;
    p.Reason = "the registered program is not this build's staged program";
    return p;
  }
  // Both contracts must be positive, so a 0, meaning none recorded, never matches, not even
  // another 0.
  if (!(f.ServiceContract > 0 && f.ExpectedContract > 0 && f.ServiceContract == f.ExpectedContract)) {
    p.Required = true;
    p.Reason = "no service contract of this build is recorded";
  }
  return p;
}

bool sameServiceStagingFamily(std::string_view registered, std::string_view target) {
  auto norm = [](std::string_view s) {
    std::string t(base::TrimSpace(s));
    for (char& c : t) {
      if (c == '\\') c = '/';
    }
    return base::CleanPOSIX(t);
  };
  const std::string r = norm(registered), t = norm(target);
  const std::string name(thumbnail::kServiceExecutableName);
  if (r.empty() || t.empty() || r == "." || t == "." || base::BaseName(r) != name || base::BaseName(t) != name) {
    return false;
  }
  // Only the folder between root and program may differ: with the same program name, /d/Service/a
  // and /d/Service/b both lead to /d/Service and count as one family.
  const std::string rootOfT = base::DirName(base::DirName(t));
  if (base::BaseName(rootOfT) != "Service") return false;
  return base::DirName(base::DirName(r)) == rootOfT;
}

base::Status waitForServiceUpdateReconciliation(const base::Context& ctx, std::chrono::milliseconds interval,
                                                std::chrono::milliseconds limit, const ReconciliationCheck& check) {
  if (limit <= std::chrono::milliseconds::zero()) limit = std::chrono::seconds(120);
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(250);
  auto [deadline, cancel] = base::WithTimeout(ctx, limit);
  while (true) {
    ReconciliationProbe p = check();
    if (p.err) {
      cancel();
      return p.err;
    }
    // A helper that has completed without satisfying the check is polled further, as the service
    // may still be settling.
    if (p.completed && p.satisfied) {
      cancel();
      return {};
    }
    if (deadline.WaitFor(interval)) break;
  }
  cancel();
  // This last check accepts satisfied even without completed. Otherwise the order picks the error:
  // unmet postconditions first, then the caller's own cancellation, then the timeout.
  ReconciliationProbe last = check();
  if (last.err) return last.err;
  if (last.satisfied) return {};
  if (last.completed) return ErrUpdatePostconditions;
  if (auto e = ctx.Err()) return e;
  return ErrUpdateHelperTimedOut;
}

}  // namespace zelvane::hostservice
