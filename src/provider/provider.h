// The external player: finding the installed VLC media player, describing
// its executable (its SHA-256 is the key of the user's consent), and
// starting and stopping it as a child the program owns, on one loopback
// stream URL. No decision about consent, sessions or completion is taken
// here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zelvane::provider {

inline const base::Error ErrSecureProviderNotDetected = base::NewError("secure playback provider not detected");
inline const base::Error ErrSecureProviderExecutableInvalid =
    base::NewError("secure playback provider executable is invalid");
inline const base::Error ErrSecureStreamInvalid = base::NewError("secure playback stream is invalid");
inline const base::Error ErrSecureProviderStartFailed = base::NewError("secure playback provider failed to start");

inline constexpr std::string_view kVLCID = "vlc";
inline constexpr std::string_view kVLCName = "VLC media player";
inline constexpr std::string_view kVersionUnavailable = "Detected (version unavailable)";

// JSON keys id, name, available, version and executableFingerprint (left
// out when empty), privacyFlagsApplied, lifecycleFlagsApplied.
struct Descriptor {
  std::string ID;
  std::string Name;
  bool Available = false;
  std::string Version;
  std::string ExecutableFingerprint;
  bool PrivacyFlagsApplied = false;
  bool LifecycleFlagsApplied = false;
  bool operator==(const Descriptor&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Descriptor& d);
// Only ID and Name: what a failed discovery answers.
Descriptor minimalDescriptor();

// A launched player.
class Process {
public:
  virtual ~Process() = default;
  // 0 when there is no started child.
  virtual pid_t PID() const = 0;
  // Kills the child's group and waits for it within ctx; a child that has
  // finished already is a success.
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // Waits for the exit; every caller gets the one result (success only for
  // exit status 0).
  virtual base::Status Wait() = 0;
};

struct DiscoverResult {
  Descriptor descriptor;
  base::Error err;
};

class Provider {
public:
  virtual ~Provider() = default;
  virtual DiscoverResult Discover(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<Process>> Launch(const base::Context& ctx, std::string_view streamURL,
                                                        std::uint64_t startMS) = 0;
};

// Where the search looks: "vlc" in the absolute entries of the PATH value,
// then the fixed candidates. The process's own PATH and /usr/bin/vlc,
// /usr/local/bin/vlc by default.
struct searchSources {
  bool hasPath = false;
  std::string pathValue;
  std::vector<std::string> fixedCandidates;
};
searchSources processSearchSources();

// The first candidate that validExecutableFile accepts, else
// ErrSecureProviderNotDetected. The player without controls ("cvlc") is
// not searched.
base::Result<std::string> discoverVLCExecutable(const searchSources& sources);
// Exists, is not a folder, and may be executed by us.
bool validExecutableFile(const std::string& path);
// The link-resolved path must be a regular file; its whole content is
// hashed in one streamed pass. Any refusal: ErrSecureProviderExecutableInvalid.
base::Result<Descriptor> inspectExecutable(const std::string& path);
// The nine fixed arguments, the URL last.
std::vector<std::string> VLCArguments(std::string_view url, std::uint64_t startMS);
// "http", host exactly 127.0.0.1 (any port), no user, query or fragment,
// path "/play/" and 64 hex digits.
base::Status validateLoopbackStream(std::string_view url);
// The child's whole environment: PATH of the player's folder and the
// system folders, then the desktop session's variables that are set.
std::vector<std::string> providerEnvironment(std::string_view playerFolder);

// A started child, owned by this record alone.
class ownedProcess final : public Process {
public:
  explicit ownedProcess(pid_t pid) : pid_(pid) {}
  ~ownedProcess() override;
  pid_t PID() const override { return pid_; }
  base::Status Stop(const base::Context& ctx) override;
  base::Status Wait() override;

private:
  const pid_t pid_;
  std::once_flag once_;
  base::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  base::Error waitErr_ GUARDED_BY(mu_);
  // The wait that Stop starts; it outlives a Stop whose context ended.
  std::jthread waiter_ GUARDED_BY(mu_);
  std::atomic<bool> waited_{false};
};

class VLC final : public Provider {
public:
  explicit VLC(searchSources sources = processSearchSources()) : sources_(std::move(sources)) {}
  DiscoverResult Discover(const base::Context& ctx) override EXCLUDES(mu_);
  base::Result<std::shared_ptr<Process>> Launch(const base::Context& ctx, std::string_view streamURL,
                                                std::uint64_t startMS) override EXCLUDES(mu_);

private:
  const searchSources sources_;
  base::Mutex mu_;
  std::string executable_ GUARDED_BY(mu_);
  Descriptor descriptor_ GUARDED_BY(mu_);
};

}  // namespace zelvane::provider
