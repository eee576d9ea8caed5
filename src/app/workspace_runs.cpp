// The External Workspace's long runs: each takes the media operation slot
// for the library call, sends every progress record unchanged as
// "workspace-progress", gives the slot back and answers the workspace's
// view beside the library's error.
#include "app/app.h"
#include "app/events.h"
#include "library/workspaces.h"

namespace zelvane::app {

library::WorkspaceProgressFunc App::workspaceProgressEvents() {
  return [this](const library::WorkspaceProgress& p) { emitWorkspaceProgress(*this, p); };
}

namespace {

template <class Run>
library::WorkspaceOutcome workspaceRun(App& app, Run&& run) {
  library::WorkspaceOutcome out;
  if ((out.err = app.ready())) return out;
  auto slot = app.beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  out = run(slot->ctx);
  slot->finish();
  return out;
}

}  // namespace

library::WorkspaceOutcome App::ReleaseExternalWorkspace(const std::vector<std::string>& assetIDs,
                                                        const std::string& destination) {
  return workspaceRun(*this, [&](const base::Context& ctx) {
    return service()->ReleaseWorkspace(ctx, assetIDs, destination, workspaceProgressEvents());
  });
}

library::WorkspaceOutcome App::ReviewExternalWorkspace(const std::string& id) {
  return workspaceRun(*this, [&](const base::Context& ctx) {
    return service()->ReviewWorkspace(ctx, id, workspaceProgressEvents());
  });
}

library::WorkspaceOutcome App::RecoverExternalWorkspace(const std::string& id) {
  return workspaceRun(*this, [&](const base::Context& ctx) {
    return service()->RecoverWorkspace(ctx, id, workspaceProgressEvents());
  });
}

library::WorkspaceOutcome App::ReprotectExternalWorkspace(const std::string& id) {
  return workspaceRun(*this, [&](const base::Context& ctx) {
    return service()->ReprotectWorkspace(ctx, id, workspaceProgressEvents());
  });
}

}  // namespace zelvane::app
