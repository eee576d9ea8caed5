// TV receivers waiting for play commands. A TV app signs in with the client
// type "tv" and long-polls; other signed-in clients list the waiting
// receivers and send one a command naming a media item and a start
// position. Each receiver has a one-place queue: the newest command waits,
// an older one is dropped.
//
// A wait compares the clock with its deadline in 20 ms steps, re-checking
// the request's and the session's contexts, so a fake clock ends it only
// when a test moves it. mu is a leaf and is never held while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "cast/grants.h"

namespace zelvane::cast {

struct CastCommand {
  std::string AssetID;
  std::uint64_t PositionMS = 0;
};
void to_json(nlohmann::ordered_json& j, const CastCommand& c);

struct CastReceiverView {
  std::string ID;
  std::string Name;
};
void to_json(nlohmann::ordered_json& j, const CastReceiverView& v);

class CastReceiverStore {
public:
  static constexpr std::size_t kMaxReceivers = 32;
  static constexpr std::chrono::seconds kMaxWait{30};
  static constexpr std::chrono::seconds kUnseen{45};

  // clock null: the system clock.
  explicit CastReceiverStore(const base::Clock* clock = nullptr);
  CastReceiverStore(const CastReceiverStore&) = delete;
  CastReceiverStore& operator=(const CastReceiverStore&) = delete;

  // Registers (or refreshes) the TV session's receiver and waits up to d
  // for a command: none when the time runs out, ErrUnauthorised when the
  // session ends, the request context's error when it ends, ErrRefused
  // with a full table, ErrInvalidRequest for a non-TV session or d outside
  // 0 .. 30 s.
  base::Result<std::optional<CastCommand>> Wait(const base::Context& ctx, const CastOwner* session,
                                                std::chrono::milliseconds d) EXCLUDES(mu);
  // Never blocks: replaces the receiver's pending command.
  base::Status Send(std::string_view receiverID, std::string_view mediaID, std::uint64_t positionMS,
                    std::uint64_t epoch) EXCLUDES(mu);
  // The receivers of the epoch, by name.
  std::vector<CastReceiverView> Snapshot(std::uint64_t epoch) EXCLUDES(mu);
  void StopSession(std::string_view sessionToken) EXCLUDES(mu);
  void StopDevice(std::string_view deviceID) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);
  std::size_t size() EXCLUDES(mu);

private:
  struct queue {
    std::optional<CastCommand> pending;
  };
  struct registration {
    std::string deviceID;
    std::string deviceName;
    servermode::SecretBytes sessionToken;
    std::uint64_t epoch = 0;
    base::SteadyTime lastSeen;
    std::shared_ptr<queue> commands;
    base::Context context;
  };
  void pruneLocked(std::uint64_t epoch) REQUIRES(mu);

  const base::Clock* clock_;
  base::Mutex mu;
  base::CondVar cv;
  std::map<std::string, registration, std::less<>> receivers_ GUARDED_BY(mu);
};

// A 32-digit hexadecimal identifier of either letter case.
bool hex32(std::string_view s);

}  // namespace zelvane::cast
