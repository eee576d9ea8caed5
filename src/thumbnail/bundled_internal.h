// The managed installation's parts, for the package and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelvane::thumbnail {

// One archive of FFmpeg programs: its bytes, the SHA-256 they must have (64
// lower-case hex digits), the build id, the archive's file name and the
// address of the build's release page.
struct bundledArchive {
  base::ByteView bytes;
  std::string digest;
  std::string buildID;
  std::string archiveName;
  std::string releaseURL;
};

// The archive the build embedded, or null (the default build embeds none).
const bundledArchive* embeddedBundledArchive();
// Replaces the embedded archive for the tests (null: none at all).
void setBundledArchiveForTesting(const bundledArchive* archive);

// build id, "-" and the first 12 hex digits of the digest.
std::string installationName(const bundledArchive& archive);
// $XDG_CACHE_HOME/Zelvane/MediaTools/<installation name>.
base::Result<std::string> bundledMediaTarget();
base::Result<std::string> ensureBundledMediaToolsAt(const std::string& target, bool force);
bool bundledMediaInstallationComplete(const std::string& folder);
base::Status extractBundledMediaTools(base::ByteView archive, const std::string& folder);
// The staged copy beside an executable named kServiceExecutableName, when
// complete; "" otherwise. Never installs.
std::string stagedBundledFFmpegAt(const std::string& executable);

// Called after each file an extraction writes (tests end the process there).
using extractionStepHook = void (*)(const char* written);
void setExtractionStepHook(extractionStepHook hook);

}  // namespace zelvane::thumbnail
