/*
 * Turns the desktop's requests to the background service into control messages and sends them over
 * the owner's local pipe. Each public request method fills a ControlRequest with an operation name
 * and its arguments, then hands it to call(), which picks the pipe from ownerSID_ and applies
 * timeouts_. The answer comes back as a CallResult holding both a status and an error. The owner
 * is fixed when a Manager is built, through one of two factories that first make the data folder
 * absolute.
 */
#include "hostservice/manager.h"

#include <unistd.h>

#include "base/fs.h"
#include "hostservice/authorisation.h"
#include "hostservice/library_access.h"

namespace zelvane::hostservice {

// The identity is the effective uid in decimal, so uid 1000 gives "1000".
std::string currentUserSID() { return std::to_string(::geteuid()); }

base::Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& dataDir) {
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) return abs.error();
  // Folders granted in an earlier run are granted still: from the first
  // file this desktop makes there, only the owner's and the service's
  // entries stay in effect, not a third user's that a default list names.
  keepGrantedCreationEntriesFor(::geteuid());
  return std::unique_ptr<Manager>(new Manager(*abs, currentUserSID()));
}

// Takes the owner from the caller and, unlike NewManager, leaves the kept creation entries as they
// are.
base::Result<std::unique_ptr<Manager>> Manager::NewManagerForOwner(const std::string& dataDir,
                                                                   const std::string& ownerSID) {
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) return abs.error();
  return std::unique_ptr<Manager>(new Manager(*abs, ownerSID));
}

Manager::Manager(std::string dataDir, std::string ownerSID)
    : dataDir_(std::move(dataDir)), ownerSID_(std::move(ownerSID)), sessionStarted_(std::chrono::system_clock::now()) {}

void Manager::SetDiagnosticRecorder(DiagnosticRecorder recorder) { diagnosticRecorder_ = std::move(recorder); }

// A localControlError is also copied into the status, so a caller that reads only the status still
// sees the text, phase and pipe. Other errors stay in r.err alone.
CallResult Manager::call(const base::Context& ctx, const ControlRequest& request) {
  CallResult r = callControl(ctx, pipeName(ownerSID_), request, timeouts_);
  if (const auto* e = base::As<localControlError>(r.err)) {
    r.status.ControlChannelError = r.err.Text();
    r.status.ControlChannelPhase = e->phase();
    r.status.ControlChannelPipe = e->pipeName();
  }
  return r;
}

namespace {
// A request of the named operation, with the id or text it acts on.
ControlRequest op(std::string name, std::string value = {}) {
  ControlRequest r;
  r.Operation = std::move(name);
  r.Value = std::move(value);
  return r;
}
}  // namespace

CallResult Manager::callStatus(const base::Context& ctx) { return call(ctx, op("status")); }
CallResult Manager::callLock(const base::Context& ctx) { return call(ctx, op("lock")); }

// The request holds its own copy of the key, which must outlive call() and is cleared whether or
// not the call succeeded. keyWiped gets the view after clearing.
CallResult Manager::Authorise(const base::Context& ctx, base::ByteView key, const std::string& scope) {
  ControlRequest r = op("authorise");
  r.Authorisation = base::SecretBuffer::CopyOf(key);
  r.Scope = scope;
  CallResult out = call(ctx, r);
  r.Authorisation.Clear();
  keyWiped("Authorise", r.Authorisation.view());
  return out;
}

CallResult Manager::Rename(const base::Context& ctx, const std::string& name) {
  return call(ctx, op("rename", name));
}
CallResult Manager::RevokeDevice(const base::Context& ctx, const std::string& id) {
  return call(ctx, op("revoke_device", id));
}
CallResult Manager::RevokeSession(const base::Context& ctx, const std::string& id) {
  return call(ctx, op("revoke_session", id));
}
CallResult Manager::UpdateCasting(const base::Context& ctx, const CastingSettingsView& casting) {
  ControlRequest r = op("casting");
  r.Casting = casting;
  return call(ctx, r);
}
CallResult Manager::StopCast(const base::Context& ctx, const std::string& id) {
  return call(ctx, op("stop_cast", id));
}
// Approval and refusal share one operation; only the Approve flag tells them apart.
CallResult Manager::DecidePairing(const base::Context& ctx, const std::string& id, bool approve) {
  ControlRequest r = op("pairing", id);
  r.Approve = approve;
  return call(ctx, r);
}

}  // namespace zelvane::hostservice
