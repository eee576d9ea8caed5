// How an FFmpeg child may be given its input: a local file only as an open
// descriptor behind a private link, a URL only when it is on the loopback
// interface, and only demuxers of our own media formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelvane::metaprobe {

// The descriptor number under which the child finds a local medium.
inline constexpr int kChildInputFd = 3;

// Demuxers for the formats of the capability table. A medium may only be
// read by one of these, so no playlist, concat or similar demuxer can make
// the child open other files or URLs.
inline constexpr const char* kLocalFormats =
    "mov,matroska,webm,avi,image2,jpeg_pipe,png_pipe,webp_pipe,gif,gif_pipe,bmp_pipe,tiff_pipe,"
    "mp3,aac,flac,wav,ogg,mpegts";

// A private folder holding one symbolic link, "in" followed by the medium's
// extension, that points at the child's own input descriptor
// (/proc/self/fd/3), so the child sees the extension without the real path.
// Removed on every exit.
class InputLink {
public:
  InputLink() = default;
  InputLink(const InputLink&) = delete;
  InputLink& operator=(const InputLink&) = delete;
  ~InputLink();
  // extension is "" or one of the capability table's, with its dot.
  base::Status Create(std::string_view extension);
  const std::string& path() const { return link_; }

private:
  std::string dir_;
  std::string link_;
};

// The parts of an absolute URL "scheme://[userinfo@]host[:port][path][?query][#fragment]".
struct URLParts {
  std::string scheme;
  bool hasUserinfo = false;
  std::string host;  // an IPv6 literal keeps its brackets
  bool hasPort = false;
  std::string port;  // as written; not checked here
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Splits a URL; nullopt when it has no "scheme://" or its host is malformed.
std::optional<URLParts> ParseURL(std::string_view url);

// ffprobe's rule: an http URL (any case) without userinfo whose host is
// 127.0.0.1, [::1] or localhost.
bool IsLoopbackURL(std::string_view url);

// The strict rule for the loopback media server's playback URLs:
// "http://127.0.0.1:PORT/play/" and 64 lower-case hex digits, with a numeric
// port from 1 to 65535, no userinfo, no query and no fragment.
bool IsPlaybackURL(std::string_view url);

}  // namespace zelvane::metaprobe
