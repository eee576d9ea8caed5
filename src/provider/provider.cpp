/*
 * Finds the player executable, fingerprints it, and starts it as a child on one checked loopback
 * URL. A discovery searches PATH, then the fixed candidates, hashes what it found and stores path
 * and descriptor. A launch checks its context and URL first, then takes the stored path, running a
 * discovery only when none is stored yet. One mutex guards the stored path and descriptor, and it
 * is not held while files are searched or hashed or the child is started.
 */
#include "provider/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/file.h"
#include "childproc/childproc.h"
#include "crypto/crypto.h"

namespace zelvane::provider {

// ordered_json keeps insertion order, so the keys come out as assigned here. A minimal descriptor
// gives five: id, name, available and the two flags, the last three false.
void to_json(nlohmann::ordered_json& j, const Descriptor& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["available"] = d.Available;
  if (!d.Version.empty()) j["version"] = d.Version;
  if (!d.ExecutableFingerprint.empty()) j["executableFingerprint"] = d.ExecutableFingerprint;
  j["privacyFlagsApplied"] = d.PrivacyFlagsApplied;
  j["lifecycleFlagsApplied"] = d.LifecycleFlagsApplied;
}

Descriptor minimalDescriptor() {
  Descriptor d;
  d.ID = std::string(kVLCID);
  d.Name = std::string(kVLCName);
  return d;
}

searchSources processSearchSources() {
  searchSources s;
  if (const char* path = std::getenv("PATH")) {
    s.hasPath = true;
    s.pathValue = path;
  }
  s.fixedCandidates = {"/usr/bin/vlc", "/usr/local/bin/vlc"};
  return s;
}

bool validExecutableFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS asks with the effective user and group, the ones an exec is judged by; plain
  // access() would use the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

base::Result<std::string> discoverVLCExecutable(const searchSources& sources) {
  // An unset PATH searches nothing; LookPath would fall back to ours.
  if (sources.hasPath) {
    // A PATH hit that validExecutableFile refuses does not end the search: it falls through to the
    // fixed candidates.
    if (auto found = childproc::LookPath("vlc", sources.pathValue.c_str()); found.ok() && validExecutableFile(*found)) {
      return *found;
    }
  }
  for (const std::string& candidate : sources.fixedCandidates) {
    if (validExecutableFile(candidate)) return candidate;
  }
  return ErrSecureProviderNotDetected;
}

base::Result<Descriptor> inspectExecutable(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return ErrSecureProviderExecutableInvalid;
  std::string resolved = absolute.string();
  std::array<char, PATH_MAX> buf{};
  // realpath needs PATH_MAX bytes of room. When it fails, the absolute path stays as it was and
  // lstat decides: a missing file or a dangling link is refused there.
  if (::realpath(resolved.c_str(), buf.data()) != nullptr) resolved = buf.data();
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrSecureProviderExecutableInvalid;
  // Non-blocking and without following a link: a FIFO or a link swapped in
  // since the check can neither hang the read nor lead elsewhere.
  auto file = base::File::Open(resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!file.ok()) return ErrSecureProviderExecutableInvalid;
  struct stat opened {};
  // Asked of the open descriptor, so the answer is about the very file that is hashed, even if the
  // path has changed since lstat.
  if (::fstat(file->fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) return ErrSecureProviderExecutableInvalid;
  crypto::Sha256Hasher hasher;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    base::IOResult r = file->Read(chunk);
    // Bytes are hashed before the error is looked at, so any that arrive together with the end of
    // file still count.
    if (r.n > 0) hasher.Update(base::ByteView(chunk.data(), r.n));
    if (r.err == base::ErrEOF) break;
    if (r.err) return ErrSecureProviderExecutableInvalid;
  }
  if (!file->Close().ok()) return ErrSecureProviderExecutableInvalid;
  crypto::Digest digest = hasher.Final();
  Descriptor d = minimalDescriptor();
  d.Available = true;
  d.Version = std::string(kVersionUnavailable);
  d.ExecutableFingerprint = base::HexEncode(digest);
  d.PrivacyFlagsApplied = true;
  d.LifecycleFlagsApplied = true;
  return d;
}

// Milliseconds become seconds with three decimals: 2500 / 1000.0 = 2.5 is written
// --start-time=2.500. The URL is a bare argument, so it must have passed validateLoopbackStream,
// whose scheme check keeps it from being read as an option.
std::vector<std::string> VLCArguments(std::string_view url, std::uint64_t startMS) {
  return {"--play-and-exit",
          "--no-one-instance",
          "--no-video-title-show",
          "--no-media-library",
          "--no-playlist-enqueue",
          "--no-qt-recentplay",
          "--qt-continue=0",
          fmt::format("--start-time={:.3f}", static_cast<double>(startMS) / 1000.0),
          std::string(url)};
}

base::Status validateLoopbackStream(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return ErrSecureStreamInvalid;
  std::string_view rest = url.substr(scheme.size());
  // Any query or fragment, even an empty one, and any user information.
  if (rest.find_first_of("?#") != std::string_view::npos) return ErrSecureStreamInvalid;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return ErrSecureStreamInvalid;
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return ErrSecureStreamInvalid;
  // The last colon splits off the port, so a bracketed IPv6 host keeps its inner colons and fails
  // the host comparison below.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return ErrSecureStreamInvalid;
    }
    authority = authority.substr(0, colon);
  }
  if (authority != "127.0.0.1") return ErrSecureStreamInvalid;
  constexpr std::string_view prefix = "/play/";
  if (path.substr(0, prefix.size()) != prefix) return ErrSecureStreamInvalid;
  const std::string_view token = path.substr(prefix.size());
  // The exact length and the digit check together rule out further path segments, since a slash is
  // not a hex digit.
  if (token.size() != 64) return ErrSecureStreamInvalid;
  for (char c : token) {
    if (!base::IsHexDigit(c)) return ErrSecureStreamInvalid;
  }
  return base::Ok();
}

std::vector<std::string> providerEnvironment(std::string_view playerFolder) {
  std::vector<std::string> env{"PATH=" + std::string(playerFolder) + ":/usr/bin:/bin"};
  // What a windowed player needs of the desktop session, and nothing else
  // of ours (no LD_PRELOAD, no tool switches).
  static constexpr const char* names[] = {"HOME",          "TMPDIR",          "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                          "XDG_DATA_HOME", "XDG_CACHE_HOME",  "DISPLAY",         "WAYLAND_DISPLAY",
                                          "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

DiscoverResult VLC::Discover(const base::Context&) {
  auto found = discoverVLCExecutable(sources_);
  if (!found.ok()) return {minimalDescriptor(), found.error()};
  auto described = inspectExecutable(*found);
  if (!described.ok()) return {minimalDescriptor(), described.error()};
  // Locked only now, so a slow hash does not hold up a Launch that has a path already. Both fields
  // change together and so describe the same discovery; a failure above leaves the earlier values
  // in place.
  base::MutexLock held(mu_);
  executable_ = *found;
  descriptor_ = *described;
  return {*described, {}};
}

base::Result<std::shared_ptr<Process>> VLC::Launch(const base::Context& ctx, std::string_view streamURL,
                                                   std::uint64_t startMS) {
  if (base::Error e = ctx.Err()) return e;
  ZV_TRY(validateLoopbackStream(streamURL));
  std::string executable;
  {
    base::MutexLock held(mu_);
    executable = executable_;
  }
  if (executable.empty()) {
    // Discover takes mu_ itself and is declared EXCLUDES(mu_), so the block above has to release
    // the lock first.
    DiscoverResult d = Discover(ctx);
    if (d.err) return d.err;
    base::MutexLock held(mu_);
    executable = executable_;
  }
  // ctx is checked at the start but not passed on to the child: a context that ends after the
  // launch leaves the player running.
  childproc::DetachedSpec spec;
  spec.executable = executable;
  spec.args = VLCArguments(streamURL, startMS);
  spec.env = providerEnvironment(std::filesystem::path(executable).parent_path().string());
  auto pid = childproc::Start(spec);
  if (!pid.ok()) return ErrSecureProviderStartFailed;
  return std::shared_ptr<Process>(std::make_shared<ownedProcess>(*pid));
}

}  // namespace zelvane::provider
