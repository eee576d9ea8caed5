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
#include "base/mutex.h"
#include "base/result.h"
#include "playback/manager.h"

namespace zelvane::playback {

class Server;

struct MediaSource {
  std::shared_ptr<const base::ReaderAt> Reader;
  std::int64_t Size = 0;
  std::string MimeType;
  // What must be closed once the session is stopped, in order. It may hold
  // the reader itself (an opened file): PrepareSource hands both to an
  // OwnedReader, so nothing here is closed while a read is in progress.
  std::vector<std::shared_ptr<base::Closer>> Closers;
};

// A session's reader with what must be closed behind it. Responses, the
// session table and the session's creator share it. Close refuses new
// reads at once (base::ErrClosed), but runs the closers only when no read
// is in progress: at once when none is, else as the last read in progress
// returns. Letting go of the last owner without Close runs them too. So a
// response still inside a read never meets a closed descriptor (which the
// system might already have given to another file) or a wiped key.
//
// A pass (OpenPass) over a reader that can make one goes through the same
// gate for each of its reads, and keeps the inner reader alive until the
// pass ends.
class OwnedReader final : public base::ReaderAt, public base::PassOpener, public base::Closer {
public:
  OwnedReader(std::shared_ptr<const base::ReaderAt> reader, std::vector<std::shared_ptr<base::Closer>> closers);
  ~OwnedReader() override;
  OwnedReader(const OwnedReader&) = delete;
  OwnedReader& operator=(const OwnedReader&) = delete;

  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override EXCLUDES(mu_);
  // The inner reader's pass, or null when it cannot make one or Close has
  // been called.
  std::unique_ptr<base::Reader> OpenPass(std::int64_t off, std::int64_t length) const override EXCLUDES(mu_);
  // The closers' first failure when they ran now; none when they run later
  // or already ran.
  base::Status Close() override EXCLUDES(mu_);

private:
  class Pass;
  // Counts a read in progress and returns the reader it may use; null once
  // Close has been called. endRead runs what Close had to leave open.
  const base::ReaderAt* beginRead() const EXCLUDES(mu_);
  void endRead() const EXCLUDES(mu_);
  // Hands over what is left to close once stopped and idle.
  std::vector<std::shared_ptr<base::Closer>> takeWhenIdleLocked() const REQUIRES(mu_);

  mutable base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  mutable int reading_ GUARDED_BY(mu_) = 0;
  // Released once closed; the read that reading_ counts uses the pointer it
  // took under mu_, so never after its release.
  mutable std::shared_ptr<const base::ReaderAt> reader_ GUARDED_BY(mu_);
  mutable std::vector<std::shared_ptr<base::Closer>> closers_ GUARDED_BY(mu_);
};

// Opens the media an asset id names.
using SourceOpener = std::function<base::Result<MediaSource>(const base::Context& ctx, std::string_view assetID)>;

// Closes every closer, first to last; returns the first failure.
base::Status CloseAll(std::vector<std::shared_ptr<base::Closer>>& closers);

// Puts the reader and its closers behind one OwnedReader, which becomes
// the reader and the only closer. Then wraps it in the adaptive read-ahead
// buffer when the options ask for it: planned from the size and the media
// duration, the initial fill raised to MinimumPrebufferBytes. The buffer
// becomes the first closer. A missing reader gives ErrInvalidAsset.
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
