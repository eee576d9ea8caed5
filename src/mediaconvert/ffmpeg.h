// FFmpeg conversion runs: a compatibility plan that requires conversion
// becomes one FFmpeg run, either streaming (a local file or the loopback
// server's URL in, the converted media on standard output) or finalising
// (the source fed on standard input, a complete MP4 file out).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "mediacompat/planner.h"

namespace zelvane::mediaconvert {

inline const base::Error ErrNoConversion = base::NewError("media conversion: plan does not require conversion");
inline const base::Error ErrIncompleteInvocation = base::NewError("media conversion: incomplete invocation");
inline const base::Error ErrReaderUnavailable = base::NewError("media conversion: input reader is unavailable");
// The input is neither an absolute path of a regular file nor a playback URL
// of the loopback server.
inline const base::Error ErrInputNotAllowed =
    base::NewError("media conversion: input is not a local file or loopback URL");
// A finalised output must be an absolute path (a streaming run writes to
// standard output).
inline const base::Error ErrOutputNotAbsolute = base::NewError("media conversion: output path is not absolute");

// Implemented by a standard-error writer that wants to know when FFmpeg has
// started (FinaliseReader tells it once, right after the start).
class ProcessObserver {
public:
  virtual ~ProcessObserver() = default;
  virtual void ProcessLaunched() = 0;
};

// Streams the converted form of input (an absolute path of a regular file,
// or the loopback server's "http://127.0.0.1:PORT/play/TOKEN") to stdoutWriter
// as FFmpeg produces it, and FFmpeg's warnings and progress to stderrWriter.
// Both writers are called on the thread running the conversion; a null
// writer discards. Returns when FFmpeg ends: success on exit status 0, else
// the run's error as the child-process layer gives it ("exit status N",
// base::ErrCanceled when ctx ended, a start error).
base::Status Stream(const base::Context& ctx, const std::string& ffmpeg, std::string_view input,
                    const mediacompat::Plan& plan, base::Writer* stdoutWriter, base::Writer* stderrWriter);

// Feeds source to FFmpeg's standard input and writes a complete MP4 (index
// at the front) at the absolute outputPath. Standard output is discarded;
// stderrWriter gets warnings and progress and, when it is a ProcessObserver,
// ProcessLaunched once FFmpeg has started. A partial output is never
// deleted: the caller owns the path.
base::Status FinaliseReader(const base::Context& ctx, const std::string& ffmpeg, base::Reader* source,
                            std::string_view outputPath, const mediacompat::Plan& plan, base::Writer* stderrWriter);

}  // namespace zelvane::mediaconvert
