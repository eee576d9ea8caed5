// The operations of the table that are bound to the App, and the gates the
// table names for the others.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dispatch.h"
#include "library/family_views.h"
#include "library/search.h"

namespace zelvane::app {

namespace {

template <class T>
std::string encode(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

// A list goes out as null when it is empty, as the page's client expects of
// every list.
template <class T>
std::string encodeList(const std::vector<T>& items) {
  if (items.empty()) return "null";
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : items) j.push_back(item);
  return j.dump();
}

template <class T>
Answer answer(const base::Result<T>& r) {
  Answer a;
  if (r.ok()) {
    a.value = encode(*r);
  } else {
    a.value = encode(T{});
    a.err = r.error();
  }
  return a;
}

template <class T>
Answer answerList(const base::Result<std::vector<T>>& r) {
  Answer a;
  if (r.ok()) a.value = encodeList(*r);
  else a.err = r.error();
  return a;
}

Answer answerStatus(const base::Status& s) {
  Answer a;
  a.err = s.error();
  return a;
}

template <class T>
Answer answerValue(const T& v) {
  Answer a;
  a.value = encode(v);
  return a;
}

// ---- Start-up, session and settings ----

Answer bindGetAuthenticationState(App& app, Args&) { return answerValue(app.GetAuthenticationState()); }
Answer bindRetryStartup(App& app, Args&) { return answerValue(app.RetryStartup()); }
Answer bindGetRuntimeIdentity(App& app, Args&) { return answerValue(app.GetRuntimeIdentity()); }
Answer bindGetState(App& app, Args&) { return answer(app.GetState()); }

// ---- Licence agreement ----

Answer bindGetEULAState(App& app, Args&) { return answerValue(app.GetEULAState()); }
Answer bindAcceptEULA(App& app, Args&) { return answer(app.AcceptEULA()); }
Answer bindDeclineEULA(App& app, Args&) {
  app.DeclineEULA();
  return Answer{};
}

// ---- Native dialogs ----

Answer bindChooseWorkspaceFolder(App& app, Args&) { return answer(app.ChooseWorkspaceFolder()); }
Answer bindChooseExternalPlayer(App& app, Args&) { return answer(app.ChooseExternalPlayer()); }
Answer bindChooseRecoveryDestination(App& app, Args&) { return answer(app.ChooseRecoveryDestination()); }
Answer bindChooseRecoveryFile(App& app, Args&) { return answer(app.ChooseRecoveryFile()); }
Answer bindCreateProfile(App& app, Args& a) { return answer(app.CreateProfile(a[0].secretView(), a[1].str)); }
Answer bindUnlock(App& app, Args& a) { return answer(app.Unlock(a[0].secretView())); }
Answer bindRecover(App& app, Args& a) { return answer(app.Recover(a[0].str)); }
Answer bindChangePassword(App& app, Args& a) {
  return answerStatus(app.ChangePassword(a[0].secretView(), a[1].secretView()));
}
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
  if (auto err = app.ready()) return answer(base::Result<library::FamilyLibrarySettings>(err));
  return answer(app.service()->FamilyLibrarySettings());
}
Answer bindSetFamilyLibraryPassword(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyLibrarySettings>(err));
  return answer(app.service()->SetFamilyPassword(a[0].secretView()));
}
Answer bindDisableFamilyLibrary(App& app, Args&) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->DisableFamilyLibrary());
}
Answer bindSetAssetFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answerStatus(err);
  return answerStatus(app.service()->SetAssetFamilyVisible(app.context(), a[0].str, a[1].boolean));
}
Answer bindSetAssetsFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyBulkResult>(err));
  return answer(app.service()->SetAssetsFamilyVisible(app.context(), a[0].list, a[1].boolean));
}
Answer bindSetFolderFamilyVisible(App& app, Args& a) {
  if (auto err = app.ready()) return answer(base::Result<library::FamilyFolderResult>(err));
  return answer(app.service()->SetFolderFamilyVisible(app.context(), a[0].str, a[1].str, a[2].boolean));
}
Answer bindListFamilyFolderBranches(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::FamilyFolderBranchView>>(err));
  return answerList(app.service()->ListFamilyFolderBranches(app.context()));
}

// ---- Operation slot ----

Answer bindCancelCurrentOperation(App& app, Args&) {
  app.CancelCurrentOperation();
  return {};
}

// ---- Browsing the library ----

Answer bindSearchAssets(App& app, Args& a) {
  auto request = library::SearchRequestFromJSON(*a[0].json);
  if (!request.ok()) return answer(base::Result<library::SearchResult>(request.error()));
  if (auto err = app.ready()) return answer(base::Result<library::SearchResult>(err));
  return answer(app.service()->SearchAssets(app.context(), *request));
}
Answer bindListAssets(App& app, Args& a) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<library::AssetView>>(err));
  return answerList(app.service()->ListAssets(app.context(), a[0].str));
}
Answer bindListMonitoredFolders(App& app, Args&) {
  if (auto err = app.ready()) return answerList(base::Result<std::vector<std::string>>(err));
  return answerList(app.service()->ListMonitoredFolders(app.context()));
}

}  // namespace

base::Error ApplyGate(App& app, Gate gate) {
  switch (gate) {
    case Gate::None: return {};
    case Gate::Service: return app.serviceGate();
    case Gate::Startup: return app.startupGate();
    case Gate::Ready: return app.ready();
  }
  return {};
}

Handler BoundHandler(Op op) {
  switch (op) {
#define ZV_BIND(name) \
  case Op::name: return &bind##name;
    ZV_BIND(GetAuthenticationState)
    ZV_BIND(RetryStartup)
    ZV_BIND(GetRuntimeIdentity)
    ZV_BIND(GetState)
    ZV_BIND(GetEULAState)
    ZV_BIND(AcceptEULA)
    ZV_BIND(DeclineEULA)
    ZV_BIND(ChooseWorkspaceFolder)
    ZV_BIND(ChooseExternalPlayer)
    ZV_BIND(ChooseRecoveryDestination)
    ZV_BIND(ChooseRecoveryFile)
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
    ZV_BIND(CancelCurrentOperation)
    ZV_BIND(SearchAssets)
    ZV_BIND(ListAssets)
    ZV_BIND(ListMonitoredFolders)
#undef ZV_BIND
    default: return nullptr;
  }
}

}  // namespace zelvane::app
