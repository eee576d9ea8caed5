/*
 * Puts a session's media reader behind a gate that counts the reads inside it, and builds playback
 * sessions on top of that. StartSession calls the opener, has PrepareSource wrap the result in an
 * OwnedReader and, when asked, a read-ahead buffer, then gets a token from the manager and a URL
 * from the server. Direct reads and pass reads both enter through beginRead and leave through
 * endRead, which share the count, the stop flag and the closers with Close under one mutex.
 */
#include "playback/source.h"

#include "playback/adaptive_buffer.h"
#include "playback/server.h"

namespace zelvane::playback {

base::Status CloseAll(std::vector<std::shared_ptr<base::Closer>>& closers) {
  base::Status first;
  for (auto& c : closers) {
    if (!c) continue;
    auto st = c->Close();
    // A failure does not end the loop: results of ok, E1, E2 close all three and return E1.
    if (!st.ok() && first.ok()) first = st;
  }
  // Emptying the list makes a second call on it do nothing and return ok.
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
  // closers_ is mutable, so this const method can move it out. It is left empty, so a second Close
  // or the destructor finds nothing to close again.
  return std::move(closers_);
}

const base::ReaderAt* OwnedReader::beginRead() const {
  base::MutexLock lock(mu_);
  if (stopped_ || !reader_) return nullptr;
  ++reading_;
  return reader_.get();
}

void OwnedReader::endRead() const {
  // Declared outside the locked block so that the closers run after mu_ is released.
  std::vector<std::shared_ptr<base::Closer>> late;
  {
    base::MutexLock lock(mu_);
    --reading_;
    // With two reads in progress at Close, the first to end leaves reading_ at 1 and gets an empty
    // list; the second brings it to 0 and gets the closers.
    late = takeWhenIdleLocked();
  }
  // The last read after Close closes what Close had to leave open.
  (void)CloseAll(late);
}

base::IOResult OwnedReader::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  const base::ReaderAt* inner = beginRead();
  if (inner == nullptr) return {0, base::ErrClosed};
  base::IOResult r = inner->ReadAt(buf, off);
  endRead();
  return r;
}

// Each read passes the owner's gate like a positioned read; the inner
// reader it was made from stays alive while the pass does (it may be closed
// meanwhile, and then its pass fails), and the pass ends before it.
class OwnedReader::Pass final : public base::Reader {
public:
  Pass(const OwnedReader& owner, std::shared_ptr<const base::ReaderAt> inner, std::unique_ptr<base::Reader> pass)
      : owner_(owner), inner_(std::move(inner)), pass_(std::move(pass)) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  base::IOResult Read(base::MutableByteView buf) override {
    // The returned pointer serves only as a yes or no here, since pass_ does the reading; a
    // successful call must still be matched by endRead.
    if (owner_.beginRead() == nullptr) return {0, base::ErrClosed};
    base::IOResult r = pass_->Read(buf);
    owner_.endRead();
    return r;
  }

private:
  const OwnedReader& owner_;
  std::shared_ptr<const base::ReaderAt> inner_;
  std::unique_ptr<base::Reader> pass_;  // after inner_: destroyed first
};

std::unique_ptr<base::Reader> OwnedReader::OpenPass(std::int64_t off, std::int64_t length) const {
  std::shared_ptr<const base::ReaderAt> inner;
  {
    base::MutexLock lock(mu_);
    if (stopped_ || !reader_) return nullptr;
    // This share keeps the inner reader alive once mu_ is released, even if Close resets reader_
    // meanwhile.
    inner = reader_;
  }
  const auto* opener = dynamic_cast<const base::PassOpener*>(inner.get());
  if (opener == nullptr) return nullptr;
  std::unique_ptr<base::Reader> pass = opener->OpenPass(off, length);
  if (!pass) return nullptr;
  return std::make_unique<Pass>(*this, std::move(inner), std::move(pass));
}

base::Status OwnedReader::Close() {
  std::vector<std::shared_ptr<base::Closer>> now;
  {
    base::MutexLock lock(mu_);
    // Must be set before takeWhenIdleLocked, which hands over nothing until it is.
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
  // The buffer reads through the OwnedReader, so it goes first: the other way round, its reads
  // would get ErrClosed while it was still open.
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
  // PrepareSource has already run the closers on each of its failures, so nothing is left to close
  // here.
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
