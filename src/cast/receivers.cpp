/*
 * Keeps a table of TV receivers by device ID and passes play commands to them. Wait registers or
 * refreshes a receiver, then sleeps on the shared condition variable until its queue holds a
 * command; Send fills that queue and wakes the sleepers. Both, like Snapshot, first prune the
 * table under mu, so they act on live entries of the caller's epoch.
 */
#include "cast/receivers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "serverhost/errors.h"

namespace zelvane::cast {

bool hex32(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), base::IsHexDigit);
}

void to_json(nlohmann::ordered_json& j, const CastCommand& c) {
  j = nlohmann::ordered_json::object();
  j["assetId"] = c.AssetID;
  j["positionMs"] = c.PositionMS;
}

void to_json(nlohmann::ordered_json& j, const CastReceiverView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["deviceType"] = "NVIDIA Shield";
  j["security"] = "Secure";
}

CastReceiverStore::CastReceiverStore(const base::Clock* clock)
    : clock_(clock != nullptr ? clock : &base::SystemClock()) {}

// Removes entries of any other epoch, not just older ones, along with a command still pending
// there. An entry last seen exactly 45 s ago stays.
void CastReceiverStore::pruneLocked(std::uint64_t epoch) {
  const auto now = clock_->SteadyNow();
  std::erase_if(receivers_, [&](const auto& kv) {
    const auto& r = kv.second;
    return r.epoch != epoch || r.context.Done() || now - r.lastSeen > kUnseen;
  });
}

base::Result<std::optional<CastCommand>> CastReceiverStore::Wait(const base::Context& ctx, const CastOwner* session,
                                                                 std::chrono::milliseconds d) {
  if (session == nullptr || session->ClientType != "tv" || d < std::chrono::milliseconds(0) || d > kMaxWait)
    return servermode::ErrInvalidRequest;
  // A shared copy keeps the queue alive if the registration is erased or replaced while this call
  // sleeps with mu released.
  std::shared_ptr<queue> q;
  base::Context sessionCtx;
  base::MutexLock lock(mu);
  pruneLocked(session->Epoch);
  auto it = receivers_.find(session->DeviceID);
  // The same device with a new token gets a fresh registration and queue, so it cannot receive a
  // command meant for its earlier session.
  const bool stale = it == receivers_.end() || !it->second.sessionToken.Equal(session->Token.text()) ||
                     it->second.epoch != session->Epoch || it->second.context.Done();
  if (stale) {
    if (receivers_.size() >= kMaxReceivers) return servermode::ErrRefused;
    registration reg;
    reg.deviceID = session->DeviceID;
    reg.deviceName = session->DeviceName;
    reg.sessionToken = session->Token;
    reg.epoch = session->Epoch;
    reg.commands = std::make_shared<queue>();
    reg.context = session->Context;
    it = receivers_.insert_or_assign(session->DeviceID, std::move(reg)).first;
  }
  // Set once, before the wait. The longest wait is 30 s and pruning starts after 45 s, so a
  // waiting receiver is not dropped as unseen.
  it->second.lastSeen = clock_->SteadyNow();
  q = it->second.commands;
  sessionCtx = it->second.context;
  if (d.count() == 0 || q->pending) {
    auto cmd = std::move(q->pending);
    // Moving from an optional leaves it engaged; without the reset the same command would be
    // delivered again.
    q->pending.reset();
    return cmd;
  }
  const auto deadline = clock_->SteadyNow() + d;
  for (;;) {
    // Checked before the contexts and the deadline, so a command that arrives just as time runs
    // out is still delivered.
    if (q->pending) {
      auto cmd = std::move(q->pending);
      q->pending.reset();
      return cmd;
    }
    if (sessionCtx.Done()) return servermode::ErrUnauthorised;
    if (auto e = ctx.Err()) return e;
    if (clock_->SteadyNow() >= deadline) return std::optional<CastCommand>();
    cv.WaitFor(mu, std::chrono::milliseconds(20));
  }
}

base::Status CastReceiverStore::Send(std::string_view receiverID, std::string_view mediaID, std::uint64_t positionMS,
                                     std::uint64_t epoch) {
  if (!hex32(receiverID) || !hex32(mediaID)) return servermode::ErrInvalidRequest;
  base::MutexLock lock(mu);
  pruneLocked(epoch);
  auto it = receivers_.find(receiverID);
  if (it == receivers_.end() || it->second.epoch != epoch || it->second.context.Done()) return servermode::ErrRefused;
  it->second.commands->pending = CastCommand{std::string(mediaID), positionMS};
  // One condition variable serves all receivers, so all are woken and each looks at its own queue.
  cv.NotifyAll();
  return {};
}

std::vector<CastReceiverView> CastReceiverStore::Snapshot(std::uint64_t epoch) {
  base::MutexLock lock(mu);
  pruneLocked(epoch);
  std::vector<CastReceiverView> out;
  for (const auto& [id, r] : receivers_) out.push_back({r.deviceID, r.deviceName});
  // The map yields device ID order and the sort is stable, so equal names keep a steady order
  // between calls.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

void CastReceiverStore::StopSession(std::string_view sessionToken) {
  base::MutexLock lock(mu);
  // The table is keyed by device, so finding a token means comparing every entry.
  std::erase_if(receivers_, [&](const auto& kv) { return kv.second.sessionToken.Equal(sessionToken); });
}

void CastReceiverStore::StopDevice(std::string_view deviceID) {
  base::MutexLock lock(mu);
  if (auto it = receivers_.find(deviceID); it != receivers_.end()) receivers_.erase(it);
}

void CastReceiverStore::StopAll() {
  base::MutexLock lock(mu);
  receivers_.clear();
}

std::size_t CastReceiverStore::size() {
  base::MutexLock lock(mu);
  return receivers_.size();
}

}  // namespace zelvane::cast
