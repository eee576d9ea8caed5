// The status document and the desktop's administration of the server:
// devices, sessions, the name and the casting settings.
#include <algorithm>
#include <map>
#include <set>

#include "servermode/api.h"
#include "base/bytes.h"
#include "base/text.h"
#include "servermode/controller.h"
#include "servermode/friendly_name.h"
#include "servermode/identifiers.h"

namespace zelvane::servermode {

namespace {

// Truncates to whole milliseconds since the epoch, the unit of the UnixMS fields in the status and
// in the saved records.
std::int64_t unixMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The length must match exactly. In this file session ids have 64 digits, and cast ids and the
// server id have 32.
bool hexOfLength(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  return std::all_of(s.begin(), s.end(), base::IsHexDigit);
}

// A change that turned out to change nothing: no save.
inline const base::Error errUnchanged = base::NewError("server mode: unchanged");

}  // namespace

// Builds the document in two stages: what may be shown while the server is locked, then, once
// unlocked, the identity, pairings, sessions and devices. Apart from the cast store's answers, it
// is all read under one hold of mu, so the parts agree with each other.
servermode::Status Controller::Status() {
  // The cast store may end grants while it lists them, closing the
  // library's sources: it is asked before mu is taken.
  std::uint64_t castEpoch = 0;
  {
    base::MutexLock lock(mu);
    castEpoch = epoch_;
  }
  const std::vector<cast::CastSessionView> castViews = casts_.Snapshot(castEpoch);
  std::set<std::string> castStreaming = casts_.ActiveDevices(castEpoch);
  base::MutexLock lock(mu);
  servermode::Status s;
  s.State = state_;
  s.Reachability = reachability_;
  s.Addresses = addresses_;
  s.Port = port_;
  s.LastError = lastError_;
  s.DiscoveryMethods = discoveryMethods_;
  s.DiscoveryWarnings = discoveryWarnings_;
  if (providerStatuses_ && !providerStatuses_->empty()) {
    s.Providers.emplace();
    for (const auto& p : *providerStatuses_) s.Providers->push_back(p.toJson());
  }
  // An interface with several eligible addresses is listed once, under its first entry: indexes 4,
  // 4, 7 give two interfaces.
  std::set<int> seen;
  for (const auto& a : eligible_) {
    if (seen.insert(a.Index).second) s.SelectedInterfaces.push_back({a.Index, a.Interface, a.Kind});
  }
  // A default WallTime means no reachable moment is recorded, and the field then keeps its initial
  // value.
  if (lastReachable_ != base::WallTime()) s.ReachabilityUnixMS = unixMs(lastReachable_);
  // A locked server's status ends here, before any name, identity, fingerprint or device is copied
  // in.
  if (!unlocked_) return s;

  s.FriendlyName = persisted_.Server.FriendlyName;
  s.ServerID = persisted_.Server.ID;
  s.ServerFingerprint = identityFingerprint_;
  if (tlsIdentity_) s.CertificateFingerprint = tlsIdentity_->CertificateFingerprint;
  s.PendingPairings = pairings_.Snapshot(epoch_);
  const auto& cast = persisted_.Casting;
  // Consent holds only for the epoch it was given in. Epoch 0 does not count, so a stored
  // ConsentEpoch of 0 cannot match by accident.
  s.Casting = {cast.Enabled, cast.ConsentGranted && epoch_ != 0 && cast.ConsentEpoch == epoch_, cast.SendRealTitle,
               cast.LastReceiver};
  // A device with an open playback or cast stream counts as connected.
  std::set<std::string> streaming = playbacks_.ActiveDevices(epoch_);
  // mu was released after castEpoch was read, so the epoch may have moved on. Cast views taken for
  // an earlier epoch are then left out.
  if (castEpoch == epoch_) {
    streaming.merge(castStreaming);
    for (const auto& view : castViews) {
      nlohmann::ordered_json j = view;
      // The desktop's status names the TV each cast goes to, and carries
      // the item's id for the desktop to name it by (outside this lock).
      if (!view.ReceiverIP.empty()) j["receiverAddress"] = view.ReceiverIP;
      if (!view.MediaID.empty()) j["mediaId"] = view.MediaID;
      s.ActiveCastSessions.push_back(std::move(j));
    }
  }

  const auto now = clock_->SteadyNow();
  std::map<std::string, const AccessSession*> connected;
  // connected keeps pointers into this snapshot, so it must stay alive and unmodified until the
  // device views are built.
  const auto sessions = sessions_.Snapshot(epoch_);
  for (const auto& session : sessions) {
    s.Sessions.push_back({session.ID, session.DeviceID, session.DeviceName, session.ClientType, session.Source,
                          session.RemoteIP, unixMs(session.Created), unixMs(session.LastUsed)});
    // Every session is listed above, but only a live one makes its device connected: used within
    // connectedWindow_, or with a stream open on the device, which keeps a long playback connected
    // while its session sits idle. The steady clock keeps wall-clock changes out of this test.
    const bool live = now - session.LastUsedSteady <= connectedWindow_ || streaming.contains(session.DeviceID);
    if (!live) continue;
    // A device with several live sessions gets one entry, described by the session used last.
    auto [it, inserted] = connected.emplace(session.DeviceID, &session);
    if (!inserted && it->second->LastUsedSteady < session.LastUsedSteady) it->second = &session;
  }
  auto trustedRecord = [&](const std::string& id) -> const TrustedDevice* {
    mu.AssertHeld();
    for (const auto& d : persisted_.Trusted) {
      if (d.ID == id && d.RevokedUnixMS == 0) return &d;
    }
    return nullptr;
  };
  for (const auto& [id, session] : connected) {
    const TrustedDevice* record = trustedRecord(id);
    DeviceView v;
    v.ID = id;
    v.Name = session->DeviceName;
    v.ClientType = session->ClientType;
    v.Connected = true;
    v.Trusted = record != nullptr;
    v.TransientIP = session->RemoteIP;
    v.ApprovedUnixMS = record != nullptr ? record->CreatedUnixMS : 0;
    v.LastSeenUnixMS = unixMs(session->LastUsed);
    v.SessionID = session->ID;
    v.Connection = session->Source;
    s.ConnectedDevices.push_back(std::move(v));
  }
  // A trusted device that is connected appears in both lists. Here its name and last-seen time
  // come from the saved record, above from the live session.
  for (const auto& d : persisted_.Trusted) {
    if (d.RevokedUnixMS != 0) continue;
    DeviceView v;
    v.ID = d.ID;
    v.Name = d.Name;
    v.ClientType = d.ClientType;
    v.Trusted = true;
    v.Connected = connected.contains(d.ID);
    v.ApprovedUnixMS = d.CreatedUnixMS;
    v.LastSeenUnixMS = d.LastUsedUnixMS;
    s.TrustedDevices.push_back(std::move(v));
  }
  auto byName = [](const DeviceView& a, const DeviceView& b) {
    return base::LowerASCII(a.Name) < base::LowerASCII(b.Name);
  };
  // Devices whose names differ only in ASCII case keep their earlier order: by id for the
  // connected ones, by saved order for the trusted ones.
  std::stable_sort(s.ConnectedDevices.begin(), s.ConnectedDevices.end(), byName);
  std::stable_sort(s.TrustedDevices.begin(), s.TrustedDevices.end(), byName);
  return s;
}

// Applies a change to a copy of the saved state, writes the copy to the store and only then makes
// it current. saveMu is held throughout, so two changes cannot start from the same state and lose
// one another. It is taken before mu, and mu is released during the write so that readers need not
// wait for it.
base::Status Controller::saveChange(const std::function<base::Status(PersistedState&)>& change) {
  base::MutexLock saving(saveMu);
  PersistedState next;
  StateStore* store = nullptr;
  {
    base::MutexLock lock(mu);
    if (!unlocked_ || !store_) return ErrUnavailable;
    next = persisted_;
    // The change runs with mu held, so it must not take mu or call saveChange. An error from it
    // ends the call with nothing written.
    if (auto st = change(next); !st.ok()) return st;
    store = store_.get();
  }
  // saveMu keeps the store: a lock waits for it before forgetting it.
  if (auto st = store->Save(next); !st.ok()) return st;
  // Reached only after a successful save, so a failed write leaves the state in memory as it was.
  base::MutexLock lock(mu);
  persisted_ = std::move(next);
  return base::Ok();
}

base::Status Controller::Rename(std::string_view name) {
  const std::string clean = CleanFriendlyName(name);
  if (clean.empty()) return ErrInvalidRequest;
  return saveChange([&](PersistedState& next) -> base::Status {
    mu.AssertHeld();
    // Checked inside the change, under the same hold of mu that copies the state, so the check and
    // the copy see the same moment.
    if (state_ != "Off" && state_ != "Failed") return ErrAlreadyRunning;
    next.Server.FriendlyName = clean;
    return base::Ok();
  });
}

// Ends a device's trust and everything it has open. The trust record stays, marked with the time
// of revocation and with its verifier zeroed, and the saved change comes first: if the save fails,
// nothing is stopped.
base::Status Controller::RevokeDevice(std::string_view deviceID) {
  std::uint64_t epoch = 0;
  bool revoked = false;
  const std::int64_t now = clock_->NowUnixMilli();
  auto st = saveChange([&](PersistedState& next) -> base::Status {
    mu.AssertHeld();
    epoch = epoch_;
    for (auto& d : next.Trusted) {
      if (d.ID == deviceID && d.RevokedUnixMS == 0) {
        d.RevokedUnixMS = now;
        d.Verifier.fill(0);
        revoked = true;
      }
    }
    return revoked ? base::Ok() : base::Status(errUnchanged);
  });
  // errUnchanged means no active trust record matched. The device may still hold a session without
  // being trusted, so the call goes on and is refused only if there is no session either.
  if (!st.ok() && !base::Is(st.error(), errUnchanged)) return st;
  if (!revoked && !sessions_.HasDevice(deviceID, epoch)) return ErrRefused;
  // The device's playback and cast grants and its receiver end before its
  // sessions.
  playbacks_.StopDevice(deviceID);
  casts_.StopDevice(deviceID);
  receivers_.StopDevice(deviceID);
  sessions_.RevokeDevice(deviceID);
  record("Device", "Revoked",
         {{"activeTrustRemoved", revoked}, {"deviceCorrelation", diagnosticCorrelation(std::string(deviceID))}});
  return base::Ok();
}

base::Status Controller::RevokeSession(std::string_view sessionID) {
  if (!hexOfLength(sessionID, 64)) return ErrInvalidRequest;
  auto [token, found] = sessions_.RevokeSession(sessionID);
  // The playback grants made under the token end with it.
  if (found) playbacks_.StopSession(token);
  // The token is a copy of a credential, so it is overwritten once the playback grants are
  // stopped, whether or not a session was found.
  std::fill(token.begin(), token.end(), '\0');
  if (!found) return ErrRefused;
  record("Session", "Revoked", {{"individual", true}});
  return base::Ok();
}

base::Result<CastSettingsView> Controller::UpdateCastingSettings(const CastSettingsView& view) {
  // The receiver name must already be in its cleaned form. It is refused rather than silently
  // altered, while an empty name is accepted.
  if (!view.LastReceiver.empty() && CleanFriendlyName(view.LastReceiver) != view.LastReceiver) {
    return ErrInvalidRequest;
  }
  CastSettings stored;
  auto st = saveChange([&](PersistedState& next) -> base::Status {
    mu.AssertHeld();
    // Lock-free on the library side (controller mu before the library).
    const std::uint64_t epoch = authority_ != nullptr ? authority_->SecurityEpoch() : 0;
    if (epoch == 0 || !authority_->IsUnlocked(epoch)) return ErrUnavailable;
    stored.Enabled = view.Enabled;
    // Consent without casting enabled is dropped, and its epoch with it. Enabled false and
    // ConsentGranted true are stored as false, false and epoch 0.
    stored.ConsentGranted = view.Enabled && view.ConsentGranted;
    stored.ConsentEpoch = stored.ConsentGranted ? epoch : 0;
    stored.SendRealTitle = view.SendRealTitle;
    stored.LastReceiver = view.LastReceiver;
    next.Casting = stored;
    return base::Ok();
  });
  if (!st.ok()) return st.error();
  // Running casts end only after the new settings are saved, so a failed save leaves them going.
  if (!stored.Enabled || !stored.ConsentGranted) casts_.StopAll();
  record("Casting", "SettingsUpdated", {{"outcome", "updated"}});
  return CastSettingsView{stored.Enabled, stored.ConsentGranted, stored.SendRealTitle, stored.LastReceiver};
}

base::Status Controller::StopCastSession(std::string_view castID) {
  if (!hexOfLength(castID, 32)) return ErrInvalidRequest;
  casts_.Stop(castID);
  record("Casting", "SessionStopped", {{"protocol", "UPnP"}, {"receiverClass", "BasicTV"}, {"outcome", "stopped"}});
  return base::Ok();
}

bool Controller::HasRecentPlaybackActivity(std::chrono::milliseconds window) {
  // The epoch comes from one snapshot and serves both the unlock check and the activity query, so
  // activity of another epoch is not counted.
  auto snap = runningSnapshot();
  if (!snap->Running || authority_ == nullptr || !authority_->IsUnlocked(snap->Epoch)) return false;
  return playbacks_.HasRecentActivity(snap->Epoch, window);
}

base::Result<std::string> Controller::LocalDeviceID() const {
  base::MutexLock lock(mu);
  if (!unlocked_ || !hexOfLength(persisted_.Server.ID, 32)) return ErrUnavailable;
  return persisted_.Server.ID;
}

}  // namespace zelvane::servermode
