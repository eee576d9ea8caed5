// The network-mode state: the one transition that may be open, which a
// lock, a shutdown or a session lock aborts, and the one Network Server
// connection with the probes and the discovery run that led to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "library/network_client.h"

namespace zelvane::remoteclient {
class Client;
}

namespace zelvane::library {

// Guarded by the Service's networkModeMu.
struct networkModeState {
  std::uint64_t networkSequence = 0;
  bool networkTransition = false;
  std::function<void()> networkCancel;
  std::shared_ptr<remoteclient::Client> remoteClient;
  std::map<std::string, remoteProbeRecord> remoteProbes;
  networkDiscoveryRun lastNetworkDiscovery;
  networkSources sources;
};

// Opens a transition: a new sequence and a context derived from ctx that
// the finish or an abort cancels. Called with networkModeMu held.
inline std::pair<base::Context, std::uint64_t> beginNetworkTransitionLocked(networkModeState& state,
                                                                            const base::Context& ctx) {
  ++state.networkSequence;
  auto [derived, cancel] = base::WithCancel(ctx);
  state.networkTransition = true;
  state.networkCancel = cancel;
  return {derived, state.networkSequence};
}

// Closes the transition of this sequence: false, changing nothing, when
// none is open or another (or an abort) came since. Called with
// networkModeMu held.
inline bool finishNetworkTransitionLocked(networkModeState& state, std::uint64_t sequence) {
  if (!state.networkTransition || state.networkSequence != sequence) return false;
  if (state.networkCancel) state.networkCancel();
  state.networkCancel = nullptr;
  state.networkTransition = false;
  return true;
}

}  // namespace zelvane::library
