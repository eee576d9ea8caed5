// Probe-free inference: the container and main codecs of a medium guessed
// from a few signature bytes at its head and tail, and Dolby Vision
// detection by a walk over its ISO base-media boxes. No outside program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "metaprobe/probe_result.h"

namespace zelvane::metaprobe {

// Opens the path (read-only, no following of a final symlink, non-blocking,
// close-on-exec), requires a regular file and infers from it. Only an open
// or size failure is an error.
base::Result<ProbeResult> InferFile(const std::string& path);

// Fills MIMEType, Container, VideoCodec and AudioCodec from the reader's
// head and tail; sets no known flag. hint is a file name, a path or a MIME
// type. Never fails.
ProbeResult InferReader(const base::ReaderAt* reader, std::int64_t size, std::string_view hint);

// True when a Dolby Vision sample entry or configuration box lies in the
// first or last 16 MiB.
bool DetectDolbyVision(const base::ReaderAt* reader, std::int64_t size);

}  // namespace zelvane::metaprobe
