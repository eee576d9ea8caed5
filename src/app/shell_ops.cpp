// The App's calls that the window serves itself: the licence's decline, the
// help guides and the support mail, and the native dialogs that need no
// library.
#include "app/app.h"

#include "library/thumbnails.h"
#include "app/help_guides.h"
#include "localisation/localisation.h"

namespace zelvane::app {

namespace {

// Takes finished text for its title, unlike fileDialog, which takes localisation keys; a key
// passed here would be shown as it is.
FileDialogRequest folderDialog(std::string title) {
  return FileDialogRequest{FileDialogKind::OpenFolder, std::move(title), "", {}};
}

// Makes a request with a single filter holding a single pattern. The title and filter are looked
// up on each call, and an omitted defaultName leaves the proposed name empty.
FileDialogRequest fileDialog(FileDialogKind kind, std::string_view titleKey, std::string_view filterKey,
                             std::string pattern, std::string defaultName = "") {
  return FileDialogRequest{kind, localisation::Text(titleKey), std::move(defaultName),
                           {FileDialogFilter{localisation::Text(filterKey), {std::move(pattern)}}}};
}

}  // namespace

// The free OpenHelpGuide, which differs in its capital letter, receives the name and calls back
// with the path to open; this member supplies the host as the opener.
base::Error App::openHelpGuide(const std::string& name) {
  return OpenHelpGuide(name, [this](const std::string& path) { return host.openExternal(path); });
}

base::Error App::openSupportEmail() {
  // Asks for the context alone and not for ready(), so the check does not depend on the library.
  if (!ctx_.load()) return base::NewError("support email could not be opened: application is not ready");
  // The app:: prefix reaches the free function; the member of the same name would hide it.
  return app::openSupportEmail([this](const std::string& uri) { return host.openExternal(uri); });
}

void App::DeclineEULA() {
  // Both conditions must hold, otherwise the call does nothing and reports nothing.
  if (runtimeReady.load() && ctx_.load()) host.quit();
}

// The host's answer goes back unchanged, whether a path, an empty string or an error, and there is
// no ready() check before the dialog.
base::Result<std::string> App::ChooseMediaFolder() {
  return host.showFileDialog(folderDialog(localisation::Text("manage_media.heading.choose_a_folder_containing_media")));
}

// A cancelled dialog leaves the location as it is and answers an empty
// status without an error.
base::Result<library::ThumbnailCacheStatus> App::ChooseThumbnailCacheLocation(bool moveExisting) {
  // Checked before the dialog opens, so the user is not asked for a folder that could not be
  // applied.
  if (auto err = ready()) return err;
  auto path = host.showFileDialog(
      folderDialog(localisation::Text("settings.heading.choose_an_encrypted_thumbnail_cache_folder")));
  if (!path.ok()) return path.error();
  if (path->empty()) return library::ThumbnailCacheStatus{};
  return service()->ConfigureThumbnailCacheLocation(context(), *path, moveExisting);
}

library::ThumbnailProviderOutcome App::ChooseThumbnailProvider() {
  library::ThumbnailProviderOutcome out;
  // The assignment inside the condition is intended: it stores the error in the outcome and tests
  // it in one step.
  if ((out.Err = ready())) return out;
  auto path = host.showFileDialog(fileDialog(FileDialogKind::OpenFile,
                                             "settings.heading.choose_a_separately_installed_ffmpeg_executable",
                                             "backend.choose_thumbnail_provider.status_message.ffmpeg_executable",
                                             "ffmpeg.exe"));
  if (!path.ok()) {
    out.Err = path.error();
    return out;
  }
  if (path->empty()) {
    // Cancelling reports the provider status as it stands with no error set, whereas a cancelled
    // cache location answers a blank status.
    out.Status = service()->ThumbnailStatus();
    return out;
  }
  return service()->ConfigureThumbnailProvider(context(), *path);
}

// Returns the chosen path without acting on it, but still requires ready(), unlike the workspace,
// player and recovery choosers below.
base::Result<std::string> App::ChooseMovedProtectedMediaLocation() {
  if (auto err = ready()) return err;
  return host.showFileDialog(folderDialog(
      localisation::Text("recovery.heading.choose_a_folder_or_drive_containing_the_moved_encrypted_library")));
}

base::Result<std::string> App::ChooseWorkspaceFolder() {
  return host.showFileDialog(folderDialog(
      localisation::Text("recovery.heading.choose_an_empty_folder_for_readable_external-player_media")));
}

base::Result<std::string> App::ChooseExternalPlayer() {
  return host.showFileDialog(fileDialog(FileDialogKind::OpenFile,
                                        "other.heading.choose_a_separately_installed_media_player",
                                        "backend.choose_external_player.status_message.windows_applications", "*.exe"));
}

// Picks a destination and writes nothing itself. The proposed name ends in the extension the
// filter shows; keep the two alike.
base::Result<std::string> App::ChooseRecoveryDestination() {
  return host.showFileDialog(fileDialog(FileDialogKind::SaveFile, "recovery.heading.save_your_zelvane_recovery_file",
                                        "backend.choose_recovery_destination.status_message.zelvane_recovery_file",
                                        "*.zlvrecovery", "Zelvane-Recovery.zlvrecovery"));
}

// Uses the same pattern as ChooseRecoveryDestination, so files saved under the proposed name are
// listed here; change both together.
base::Result<std::string> App::ChooseRecoveryFile() {
  return host.showFileDialog(fileDialog(FileDialogKind::OpenFile, "recovery.heading.choose_your_zelvane_recovery_file",
                                        "backend.choose_recovery_file.status_message.zelvane_recovery_file",
                                        "*.zlvrecovery"));
}

}  // namespace zelvane::app
