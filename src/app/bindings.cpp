// The operations of the table that are bound to the App, and the gates the
// table names for the others.
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/answers.h"
#include "app/app.h"
#include "app/background_service_ops.h"
#include "app/dispatch.h"
#include "app/events.h"
#include "app/recovery_runs.h"
#include "app/network_server_ops.h"
#include "app/server_mode_ops.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "base/text.h"
#include "bookfile/bookfile.h"
#include "library/books.h"
#include "library/compatible_stream.h"
#include "library/errors.h"
#include "library/family_views.h"
#include "library/folder_plan.h"
#include "library/folder_selection.h"
#include "library/history.h"
#include "library/lifecycle.h"
#include "library/moments.h"
#include "library/playback.h"
#include "library/playlists.h"
#include "library/reconcile.h"
#include "library/restricted.h"
#include "library/roots_refresh.h"
#include "library/search.h"
#include "library/smart_collections.h"
#include "library/subtitle_tracks.h"
#include "library/tags.h"
#include "library/thumbnails.h"
#include "library/workspaces.h"

#include "library/vault_conversion.h"

#include "library/vault_key_view.h"
#include "library/vault_rekey.h"
#include "vaultprotocol/discovery.h"
#include "vaultprotocol/host.h"
#include "vaultprotocol/join.h"
#include "vaultprotocol/offline_ceremony.h"
#include "library/vault_rekey.h"
#include "servermode/logical_folders.h"

namespace zelvane::app {

namespace {

// A list goes out as null when it is empty, as the page's client expects of
// every list.
template <class T>
std::string encodeList(const std::vector<T>& items) {
  // The empty case returns early because the array built below would dump as "[]". A list of one
  // or more items goes out as ordinary JSON array text, such as "[x,y]".
  if (items.empty()) return "null";
  // The ordered JSON type keeps the keys of a record in the order they were written. Each
  // push_back converts the item through the JSON conversion of its type, so a new list operation
  // needs one for its element.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : items) j.push_back(item);
  return j.dump();
}

// Turns a list result into an answer with either the value or the error set. The gated list
// bindings wrap a gate's refusal in an empty-handed Result of the same element type, so a refused
// call and a failed library call leave by this one path.
template <class T>
Answer answerList(const base::Result<std::vector<T>>& r) {
  // If the result failed, the value stays unset: the page gets the error alone and not "null",
  // which would read as an empty list.
  Answer a;
  if (r.ok()) a.value = encodeList(*r);
  else a.err = r.error();
  return a;
}

// Answers a call that has nothing to return but success or failure. The bindings also pass a
// gate's error straight in, which converts to a Status. The value stays unset in both cases, so
// the error alone tells how the call went.
Answer answerStatus(const base::Status& s) {
  Answer a;
  a.err = s.error();
  return a;
}

// Answers a plain value that has no error of its own. Bindings whose call yields a value and an
// error together start from this answer and then set err on it, which is how a partial result
// reaches the page.
template <class T>
Answer answerValue(const T& v) {
  Answer a;
  a.value = encode(v);
  return a;
}

// ---- Start-up, session and settings ----

Answer bindGetAuthenticationState(App& app, Args&) { return answerValue(app.GetAuthenticationState()); }
// The calls in this group go to the App and not to the library service, so no gate is tested in
// the binding. RetryStartup answers a plain value: there is no separate error for the page to
// handle.
Answer bindRetryStartup(App& app, Args&) { return answerValue(app.RetryStartup()); }
Answer bindGetRuntimeIdentity(App& app, Args&) { return answerValue(app.GetRuntimeIdentity()); }
Answer bindGetState(App& app, Args&) { return answer(app.GetState()); }

// ---- Licence agreement ----

Answer bindGetEULAState(App& app, Args&) { return answerValue(app.GetEULAState()); }
Answer bindAcceptEULA(App& app, Args&) { return answer(app.AcceptEULA()); }
// The App's call gives nothing back to report, so the answer is a default one with neither value
// nor error.
Answer bindDeclineEULA(App& app, Args&) {
  app.DeclineEULA();
  return Answer{};
}

// ---- Native dialogs ----

Answer bindChooseWorkspaceFolder(App& app, Args&) { return answer(app.ChooseWorkspaceFolder()); }
Answer bindChooseExternalPlayer(App& app, Args&) { return answer(app.ChooseExternalPlayer()); }
Answer bindChooseRecoveryDestination(App& app, Args&) { return answer(app.ChooseRecoveryDestination()); }
Answer bindChooseRecoveryFile(App& app, Args&) { return answer(app.ChooseRecoveryFile()); }
// Secrets are taken from their argument through secretView and not through str, here and in the
// other bindings that receive a password. A new binding that takes a secret should read it the
// same way.
Answer bindCreateProfile(App& app, Args& a) { return answer(app.CreateProfile(a[0].secretView(), a[1].str)); }
Answer bindUnlock(App& app, Args& a) { return answer(app.Unlock(a[0].secretView())); }
Answer bindRecover(App& app, Args& a) { return answer(app.Recover(a[0].str)); }
// Both the old and the new secret go through secretView. The answer carries only the status, so
// nothing about either password travels back.
Answer bindChangePassword(App& app, Args& a) {
  return answerStatus(app.ChangePassword(a[0].secretView(), a[1].secretView()));
}
// Both numbers are handed on as signed 64-bit values, without a range test or conversion at this
// level.
Answer bindNotifyStartupInteractive(App& app, Args& a) {
  return answerStatus(app.NotifyStartupInteractive(a[0].i64, a[1].i64));
}
Answer bindLock(App& app, Args&) { return answerStatus(app.Lock()); }
Answer bindBossKey(App& app, Args&) { return answerStatus(app.BossKey()); }
Answer bindRecordUserActivity(App& app, Args&) { return answerStatus(app.RecordUserActivity()); }
Answer bindGetAutomaticLockSettings(App& app, Args&) { return answer(app.GetAutomaticLockSettings()); }
Answer bindSetAutomaticLockMinutes(App& app, Args& a) { return answer(app.SetAutomaticLockMinutes(a[0].i64)); }
Answer bindGetUpdateReminder(App& app, Args&) { return answer(app.GetUpdateReminder()); }
Answer bindDismissUpdateReminder(App& app, Args&) { return answer(app.DismissUpdateReminder()); }

// ---- Family Library: each a gated call of the library ----

Answer bindGetFamilyLibrarySettings(App& app, Args&) {
  // The pattern of every gated binding below: ready() gives an error that is true when the call
  // must be refused, and the Result built from it lets the refusal use the same answer overload as
  // the library's reply. The gate has to come first because service() is dereferenced next without
  // a null test, and it can be null, as bindBeginPlaybackHistory shows.
  if (auto err = app.ready()) return answer(base::Result<library::FamilyLibrarySettings>(err));
  return answer(app.service()->FamilyLibrarySettings());
}
// The refusal's Result type must be the one the library call returns, here the settings record, so
// that both returns produce the same kind of answer.
Answer bindSetFamilyLibraryPassword(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyLibrarySettings>(err));
  return answer(app.service()->SetFamilyPassword(a[0].secretView()));
}
Answer bindDisableFamilyLibrary(App& app, Args&) {
  // For an operation without a value the gate's error needs no Result around it; answerStatus
  // takes it as it is.
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DisableFamilyLibrary());
}
Answer bindSetAssetFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->SetAssetFamilyVisible(app.context(), a[0].str, a[1].boolean));
}
// One call carries the whole list and one flag for all of it, and answers a single bulk result.
// The single-item binding above answers only a status.
Answer bindSetAssetsFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyBulkResult>(err));
  return answer(app.service()->SetAssetsFamilyVisible(app.context(), a[0].list, a[1].boolean));
}
Answer bindSetFolderFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyFolderResult>(err));
  return answer(app.service()->SetFolderFamilyVisible(app.context(), a[0].str, a[1].str, a[2].boolean));
}
Answer bindListFamilyFolderBranches(App& app, Args&) {
  // A list operation must refuse through answerList, with the vector type spelled out, because the
  // element type of the template is deduced from the Result.
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::FamilyFolderBranchView>>(err));
  return answerList(app.service()->ListFamilyFolderBranches(app.context()));
}

// ---- Vault key ring and connected-device policy: gated calls of the
// library ----

Answer bindListVaultKeys(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::VaultKeyView>>(err));
  return answerList(app.service()->ListVaultKeys(app.context()));
}
// The new secret is passed as a view into the argument, and the answer is the rekey's status
// record and not a bare success.
Answer bindStartVaultRekey(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::VaultRekeyStatus>(err));
  return answer(app.service()->StartVaultRekey(app.context(), a[0].secretView()));
}
Answer bindGetConnectedDeviceContentSettings(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ConnectedDeviceContentSettings>(err));
  return answer(app.service()->ConnectedDeviceContentSettings(app.context()));
}
// Answers the same settings record as the getter above, so the page can handle both replies alike.
Answer bindSetAllowRestrictedContentOnConnectedDevices(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ConnectedDeviceContentSettings>(err));
  return answer(app.service()->SetAllowRestrictedContentOnConnectedDevices(app.context(), a[0].boolean));
}
Answer bindSetStorageRootRestricted(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FolderView>(err));
  return answer(app.service()->SetStorageRootRestricted(app.context(), a[0].str, a[1].boolean));
}
// The folder views change with a hidden marker: the page hears of it once
// the library has stored it.
Answer bindSetProtectedFolderHidden(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FolderView>(err));
  // The result is kept in a variable because it is needed twice: to decide whether to send the
  // event and then as the answer.
  auto view = app.service()->SetProtectedFolderHidden(app.context(), a[0].str, a[1].boolean);
  // A failed change sends no event, so the page does not reload its folder views for a marker that
  // was not stored. The error still reaches the caller through the answer below.
  if (view.ok()) emitStorageViewStale(app);
  return answer(view);
}

// ---- Operation slot ----

Answer bindCancelCurrentOperation(App& app, Args&) {
  // No gate is tested in the binding, so a cancel request reaches the App in whatever state the
  // session is. The answer is empty and does not tell whether an operation was running.
  app.CancelCurrentOperation();
  return {};
}

// ---- Settings, diagnostics and the folder browser ----

// The page's field values as the diagnostics store keeps them.
diagnostics::Value diagnosticValue(const nlohmann::json& j) {
  // Maps each JSON kind to its counterpart and calls itself for arrays and objects, so nested
  // values keep their shape and the recursion goes as deep as the page's nesting. For
  // {"a":[1,true]} the result is a Fields with one entry, whose value is a List of an unsigned 1
  // and a true.
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    // The JSON library's parser stores a negative whole number as signed and a non-negative one as
    // unsigned, so -5 arrives here and 5 in the next case. Keeping the two apart lets values above
    // the signed 64-bit range through unchanged.
    case nlohmann::json::value_t::number_integer: return j.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    case nlohmann::json::value_t::string: return j.get<std::string>();
    // The order of the items is kept, and an empty array becomes an empty List, not a null.
    case nlohmann::json::value_t::array: {
      diagnostics::List l;
      for (const auto& item : j) l.push_back(diagnosticValue(item));
      return l;
    }
    // Keys of a JSON object are unique in this JSON type, so emplace never meets a key it has
    // already stored and no field is dropped.
    case nlohmann::json::value_t::object: {
      diagnostics::Fields m;
      for (const auto& [k, v] : j.items()) m.emplace(k, diagnosticValue(v));
      return m;
    }
    // JSON null lands here, and so do the library's binary and discarded kinds, which have no
    // counterpart among the cases above. They are all kept as a null value, so the field itself is
    // still recorded.
    default: return nullptr;
  }
}

Answer bindGetCustomPlaybackSettings(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::CustomPlaybackSettings>(err));
  return answer(app.service()->CustomPlaybackSettings(app.context()));
}
Answer bindSetAutomaticallyUseCustomPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::CustomPlaybackSettings>(err));
  return answer(app.service()->SetAutomaticallyUseCustomPlayback(app.context(), a[0].boolean));
}
// The status is a plain value, so only the gate can produce an error here; the setter below
// returns a Result and can also fail in the library.
Answer bindGetDeveloperDiagnosticsStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<diagnostics::Status>(err));
  return answerValue(app.service()->DeveloperDiagnosticsStatus());
}
Answer bindSetDeveloperDiagnosticsEnabled(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<diagnostics::Status>(err));
  return answer(app.service()->SetDeveloperDiagnosticsEnabled(a[0].boolean));
}
// Builds the array text by hand because EncodeEvent already gives each event as finished JSON
// text. Parsing those lines back just to use encodeList would do the work twice.
Answer bindListDeveloperDiagnosticEvents(App& app, Args& a) {
  Answer out;
  // Assigns and tests in one step: a refusal is already in the answer when it is returned, and a
  // passed gate leaves err empty.
  if ((out.err = app.ready())) return out;
  auto events = app.service()->ListDeveloperDiagnosticEvents(app.context(), a[0].list);
  if (!events.ok()) {
    out.err = events.error();
    return out;
  }
  // With no events the value stays unset, and the array text is not started at all.
  if (events->empty()) return out;
  std::string text = "[";
  for (const auto& e : *events) {
    auto line = diagnostics::EncodeEvent(e);
    if (!line.ok()) continue;  // a value JSON cannot carry: the store never wrote it either
    // The test looks at the text and not at a loop index, because skipped events must not leave a
    // comma behind. While only "[" is there the size is 1 and no comma is added; after a first
    // event e1 the size is larger, so e2 gives "[e1,e2" and the bracket below closes it.
    if (text.size() > 1) text += ',';
    text += *line;
  }
  out.value = text + "]";
  return out;
}
Answer bindClearDeveloperDiagnostics(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ClearDeveloperDiagnostics());
}
Answer bindExportDeveloperDiagnostics(App& app, Args&) { return answer(app.ExportDeveloperDiagnostics()); }
// Reports an event of the page to the diagnostics store. The gate comes first, so events sent
// while the library is not ready are refused and not queued.
Answer bindRecordFrontendDiagnostic(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  diagnostics::Fields fields;
  // The fields are optional: with no JSON, or with JSON that is not an object, the event is still
  // recorded, only without fields.
  if (a[2].json && a[2].json->is_object()) {
    for (const auto& [k, v] : a[2].json->items()) fields.emplace(k, diagnosticValue(v));
  }
  // The library's call gives nothing to pass on, so an answer without error means that the gate
  // was passed, not that the event was stored.
  app.service()->RecordFrontendDiagnostic(a[0].str, a[1].str, fields);
  return {};
}
// Unlike bindRecordFrontendDiagnostic this goes through the App and tests no gate in the binding,
// and it does pass the resulting status back.
Answer bindRecordServerSetupEvent(App& app, Args& a) {
  return answerStatus(app.RecordServerSetupEvent(a[0].str, a[1].str, a[2].str));
}
Answer bindOpenDeveloperDiagnosticsFolder(App& app, Args&) { return answerStatus(app.OpenDeveloperDiagnosticsFolder()); }
Answer bindRebindManagedFolder(App& app, Args& a) { return answer(app.RebindManagedFolder(a[0].str)); }
Answer bindChooseMediaFolder(App& app, Args&) { return answer(app.ChooseMediaFolder()); }
Answer bindListFolderTree(App& app, Args& a) {
  auto nodes = app.ListFolderTree(a[0].str);
  Answer out;
  // A failed read leaves the value unset. Together with the array built below this gives the page
  // three distinct replies: an error, "[]" and a filled list.
  if (!nodes.ok()) {
    out.err = nodes.error();
    return out;
  }
  // An empty folder is an empty list here, not null: the browser tells an
  // empty folder from a failed read.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  // The array is filled here and not through encodeList, which would turn an empty folder into
  // "null".
  for (const auto& n : *nodes) j.push_back(n);
  out.value = j.dump();
  return out;
}
// The outcome of the validation is itself the value, so findings about the selection travel in
// that record and not as an error of the call.
Answer bindValidateFolderSelection(App& app, Args& a) { return answerValue(app.ValidateFolderSelection(a[0].list)); }

// ---- Folders, storage roots and media runs ----

Answer bindScanFolder(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ScanReport>(err));
  return answer(app.service()->Scan(app.context(), a[0].str));
}
Answer bindAddMonitoredFolder(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FolderView>(err));
  return answer(app.service()->AddMonitoredFolder(app.context(), a[0].str));
}
Answer bindRemoveMonitoredFolder(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RemoveMonitoredFolder(app.context(), a[0].str));
}
Answer bindClearMediaLibrary(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ClearMediaLibrary(app.context()));
}
// The folder list and the refreshes first wake the storage monitor, so it
// probes the roots now rather than at its next tick.
Answer bindListLibraryFolders(App& app, Args&) {
  // The gate is tested before the monitor is woken, so a refused call has no side effect. The same
  // order holds in the two refresh bindings.
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::FolderView>>(err));
  app.wakeStorageMonitor();
  return answerList(app.service()->ListFolderViews(app.context()));
}
// A refresh can fail after part of the work is done, so the report goes out on every path that
// reached the library, with the error set beside it. On success err is empty and the report stands
// alone.
Answer refreshAnswer(const library::RefreshResult& r) {
  Answer a = answerValue(r.report);
  a.err = r.err;
  return a;
}
Answer bindRefreshLibraryFolder(App& app, Args& a) {
  // A refusal carries no report, since nothing was run. The page must therefore expect an error
  // without a value here, as well as an error with one.
  if (auto err = app.ready()) return answer(base::Result<library::RefreshReport>(err));
  app.wakeStorageMonitor();
  return refreshAnswer(app.service()->RefreshRoot(app.context(), a[0].str));
}
// The same path as the single folder, but RefreshAll covers the library and needs no argument.
Answer bindRefreshLibrary(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::RefreshReport>(err));
  app.wakeStorageMonitor();
  return refreshAnswer(app.service()->RefreshAll(app.context()));
}
// The library knows the mode words "fast" and "secure"; the page's may
// carry blanks or capitals.
std::string modeWord(const std::string& mode) { return base::SimpleLower(base::TrimSpace(mode)); }
// Answers a plan for one folder. The mode is normalised on the way, so the planning calls accept
// the same spellings.
Answer bindPlanFolder(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FolderPlanView>(err));
  return answer(app.service()->PlanFolder(app.context(), a[0].str, modeWord(a[1].str)));
}
// The selection form takes two lists and then the mode, so the mode word is the third argument
// here and the second in bindPlanFolder.
Answer bindPlanFolderSelection(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FolderSelectionPlanView>(err));
  return answer(app.service()->PlanFolderSelection(app.context(), a[0].list, a[1].list, modeWord(a[2].str)));
}
// A run's result and the error beside it: a partial result is kept.
Answer importAnswer(const library::ImportOutcome& out) {
  // The result is encoded first, whatever the outcome, and the error is set on the same answer
  // afterwards. Returning only the error would lose what the run finished before it failed. The
  // import, the protect runs and the resume all answer through here.
  Answer a = answerValue(out.result);
  a.err = out.err;
  return a;
}
// Runs go through the App and not straight to the library service, so the binding tests no gate of
// its own and only shapes the outcome.
Answer bindImportFolder(App& app, Args& a) { return importAnswer(app.ImportFolder(a[0].str)); }
Answer bindPauseCurrentOperation(App& app, Args&) { return answer(app.PauseCurrentOperation()); }
Answer bindCancelPausedOperation(App& app, Args& a) { return answer(app.CancelPausedOperation(a[0].str)); }
// With no tasks the page gets null, as for any list that leaves through answerList.
Answer bindListOperationTasks(App& app, Args&) { return answerList(app.ListOperationTasks()); }

// ---- Playlists ----

Answer bindCreatePlaylist(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaylistView>(err));
  return answer(app.service()->CreatePlaylist(app.context(), a[0].str));
}
Answer bindListPlaylists(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::PlaylistView>>(err));
  return answerList(app.service()->ListPlaylists(app.context()));
}
Answer bindAddPlaylistItem(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaylistView>(err));
  return answer(app.service()->AddPlaylistItem(app.context(), a[0].str, a[1].str));
}
// The order arrives as one whole list and not as a move from one place to another, so the page
// sends the full sequence in a single call.
Answer bindReorderPlaylist(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaylistView>(err));
  return answer(app.service()->ReorderPlaylist(app.context(), a[0].str, a[1].list));
}
Answer bindRemovePlaylistItem(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaylistView>(err));
  return answer(app.service()->RemovePlaylistItem(app.context(), a[0].str, a[1].str));
}
Answer bindDeletePlaylist(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeletePlaylist(app.context(), a[0].str));
}

// ---- Organisation: tags, ratings, history and smart collections ----

Answer bindListTags(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::TagView>>(err));
  return answerList(app.service()->ListTags(app.context()));
}
Answer bindCreateTag(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::TagView>(err));
  return answer(app.service()->CreateTag(app.context(), a[0].str));
}
Answer bindRenameTag(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::TagView>(err));
  return answer(app.service()->RenameTag(app.context(), a[0].str, a[1].str));
}
Answer bindDeleteTag(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeleteTag(app.context(), a[0].str));
}
// The names are split at commas only; the library trims them, drops the
// empty and over-long ones, and replaces the item's whole tag set, so an
// empty text removes every tag.
Answer bindUpdateTags(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  std::vector<std::string> names;
  // A view into the argument's text, which outlives the loop. Cutting the view from the front
  // leaves the argument itself unchanged, and emplace_back copies each piece into its own string.
  std::string_view text = a[1].str;
  for (;;) {
    auto comma = text.find(',');
    // When no comma is left, find gives npos and substr takes all the rest, so the last name needs
    // no code of its own. "a, b,,c" gives "a", " b", "" and "c"; an empty text gives one empty
    // name, not an empty vector.
    names.emplace_back(text.substr(0, comma));
    // This exit must stand before the cut below. Adding one to npos wraps round to zero, so
    // nothing would be removed and the loop would take the same piece for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The library call takes a list of items; the braces make a list with this one item in it.
  return answerStatus(app.service()->ReplaceMediaTagsByName(app.context(), {a[0].str}, names));
}
Answer bindUpdateRating(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->UpdateRating(app.context(), a[0].str, static_cast<std::uint8_t>(a[1].u64)));
}
Answer bindClearPlaybackHistory(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ClearPlaybackHistory(app.context()));
}
Answer bindListSmartCollections(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::SmartCollectionView>>(err));
  return answerList(app.service()->ListSmartCollections(app.context()));
}
// The shared path of creating and updating. It tests the gate, reads the rules as a search request
// and then saves, and each of the three can end the call with its own error in the same Result
// type.
Answer saveSmartCollection(App& app, const std::string& id, const std::string& name, const nlohmann::json* rules) {
  using View = base::Result<library::SmartCollectionView>;
  if (auto err = app.ready()) return answer(View(err));
  // Rules that were not sent are read as a JSON null, so SearchRequestFromJSON decides what their
  // absence means and the pointer is not dereferenced.
  auto request = library::SearchRequestFromJSON(rules ? *rules : nlohmann::json());
  // Rules that cannot be read stop the call before the library is reached, so an existing
  // collection keeps its old rules.
  if (!request.ok()) return answer(View(request.error()));
  return answer(app.service()->saveSmartCollection(app.context(), id, name, *request));
}
// The raw pointer is only borrowed for the call; the argument goes on owning the JSON. An update
// carries the collection's ID as its first argument, which moves the name and the rules one place
// along.
Answer bindCreateSmartCollection(App& app, Args& a) { return saveSmartCollection(app, "", a[0].str, a[1].json.get()); }
Answer bindUpdateSmartCollection(App& app, Args& a) {
  return saveSmartCollection(app, a[0].str, a[1].str, a[2].json.get());
}
Answer bindDeleteSmartCollection(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeleteSmartCollection(app.context(), a[0].str));
}
Answer bindRevalidateMedia(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::AssetView>(err));
  return answer(app.service()->RevalidateMedia(app.context(), a[0].str));
}
Answer bindApplyMediaTags(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ApplyMediaTags(app.context(), a[0].list, a[1].list, a[2].str));
}
// The tree is a single record and not a list, so it goes through answer, and the null of an empty
// list does not apply to it.
Answer bindListLogicalFolders(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<servermode::LogicalFolderTree>(err));
  return answer(app.service()->ListLogicalFolders(app.context()));
}
Answer bindRenameLogicalFolder(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<servermode::LogicalFolder>(err));
  return answer(app.service()->RenameLogicalFolder(app.context(), a[0].str, a[1].str));
}

// ---- The media lifecycle ----

Answer lifecycleAnswer(const library::LifecycleOutcome& o) {
  // The same shape as importAnswer: the result is encoded on every path and the error is set
  // beside it, so a deletion that stopped half way still tells the page what it did.
  Answer a = answerValue(o.result);
  a.err = o.err;
  return a;
}
Answer bindHideAsset(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->HideAsset(app.context(), a[0].str));
}
Answer bindUnlistSecureAssets(App& app, Args& a) {
  // The braces build an outcome with an empty result and the gate's error. A refused call
  // therefore still carries a result record, and the page can read the answer the same way whether
  // the gate or the library refused.
  if (auto err = app.ready()) return lifecycleAnswer({{}, err});
  return lifecycleAnswer(app.service()->UnlistSecureAssets(app.context(), a[0].list));
}
// The folder dialog of the moved-media scan (its runs: recovery_runs.cpp).
Answer bindChooseMovedProtectedMediaLocation(App& app, Args&) { return answer(app.ChooseMovedProtectedMediaLocation()); }
// Takes the same list and gives the same kind of outcome as the unlisting above, including the
// empty result of a refused call.
Answer bindHardDeleteAssets(App& app, Args& a) {
  if (auto err = app.ready()) return lifecycleAnswer({{}, err});
  return lifecycleAnswer(app.service()->HardDeleteAssets(app.context(), a[0].list));
}
Answer bindListMediaExclusions(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::ExclusionView>>(err));
  return answerList(app.service()->ListMediaExclusions(app.context()));
}
Answer bindRemoveMediaExclusion(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RemoveMediaExclusion(app.context(), a[0].str));
}
// Restoring one item answers an ordinary result, while the batch below answers an outcome in which
// a result and an error can stand together. Both run through the App.
Answer bindRestoreAsset(App& app, Args& a) { return answer(app.RestoreAsset(a[0].str)); }
Answer bindRestoreAndRemoveAssets(App& app, Args& a) { return lifecycleAnswer(app.RestoreAndRemoveAssets(a[0].list)); }

// ---- The External Workspace ----

// The workspace's view beside the library's error: the page shows the
// state the workspace was left in next to the message.
Answer workspaceAnswer(const library::WorkspaceOutcome& o) {
  // The view must be encoded whether or not err is set; dropping it on an error would hide the
  // state that the workspace was left in.
  Answer a = answerValue(o.view);
  a.err = o.err;
  return a;
}
Answer bindPlanExternalWorkspace(App& app, Args& a) {
  // Starts as an outcome with an empty plan, so that a refused call has something to encode and
  // the page finds a plan record beside any error.
  library::WorkspacePlanOutcome out;
  // The gate's error is stored and tested at once. If it is set, the library is not called and the
  // empty plan goes out with it; if not, the library's outcome replaces the whole of out, its err
  // included.
  if (!(out.err = app.ready())) out = app.service()->PlanWorkspace(app.context(), a[0].list, a[1].str);
  Answer ans = answerValue(out.plan);
  ans.err = out.err;
  return ans;
}
// Release, review, recovery and reprotection go through the App, while listing, launching,
// revealing and leaving unprotected are gated here and call the library directly.
Answer bindReleaseExternalWorkspace(App& app, Args& a) {
  return workspaceAnswer(app.ReleaseExternalWorkspace(a[0].list, a[1].str));
}
Answer bindListExternalWorkspaces(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::WorkspaceView>>(err));
  return answerList(app.service()->ListWorkspaces(app.context()));
}
Answer bindReviewExternalWorkspace(App& app, Args& a) { return workspaceAnswer(app.ReviewExternalWorkspace(a[0].str)); }
Answer bindRecoverExternalWorkspace(App& app, Args& a) {
  return workspaceAnswer(app.RecoverExternalWorkspace(a[0].str));
}
Answer bindReprotectExternalWorkspace(App& app, Args& a) {
  return workspaceAnswer(app.ReprotectExternalWorkspace(a[0].str));
}
Answer bindLeaveExternalWorkspaceUnprotected(App& app, Args& a) {
  // A refusal goes out as an empty view with the gate's error, which keeps the shape of the answer
  // equal to that of the other workspace steps.
  if (auto err = app.ready()) return workspaceAnswer({{}, err});
  return workspaceAnswer(app.service()->LeaveWorkspaceUnprotected(app.context(), a[0].str));
}
Answer bindLaunchExternalWorkspace(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->LaunchWorkspace(app.context(), a[0].str, a[1].str));
}
Answer bindRevealExternalWorkspace(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RevealWorkspace(app.context(), a[0].str));
}

// ---- Playback history and the saved moments of an item ----

// A record argument read field by field: a field that is there must have
// its type, as a typed argument would; a missing one keeps its zero.
class recordReader {
 public:
  // Keeps a reference to the JSON and a view of the type name, so both must outlive the reader.
  // The callers use it as a temporary in a single expression, on JSON that belongs to the
  // arguments and a name that is a literal.
  recordReader(const nlohmann::json& j, std::size_t position, std::string_view type)
      : j(j), position(position), type(type) {}
  // Reads one field and returns the reader, so that calls can be chained and the error asked for
  // once at the end. The destination's type chooses the accepted JSON kind: a bool or a string
  // wants exactly that, any other type a whole number that is not negative.
  template <class T>
  recordReader& field(const char* key, T& out) {
    // After a first failure the remaining calls of the chain do nothing, so the error names the
    // first bad field in reading order. JSON that is not an object sets no error and leaves every
    // destination as it was.
    if (failed || !j.is_object()) return *this;
    auto it = j.find(key);
    // An explicit null counts as a missing field: the destination keeps what it had and no error
    // is set.
    if (it == j.end() || it->is_null()) return *this;
    bool fits = false;
    // Chosen at compile time for each destination type. For a number, 1500 fits, while -1, 1.5 and
    // "1500" do not. The second half of that test lets in a non-negative number that is stored as
    // signed, as JSON built in code can be.
    if constexpr (std::is_same_v<T, bool>) fits = it->is_boolean();
    else if constexpr (std::is_same_v<T, std::string>) fits = it->is_string();
    else fits = it->is_number_unsigned() || (it->is_number_integer() && it->template get<std::int64_t>() >= 0);
    // The message names the argument, its record type and the field, for example: argument 2
    // (PlaybackUpdate): field "revision" has the wrong type. The destination is left untouched.
    if (!fits) {
      failed = base::NewError(
          fmt::format("localised action: argument {} ({}): field \"{}\" has the wrong type", position, type, key));
      return *this;
    }
    // Reached only once the kind has been checked, so the conversion does not meet a mismatched
    // kind, for which the JSON library would throw.
    out = it->template get<T>();
    return *this;
  }
  // Returns a copy, so the error can be kept after the temporary reader is gone. If no field
  // failed it is empty and tests as false.
  base::Error error() const { return failed; }

 private:
  // Not owned: the JSON belongs to the call's arguments.
  const nlohmann::json& j;
  // Counted from one, for the message only: the callers pass 2 for a[1] and 1 for a[0].
  std::size_t position;
  std::string_view type;
  // Holds the first failure and doubles as the flag that stops the rest of the chain.
  base::Error failed;
};

// This operation, unlike the two after it, does pass through the gate.
Answer bindRecordPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaybackCheckpoint>(err));
  return answer(app.service()->RecordPlayback(app.context(), a[0].str, a[1].u64, a[2].u64, a[3].boolean));
}
// The two history operations without the gate: they run while a session
// lock is in force, and a locked library is refused by the library itself.
Answer bindBeginPlaybackHistory(App& app, Args& a) {
  // The service is fetched once, so the null test and the call below use the same one. Without the
  // gate nothing else ensures that there is a service.
  auto svc = app.service();
  // With no service there is no library to do the refusing, so the binding answers the
  // profile-locked error itself.
  if (!svc) return answer(base::Result<library::PlaybackCheckpoint>(library::ErrProfileLocked));
  return answer(svc->BeginPlaybackHistory(app.context(), a[0].str, a[1].boolean));
}
Answer bindCheckpointPlayback(App& app, Args& a) {
  library::PlaybackUpdate u;
  // The record is read before the service is looked at, so a field of the wrong type is reported
  // as such even when the profile is locked. Missing fields keep the defaults of u.
  auto bad = recordReader(*a[1].json, 2, "PlaybackUpdate")
                 .field("sessionId", u.SessionID)
                 .field("revision", u.Revision)
                 .field("positionMs", u.PositionMS)
                 .field("durationMs", u.DurationMS)
                 .field("completed", u.Completed)
                 .field("reason", u.Reason)
                 .error();
  if (bad) return answer(base::Result<library::PlaybackCheckpoint>(bad));
  auto svc = app.service();
  // The same null test as in bindBeginPlaybackHistory, needed for the same reason: no gate has
  // run.
  if (!svc) return answer(base::Result<library::PlaybackCheckpoint>(library::ErrProfileLocked));
  // A stale update answers the stored checkpoint beside its error.
  auto r = svc->CheckpointPlayback(app.context(), a[0].str, u);
  // The checkpoint is encoded on every path that reached the library, so after a refused update
  // the page can carry on from the stored revision.
  Answer out = answerValue(r.Checkpoint);
  out.err = r.Err;
  return out;
}
// Markers and skip ranges follow one scheme: the list is null when empty, adding and changing
// answer the entry's view, and deleting answers a status.
Answer bindListMediaMarkers(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::MediaMarkerView>>(err));
  return answerList(app.service()->ListMediaMarkers(app.context(), a[0].str));
}
Answer bindAddMediaMarker(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::MediaMarkerView>(err));
  return answer(app.service()->AddMediaMarker(app.context(), a[0].str, a[1].u64, a[2].str));
}
Answer bindRenameMediaMarker(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::MediaMarkerView>(err));
  return answer(app.service()->RenameMediaMarker(app.context(), a[0].str, a[1].str, a[2].str));
}
Answer bindDeleteMediaMarker(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeleteMediaMarker(app.context(), a[0].str, a[1].str));
}
Answer bindListMediaSkipRanges(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::MediaSkipRangeView>>(err));
  return answerList(app.service()->ListMediaSkipRanges(app.context(), a[0].str));
}
// Positions are read as unsigned numbers, so no negative value can reach the library. Their order
// and range are not tested in the binding.
Answer bindAddMediaSkipRange(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::MediaSkipRangeView>(err));
  return answer(app.service()->AddMediaSkipRange(app.context(), a[0].str, a[1].u64, a[2].u64, a[3].str));
}
// Sends every property of the range in one call, the flag included, so the page has to pass the
// values it does not want to change as well.
Answer bindUpdateMediaSkipRange(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::MediaSkipRangeView>(err));
  return answer(app.service()->UpdateMediaSkipRange(app.context(), a[0].str, a[1].str, a[2].u64, a[3].u64, a[4].str,
                                                    a[5].boolean));
}
Answer bindDeleteMediaSkipRange(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeleteMediaSkipRange(app.context(), a[0].str, a[1].str));
}
Answer bindListSavedPlaybackSessions(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::SavedPlaybackSessionView>>(err));
  return answerList(app.service()->ListSavedPlaybackSessions(app.context(), a[0].str));
}
Answer bindSavePlaybackSession(App& app, Args& a) {
  using View = base::Result<library::SavedPlaybackSessionView>;
  // Starts with the record's defaults, which stay in place for each field the page leaves out.
  library::SavePlaybackSessionRequest r;
  // The two points each have a flag next to their position, since a position that was not sent and
  // a point at the very start would look the same by number alone.
  auto bad = recordReader(*a[0].json, 1, "SavePlaybackSessionRequest")
                 .field("assetId", r.AssetID)
                 .field("name", r.Name)
                 .field("positionMs", r.PositionMS)
                 .field("hasA", r.HasA)
                 .field("aPositionMs", r.APositionMS)
                 .field("hasB", r.HasB)
                 .field("bPositionMs", r.BPositionMS)
                 .field("repeatEnabled", r.RepeatEnabled)
                 .field("customPlayback", r.CustomPlayback)
                 .error();
  // The record's error is answered before the gate is tested, so a malformed request gets the same
  // message whether or not the library is ready.
  if (bad) return answer(View(bad));
  if (auto err = app.ready()) return answer(View(err));
  return answer(app.service()->SavePlaybackSession(app.context(), r));
}
Answer bindLoadSavedPlaybackSession(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::SavedPlaybackSessionView>(err));
  return answer(app.service()->LoadSavedPlaybackSession(app.context(), a[0].str, a[1].str));
}
Answer bindRenameSavedPlaybackSession(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::SavedPlaybackSessionView>(err));
  return answer(app.service()->RenameSavedPlaybackSession(app.context(), a[0].str, a[1].str, a[2].str));
}
Answer bindDeleteSavedPlaybackSession(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DeleteSavedPlaybackSession(app.context(), a[0].str, a[1].str));
}

// ---- Playback and the pending review of new files ----

Answer bindStartPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaybackSession>(err));
  return answer(app.service()->StartPlayback(app.context(), a[0].str));
}
// Goes through the App, whereas bindStartPlayback above calls the library directly behind its own
// gate test.
Answer bindStartPreferredPlayback(App& app, Args& a) { return answer(app.StartPreferredPlayback(a[0].str, a[1].boolean)); }
// Needs no context: it asks the service for a status by the given ID alone.
Answer bindGetCompatiblePlaybackStatus(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::CompatiblePlaybackStatus>(err));
  return answer(app.service()->CompatiblePlaybackStatus(a[0].str));
}
Answer bindListSubtitleTracks(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::SubtitleTrack>>(err));
  return answerList(app.service()->ListSubtitleTracks(app.context(), a[0].str));
}
Answer bindStartSubtitlePlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::SubtitleSession>(err));
  return answer(app.service()->StartSubtitlePlayback(app.context(), a[0].str, a[1].str, a[2].str));
}
Answer bindRecordEmbeddedPlaybackFailure(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RecordEmbeddedPlaybackFailure(app.context(), a[0].str));
}
// Takes two texts, a number and a flag and answers only a status, which keeps a call that repeats
// during playback small.
Answer bindRecordEmbeddedPlaybackHeartbeat(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RecordEmbeddedPlaybackHeartbeat(a[0].str, a[1].str, a[2].u64, a[3].boolean));
}
Answer bindStopPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  // The library's call gives nothing to report, so an answer without error does not tell whether
  // such a session existed.
  app.service()->StopPlayback(a[0].str);
  return {};
}
Answer bindGetSecurePlaybackProviderStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::SecurePlaybackProviderStatus>(err));
  return answer(app.service()->SecurePlaybackProviderStatus(app.context()));
}
Answer bindResetSecurePlaybackProviderConsent(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ResetSecurePlaybackProviderConsent(app.context()));
}
Answer bindSetAutomaticExternalPlaybackFallback(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->SetAutomaticExternalPlaybackFallback(app.context(), a[0].boolean));
}
// The App's method takes the start position as its third argument, an unsigned number; the binding
// below shares that method and fixes the position at the beginning.
Answer bindStartSecureExternalPlaybackAt(App& app, Args& a) {
  return answer(app.StartSecureExternalPlaybackAt(a[0].str, a[1].boolean, a[2].u64));
}
// The external player from the beginning: the gate and the slot are the
// positioned start's.
Answer bindStartSecureExternalPlayback(App& app, Args& a) {
  return answer(app.StartSecureExternalPlaybackAt(a[0].str, a[1].boolean, 0));
}
Answer bindStopSecureExternalPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  // As with bindStopPlayback, only the gate can produce an error here.
  app.service()->StopSecureExternalPlayback(a[0].str);
  return {};
}

// Files waiting for review go out as a list, which is null when nothing is waiting.
Answer bindListPendingMedia(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::PendingMediaView>>(err));
  return answerList(app.service()->ListPendingMedia(app.context()));
}
// "Not now": the file stays where it is and leaves the review list; the
// page hears of it through the library-change event.
Answer bindDismissPendingMedia(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  // The status is held back so that the event can depend on it and the page still gets it as the
  // answer.
  auto st = app.service()->DismissPendingMedia(app.context(), a[0].str);
  // Sent only after the library has accepted the dismissal; otherwise the page would drop a file
  // from its list that the library still holds for review.
  if (st.ok()) emitPendingMediaDismissed(app, a[0].str);
  return answerStatus(st);
}

// ---- Thumbnails ----

Answer bindGetThumbnailStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailSystemStatus>(err));
  return answerValue(app.service()->ThumbnailStatus());
}
// Answers the status as a plain value, so a capability that is missing has to be read from the
// record: the call's only error is the gate's.
Answer bindRefreshThumbnailCapability(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailSystemStatus>(err));
  return answerValue(app.service()->RefreshThumbnailCapability(app.context()));
}
Answer bindGetThumbnailCacheStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailCacheStatus>(err));
  return answer(app.service()->ThumbnailCacheStatus(app.context()));
}
// Choosing a location goes through the App, while the return to the default below needs no choice
// by the user and calls the library directly. Both take the same flag.
Answer bindChooseThumbnailCacheLocation(App& app, Args& a) {
  return answer(app.ChooseThumbnailCacheLocation(a[0].boolean));
}
// An empty path selects the default folder in the application data.
Answer bindUseDefaultThumbnailCache(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailCacheStatus>(err));
  return answer(app.service()->ConfigureThumbnailCacheLocation(app.context(), "", a[0].boolean));
}
Answer bindClearThumbnailCache(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ClearThumbnailCache(app.context()));
}
// Shares its library call with bindRegenerateThumbnails, but hands over an empty list. A page that
// sends an empty list to that operation therefore starts exactly the same job.
Answer bindRebuildThumbnailCache(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailJobStatus>(err));
  return answer(app.service()->RegenerateThumbnails(app.context(), {}));
}
Answer bindCancelThumbnailRegeneration(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  // Nothing comes back from the cancel, so the answer does not tell whether a job was running.
  app.service()->CancelThumbnailRegeneration();
  return {};
}
// Takes one item and answers a status, while the regeneration of a list answers the status of the
// job.
Answer bindQueueThumbnailRegeneration(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->QueueThumbnailRegeneration(app.context(), a[0].str));
}
Answer bindStartThumbnailPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaybackSession>(err));
  return answer(app.service()->StartThumbnailPlayback(app.context(), a[0].str));
}
// Answers several playback sessions and not one, so an empty set reaches the page as null.
Answer bindStartThumbnailPreviewPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::PlaybackSession>>(err));
  return answerList(app.service()->StartThumbnailPreviewPlayback(app.context(), a[0].str));
}
Answer bindStartThumbnailCapture(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::PlaybackSession>(err));
  return answer(app.service()->StartThumbnailCapture(app.context(), a[0].str));
}
// The candidates arrive together in one list for one item, so the library sees the whole set in a
// single call.
Answer bindCommitThumbnailCandidates(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->CommitThumbnailCandidates(app.context(), a[0].str, a[1].list));
}
Answer bindGetThumbnailAssetStatus(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailAssetStatus>(err));
  return answer(app.service()->ThumbnailAssetStatus(app.context(), a[0].str));
}
Answer bindSynchroniseThumbnailFallback(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailCacheStatus>(err));
  return answer(app.service()->SynchroniseThumbnailFallback(app.context()));
}
Answer bindRegenerateThumbnails(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ThumbnailJobStatus>(err));
  return answer(app.service()->RegenerateThumbnails(app.context(), a[0].list));
}
// The status beside its error: the library answers it on every path.
Answer bindChooseThumbnailProvider(App& app, Args&) {
  library::ThumbnailProviderOutcome out = app.ChooseThumbnailProvider();
  // The status is encoded even when Err is set, so the page can go on showing the provider's state
  // next to the message.
  Answer a = answerValue(out.Status);
  a.err = out.Err;
  return a;
}

// ---- Book reading ----

// The three reading operations mark the user as active once the gate has
// passed, whether or not the library then succeeds.
Answer bindStartBookReading(App& app, Args& a) {
  // The gate stands before noteActivity, so a refused call does not count as use of the program
  // and cannot put off the automatic lock.
  if (auto err = app.ready()) return answer(base::Result<library::BookSession>(err));
  app.noteActivity();
  return answer(app.service()->StartBookReading(app.context(), a[0].str));
}
// Needs only the session and the chapter number. The number is signed and goes on as it came,
// without a range test in the binding.
Answer bindReadBookChapter(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<bookfile::Content>(err));
  app.noteActivity();
  return answer(app.service()->ReadBookChapter(a[0].str, a[1].i64));
}
// Ending a session does not mark the user as active, and neither does fetching the reading state
// below, so those calls can be made without any action by the user counting.
Answer bindStopBookReading(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  app.service()->StopBookReading(a[0].str);
  return {};
}
Answer bindGetReadingState(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::ReadingState>(err));
  return answer(app.service()->GetReadingState(app.context(), a[0].str));
}
Answer bindSaveReadingState(App& app, Args& a) {
  using State = base::Result<library::ReadingState>;
  // The state is read from the JSON before the gate, so text that cannot be read as a state is
  // reported first and neither marks activity nor reaches the library.
  auto state = library::ReadingStateFromJSON(*a[1].json);
  if (!state.ok()) return answer(State(state.error()));
  if (auto err = app.ready()) return answer(State(err));
  app.noteActivity();
  // The answer is the state as the library returns it, not an echo of what the page sent.
  return answer(app.service()->SaveReadingState(app.context(), a[0].str, *state));
}

// ---- The restore queue ----

Answer bindProtectFolder(App& app, Args& a) { return importAnswer(app.ProtectFolder(a[0].str, a[1].str)); }
// The two lists come before the mode, in the same order as in bindPlanFolderSelection, so the page
// can send a planned selection on in the same form.
Answer bindProtectFolderSelection(App& app, Args& a) {
  return importAnswer(app.ProtectFolderSelection(a[0].list, a[1].list, a[2].str));
}
Answer bindProtectLibraryItems(App& app, Args& a) { return importAnswer(app.ProtectLibraryItems(a[0].list, a[1].str)); }
Answer bindProtectPendingMedia(App& app, Args& a) { return importAnswer(app.ProtectPendingMedia(a[0].str, a[1].str)); }
Answer bindProtectPendingMediaBatch(App& app, Args& a) {
  return importAnswer(app.ProtectPendingMediaBatch(a[0].list, a[1].str));
}
// Answers in the shape of the runs above, so a resumed run looks to the page like one that was
// just started.
Answer bindResumeOperation(App& app, Args& a) { return importAnswer(app.ResumeOperation(a[0].str)); }
// Queueing answers a plain result, while the direct restore below answers an outcome in which a
// partial result can stand beside an error.
Answer bindQueueRestoreFolder(App& app, Args& a) { return answer(app.QueueRestoreFolder(a[0].str)); }
// The direct restore answers its result beside its error, as the runs do.
Answer bindRestoreFolder(App& app, Args& a) {
  const library::FolderRestoreOutcome out = app.RestoreFolder(a[0].str);
  // Named r because a is already the arguments. The result is encoded before the error is looked
  // at, so the page learns what was restored even when the run failed.
  Answer r = answerValue(out.result);
  r.err = out.err;
  return r;
}
Answer bindCancelRestoreTask(App& app, Args& a) { return answer(app.CancelRestoreTask(a[0].str)); }

// ---- Browsing the library ----

Answer bindSearchAssets(App& app, Args& a) {
  // The request is read before the gate, the reverse of the order in saveSmartCollection: a
  // malformed search is reported as malformed even when the library is not ready.
  auto request = library::SearchRequestFromJSON(*a[0].json);
  if (!request.ok()) return answer(base::Result<library::SearchResult>(request.error()));
  if (auto err = app.ready()) return answer(base::Result<library::SearchResult>(err));
  return answer(app.service()->SearchAssets(app.context(), *request));
}
Answer bindListAssets(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::AssetView>>(err));
  return answerList(app.service()->ListAssets(app.context(), a[0].str));
}
// The items are plain strings and need no conversion of their own to JSON.
Answer bindListMonitoredFolders(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<std::string>>(err));
  return answerList(app.service()->ListMonitoredFolders(app.context()));
}

// ---- Conversion to the Main key and key dependencies: gated calls of the
// library, each answering its record beside its error ----

// An older-key index from the page; one outside int's range names no key.
int olderKeyIndex(std::int64_t v) {
  // Clamps and does not cast alone, because a cast could turn a wild number into a real index:
  // with a 32-bit int 4294967296 would become 0. So -5 gives -1, 3 stays 3 and 4294967296 gives
  // the largest int.
  if (v < 0) return -1;
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}
Answer bindRefreshVaultKeyDependencies(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::VaultDependencyScan>(err));
  return answer(app.service()->RefreshVaultKeyDependencies(app.context()));
}
Answer bindConvertVaultToMain(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<library::VaultConversionSummary>(err));
  // The run gives a summary and an error together; a conversion that stopped part of the way still
  // has its summary encoded below.
  library::VaultConversionRun run = app.service()->ConvertAllVaultAssetsToMain(app.context());
  Answer a = answerValue(run.summary);
  a.err = run.err;
  return a;
}
Answer bindRetireOlderVaultKey(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::VaultDependencyScan>(err));
  // The index is clamped on the way, so an impossible number reaches the library as an index that
  // names no key, and the library refuses it in its own words.
  library::VaultDependencyOutcome out = app.service()->RetireOlderVaultKey(app.context(), olderKeyIndex(a[0].i64));
  // The dependency scan is answered even when the key could not be retired, so the page can show
  // it beside the error.
  Answer answered = answerValue(out.scan);
  answered.err = out.err;
  return answered;
}
// ---- The Shared Vault over the LAN and the vault devices ----

Answer bindStartVaultOffer(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultOfferView>(err));
  return answer(app.service()->StartVaultOffer(app.context(), a[0].secretView()));
}
// The status and the confirm and cancel steps answer the same view as the start of the offer, so
// the page can redraw from whichever reply comes last.
Answer bindGetVaultOfferStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultOfferView>(err));
  return answer(app.service()->VaultOfferStatus());
}
Answer bindConfirmVaultOffer(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultOfferView>(err));
  return answer(app.service()->ConfirmVaultOffer(a[0].str, a[1].boolean));
}
Answer bindCancelVaultOffer(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultOfferView>(err));
  return answer(app.service()->CancelVaultOffer());
}
// Beginning and confirming answer the join's view; authenticating and completing further down
// answer a merge summary instead, so the page has to read two kinds of record in one join.
Answer bindBeginJoinVault(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultJoinView>(err));
  return answer(app.service()->BeginJoinVault(app.context(), a[0].str));
}
Answer bindConfirmJoinVault(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultJoinView>(err));
  return answer(app.service()->ConfirmJoinVault(app.context(), a[0].boolean));
}
Answer bindGetVaultJoinStatus(App& app, Args&) {
  if (auto err = app.ready()) return answer(base::Result<vaultprotocol::VaultJoinView>(err));
  // A silent host must not hold the window's poll.
  auto [ctx, cancel] = base::WithTimeout(app.context(), std::chrono::seconds(5));
  // Of the join calls here only this one gets a deadline, five seconds; the others run on the
  // App's context as it is. The result is stored first so that the context can be released before
  // the answer is built.
  auto out = app.service()->VaultJoinStatus(ctx);
  // Releases the timeout as soon as the call is back. An early return added between the two lines
  // would have to cancel as well.
  cancel();
  return answer(out);
}
// The secret is passed as a view, as in the other bindings that take a password.
Answer bindAuthenticateJoinVault(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<servermode::VaultMergeSummary>(err));
  return answer(app.service()->AuthenticateJoinVault(app.context(), a[0].secretView()));
}
Answer bindCompleteJoinVault(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<servermode::VaultMergeSummary>(err));
  return answer(app.service()->CompleteJoinVault(app.context(), a[0].boolean));
}
// ---- The Shared Vault by exchanged files ----

// What each exchanged file is called and shown as in the dialogs.
struct exchangeFile {
  // Views and not strings, so the constants below can be constexpr. They point at literals, and a
  // constant added here must do the same or the view would dangle.
  std::string_view openTitle, saveTitle, defaultName, filterName, pattern;
};
// Saved by bindCreateOfflineVaultOffer and opened by bindJoinOfflineVaultOffer. Both dialogs read
// the same constant, so the filter used for saving and the one used for opening cannot drift
// apart.
constexpr exchangeFile kOfferFile{"Open Shared Vault offer", "Save Shared Vault offer",
                                  "Shared-Vault-Offer.zlvvaultoffer", "Shared Vault offer", "*.zlvvaultoffer"};
// Written by the joining side at the end of bindJoinOfflineVaultOffer and opened by
// bindAcceptOfflineVaultResponse.
constexpr exchangeFile kResponseFile{"Open Shared Vault response", "Save Shared Vault response",
                                     "Shared-Vault-Response.zlvvaultresponse", "Shared Vault response",
                                     "*.zlvvaultresponse"};
// Written by bindConfirmOfflineJoiner and opened by bindAcceptOfflineVaultConfirmation.
constexpr exchangeFile kConfirmationFile{"Open Shared Vault confirmation", "Save Shared Vault confirmation",
                                         "Shared-Vault-Confirmation.zlvvaultconfirm", "Shared Vault confirmation",
                                         "*.zlvvaultconfirm"};
// Written by bindExportOfflineVaultPackage and opened by bindImportOfflineVaultPackage.
constexpr exchangeFile kPackageFile{"Open Shared Vault encrypted package", "Save Shared Vault encrypted package",
                                    "Shared-Vault-Package.zlvvaultcomplete", "Shared Vault encrypted package",
                                    "*.zlvvaultcomplete"};
// Written at the end of bindImportOfflineVaultPackage and opened by
// bindImportOfflineVaultCompletion, the last file of the exchange.
constexpr exchangeFile kCompletionFile{"Open Shared Vault completion", "Save Shared Vault completion",
                                       "Shared-Vault-Complete.zlvvaultcomplete", "Shared Vault completion",
                                       "*.zlvvaultcomplete"};

// The answer of a step that writes a file: where it went (left out when the
// save was cancelled), the passphrase of a new offer, and the step's view
// or summary.
struct offlineExchangeResult {
  // Empty stands for a save that was cancelled, which is no error: the step itself has been done
  // by then.
  std::string path;
  // Filled only by the step that creates an offer; in every other step it is empty and stays out
  // of the answer.
  base::SecretBuffer passphrase;
  // The steps here set at most one of the two: creating and joining an offer set the view,
  // importing a package sets the summary, and the steps that go through answerSaved set neither.
  std::optional<vaultprotocol::OfflineVaultView> view;
  std::optional<servermode::VaultMergeSummary> summary;
};

// Writes only the parts that are set, so the page tells the steps apart by the keys it finds. A
// saved confirmation gives an object with "path" alone, and the same step with its save cancelled
// gives "{}".
Answer answerExchange(offlineExchangeResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.path.empty()) j["path"] = r.path;
  if (!r.passphrase.empty()) {
    // The buffer holds bytes and JSON needs text, so the string is built from pointer and length
    // and needs no terminator. The JSON library refuses to dump text that is not valid UTF-8, so
    // the passphrase must be.
    j["passphrase"] = std::string(reinterpret_cast<const char*>(r.passphrase.data()), r.passphrase.size());
  }
  if (r.view) j["view"] = *r.view;
  if (r.summary) j["summary"] = *r.summary;
  Answer a;
  a.value = j.dump();
  // The passphrase was copied into the answer's text; the shell's buffers
  // are wiped by their owners.
  return a;
}

// Offers the produced bytes in a save dialog and wipes them after.
base::Result<std::string> saveExchange(App& app, const exchangeFile& f, base::Bytes& bytes) {
  // The path comes back as a Result: an error when the save failed, an empty text when it was
  // cancelled.
  auto path = app.saveVaultExchange(f.saveTitle, f.defaultName, f.filterName, f.pattern, bytes);
  // Comes after the save, which still needs the bytes, and before the return, so the bytes are
  // wiped on a failed or cancelled save too. The caller's buffer must not be used again.
  base::Wipe(bytes);
  return path;
}

// A step whose answer is its file alone.
Answer answerSaved(App& app, const exchangeFile& f, base::Result<base::Bytes> bytes) {
  // A step that failed in the library ends here, before any dialog is shown to the user.
  if (!bytes.ok()) return answerStatus(bytes.error());
  offlineExchangeResult r;
  auto path = saveExchange(app, f, *bytes);
  // If the save fails the page gets only the error, although the library's step has already been
  // carried out.
  if (!path.ok()) return answerStatus(path.error());
  r.path = std::move(*path);
  return answerExchange(r);
}

Answer bindCreateOfflineVaultOffer(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  // The offer is made before the dialog opens, so cancelling the save does not undo it. The answer
  // then lacks the path but still has the passphrase and the view.
  auto offer = app.service()->CreateOfflineVaultOffer(app.context(), a[0].secretView());
  if (!offer.ok()) return answerStatus(offer.error());
  offlineExchangeResult r;
  auto path = saveExchange(app, kOfferFile, offer->File);
  if (!path.ok()) return answerStatus(path.error());
  r.path = std::move(*path);
  // Moved and not copied, so the offer keeps no second copy of the passphrase. It must not be read
  // from the offer after this line.
  r.passphrase = std::move(offer->Passphrase);
  // The view is put together here from the offer's ID and expiry, while bindJoinOfflineVaultOffer
  // takes over the view that the library returns.
  r.view = vaultprotocol::OfflineVaultView{offer->OfferID, "", "", offer->ExpiresUnixMs, "offer"};
  return answerExchange(r);
}
// Shows two dialogs in one step: the offer is opened, the library joins it, and the response it
// produces is then saved. An error at any point ends the step there.
Answer bindJoinOfflineVaultOffer(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  auto file = app.openVaultExchange(kOfferFile.openTitle, kOfferFile.filterName, kOfferFile.pattern);
  if (!file.ok()) return answerStatus(file.error());
  // An empty buffer ends the step quietly, with neither error nor value, and the library is not
  // called.
  if (file->empty()) return Answer{};
  // The view points into file, which therefore has to stay alive until the call returns.
  auto joined = app.service()->JoinOfflineVaultOffer(app.context(), file->view(), a[0].secretView());
  if (!joined.ok()) return answerStatus(joined.error());
  offlineExchangeResult r;
  auto path = saveExchange(app, kResponseFile, joined->File);
  if (!path.ok()) return answerStatus(path.error());
  r.path = std::move(*path);
  r.view = std::move(joined->View);
  return answerExchange(r);
}
// The shared path of the steps that read a file and write none: gate, open dialog, then the
// library's step on the bytes. The step is a template parameter because each one returns a
// different Result, and answer picks its overload from that.
template <class Step>
Answer openThen(App& app, const exchangeFile& f, Step step) {
  if (auto err = app.ready()) return answerStatus(err);
  auto file = app.openVaultExchange(f.openTitle, f.filterName, f.pattern);
  if (!file.ok()) return answerStatus(file.error());
  // The same quiet end as in bindJoinOfflineVaultOffer: the step is not run on an empty buffer.
  if (file->empty()) return Answer{};
  // The step runs while file is still in scope, so its view is valid, and before the caller
  // returns, so the lambdas may capture by reference.
  return answer(step(file->view()));
}
Answer bindAcceptOfflineVaultResponse(App& app, Args&) {
  return openThen(app, kResponseFile,
                  [&](base::ByteView f) { return app.service()->AcceptOfflineVaultResponse(app.context(), f); });
}
Answer bindConfirmOfflineJoiner(App& app, Args& a) {
  // The gate cannot be left to answerSaved: the library call is an argument of it and is evaluated
  // before its body starts, and it needs the service that the gate vouches for.
  if (auto err = app.ready()) return answerStatus(err);
  return answerSaved(app, kConfirmationFile,
                     app.service()->ConfirmOfflineJoiner(app.context(), a[0].str, a[1].boolean, a[2].boolean));
}
Answer bindAcceptOfflineVaultConfirmation(App& app, Args&) {
  return openThen(app, kConfirmationFile,
                  [&](base::ByteView f) { return app.service()->AcceptOfflineVaultConfirmation(app.context(), f); });
}
// This step exchanges no file, so no dialog is shown and the answer is a status alone.
Answer bindConfirmOfflineVaultHost(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->ConfirmOfflineVaultHost(app.context(), a[0].str, a[1].boolean));
}
Answer bindExportOfflineVaultPackage(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerSaved(app, kPackageFile, app.service()->ExportOfflineVaultPackage(app.context(), a[0].str));
}
// Does not go through openThen, because it has a completion file to save after the package has
// been read.
Answer bindImportOfflineVaultPackage(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  auto file = app.openVaultExchange(kPackageFile.openTitle, kPackageFile.filterName, kPackageFile.pattern);
  if (!file.ok()) return answerStatus(file.error());
  if (file->empty()) return Answer{};
  // A failed last write comes with its file and summary, which the shell
  // drops: the same package can be read again.
  auto done = app.service()->ImportOfflineVaultPackage(app.context(), file->view(), a[0].boolean);
  // Returns before the save dialog, so no completion file is offered for an import that reported
  // an error.
  if (!done.ok()) return answerStatus(done.error());
  offlineExchangeResult r;
  auto path = saveExchange(app, kCompletionFile, done->File);
  if (!path.ok()) return answerStatus(path.error());
  r.path = std::move(*path);
  // The summary goes out even when the save of the completion file is cancelled, since the import
  // has already taken place.
  r.summary = done->Summary;
  return answerExchange(r);
}
Answer bindImportOfflineVaultCompletion(App& app, Args&) {
  return openThen(app, kCompletionFile,
                  [&](base::ByteView f) { return app.service()->ImportOfflineVaultCompletion(app.context(), f); });
}
Answer bindDiscoverVaultLibraries(App& app, Args& a) {
  using List = std::vector<vaultprotocol::VaultDiscoveredLibraryView>;
  if (auto err = app.ready()) return answerList(base::Result<List>(err));
  // The range is tested on the 64-bit value before the cast, so the cast cannot overflow. Anything
  // outside 0 to 1000 becomes 0: 30 stays 30, while -1 and 5000 both give 0.
  const int seconds = a[0].i64 < 0 || a[0].i64 > 1000 ? 0 : static_cast<int>(a[0].i64);
  return answerList(app.service()->DiscoverVaultLibraries(app.context(), seconds));
}
Answer bindListVaultDevices(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::VaultDeviceView>>(err));
  return answerList(app.service()->ListVaultDevices(app.context()));
}
Answer bindRemoveVaultDevice(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RemoveVaultDevice(app.context(), a[0].str));
}

// Clamps its index like bindRetireOlderVaultKey, but answers a status alone and no dependency
// scan.
Answer bindRemoveRetiredVaultKey(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->RemoveRetiredVaultKey(app.context(), olderKeyIndex(a[0].i64)));
}

}  // namespace

// Turns the gate named for an operation into the App's own check. An empty error lets the call
// through, and any other is the reason for refusing it.
base::Error ApplyGate(App& app, Gate gate) {
  switch (gate) {
    case Gate::None: return {};
    case Gate::Service: return app.serviceGate();
    case Gate::Startup: return app.startupGate();
    case Gate::Ready: return app.ready();
  }
  // A Gate without a case above ends here and passes like None, so a new one must get its case.
  return {};
}

// Finds the function for an operation and gives nullptr for one that has no line here, so the
// caller has to test the pointer. Because the switch has a default, the compiler need not warn
// about an operation that was forgotten.
Handler BoundHandler(Op op) {
  switch (op) {
// Builds both the case label and the function's name from one word, so an operation called X must
// have a handler called bindX with the Handler's signature. A misspelt name or a line entered
// twice then fails to compile instead of binding the wrong function.
#define ZV_BIND(name) \
  case Op::name: return &bind##name;
    // The order of the lines has no effect. Names without a function above, such as
    // DiscoverRemovedProtectedMedia or GetServerModeStatus, take their handler from a declaration
    // in the included headers.
    ZV_BIND(GetAuthenticationState)
    ZV_BIND(RetryStartup)
    ZV_BIND(GetRuntimeIdentity)
    ZV_BIND(GetState)
    ZV_BIND(GetEULAState)
    ZV_BIND(AcceptEULA)
    ZV_BIND(DeclineEULA)
    ZV_BIND(ChooseWorkspaceFolder)
    ZV_BIND(PlanExternalWorkspace)
    ZV_BIND(ReleaseExternalWorkspace)
    ZV_BIND(ListExternalWorkspaces)
    ZV_BIND(ReviewExternalWorkspace)
    ZV_BIND(RecoverExternalWorkspace)
    ZV_BIND(ReprotectExternalWorkspace)
    ZV_BIND(LeaveExternalWorkspaceUnprotected)
    ZV_BIND(LaunchExternalWorkspace)
    ZV_BIND(RevealExternalWorkspace)
    ZV_BIND(ChooseExternalPlayer)
    ZV_BIND(ChooseRecoveryDestination)
    ZV_BIND(ChooseRecoveryFile)
    ZV_BIND(ChooseMediaFolder)
    ZV_BIND(ScanFolder)
    ZV_BIND(AddMonitoredFolder)
    ZV_BIND(RemoveMonitoredFolder)
    ZV_BIND(ClearMediaLibrary)
    ZV_BIND(ListLibraryFolders)
    ZV_BIND(RefreshLibraryFolder)
    ZV_BIND(RefreshLibrary)
    ZV_BIND(ImportFolder)
    ZV_BIND(PlanFolder)
    ZV_BIND(PlanFolderSelection)
    ZV_BIND(PauseCurrentOperation)
    ZV_BIND(CancelPausedOperation)
    ZV_BIND(ListOperationTasks)
    ZV_BIND(ListFolderTree)
    ZV_BIND(ValidateFolderSelection)
    ZV_BIND(GetCustomPlaybackSettings)
    ZV_BIND(SetAutomaticallyUseCustomPlayback)
    ZV_BIND(GetDeveloperDiagnosticsStatus)
    ZV_BIND(SetDeveloperDiagnosticsEnabled)
    ZV_BIND(ListDeveloperDiagnosticEvents)
    ZV_BIND(ClearDeveloperDiagnostics)
    ZV_BIND(ExportDeveloperDiagnostics)
    ZV_BIND(RecordFrontendDiagnostic)
    ZV_BIND(RecordServerSetupEvent)
    ZV_BIND(OpenDeveloperDiagnosticsFolder)
    ZV_BIND(RebindManagedFolder)
    ZV_BIND(CreateProfile)
    ZV_BIND(Unlock)
    ZV_BIND(Recover)
    ZV_BIND(ChangePassword)
    ZV_BIND(NotifyStartupInteractive)
    ZV_BIND(Lock)
    ZV_BIND(BossKey)
    ZV_BIND(RecordUserActivity)
    ZV_BIND(GetAutomaticLockSettings)
    ZV_BIND(SetAutomaticLockMinutes)
    ZV_BIND(GetUpdateReminder)
    ZV_BIND(DismissUpdateReminder)
    ZV_BIND(GetFamilyLibrarySettings)
    ZV_BIND(SetFamilyLibraryPassword)
    ZV_BIND(DisableFamilyLibrary)
    ZV_BIND(SetAssetFamilyVisible)
    ZV_BIND(SetAssetsFamilyVisible)
    ZV_BIND(SetFolderFamilyVisible)
    ZV_BIND(ListFamilyFolderBranches)
    ZV_BIND(ListVaultKeys)
    ZV_BIND(StartVaultRekey)
    ZV_BIND(StartVaultOffer)
    ZV_BIND(GetVaultOfferStatus)
    ZV_BIND(ConfirmVaultOffer)
    ZV_BIND(CancelVaultOffer)
    ZV_BIND(BeginJoinVault)
    ZV_BIND(ConfirmJoinVault)
    ZV_BIND(GetVaultJoinStatus)
    ZV_BIND(AuthenticateJoinVault)
    ZV_BIND(CompleteJoinVault)
    ZV_BIND(DiscoverVaultLibraries)
    ZV_BIND(CreateOfflineVaultOffer)
    ZV_BIND(JoinOfflineVaultOffer)
    ZV_BIND(AcceptOfflineVaultResponse)
    ZV_BIND(ConfirmOfflineJoiner)
    ZV_BIND(AcceptOfflineVaultConfirmation)
    ZV_BIND(ConfirmOfflineVaultHost)
    ZV_BIND(ExportOfflineVaultPackage)
    ZV_BIND(ImportOfflineVaultPackage)
    ZV_BIND(ImportOfflineVaultCompletion)
    ZV_BIND(ListVaultDevices)
    ZV_BIND(RemoveVaultDevice)
    ZV_BIND(GetConnectedDeviceContentSettings)
    ZV_BIND(SetAllowRestrictedContentOnConnectedDevices)
    ZV_BIND(SetStorageRootRestricted)
    ZV_BIND(SetProtectedFolderHidden)
    ZV_BIND(CancelCurrentOperation)
    ZV_BIND(SearchAssets)
    ZV_BIND(ListAssets)
    ZV_BIND(ListMonitoredFolders)
    ZV_BIND(CreatePlaylist)
    ZV_BIND(ListPlaylists)
    ZV_BIND(AddPlaylistItem)
    ZV_BIND(ReorderPlaylist)
    ZV_BIND(RemovePlaylistItem)
    ZV_BIND(DeletePlaylist)
    ZV_BIND(ListTags)
    ZV_BIND(CreateTag)
    ZV_BIND(RenameTag)
    ZV_BIND(DeleteTag)
    ZV_BIND(UpdateTags)
    ZV_BIND(UpdateRating)
    ZV_BIND(ClearPlaybackHistory)
    ZV_BIND(ListSmartCollections)
    ZV_BIND(CreateSmartCollection)
    ZV_BIND(UpdateSmartCollection)
    ZV_BIND(DeleteSmartCollection)
    ZV_BIND(RevalidateMedia)
    ZV_BIND(HideAsset)
    ZV_BIND(HardDeleteAssets)
    ZV_BIND(ListMediaExclusions)
    ZV_BIND(RemoveMediaExclusion)
    ZV_BIND(RestoreAsset)
    ZV_BIND(RestoreAndRemoveAssets)
    ZV_BIND(StartPreferredPlayback)
    ZV_BIND(RecordEmbeddedPlaybackFailure)
    ZV_BIND(RecordEmbeddedPlaybackHeartbeat)
    ZV_BIND(StopPlayback)
    ZV_BIND(GetSecurePlaybackProviderStatus)
    ZV_BIND(ResetSecurePlaybackProviderConsent)
    ZV_BIND(SetAutomaticExternalPlaybackFallback)
    ZV_BIND(StartSecureExternalPlaybackAt)
    ZV_BIND(StopSecureExternalPlayback)
    ZV_BIND(ListPendingMedia)
    ZV_BIND(DismissPendingMedia)
    ZV_BIND(QueueRestoreFolder)
    ZV_BIND(RestoreFolder)
    ZV_BIND(StartBookReading)
    ZV_BIND(ReadBookChapter)
    ZV_BIND(StopBookReading)
    ZV_BIND(GetReadingState)
    ZV_BIND(SaveReadingState)
    ZV_BIND(GetThumbnailStatus)
    ZV_BIND(RefreshThumbnailCapability)
    ZV_BIND(GetThumbnailCacheStatus)
    ZV_BIND(ChooseThumbnailCacheLocation)
    ZV_BIND(UseDefaultThumbnailCache)
    ZV_BIND(ClearThumbnailCache)
    ZV_BIND(RebuildThumbnailCache)
    ZV_BIND(CancelThumbnailRegeneration)
    ZV_BIND(QueueThumbnailRegeneration)
    ZV_BIND(StartThumbnailPlayback)
    ZV_BIND(StartThumbnailPreviewPlayback)
    ZV_BIND(StartThumbnailCapture)
    ZV_BIND(CommitThumbnailCandidates)
    ZV_BIND(GetThumbnailAssetStatus)
    ZV_BIND(SynchroniseThumbnailFallback)
    ZV_BIND(RegenerateThumbnails)
    ZV_BIND(ChooseThumbnailProvider)
    ZV_BIND(StartPlayback)
    ZV_BIND(StartSecureExternalPlayback)
    ZV_BIND(GetCompatiblePlaybackStatus)
    ZV_BIND(ListSubtitleTracks)
    ZV_BIND(StartSubtitlePlayback)
    ZV_BIND(ApplyMediaTags)
    ZV_BIND(UnlistSecureAssets)
    ZV_BIND(ListLogicalFolders)
    ZV_BIND(RenameLogicalFolder)
    ZV_BIND(ChooseMovedProtectedMediaLocation)
    ZV_BIND(DiscoverRemovedProtectedMedia)
    ZV_BIND(RestoreRemovedProtectedMedia)
    ZV_BIND(ListProtectedMediaDiscoveryLocations)
    ZV_BIND(DiscoverMovedProtectedMediaInLocation)
    ZV_BIND(DiscoverMovedProtectedMediaOnAvailableDrives)
    ZV_BIND(DiscoverMovedProtectedMediaOnSelectedDrives)
    ZV_BIND(ReconnectMovedProtectedMedia)
    ZV_BIND(AdoptDiscoveredProtectedMedia)
    ZV_BIND(ImportDiscoveredProtectedMediaBatch)
    ZV_BIND(ProtectFolder)
    ZV_BIND(ProtectFolderSelection)
    ZV_BIND(ProtectLibraryItems)
    ZV_BIND(ProtectPendingMedia)
    ZV_BIND(ProtectPendingMediaBatch)
    ZV_BIND(ResumeOperation)
    ZV_BIND(CancelRestoreTask)
    ZV_BIND(RecordPlayback)
    ZV_BIND(BeginPlaybackHistory)
    ZV_BIND(CheckpointPlayback)
    ZV_BIND(ListMediaMarkers)
    ZV_BIND(AddMediaMarker)
    ZV_BIND(RenameMediaMarker)
    ZV_BIND(DeleteMediaMarker)
    ZV_BIND(ListMediaSkipRanges)
    ZV_BIND(AddMediaSkipRange)
    ZV_BIND(UpdateMediaSkipRange)
    ZV_BIND(DeleteMediaSkipRange)
    ZV_BIND(ListSavedPlaybackSessions)
    ZV_BIND(SavePlaybackSession)
    ZV_BIND(LoadSavedPlaybackSession)
    ZV_BIND(RenameSavedPlaybackSession)
    ZV_BIND(DeleteSavedPlaybackSession)
    ZV_BIND(RefreshVaultKeyDependencies)
    ZV_BIND(ConvertVaultToMain)
    ZV_BIND(RetireOlderVaultKey)
    ZV_BIND(RemoveRetiredVaultKey)
    ZV_BIND(GetBackgroundServiceStatus)
    ZV_BIND(InstallBackgroundService)
    ZV_BIND(UpdateBackgroundService)
    ZV_BIND(SetBackgroundServiceMode)
    ZV_BIND(RemoveBackgroundService)
    ZV_BIND(GetServerModeStatus)
    ZV_BIND(StartServerMode)
    ZV_BIND(StopServerMode)
    ZV_BIND(RenameServerMode)
    ZV_BIND(RevokeRemoteDevice)
    ZV_BIND(RevokeRemoteSession)
    ZV_BIND(UpdateCastingSettings)
    ZV_BIND(StopCastSession)
    ZV_BIND(ApproveRemotePairing)
    ZV_BIND(RejectRemotePairing)
    ZV_BIND(GetServerOperationalStatus)
    ZV_BIND(GetTrustedBrowserAccessStatus)
    ZV_BIND(SetupTrustedBrowserAccess)
    ZV_BIND(GetNetworkFirewallStatus)
    ZV_BIND(RepairNetworkFirewall)
    ZV_BIND(PreviewTrustedNetworkSwitch)
    ZV_BIND(SetTrustedNetworkPrivate)
    ZV_BIND(GetRemoteConnectionStatus)
    ZV_BIND(DiscoverNetworkServers)
    ZV_BIND(ProbeNetworkServer)
    ZV_BIND(ConnectNetworkServer)
    ZV_BIND(ReconnectNetworkServer)
    ZV_BIND(DisconnectNetworkServer)
    ZV_BIND(ForgetNetworkServer)
    ZV_BIND(BrowseNetworkMedia)
    ZV_BIND(GetNetworkMedia)
    ZV_BIND(StartNetworkPlayback)
    ZV_BIND(StopNetworkPlayback)
    ZV_BIND(HeartbeatNetworkPlayback)
#undef ZV_BIND
    default: return nullptr;
  }
}

}  // namespace zelvane::app
