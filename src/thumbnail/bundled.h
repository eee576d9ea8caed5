// The program's own managed copy of FFmpeg. A packager may embed a ZIP of an
// FFmpeg build at build time; the default build embeds none, and then every
// operation here answers empty without touching the disk.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::thumbnail {

// The staged rule's executable name: a process running as the background
// service uses the copy staged beside it.
inline constexpr std::string_view kServiceExecutableName = "zelvane-service";

// Installs into folder/MediaTools/<installation name> unless a complete
// installation is there, then opens the tree to every user (folders and
// the programs 0755, other files 0644); gives its bin/ffmpeg. With no archive embedded it
// stages nothing and gives the empty path and no error.
base::Result<std::string> StageBundledMediaTools(const std::string& folder);

// The managed ffmpeg (installed first when missing or incomplete), or "".
std::string bundledFFmpegCandidate();
// A fresh installation of the per-user copy, or "" on failure.
std::string repairBundledFFmpeg();
// Whether path names the per-user copy's or the staged copy's bin/ffmpeg.
bool isBundledFFmpeg(std::string_view path);

}  // namespace zelvane::thumbnail
