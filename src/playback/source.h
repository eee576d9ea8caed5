// How a session's source reaches the loopback server: the library opens the
// media (a protected container, a Fast Mode overlay, a plain file, bytes in
// memory) and hands over a shared reader with its size and MIME type, and
// what must be closed once the session has been stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "playback/manager.h"

namespace zelvane::playback {

class Server;

struct MediaSource {
  std::shared_ptr<const base::ReaderAt> Reader;
  std::int64_t Size = 0;
  std::string MimeType;
  // Closed in order after the session is stopped. A reader still in use by
  // a response stays alive through its shared ownership.
  std::vector<std::shared_ptr<base::Closer>> Closers;
};

// Opens the media an asset id names.
using SourceOpener = std::function<base::Result<MediaSource>(const base::Context& ctx, std::string_view assetID)>;

// Closes every closer, first to last; returns the first failure.
base::Status CloseAll(std::vector<std::shared_ptr<base::Closer>>& closers);

// Wraps the source in the adaptive read-ahead buffer when the options ask
// for it: planned from the size and the media duration, the initial fill
// raised to MinimumPrebufferBytes. The buffer becomes the first closer.
base::Result<MediaSource> PrepareSource(MediaSource source, const SessionOptions& options);

struct StartedSession {
  std::string Token;
  std::string URL;
  std::vector<std::shared_ptr<base::Closer>> Closers;
};

// Opens, prepares and registers one session and asks the server for its
// URL. On failure everything opened is closed again (after Stop when the
// session already existed).
base::Result<StartedSession> StartSession(Manager& manager, const Server& server, const SourceOpener& open,
                                          const base::Context& ctx, std::string_view assetID,
                                          const SessionOptions& options);

}  // namespace zelvane::playback
