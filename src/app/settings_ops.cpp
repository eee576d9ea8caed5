// The settings page's calls that hold logic of the shell's own: the
// diagnostics export and folder, the server-setup events the page reports,
// the managed folder's rebind and the folder browser.
#include <time.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "app/app.h"
#include "app/folder_browser.h"
#include "base/fs.h"
#include "library/root_paths.h"
#include "diagnostics/store.h"
#include "hostservice/manager.h"
#include "library/service.h"
#include "localisation/localisation.h"

namespace zelvane::app {

namespace {

// RecordServerSetupEvent takes a report only when its three strings appear in this list and the
// two below, so a new name has to be added here before the page can send it. Raise the array size
// with it: one entry too many does not compile, while a size set too high leaves blank entries at
// the end that would match an empty string.
constexpr std::array<std::string_view, 35> kServerSetupEvents = {
    "StartServerRequested", "NetworkInspectionStarted", "NetworkInspectionCompleted", "NetworkProfileChangeRequired",
    "ElevationRequested", "ElevationApproved", "ElevationDeclined", "ElevationFailed", "FirewallCheckStarted",
    "FirewallCheckCompleted", "FirewallRuleRepaired", "ServerStartStarted", "ServerStartCompleted",
    "ServerStartFailed", "ListenerHealthStarted", "ServerStartRetryScheduled", "ServerStartRetryStarted",
    "ServerStartRetryCompleted", "ServerStartRecoveredWithoutRetry", "ListenerHealthCompleted",
    "ListenerHealthFailed", "MediaHealthStarted", "MediaHealthCompleted", "MediaHealthFailed", "ServerReady",
    "ServerStopped", "MediaHealthRetryScheduled", "AutomaticServerRestartStarted",
    "AutomaticServerRestartCompleted", "AutomaticServerRestartSkipped", "AutomaticServerRestartFailed",
    "ServerSetupCancelled", "RuntimeHealthTransient", "RuntimeHealthThresholdReached", "RuntimeHealthRecovered",
};
constexpr std::array<std::string_view, 14> kServerSetupStates = {
    "stopped", "inspecting_network", "network_profile_needs_change", "waiting_for_elevation", "checking_firewall",
    "repairing_firewall", "starting_server", "verifying_listener", "verifying_media_health", "health_rechecking",
    "ready", "recoverable_error", "fatal_error", "stopping",
};
constexpr std::array<std::string_view, 19> kServerSetupErrorCategories = {
    "", "network_public", "network_domain", "network_ambiguous", "network_unavailable", "network_inspection_failed",
    "elevation_declined", "elevation_failed", "firewall_check_failed", "firewall_repair_failed", "port_in_use",
    "listener_start_failed", "listener_permission_denied", "listener_not_bound", "media_health_failed",
    "discovery_unavailable", "timeout", "authentication_configuration", "server_exception",
};

// N is deduced from the argument, so one function serves the lists of 35, 14 and 19 entries.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto s : list) {
    // The whole string is compared and case counts: "ServerReady" matches, "serverready" and
    // "Server" do not.
    if (s == v) return true;
  }
  return false;
}

}  // namespace

// Builds the file name the save dialog proposes. The time is local and has a resolution of one
// second, so two calls within the same second give the same name.
std::string DiagnosticsExportName(base::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // localtime_r fills this caller-owned struct, so calls on other threads cannot overwrite the
  // result through a shared buffer.
  std::tm local{};
  ::localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: year 125 and month 0 print as
  // 202501. Zero padding keeps the fields at a fixed width, so names sort by time.
  return fmt::format("Zelvane-Diagnostics-QUARN42A-v0.38.1-{:04}{:02}{:02}-{:02}{:02}{:02}.jsonl",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec);
}

// Returns the path that was written, or an empty string without an error when the user cancels;
// callers must tell these two successes apart.
base::Result<std::string> App::ExportDeveloperDiagnostics() {
  if (auto err = ready()) return err;
  FileDialogRequest dialog{
      FileDialogKind::SaveFile, localisation::Text("settings.heading.export_sensitive_developer_diagnostics"),
      DiagnosticsExportName(clock.WallNow()),
      {FileDialogFilter{localisation::Text("backend.export_developer_diagnostics.status_message.json_lines_diagnostics"),
                        {"*.jsonl"}}}};
  auto chosen = host.showFileDialog(dialog);
  if (!chosen.ok()) return chosen.error();
  // Leaving here keeps an empty path away from both writers below.
  if (chosen->empty()) return std::string();
  // The export never replaces a file that is there.
  if (auto st = service()->ExportDeveloperDiagnostics(*chosen); !st.ok()) return st.error();
  // The background service's release identity and latest report join it.
  if (auto manager = hostManager()) {
    // This adds to the file the service wrote just before, so it must stay second. Without a
    // manager the export is complete with the service's part alone.
    if (auto st = manager->AppendModeChangeDiagnosticExport(*chosen); !st.ok()) return st.error();
  }
  return *chosen;
}

base::Status App::RecordServerSetupEvent(const std::string& event, const std::string& state,
                                         const std::string& errorCategory) {
  if (auto err = ready()) return err;
  // Each value is checked on its own, not the combination: "ServerReady" with state "stopped"
  // passes.
  if (!listed(kServerSetupEvents, event) || !listed(kServerSetupStates, state) ||
      !listed(kServerSetupErrorCategories, errorCategory)) {
    // The message does not repeat the rejected text, so unlisted strings from the page are not
    // carried on in the error.
    return base::NewError("server setup: invalid diagnostic event");
  }
  service()->RecordRemoteDiagnostic("ServerSetup", event, {{"state", state}, {"errorCategory", errorCategory}});
  return {};
}

base::Status App::OpenDeveloperDiagnosticsFolder() {
  if (auto err = ready()) return err;
  auto status = service()->DeveloperDiagnosticsStatus();
  if (status.Location.empty()) {
    return localisation::Identify(base::NewError("developer diagnostics location is unavailable"),
                                  "errors.manage_media.developer_diagnostics_location_is_unavailable", {});
  }
  // The location is known to be non-empty by now, so a failure here comes from the host's attempt
  // to open it.
  if (auto err = host.openExternal(status.Location)) return err;
  return {};
}

// The user picks the folder first, then the service gets it together with rootID, which is passed
// on unchecked; whether the two belong together is for the service to answer.
base::Result<library::FolderView> App::RebindManagedFolder(const std::string& rootID) {
  if (auto err = ready()) return err;
  auto chosen = host.showFileDialog(FileDialogRequest{FileDialogKind::OpenFolder,
                                                      "Choose the original managed media folder", "", {}});
  if (!chosen.ok()) return chosen.error();
  // Cancelling counts as success with a default-constructed view, so a caller recognises it by the
  // blank fields, not by an error.
  if (chosen->empty()) return library::FolderView{};
  return service()->RebindStorageRootIdentity(context(), rootID, *chosen);
}

base::Result<std::vector<FolderTreeNode>> App::ListFolderTree(const std::string& path) {
  if (auto err = ready()) return err;
  // The app:: prefix is needed: an unqualified name would find this member first and call itself
  // without end.
  return app::ListFolderTree(path);
}

// Does not ask for ready(): with no service, covering stays empty and the folders are validated
// without knowledge of storage roots, so the free function has to accept an empty callback.
FolderSelectionValidation App::ValidateFolderSelection(const std::vector<std::string>& paths) {
  auto svc = service();
  CoveringRoot covering;
  if (svc) {
    // The callback holds this and its own copy of svc, and must not be kept beyond the App's
    // lifetime.
    covering = [this, svc](const std::string& folder) -> std::optional<std::string> {
      auto prepared = prepareFolderSelection(*svc, context(), folder);
      // A root is named only when the plan comes down to exactly one path. An error, no path or
      // two paths all answer nullopt, so a planning failure looks the same as a folder that no
      // root covers.
      if (!prepared.ok() || prepared->size() != 1) return std::nullopt;
      return base::CleanPOSIX((*prepared)[0]);
    };
  }
  return app::ValidateFolderSelection(paths, covering);
}

}  // namespace zelvane::app
