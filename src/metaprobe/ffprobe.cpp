/*
 * Launches ffprobe as a child process on one input and turns its JSON report into a ProbeResult.
 * NewFFprobe settles the executable and time-out once. After that, Probe sends a loopback URL
 * straight to runProbe, while a local path is opened and goes through ProbeDescriptor, which gives
 * the child a link to the descriptor. runProbe holds what both routes share: the common arguments,
 * the output limits, the time-out and the ranking of failures.
 */
#include "metaprobe/ffprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "mediafile/capability.h"
#include "metaprobe/input.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {

namespace {

// Matches "://" anywhere in the input, not just after a scheme. "concat:/a.mp4|/b.mp4" has none,
// so Probe takes it for a path and refuses it because it does not start with a slash.
bool looksLikeURL(std::string_view input) { return input.find("://") != std::string_view::npos; }

}  // namespace

base::Result<FFprobe> NewFFprobe(std::string_view executable, std::chrono::steady_clock::duration timeout) {
  std::string path;
  if (executable.empty()) {
    auto found = childproc::LookPath("ffprobe");
    if (!found.ok()) return ErrUnavailable;
    path = *found;
  } else {
    // Children start only from absolute paths; a relative one is never
    // resolved against the working folder.
    if (executable[0] != '/') return ErrUnavailable;
    path = base::CleanPOSIX(std::string(executable));
  }
  // stat follows symbolic links, so a linked ffprobe is accepted as long as its target exists and
  // is not a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ErrUnavailable;
  if (timeout <= std::chrono::steady_clock::duration::zero()) timeout = kDefaultProbeTimeout;
  return FFprobe(std::move(path), timeout);
}

namespace {

base::Result<ProbeResult> runProbe(const base::Context& ctx, const std::string& executable,
                                   std::chrono::steady_clock::duration timeout, std::vector<std::string> inputArgs,
                                   std::vector<childproc::FdMapping> fds, std::string_view mimeName) {
  auto [runCtx, cancel] = base::WithTimeout(ctx, timeout);
  // Calls cancel on every way out of the function, the early error returns included.
  struct Guard {
    base::CancelFunc& f;
    ~Guard() { f(); }
  } guard{cancel};

  childproc::Spec spec;
  spec.executable = executable;
  spec.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  spec.args.insert(spec.args.end(), inputArgs.begin(), inputArgs.end());
  spec.env = childproc::MinimalEnvironment(executable);
  spec.stdoutLimit = internal::kMaxProbeOutput;
  spec.stderrLimit = internal::kMaxProbeErrors;
  spec.fds = std::move(fds);

  childproc::RunResult run = childproc::Run(runCtx, spec);
  // The order of these checks decides what the caller sees. Overflow of standard output wins even
  // if the deadline has passed by then, the time-out comes next, and the caller's own cancellation
  // is returned unwrapped so that it can be compared directly.
  if (run.err) {
    if (run.stdoutOverflow) return ErrOutputTooLarge;
    if (base::Is(runCtx.Err(), base::ErrDeadlineExceeded)) {
      return base::Errorf("metaprobe: timeout: %w", runCtx.Err());
    }
    if (base::Error e = ctx.Err()) return e;
    // Both buffers refuse with the one limit error; only standard output's
    // is reported on its own.
    if (run.stderrOverflow) return base::Errorf("metaprobe: FFprobe failed: %w", ErrOutputTooLarge);
    return base::Errorf("metaprobe: FFprobe failed: %w", run.err);
  }
  auto parsed = internal::parse(run.stdoutData);
  if (!parsed.ok()) return parsed.error();
  ProbeResult r = std::move(*parsed);
  r.MIMEType = mediafile::MIMETypeForName(mimeName);
  return r;
}

}  // namespace

base::Result<ProbeResult> FFprobe::ProbeDescriptor(const base::Context& ctx, int fd, std::string_view name) const {
  if (executable_.empty() || fd < 0) return ErrUnavailable;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Errorf("metaprobe: FFprobe failed: %w", base::SyscallErr("fstat", errno));
  // Pipes, devices and folders are turned away here with EINVAL, before a link or a child exists.
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("metaprobe: FFprobe failed: %w", base::PathErr("open", std::string(name), EINVAL));
  }
  // The link keeps the real extension (ffprobe's demuxer hint) only when it
  // is one of ours, so a crafted name can never turn into a pattern or an
  // option.
  std::string ext = mediafile::ExtensionOf(name);
  if (!mediafile::ForExtension(ext)) ext.clear();
  // Must outlive the run: the child is given link.path(), and the link is destroyed after runProbe
  // has returned.
  InputLink link;
  if (base::Status s = link.Create(ext); !s.ok()) return base::Errorf("metaprobe: FFprobe failed: %w", s.error());
  return runProbe(ctx, executable_, timeout_,
                  {"-protocol_whitelist", "file", "-format_whitelist", kLocalFormats, "--", link.path()},
                  {childproc::FdMapping{fd, kChildInputFd}}, name);
}

base::Result<ProbeResult> FFprobe::Probe(const base::Context& ctx, std::string_view input) const {
  if (executable_.empty() || input.empty()) return ErrUnavailable;
  if (looksLikeURL(input)) {
    if (!IsLoopbackURL(input)) return ErrInputNotAllowed;
    return runProbe(ctx, executable_, timeout_,
                    {"-protocol_whitelist", "http,tcp", "-format_whitelist", kLocalFormats, "--", std::string(input)},
                    {}, input);
  }
  if (input[0] != '/') return ErrInputNotAllowed;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; ProbeDescriptor then
  // refuses it as not regular. f holds the descriptor open until that call returns.
  auto f = base::File::Open(std::string(input), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f.ok()) return base::Errorf("metaprobe: FFprobe failed: %w", f.error());
  return ProbeDescriptor(ctx, f->fd(), input);
}

}  // namespace zelvane::metaprobe
