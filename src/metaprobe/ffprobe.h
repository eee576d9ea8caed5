// The ffprobe runner: runs FFmpeg's ffprobe on one medium under a time-out,
// with bounded output and the minimal environment, and reads its JSON
// report into a ProbeResult.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "metaprobe/probe_result.h"

namespace zelvane::metaprobe {

inline const base::Error ErrUnavailable = base::NewError("metaprobe: FFprobe is unavailable");
inline const base::Error ErrOutputTooLarge = base::NewError("metaprobe: FFprobe output too large");
inline const base::Error ErrInvalidOutput = base::NewError("metaprobe: invalid FFprobe output");
// A URL input that is not an http URL on the loopback interface.
inline const base::Error ErrInputNotAllowed = base::NewError("metaprobe: input is not a local file or loopback URL");

inline constexpr std::chrono::seconds kDefaultProbeTimeout{15};

class FFprobe {
public:
  const std::string& executable() const { return executable_; }
  std::chrono::steady_clock::duration timeout() const { return timeout_; }

  // Probes an absolute local path or a loopback http URL. A local file is
  // opened here (no following of a final symlink; it must be regular) and
  // reaches the child only as a descriptor.
  base::Result<ProbeResult> Probe(const base::Context& ctx, std::string_view input) const;

  // Probes an open descriptor of a regular file (for callers that opened it
  // confined below a root). name is the file's real name: its extension
  // selects the demuxer hint and the MIME type.
  base::Result<ProbeResult> ProbeDescriptor(const base::Context& ctx, int fd, std::string_view name) const;

private:
  friend base::Result<FFprobe> NewFFprobe(std::string_view, std::chrono::steady_clock::duration);
  FFprobe(std::string executable, std::chrono::steady_clock::duration timeout)
      : executable_(std::move(executable)), timeout_(timeout) {}

  std::string executable_;
  std::chrono::steady_clock::duration timeout_;
};

// An empty path looks "ffprobe" up on the search path (relative entries are
// skipped). The path must be absolute, exist and not be a folder. A time-out
// of zero or less becomes 15 s.
base::Result<FFprobe> NewFFprobe(std::string_view executable, std::chrono::steady_clock::duration timeout);

}  // namespace zelvane::metaprobe
