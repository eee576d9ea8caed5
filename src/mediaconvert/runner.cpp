/*
 * Runs one FFmpeg child process per conversion, either from a file or URL to a writer, or from a
 * reader to a finished file. Both paths first build the arguments with the default encoder, purely
 * to get refusals early, then choose the real encoder, build the arguments again and hand
 * everything to childproc::Run. A local input is opened and checked here, and FFmpeg is given a
 * link path and a descriptor instead of the caller's path.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "childproc/childproc.h"
#include "mediacompat/planner.h"
#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/internal.h"
#include "mediafile/capability.h"
#include "metaprobe/input.h"

namespace zelvane::mediaconvert {

namespace {

// Drops what it is given: standard output of a finalising run, and a stream
// whose writer the caller left out (never captured, so no capture limit can
// end a long run).
class Discard final : public base::Writer {
public:
  // Reports the full size and no error, so the sender sees a complete write.
  base::IOResult Write(base::ByteView buf) override { return {buf.size(), {}}; }
};

// Has to cover the kinds for which arguments calls appendVideo; a kind missing here would get the
// default encoder without FFmpeg being asked.
bool transcodesVideo(const mediacompat::Plan& plan) {
  return plan.Kind == mediacompat::KindTranscodeVideo || plan.Kind == mediacompat::KindTranscodeFull;
}

// Finding the encoder can start FFmpeg once just to list its encoders, so plans that copy the
// video skip it; their arguments never use the name.
std::string encoderFor(const base::Context& ctx, const std::string& ffmpeg, const mediacompat::Plan& plan) {
  return transcodesVideo(plan) ? internal::h264Encoder(ctx, ffmpeg) : std::string(internal::kOpenH264);
}

}  // namespace

namespace internal {

base::Status stream(const base::Context& ctx, const std::string& ffmpeg, std::string_view input,
                    const mediacompat::Plan& plan, base::Writer* stdoutWriter, base::Writer* stderrWriter,
                    base::Reader* stdinReader) {
  // Every refusal of the argument list comes before anything is opened or
  // started.
  if (auto checked = arguments(input, "pipe:1", false, plan); !checked.ok()) return checked.error();

  childproc::Spec spec;
  std::string childInput(input);
  // The file and link are declared outside the branch so that they last until childproc::Run
  // returns: the spec holds only the descriptor's number and the link's path.
  base::File file;
  metaprobe::InputLink link;
  // Index 0 exists because the check above has already refused a blank input.
  if (input[0] == '/') {
    // A local file reaches the child only as an open descriptor of a regular
    // file: a symbolic link is not followed and a FIFO or device never
    // blocks or gets read.
    auto opened = base::File::Open(std::string(input), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.ok()) {
      // With O_NOFOLLOW, open reports ELOOP when the last path component is a symbolic link.
      // Wrapping both errors lets callers match ErrInputNotAllowed and still see the cause.
      if (base::ErrnoOf(opened.error()) == ELOOP) return base::Errorf("%w: %w", ErrInputNotAllowed, opened.error());
      return opened.error();
    }
    file = std::move(*opened);
    struct stat st;
    // Examines the open descriptor, not the path, so the file checked is the one the child reads
    // even if the path is replaced meanwhile.
    if (::fstat(file.fd(), &st) != 0) return base::PathErr("fstat", std::string(input), errno);
    if (!S_ISREG(st.st_mode)) return ErrInputNotAllowed;
    std::string ext = mediafile::ExtensionOf(input);
    if (!mediafile::ForExtension(ext)) ext.clear();
    if (base::Status s = link.Create(ext); !s.ok()) return s.error();
    childInput = link.path();
    spec.fds.push_back(childproc::FdMapping{file.fd(), metaprobe::kChildInputFd});
  }

  // Built again because the input may now be the link's path and the encoder is the one chosen for
  // this executable.
  auto args = arguments(childInput, "pipe:1", false, plan, encoderFor(ctx, ffmpeg, plan));
  if (!args.ok()) return args.error();
  // The spec keeps pointers to these, so they must outlive the run.
  Discard discardOut, discardErr;
  spec.executable = ffmpeg;
  spec.args = std::move(*args);
  spec.env = childproc::MinimalEnvironment(ffmpeg);
  spec.stdoutSink = stdoutWriter != nullptr ? stdoutWriter : &discardOut;
  spec.stderrSink = stderrWriter != nullptr ? stderrWriter : &discardErr;
  spec.stdinSource = stdinReader;
  childproc::RunResult run = childproc::Run(ctx, spec);
  if (run.err) return run.err;
  return base::Ok();
}

}  // namespace internal

base::Status Stream(const base::Context& ctx, const std::string& ffmpeg, std::string_view input,
                    const mediacompat::Plan& plan, base::Writer* stdoutWriter, base::Writer* stderrWriter) {
  return internal::stream(ctx, ffmpeg, input, plan, stdoutWriter, stderrWriter, nullptr);
}

base::Status FinaliseReader(const base::Context& ctx, const std::string& ffmpeg, base::Reader* source,
                            std::string_view outputPath, const mediacompat::Plan& plan, base::Writer* stderrWriter) {
  if (source == nullptr) return ErrReaderUnavailable;
  // Comes before encoderFor so that a refused call starts no process, not even the one that lists
  // encoders.
  if (auto checked = internal::arguments("pipe:0", outputPath, true, plan); !checked.ok()) return checked.error();
  auto args = internal::arguments("pipe:0", outputPath, true, plan, encoderFor(ctx, ffmpeg, plan));
  if (!args.ok()) return args.error();

  Discard discardOut, discardErr;
  childproc::Spec spec;
  spec.executable = ffmpeg;
  spec.args = std::move(*args);
  spec.env = childproc::MinimalEnvironment(ffmpeg);
  spec.stdinSource = source;
  spec.stdoutSink = &discardOut;
  spec.stderrSink = stderrWriter != nullptr ? stderrWriter : &discardErr;
  // The cast gives null for a null writer as well as for one that is no observer, and then no
  // callback is set. The captured pointer is not owned, so the writer must stay alive throughout
  // the run.
  if (auto* observer = dynamic_cast<ProcessObserver*>(stderrWriter)) {
    spec.onStarted = [observer] { observer->ProcessLaunched(); };
  }
  childproc::RunResult run = childproc::Run(ctx, spec);
  if (run.err) return run.err;
  return base::Ok();
}

}  // namespace zelvane::mediaconvert
