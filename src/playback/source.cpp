#include "playback/source.h"

#include "playback/adaptive_buffer.h"
#include "playback/server.h"

namespace zelvane::playback {

base::Status CloseAll(std::vector<std::shared_ptr<base::Closer>>& closers) {
  base::Status first;
  for (auto& c : closers) {
    if (!c) continue;
    auto st = c->Close();
    if (!st.ok() && first.ok()) first = st;
  }
  closers.clear();
  return first;
}

OwnedReader::OwnedReader(std::shared_ptr<const base::ReaderAt> reader,
                         std::vector<std::shared_ptr<base::Closer>> closers)
    : reader_(std::move(reader)), closers_(std::move(closers)) {}

OwnedReader::~OwnedReader() {
  // No read can be in progress: every reader holds an owner.
  (void)CloseAll(closers_);
}

std::vector<std::shared_ptr<base::Closer>> OwnedReader::takeWhenIdleLocked() const {
  if (!stopped_ || reading_ != 0) return {};
  reader_.reset();
  return std::move(closers_);
}

base::IOResult OwnedReader::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  const base::ReaderAt* inner;
  {
    base::MutexLock lock(mu_);
    if (stopped_ || !reader_) return {0, base::ErrClosed};
    ++reading_;
    inner = reader_.get();
  }
  base::IOResult r = inner->ReadAt(buf, off);
  std::vector<std::shared_ptr<base::Closer>> late;
  {
    base::MutexLock lock(mu_);
    --reading_;
    late = takeWhenIdleLocked();
  }
  // The last read after Close closes what Close had to leave open.
  (void)CloseAll(late);
  return r;
}

base::Status OwnedReader::Close() {
  std::vector<std::shared_ptr<base::Closer>> now;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    now = takeWhenIdleLocked();
  }
  return CloseAll(now);
}

base::Result<MediaSource> PrepareSource(MediaSource source, const SessionOptions& options) {
  if (!source.Reader) {
    (void)CloseAll(source.Closers);
    return ErrInvalidAsset;
  }
  auto owned = std::make_shared<OwnedReader>(std::move(source.Reader), std::move(source.Closers));
  source.Reader = owned;
  source.Closers = {owned};
  if (!options.AdaptiveBuffer) return source;
  AdaptiveBufferPolicy policy = PlanAdaptiveBuffer(source.Size, options.MediaDurationMS);
  policy = RequireInitialBuffer(policy, source.Size, options.MinimumPrebufferBytes);
  auto buffer = AdaptiveBufferedReaderAt::New(source.Reader, source.Size, policy);
  if (!buffer.ok()) {
    (void)CloseAll(source.Closers);
    return buffer.error();
  }
  source.Reader = *buffer;
  source.Closers.insert(source.Closers.begin(), *buffer);
  return source;
}

base::Result<StartedSession> StartSession(Manager& manager, const Server& server, const SourceOpener& open,
                                          const base::Context& ctx, std::string_view assetID,
                                          const SessionOptions& options) {
  if (!open) return ErrInvalidAsset;
  auto opened = open(ctx, assetID);
  if (!opened.ok()) return opened.error();
  auto prepared = PrepareSource(std::move(*opened), options);
  if (!prepared.ok()) return prepared.error();
  MediaSource& src = *prepared;
  auto token = manager.Create(assetID, src.Reader, src.Size, src.MimeType, options);
  if (!token.ok()) {
    (void)CloseAll(src.Closers);
    return token.error();
  }
  auto url = server.URL(*token);
  if (!url.ok()) {
    manager.Stop(*token);
    (void)CloseAll(src.Closers);
    return url.error();
  }
  StartedSession out;
  out.Token = std::move(*token);
  out.URL = std::move(*url);
  out.Closers = std::move(src.Closers);
  return out;
}

}  // namespace zelvane::playback
