// The servers this library knows as a client: the remembered ones it holds
// a trust credential for and the known ones it has reached.
#include <algorithm>

#include "servermode/controller.h"

namespace zelvane::servermode {

base::Result<std::vector<RememberedServer>> Controller::RememberedServers() const {
  base::MutexLock lock(mu);
  if (!unlocked_) return ErrUnavailable;
  return persisted_.Remembered;
}

base::Result<std::vector<KnownServer>> Controller::KnownServers() const {
  base::MutexLock lock(mu);
  if (!unlocked_) return ErrUnavailable;
  return persisted_.Known;
}

base::Status Controller::RememberServer(const RememberedServer& server) {
  return saveChange([&](PersistedState& next) -> base::Status {
    bool replaced = false;
    for (auto& entry : next.Remembered) {
      if (entry.ServerID != server.ServerID) continue;
      entry = server;
      replaced = true;
    }
    if (!replaced) {
      if (next.Remembered.size() >= kMaxRememberedServers) return ErrRefused;
      next.Remembered.push_back(server);
    }
    // The store validates too; checking here keeps a bad record from ever
    // reaching the file's writer.
    return validateState(next);
  });
}

base::Status Controller::RememberKnownServer(const KnownServer& server) {
  return saveChange([&](PersistedState& next) -> base::Status {
    auto& known = next.Known;
    auto same = std::find_if(known.begin(), known.end(), [&](const KnownServer& k) { return k.ServerID == server.ServerID; });
    if (same != known.end()) {
      *same = server;
    } else {
      if (known.size() >= kMaxKnownServers) {
        // The least recently successful entry makes room; the rest stay in
        // the order of their last success.
        std::stable_sort(known.begin(), known.end(), [](const KnownServer& a, const KnownServer& b) {
          return a.LastSuccessfulUnixMS < b.LastSuccessfulUnixMS;
        });
        known.erase(known.begin());
      }
      known.push_back(server);
    }
    return validateState(next);
  });
}

base::Status Controller::ForgetServer(std::string_view serverID) {
  return saveChange([&](PersistedState& next) -> base::Status {
    const std::size_t before = next.Remembered.size() + next.Known.size();
    std::erase_if(next.Remembered, [&](const RememberedServer& r) { return r.ServerID == serverID; });
    std::erase_if(next.Known, [&](const KnownServer& k) { return k.ServerID == serverID; });
    if (next.Remembered.size() + next.Known.size() == before) return ErrRefused;
    return base::Ok();
  });
}

}  // namespace zelvane::servermode
