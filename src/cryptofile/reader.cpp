#include "cryptofile/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "base/buffer_pool.h"
#include "base/mutex.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/tasks.h"

namespace zelvane::cryptofile {
namespace {

// Piece size of the verification: its progress granularity.
constexpr std::uint64_t kVerifyPiece = 1u << 20;
constexpr std::size_t kMaxPooledWorkers = 16;
constexpr std::uint64_t kNoChunk = std::numeric_limits<std::uint64_t>::max();
// Plaintext kept between reads and authenticated ahead of the verification's
// hash: about this many bytes of chunks, and at least two chunks (the one in
// use and the next) but no more than four.
constexpr std::uint64_t kAheadBytes = 16u << 20;
// Read ends remembered to recognise reads that continue one another (a few
// streams over one File at once).
constexpr std::size_t kRecentReads = 4;
// Chunks a pass reads ahead of the one it is in: two, so that a stream
// whose next chunk is late (its core busy elsewhere) still finds the one
// after it authenticated, and the stream's own thread rarely decrypts.
constexpr std::size_t kPassAhead = 2;

// The first read of a preamble: the envelope, the wrapped key and a private
// header of usual size (one with long names or paths needs a second read).
constexpr std::int64_t kPreambleRead = 4096;

// A chunk's ciphertext is read beside its decryption in pieces of this size.
constexpr std::size_t kFillPiece = 256u << 10;

// A place in the gate of chunk work for the scope it lives in.
struct ChunkWorkPlace {
  ChunkWorkPlace() { ChunkWorkGate().Enter(CurrentTicket()); }
  ~ChunkWorkPlace() { ChunkWorkGate().Leave(); }
  ChunkWorkPlace(const ChunkWorkPlace&) = delete;
  ChunkWorkPlace& operator=(const ChunkWorkPlace&) = delete;
};

// Chunks being opened in the process right now; a chunk's read is given to
// another core only while they leave cores free.
std::atomic<unsigned> openingChunks{0};

struct OpeningCount {
  unsigned now = openingChunks.fetch_add(1, std::memory_order_relaxed) + 1;
  OpeningCount() = default;
  OpeningCount(const OpeningCount&) = delete;
  OpeningCount& operator=(const OpeningCount&) = delete;
  ~OpeningCount() { openingChunks.fetch_sub(1, std::memory_order_relaxed); }
};

// A chunk's ciphertext read into its buffer piece by piece by two threads:
// the one that decrypts it, and a helper on a free core that reads ahead, so
// that the copy out of the source (a memory copy or a read from the page
// cache, which bare decryption never pays) is hidden behind the decryption
// of the piece before. Pieces are claimed in order by whichever thread gets
// there first, so the decrypting thread never waits for a helper that has
// not started; it waits only for a piece the helper is reading right now.
class PieceFill {
public:
  PieceFill(const base::ReaderAt& r, base::MutableByteView out, std::int64_t at)
      : reader_(r),
        out_(out),
        at_(at),
        pieces_((out.size() + kFillPiece - 1) / kFillPiece),
        state_(std::make_unique<std::atomic<int>[]>(pieces_)) {}

  std::size_t pieces() const { return pieces_; }
  base::MutableByteView piece(std::size_t k) const {
    const std::size_t from = k * kFillPiece;
    return out_.subspan(from, std::min(kFillPiece, out_.size() - from));
  }

  // Reads the next piece nobody has claimed; false when none is left.
  bool claimAndRead() {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= pieces_) return false;
    const bool ok = readFullAt(reader_, piece(k), at_ + static_cast<std::int64_t>(k * kFillPiece)).ok();
    state_[k].store(ok ? kRead : kFailed, std::memory_order_release);
    state_[k].notify_all();
    return true;
  }

  // Once piece k is read (by this thread when nobody has claimed it yet):
  // true when it holds its ciphertext.
  bool await(std::size_t k) {
    while (next_.load(std::memory_order_relaxed) <= k && claimAndRead()) {
    }
    for (;;) {
      const int s = state_[k].load(std::memory_order_acquire);
      if (s != kPending) return s == kRead;
      state_[k].wait(kPending, std::memory_order_acquire);
    }
  }

  // Claims every piece left and reads them here in one read.
  void readRest() {
    const std::size_t k = next_.exchange(pieces_, std::memory_order_relaxed);
    if (k >= pieces_) return;
    const std::size_t from = k * kFillPiece;
    const bool ok = readFullAt(reader_, out_.subspan(from), at_ + static_cast<std::int64_t>(from)).ok();
    for (std::size_t i = k; i < pieces_; ++i) state_[i].store(ok ? kRead : kFailed, std::memory_order_release);
  }

  // No piece is claimed after this.
  void stop() { next_.store(pieces_, std::memory_order_relaxed); }

private:
  static constexpr int kPending = 0, kRead = 1, kFailed = 2;
  const base::ReaderAt& reader_;
  const base::MutableByteView out_;
  const std::int64_t at_;
  const std::size_t pieces_;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<std::atomic<int>[]> state_;
};

// Buffers that the ciphertext of a chunk outside a span passes through as
// it is hashed. They hold nothing secret, so they are neither zeroed nor
// wiped; shared, so that a thread reading its first span (a new handler
// thread, say) takes warm memory instead of zeroing fresh pages. As many
// are kept as there are places in the gate of chunk work, and a few more.
base::BufferPool& passingBuffers() {
  static const std::size_t kept = PoolThreads() + 4;
  static base::BufferPool* pool =
      new base::BufferPool(kept, kept * kFillPiece, base::BufferPool::Contents::nothingSecret);
  return *pool;
}

// One of those buffers for the scope it lives in.
struct PassingBuffer {
  base::LargeBuffer buffer = passingBuffers().Take(kFillPiece);
  PassingBuffer() = default;
  ~PassingBuffer() { passingBuffers().Give(std::move(buffer)); }
  PassingBuffer(const PassingBuffer&) = delete;
  PassingBuffer& operator=(const PassingBuffer&) = delete;
};

std::size_t keptSlots(std::uint32_t chunkSize) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(kAheadBytes / chunkSize, 2, 4));
}

// The buffer a chunk of the file is authenticated into: the chunk size, or
// the whole plaintext when that is smaller.
std::size_t chunkBufferSize(std::uint32_t chunkSize, std::uint64_t plaintextSize) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, plaintextSize));
}

}  // namespace

struct File::Worker {
  explicit Worker(crypto::AesGcm g) : gcm(std::move(g)) {}
  crypto::AesGcm gcm;
};

struct File::Slot {
  enum class Content : std::uint8_t { nothing, plaintext, ciphertext };
  // The chunk it holds or is loading; kNoChunk once dropped (no new reader
  // finds it then).
  std::uint64_t index = kNoChunk;
  // A pooled buffer of a whole chunk, taken by the first load; the chunk's
  // plaintext, or its authenticated ciphertext, is at its start. Written by
  // load alone until it has finished; then read-only until the slot is
  // dropped or reused.
  base::LargeBuffer buffer;
  base::Status status;
  // What the buffer holds: only a slot that may hold plaintext is wiped as
  // it is dropped. The chunk's ciphertext, authenticated whole, needs no
  // wipe: reads decrypt the bytes they take from it.
  Content holds = Content::nothing;
  std::shared_ptr<Task> load;
  int users = 0;  // reads waiting for it or copying from it
  std::uint64_t used = 0;
};

// The kept chunks. A slot with users is never reused or dropped under them;
// one whose load runs is never reused.
struct File::Cache {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> slots;
  std::size_t keep = 2;
  std::uint64_t tick = 0;
  // Where recent reads ended: a read that starts at one of them continues a
  // pass. A pass from the start counts from its first read.
  std::array<std::uint64_t, kRecentReads> ends{0, kNoChunk, kNoChunk, kNoChunk};
  std::size_t nextEnd = 1;

  struct Acquired {
    Slot* slot = nullptr;
    std::shared_ptr<Task> load;
    bool start = false;
  };

  // The slot of chunk index for a read (users counted), its load, and
  // whether the caller must start it. A read-ahead has no user, so its slot
  // may be gone once the lock is let go: the caller starts the load it was
  // handed and never looks at the slot. With whole, only a chunk already kept or
  // loading is returned (a read-ahead nobody waits for yet is cancelled
  // instead: the whole read authenticates in place). With existing, only a
  // chunk already kept or loading is returned, as it is. With ahead, a slot is
  // made only for a chunk not yet there and only in a kept slot. With
  // sealed, a load it starts keeps the chunk's ciphertext; a chunk already
  // there is taken as it is kept.
  Acquired acquire(const File& f, std::uint64_t index, bool whole, bool ahead, bool sealed, bool existing = false,
                   std::uint64_t ticket = 0) {
    std::unique_lock lock(mu);
    for (auto& s : slots) {
      if (s->index != index) continue;
      if (ahead) return {};
      if (existing) {
        ++s->users;
        s->used = ++tick;
        return {s.get(), s->load, false};
      }
      if (whole && s->users == 0 && s->load && s->load->Cancel()) {
        s->index = kNoChunk;
        wipeLocked(lock, s.get());
        return {};
      }
      ++s->users;
      s->used = ++tick;
      return {s.get(), s->load, false};
    }
    if (whole || existing) return {};
    Slot* s = victimLocked(!ahead);
    if (s == nullptr) return {};
    s->index = index;
    s->users = ahead ? 0 : 1;
    s->used = ++tick;
    s->status = base::Ok();
    s->load = f.loadTask(s, index, sealed, ticket);
    return {s, s->load, true};
  }

  void release(Slot* s, bool consumed) {
    std::unique_lock lock(mu);
    --s->users;
    // A chunk read through its end has served (the pass moves on); a failed
    // one is read again by the next reader.
    if (consumed || !s->status.ok()) s->index = kNoChunk;
    if (s->users > 0) return;
    if (slots.size() > keep) {
      auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& x) { return x.get() == s; });
      std::unique_ptr<Slot> gone = std::move(*it);
      slots.erase(it);
      if (!gone->buffer.empty()) spare.push_back(std::move(gone->buffer));
    } else if (s->index == kNoChunk) {
      wipeLocked(lock, s);
    }
    giveBackSparesLocked(lock);
  }

  // A buffer for a slot's load: a spare of this File's, or one from the
  // shared pool.
  base::LargeBuffer takeBuffer(std::size_t size) {
    {
      std::lock_guard lock(mu);
      if (!spare.empty() && spare.back().size() == size) {
        base::LargeBuffer b = std::move(spare.back());
        spare.pop_back();
        return b;
      }
    }
    return chunkBuffers().Take(size);
  }

  // Lets go of a slot a pass held on to but no longer needs (a chunk read
  // ahead that the pass ended before). A load nobody else waits for that has
  // not started is cancelled and the slot dropped; a started one is waited
  // for, since no slot is dropped under its load.
  void releaseHeld(Slot* s, const std::shared_ptr<Task>& load) {
    if (load) {
      {
        std::lock_guard lock(mu);
        if (s->users == 1 && load->Cancel()) s->index = kNoChunk;
      }
      load->RunOrWait();
    }
    release(s, false);
  }

  // Whether a read of [start, end) continues an earlier one.
  bool continues(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lock(mu);
    for (auto& e : ends) {
      if (e == start) {
        e = end;
        return true;
      }
    }
    ends[nextEnd] = end;
    nextEnd = (nextEnd + 1) % ends.size();
    return false;
  }

  // Ends every load and wipes every slot; nothing may use the cache again.
  void dropAll() {
    std::vector<std::unique_ptr<Slot>> all;
    {
      std::lock_guard lock(mu);
      all.swap(slots);
    }
    for (auto& s : all) {
      if (s->load) s->load->CancelOrWait();
      chunkBuffers().Give(std::move(s->buffer));
    }
    std::vector<base::LargeBuffer> spares;
    {
      std::lock_guard lock(mu);
      spares.swap(spare);
    }
    for (auto& b : spares) chunkBuffers().Give(std::move(b));
  }

private:
  // Buffers of slots let go beyond keep while other reads of this File are
  // in progress (many ranges at once). The next load takes one back without
  // a wipe: it holds only this File's plaintext or ciphertext, and the load
  // overwrites it before anyone reads it (and wipes what lies past a short
  // last chunk). So a burst of ranges wipes each buffer once, as the burst
  // ends, instead of once per range. No more are kept than there
  // are chunks in use; the rest go back to the shared pool, wiped, as the
  // reads end, and all of them at Close.
  std::vector<base::LargeBuffer> spare;

  void giveBackSparesLocked(std::unique_lock<std::mutex>& lock) {
    if (spare.empty()) return;
    // As many as there are chunks in use: the reads in progress.
    std::size_t keepSpares = 0;
    for (auto& x : slots) {
      if (x->users > 0) ++keepSpares;
    }
    if (spare.size() <= keepSpares) return;
    std::vector<base::LargeBuffer> back;
    while (spare.size() > keepSpares) {
      back.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    lock.unlock();
    for (auto& b : back) chunkBuffers().Give(std::move(b));
  }

  // A slot to load another chunk into: an empty one, a new one while fewer
  // than keep exist, the least recently used idle one (a read-ahead that has
  // not started is cancelled), or with grow a new one beyond keep, given back
  // when its readers are done.
  Slot* victimLocked(bool grow) {
    Slot* oldest = nullptr;
    for (auto& s : slots) {
      if (s->users > 0 || (s->load && s->load->Running())) continue;
      if (s->index == kNoChunk) return s.get();
      if (oldest == nullptr || s->used < oldest->used) oldest = s.get();
    }
    if (slots.size() < keep) return slots.emplace_back(std::make_unique<Slot>()).get();
    // The new load overwrites the old plaintext before anyone reads it.
    if (oldest != nullptr && (!oldest->load || oldest->load->Cancel() || !oldest->load->Running())) return oldest;
    if (!grow) return nullptr;
    return slots.emplace_back(std::make_unique<Slot>()).get();
  }

  // Wipes a dropped slot outside the lock, reserved meanwhile.
  void wipeLocked(std::unique_lock<std::mutex>& lock, Slot* s) {
    s->load.reset();
    if (s->holds != Slot::Content::plaintext) return;
    ++s->users;
    lock.unlock();
    base::Wipe(s->buffer.view());
    lock.lock();
    s->holds = Slot::Content::nothing;
    --s->users;
  }
};

// Reads entering it: their pieces, each one chunk, and what authenticates it.
struct File::Piece {
  std::uint64_t index = 0;
  std::uint64_t from = 0;  // plaintext offsets of the bytes wanted
  std::uint64_t to = 0;
  base::MutableByteView dst;
  Slot* slot = nullptr;  // a kept chunk, or none: in place into dst
  std::shared_ptr<Task> task;
  bool mine = false;  // this read made the task and starts it
  std::shared_ptr<SpanJob> span;  // the job that authenticates it, at a seek
  base::Status status;
};

// The chunks that reads at a seek want spans of, waiting for their turn in
// the gate of chunk work: a read that wants part of one of them joins it,
// rather than authenticating the same chunk a second time.
struct File::SpanJob {
  std::uint64_t index = 0;
  std::shared_ptr<Task> task;
  // The spans wanted, until the job is taken; guarded by Spans::mu.
  std::vector<SpanWant> wants;
  base::Status status;  // every span's, once the task has run
};

struct File::Spans {
  std::mutex mu;
  std::vector<std::shared_ptr<SpanJob>> waiting;
};

struct File::PassState {
  struct Held {
    Slot* slot = nullptr;  // one of the slot's users
    std::uint64_t index = kNoChunk;
    std::shared_ptr<Task> load;
  };
  // The chunk the last read left part-way and the ones read ahead of it.
  std::array<Held, 1 + kPassAhead> held;
  std::uint64_t start = 0;  // where the pass starts and ends in the plaintext
  std::uint64_t end = 0;

  Held* find(std::uint64_t index) {
    for (Held& h : held) {
      if (h.slot != nullptr && h.index == index) return &h;
    }
    return nullptr;
  }
  Held* vacant() {
    for (Held& h : held) {
      if (h.slot == nullptr) return &h;
    }
    return nullptr;
  }
};

class File::Pass final : public base::Reader {
public:
  Pass(const File& f, std::uint64_t pos, std::uint64_t end) : f_(f), pos_(pos) {
    state_.start = pos;
    state_.end = end;
  }
  ~Pass() override {
    // Once closed, Close has dropped every slot and what they held.
    if (!f_.enter()) return;
    f_.releasePass(state_);
    f_.leave();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  base::IOResult Read(base::MutableByteView buf) override {
    if (pos_ >= state_.end) return {0, base::ErrEOF};
    if (buf.empty()) return {0, base::Error()};
    if (!f_.enter()) return {0, ErrFileClosed};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), state_.end - pos_));
    base::IOResult r = f_.readAt(buf.first(n), pos_, &state_);
    f_.leave();
    pos_ += r.n;
    return r;
  }

private:
  const File& f_;
  std::uint64_t pos_;
  PassState state_;
};

File::File() : cache(std::make_unique<Cache>()), spans(std::make_unique<Spans>()) {}

File::~File() { (void)Close(); }

bool File::isClosed() const {
  std::lock_guard lock(gateMu);
  return closed;
}

bool File::enter() const {
  std::lock_guard lock(gateMu);
  if (closed) return false;
  ++active;
  return true;
}

void File::leave() const {
  std::lock_guard lock(gateMu);
  if (--active == 0) gateIdle.notify_all();
}

std::unique_ptr<File::Worker> File::acquireWorker(base::Error& err) const {
  {
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      auto w = std::move(pool.back());
      pool.pop_back();
      return w;
    }
  }
  auto gcm = newGCM(dek.view());
  if (!gcm.ok()) {
    err = gcm.error();
    return nullptr;
  }
  return std::make_unique<Worker>(std::move(gcm).value());
}

void File::releaseWorker(std::unique_ptr<Worker> w) const {
  std::lock_guard lock(poolMu);
  if (pool.size() < kMaxPooledWorkers) pool.push_back(std::move(w));
}

std::uint64_t File::chunkLength(std::uint64_t index) const {
  if (index + 1 < envelope.ChunkCount) return envelope.ChunkSize;
  return header.PlaintextSize - index * envelope.ChunkSize;
}

base::Status File::openChunk(std::uint64_t index, base::MutableByteView out, bool waited, bool keepCiphertext,
                             bool placed) const {
  if (index >= envelope.ChunkCount) return ErrInvalidFormat;
  const std::uint64_t length = chunkLength(index);
  if (out.size() != length) return ErrInvalidFormat;
  auto at = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, index);
  if (!at.ok()) return at.error();
  chunkReads.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t cipherAt = *at + 4;
  // No more chunks are opened at once than there are cores, the others in
  // turn: with many ranges in flight, each then runs through once started
  // rather than sharing the cores with all the others.
  std::optional<ChunkWorkPlace> place;
  if (!placed) place.emplace();
  // While few chunks are being opened, a free core reads the ciphertext
  // beside the decryption (see PieceFill), for a read that waits for it.
  OpeningCount opening;
  const bool beside = waited && length >= 2 * kFillPiece && opening.now * 2 <= PoolThreads();
  if (beside || keepCiphertext) return openChunkInPieces(index, out, cipherAt, *at, beside, keepCiphertext);
  // The length field, the ciphertext straight into out, then the tag: the
  // chunk is decrypted in place, with no copy of the record.
  std::array<std::uint8_t, 4> lengthField{};
  if (!readFullAt(*reader, lengthField, *at).ok() || base::GetLE32(lengthField.data()) != length) {
    return ErrInvalidFormat;
  }
  std::array<std::uint8_t, crypto::kTagSize> tag{};
  if (!readFullAt(*reader, out, cipherAt).ok() ||
      !readFullAt(*reader, tag, cipherAt + static_cast<std::int64_t>(length)).ok()) {
    base::Wipe(out);
    return ErrInvalidFormat;
  }
  base::Error err;
  std::unique_ptr<Worker> w = acquireWorker(err);
  if (!w) {
    base::Wipe(out);
    return err;
  }
  const auto nonce = chunkNonce(envelope, index);
  const auto aad = chunkAAD(envelope, index, static_cast<std::uint32_t>(length), header.PlaintextSize);
  base::Status st = w->gcm.OpenDetached(out, nonce, out, tag, aad);
  releaseWorker(std::move(w));
  if (!st.ok()) {
    base::Wipe(out);
    return ErrAuthenticationFailed;
  }
  return base::Ok();
}

base::Status File::openChunkInPieces(std::uint64_t index, base::MutableByteView out, std::int64_t cipherAt,
                                     std::int64_t recordAt, bool beside, bool keepCiphertext) const {
  const std::uint64_t length = out.size();
  PieceFill fill(*reader, out, cipherAt);
  auto helper = std::make_shared<Task>([&fill] {
    while (fill.claimAndRead()) {
    }
  });
  // No core free after all: a chunk to decrypt is read here in one go. One
  // only to authenticate is read piece by piece, each hashed while it is
  // still in this core's cache.
  if (!(beside && SubmitIfIdle(helper)) && !keepCiphertext) fill.readRest();
  // Whatever way this ends, the helper is done with out before it is
  // wiped or returned.
  auto fail = [&](const base::Error& e) -> base::Status {
    fill.stop();
    helper->CancelOrWait();
    base::Wipe(out);
    return e;
  };
  std::array<std::uint8_t, 4> lengthField{};
  std::array<std::uint8_t, crypto::kTagSize> tag{};
  if (!readFullAt(*reader, lengthField, recordAt).ok() || base::GetLE32(lengthField.data()) != length ||
      !readFullAt(*reader, tag, cipherAt + static_cast<std::int64_t>(length)).ok()) {
    return fail(ErrInvalidFormat);
  }
  base::Error err;
  std::unique_ptr<Worker> w = acquireWorker(err);
  if (!w) return fail(err);
  const auto nonce = chunkNonce(envelope, index);
  const auto aad = chunkAAD(envelope, index, static_cast<std::uint32_t>(length), header.PlaintextSize);
  crypto::AesGcm& gcm = w->gcm;
  base::Status st = keepCiphertext ? gcm.VerifyBegin(nonce, aad) : gcm.OpenBegin(nonce, aad);
  for (std::size_t k = 0; st.ok() && k < fill.pieces(); ++k) {
    if (!fill.await(k)) {
      releaseWorker(std::move(w));
      return fail(ErrInvalidFormat);
    }
    const base::MutableByteView piece = fill.piece(k);
    st = keepCiphertext ? gcm.VerifyUpdate(piece) : gcm.OpenUpdate(piece, piece);
  }
  if (st.ok()) st = keepCiphertext ? gcm.VerifyFinish(tag) : gcm.OpenFinish(tag);
  releaseWorker(std::move(w));
  if (!st.ok()) return fail(ErrAuthenticationFailed);
  helper->CancelOrWait();
  return base::Ok();
}

std::shared_ptr<File::SpanJob> File::joinSpan(std::uint64_t index, std::uint64_t from, base::MutableByteView out,
                                              std::uint64_t ticket, bool& made) const {
  std::lock_guard lock(spans->mu);
  for (const std::shared_ptr<SpanJob>& j : spans->waiting) {
    if (j->index != index) continue;
    j->wants.push_back({from, out});
    joinedSpans.fetch_add(1, std::memory_order_relaxed);
    made = false;
    return j;
  }
  auto j = std::make_shared<SpanJob>();
  j->index = index;
  j->wants.push_back({from, out});
  // The task holds the job by pointer: every read waiting for the task
  // holds the job.
  j->task = std::make_shared<Task>([this, job = j.get()] { runSpanJob(*job); }, ticket);
  spans->waiting.push_back(j);
  made = true;
  return j;
}

void File::runSpanJob(SpanJob& job) const {
  // No read joins the job once it is taken, so what it authenticates is
  // exactly what its reads wait for.
  auto take = [&] {
    std::lock_guard lock(spans->mu);
    std::erase_if(spans->waiting, [&](const std::shared_ptr<SpanJob>& j) { return j.get() == &job; });
    return std::move(job.wants);
  };
  if (!enter()) {
    (void)take();
    job.status = ErrFileClosed;
    return;
  }
  {
    // The place in the gate is taken first: the reads that ask for this
    // chunk while the job waits for it join the job.
    ChunkWorkPlace place;
    job.status = openChunkSpans(job.index, take());
  }
  leave();
}

base::Status File::openChunkSpans(std::uint64_t index, const std::vector<SpanWant>& wants) const {
  auto fail = [&](const base::Error& e) -> base::Status {
    for (const SpanWant& w : wants) base::Wipe(w.out);
    return e;
  };
  if (index >= envelope.ChunkCount) return fail(ErrInvalidFormat);
  const std::uint64_t length = chunkLength(index);
  // Where the spans begin and end cut the chunk into pieces, each either
  // inside some span or inside none.
  std::vector<std::uint64_t> cuts{0, length};
  for (const SpanWant& w : wants) {
    if (w.from > length || w.out.size() > length - w.from) return fail(ErrInvalidFormat);
    cuts.push_back(w.from);
    cuts.push_back(w.from + w.out.size());
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  auto at = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, index);
  if (!at.ok()) return fail(at.error());
  chunkReads.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t cipherAt = *at + 4;
  std::array<std::uint8_t, 4> lengthField{};
  std::array<std::uint8_t, crypto::kTagSize> tag{};
  if (!readFullAt(*reader, lengthField, *at).ok() || base::GetLE32(lengthField.data()) != length ||
      !readFullAt(*reader, tag, cipherAt + static_cast<std::int64_t>(length)).ok()) {
    return fail(ErrInvalidFormat);
  }
  base::Error err;
  std::unique_ptr<Worker> w = acquireWorker(err);
  if (!w) return fail(err);
  crypto::AesGcm& gcm = w->gcm;
  const auto nonce = chunkNonce(envelope, index);
  const auto aad = chunkAAD(envelope, index, static_cast<std::uint32_t>(length), header.PlaintextSize);
  // The ciphertext outside every span passes through a small shared buffer
  // (it holds nothing secret). A piece inside spans is read straight into
  // the first span's buffer, hashed there, and copied from there into the
  // others: each span then holds exactly the ciphertext that was hashed.
  PassingBuffer passing;
  auto hashPassing = [&](std::uint64_t a, std::uint64_t b) -> base::Status {
    for (std::uint64_t pos = a; pos < b;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(passing.buffer.size(), b - pos));
      const base::MutableByteView piece(passing.buffer.data(), n);
      if (!readFullAt(*reader, piece, cipherAt + static_cast<std::int64_t>(pos)).ok()) return ErrInvalidFormat;
      ZV_TRY(gcm.VerifyUpdate(piece));
      pos += n;
    }
    return base::Ok();
  };
  auto covers = [](const SpanWant& x, std::uint64_t a, std::uint64_t b) {
    return x.from <= a && b <= x.from + x.out.size();
  };
  auto hashPiece = [&](std::uint64_t a, std::uint64_t b) -> base::Status {
    const auto first = std::find_if(wants.begin(), wants.end(), [&](const SpanWant& x) { return covers(x, a, b); });
    if (first == wants.end()) return hashPassing(a, b);
    const auto n = static_cast<std::size_t>(b - a);
    const base::MutableByteView piece = first->out.subspan(static_cast<std::size_t>(a - first->from), n);
    if (!readFullAt(*reader, piece, cipherAt + static_cast<std::int64_t>(a)).ok()) return ErrInvalidFormat;
    ZV_TRY(gcm.VerifyUpdate(piece));
    for (auto x = first + 1; x != wants.end(); ++x) {
      if (covers(*x, a, b)) std::memmove(x->out.data() + (a - x->from), piece.data(), n);
    }
    return base::Ok();
  };
  base::Status st = gcm.VerifyBegin(nonce, aad);
  for (std::size_t k = 0; st.ok() && k + 1 < cuts.size(); ++k) st = hashPiece(cuts[k], cuts[k + 1]);
  if (!st.ok()) {
    releaseWorker(std::move(w));
    // A read that fails is a damaged record, as in every other read; any
    // other failure leaves the chunk unauthenticated.
    return fail(base::Is(st.error(), ErrInvalidFormat) ? ErrInvalidFormat : ErrAuthenticationFailed);
  }
  if (!gcm.VerifyFinish(tag).ok()) {
    releaseWorker(std::move(w));
    return fail(ErrAuthenticationFailed);
  }
  for (const SpanWant& x : wants) {
    st = gcm.DecryptSpanInPlace(x.out, nonce, static_cast<std::size_t>(length), static_cast<std::size_t>(x.from));
    if (!st.ok()) break;
  }
  releaseWorker(std::move(w));
  if (!st.ok()) return fail(st.error());
  return base::Ok();
}

base::Status File::openChunkEntered(std::uint64_t index, base::MutableByteView out, bool waited,
                                    bool keepCiphertext) const {
  if (!enter()) return ErrFileClosed;
  base::Status st = openChunk(index, out, waited, keepCiphertext);
  leave();
  return st;
}

std::shared_ptr<Task> File::loadTask(Slot* slot, std::uint64_t index, bool sealed, std::uint64_t ticket) const {
  return std::make_shared<Task>([this, slot, index, sealed] {
    slot->status = enter() ? loadEntered(slot, index, sealed) : base::Status(ErrFileClosed);
    if (!slot->status.ok()) {
      base::Wipe(slot->buffer.view());
      slot->holds = Slot::Content::nothing;
    } else {
      slot->holds = sealed ? Slot::Content::ciphertext : Slot::Content::plaintext;
    }
  }, ticket);
}

base::Status File::loadEntered(Slot* slot, std::uint64_t index, bool sealed) const {
  base::Status st;
  {
    // The load takes its place in the gate before its buffer: the loads
    // waiting for their turn (most of them, with many ranges in flight) then
    // hold no chunk buffer, and a burst needs only as many as run at once
    // and are being consumed, which the shared pool keeps. Buffers taken
    // while waiting soon outnumber the pool, and fresh memory faulted in by
    // many threads at once takes far longer than the chunk's
    // authentication, and stalls every thread of the process that faults.
    ChunkWorkPlace place;
    if (slot->buffer.empty()) {
      slot->buffer = cache->takeBuffer(chunkBufferSize(envelope.ChunkSize, header.PlaintextSize));
    }
    // The buffer may still hold another chunk's plaintext (a reused slot or
    // a spare): past a short last chunk, and wherever a failed load left it.
    // Both are wiped, so a slot that does not hold plaintext holds none.
    const auto length = static_cast<std::size_t>(chunkLength(index));
    if (sealed && length < slot->buffer.size()) base::Wipe(slot->buffer.view().subspan(length));
    // Plaintext it held may still be there until the load has ended.
    if (slot->holds == Slot::Content::ciphertext) slot->holds = Slot::Content::nothing;
    st = openChunk(index, base::MutableByteView(slot->buffer.data(), length), true, sealed, /*placed=*/true);
  }
  leave();
  return st;
}

void File::prefetch(std::uint64_t index) const {
  Cache::Acquired a = cache->acquire(*this, index, false, true, false);
  if (a.start) Submit(std::move(a.load));
}

base::Result<Preamble> ReadPreamble(const base::ReaderAt* r, std::int64_t size) {
  if (r == nullptr || size < kMinFileSize) return ErrInvalidFormat;
  Preamble p;
  p.reader = r;
  p.fileSize = size;
  p.bytes.resize(static_cast<std::size_t>(std::min(size, kPreambleRead)));
  // What the first read leaves (it stopped short or failed) is read part by
  // part, each as far as it is needed, so that such a first read changes no
  // answer: a part fails only where reading it from the file fails.
  const base::IOResult first = r->ReadAt(p.bytes, 0);
  std::size_t held = first.err && !base::Is(first.err, base::ErrEOF) ? 0 : std::min(first.n, p.bytes.size());
  auto readTo = [&](std::size_t end) {
    if (end <= held) return true;
    if (p.bytes.size() < end) p.bytes.resize(end);
    const base::MutableByteView rest = base::MutableByteView(p.bytes).subspan(held, end - held);
    if (!readFullAt(*r, rest, static_cast<std::int64_t>(held)).ok()) return false;
    held = end;
    return true;
  };
  if (!readTo(kEnvelopeSize)) return ErrInvalidFormat;
  auto env = parsePublicEnvelope(base::ByteView(p.bytes).first(kEnvelopeSize));
  if (!env.ok()) return env.error();
  p.envelope = *env;
  if (std::memcmp(env->Padding.data(), kKeyIDMarker.data(), kKeyIDMarker.size()) == 0) {
    std::copy_n(env->Padding.begin() + kKeyIDMarker.size(), kKeyIDSize, p.named.ID.begin());
    p.named.Found = true;
  }
  const std::int64_t preamble = env->preambleLength();
  if (size < preamble || !readTo(kEnvelopeSize + env->WrappedDEKLength)) {
    p.wrappedMissing = ErrInvalidFormat;
  } else if (!readTo(static_cast<std::size_t>(preamble))) {
    p.sealedMissing = ErrInvalidFormat;
  } else {
    p.bytes.resize(static_cast<std::size_t>(preamble));
  }
  return p;
}

base::Result<std::unique_ptr<File>> Open(const Preamble& p, const Key& key) {
  if (p.wrappedMissing) return p.wrappedMissing;
  const publicEnvelope& env = p.envelope;
  const std::int64_t preamble = env.preambleLength();
  const base::ByteView bytes(p.bytes);
  // One that ReadPreamble did not fill (made empty, or moved from).
  if (p.reader == nullptr || bytes.size() < kEnvelopeSize + env.WrappedDEKLength) return ErrInvalidFormat;
  const base::ByteView envBytes = bytes.first(kEnvelopeSize);

  std::unique_ptr<File> f(new File());
  {
    auto vault = newGCM(key.view());
    if (!vault.ok()) return vault.error();
    const base::ByteView wrapped = bytes.subspan(kEnvelopeSize, env.WrappedDEKLength);
    base::Status st = vault->OpenInto(f->dek.span(), env.WrapNonce, wrapped, envBytes);
    if (!st.ok()) {
      f->dek.Clear();
      return ErrAuthenticationFailed;
    }
  }
  // From here on the File's destructor wipes the file key on every way out.
  if (p.sealedMissing) return p.sealedMissing;
  if (bytes.size() != static_cast<std::size_t>(preamble)) return ErrInvalidFormat;
  const base::ByteView sealed = bytes.subspan(kEnvelopeSize + env.WrappedDEKLength);
  base::Result<PrivateHeader> header = ErrInvalidPrivateHeader;
  {
    auto gcm = newGCM(f->dek.view());
    if (!gcm.ok()) return gcm.error();
    base::Bytes plain(sealed.size() - crypto::kTagSize);
    if (!gcm->OpenInto(plain, env.PrivateNonce, sealed, envBytes).ok()) return ErrAuthenticationFailed;
    header = parsePrivateHeader(plain);
    base::Wipe(plain);
  }
  if (!header.ok()) return header.error();
  auto count = chunkCountFor(header->PlaintextSize, env.ChunkSize);
  if (!count.ok() || *count != env.ChunkCount) return ErrInvalidFormat;
  auto expected = expectedPhysicalSize(preamble, header->PlaintextSize, env.ChunkSize, env.ChunkCount);
  if (!expected.ok() || *expected != p.fileSize) return ErrInvalidFormat;

  f->reader = p.reader;
  f->fileSize = p.fileSize;
  f->envelope = env;
  std::copy_n(envBytes.begin(), kEnvelopeSize, f->publicBytes.begin());
  f->header = std::move(header).value();
  f->chunkDataOffset = preamble;
  f->cache->keep = keptSlots(env.ChunkSize);
  return f;
}

base::Result<std::unique_ptr<File>> Open(const base::ReaderAt* r, std::int64_t size, const Key& key) {
  auto preamble = ReadPreamble(r, size);
  if (!preamble.ok()) return preamble.error();
  return Open(*preamble, key);
}

base::Result<KeyIDInspection> InspectKeyID(const base::ReaderAt* r, std::int64_t size) {
  auto preamble = ReadPreamble(r, size);
  if (!preamble.ok()) return preamble.error();
  return preamble->NamedKey();
}

base::Result<PrivateHeader> File::Header() const {
  if (isClosed()) return ErrFileClosed;
  return header;
}

base::Result<std::uint64_t> File::Size() const {
  if (isClosed()) return ErrFileClosed;
  return header.PlaintextSize;
}

std::uint64_t File::AuthenticatedHeaderBytes() const {
  if (isClosed()) return 0;
  return static_cast<std::uint64_t>(chunkDataOffset);
}

base::Result<RangeLayout> File::LayoutForRange(std::int64_t offset, std::int64_t length) const {
  if (isClosed()) return ErrFileClosed;
  const std::uint64_t size = header.PlaintextSize;
  if (offset < 0 || length <= 0 || static_cast<std::uint64_t>(offset) >= size ||
      static_cast<std::uint64_t>(length) > size - static_cast<std::uint64_t>(offset)) {
    return ErrInvalidFormat;
  }
  const std::uint64_t off = static_cast<std::uint64_t>(offset);
  RangeLayout l;
  l.FirstChunk = off / envelope.ChunkSize;
  l.LastChunk = (off + static_cast<std::uint64_t>(length) - 1) / envelope.ChunkSize;
  l.ChunkCount = l.LastChunk - l.FirstChunk + 1;
  auto first = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, l.FirstChunk);
  auto last = chunkRecordOffset(chunkDataOffset, envelope.ChunkSize, l.LastChunk);
  if (!first.ok() || !last.ok()) return ErrInvalidFormat;
  if (l.LastChunk >= envelope.ChunkCount) return ErrInvalidFormat;
  const std::uint64_t lastLength = chunkLength(l.LastChunk);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(*last), lastLength + kChunkOverhead - 1, &end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ErrInvalidFormat;
  }
  l.FirstEncryptedOffset = *first;
  l.LastEncryptedEnd = static_cast<std::int64_t>(end);
  l.EncryptedBytes = end + 1 - static_cast<std::uint64_t>(*first);
  l.PlaintextBytes = static_cast<std::uint64_t>(length);
  return l;
}

base::IOResult File::ReadAt(base::MutableByteView p, std::int64_t off) const {
  if (!enter()) return {0, ErrFileClosed};
  base::IOResult r = off < 0 ? base::IOResult{0, ErrInvalidRange} : readAt(p, static_cast<std::uint64_t>(off), nullptr);
  leave();
  return r;
}

base::IOResult File::readAt(base::MutableByteView p, std::uint64_t start, PassState* pass) const {
  if (p.empty()) return {0, base::Error()};
  const std::uint64_t size = header.PlaintextSize;
  if (start >= size) return {0, base::ErrEOF};
  const std::uint64_t want = std::min<std::uint64_t>(p.size(), size - start);
  const std::uint64_t end = start + want;
  const std::uint64_t cs = envelope.ChunkSize;
  const std::uint64_t first = start / cs;
  const std::uint64_t last = (end - 1) / cs;
  auto chunkEnd = [&](std::uint64_t index) { return std::min(index * cs + cs, size); };
  // A chunk kept for this read is kept as ciphertext unless the pass
  // covers it whole (without a pass, a chunk is kept only when this read
  // covers it in part).
  auto partly = [&](std::uint64_t index) {
    return pass == nullptr || pass->start > index * cs || pass->end < chunkEnd(index);
  };

  // What a pass holds and this read neither needs nor reads ahead of goes
  // back first, so its room serves this read.
  if (pass != nullptr) {
    for (PassState::Held& h : pass->held) {
      if (h.slot != nullptr && (h.index < first || h.index > last + kPassAhead)) {
        cache->releaseHeld(h.slot, h.load);
        h = {};
      }
    }
  }

  // A large read that does not continue an earlier one (a range asked for
  // at a seek) keeps nothing of the chunks it covers in part: a stream read
  // in small pieces continues where it left off, and a kept chunk would
  // want a buffer of the whole chunk for each such range in flight, fresh
  // memory that many ranges at once wait for. Such a piece is authenticated
  // straight into the caller's buffer unless the chunk is kept already.
  const bool continuing = pass == nullptr && cache->continues(start, end);
  // Every piece of this read, and every chunk it starts loading or reads
  // ahead, waits in the gate of chunk work from the time the read came,
  // whichever thread runs it and whenever it gets there.
  const std::uint64_t ticket = ChunkWorkGate().NextTicket();
  const bool seeking = pass == nullptr && !continuing && want >= kFillPiece;
  std::vector<Piece> pieces(static_cast<std::size_t>(last - first + 1));
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& pc = pieces[k];
    pc.index = first + k;
    const std::uint64_t chunkStart = pc.index * cs;
    pc.from = std::max(start, chunkStart);
    pc.to = std::min(end, chunkEnd(pc.index));
    pc.dst = p.subspan(static_cast<std::size_t>(pc.from - start), static_cast<std::size_t>(pc.to - pc.from));
    if (PassState::Held* h = pass != nullptr ? pass->find(pc.index) : nullptr) {
      // The pass's own hold on the slot becomes this piece's.
      pc.slot = h->slot;
      pc.task = std::move(h->load);
      *h = {};
      continue;
    }
    const bool whole = pc.from == chunkStart && pc.to == chunkEnd(pc.index);
    const bool seek = seeking && !whole;
    Cache::Acquired a = cache->acquire(*this, pc.index, whole, false, partly(pc.index), seek, ticket);
    if (a.slot != nullptr) {
      pc.slot = a.slot;
      pc.task = std::move(a.load);
      pc.mine = a.start;
    } else if (seek) {
      // Authenticated once for every range that wants part of it before
      // its turn comes.
      pc.span = joinSpan(pc.index, pc.from - chunkStart, pc.dst, ticket, pc.mine);
      pc.task = pc.span->task;
    } else {
      pc.task = std::make_shared<Task>([this, &pc] { pc.status = openChunkEntered(pc.index, pc.dst); }, ticket);
      pc.mine = true;
    }
  }
  // A pass reads ahead the chunks after this read's that it reaches, before
  // it waits for its own: the pieces smaller than a chunk that follow are
  // then served from chunks authenticated meanwhile, and a range over two
  // chunks has both authenticated at once, on two cores, rather than the
  // second only once the first is done.
  if (pass != nullptr && pieces.back().slot != nullptr) {
    const std::uint64_t next = last + 1;
    for (std::uint64_t index = next; index < next + kPassAhead && index * cs < pass->end; ++index) {
      if (pass->find(index) != nullptr) continue;
      PassState::Held* h = pass->vacant();
      if (h == nullptr) break;
      Cache::Acquired a = cache->acquire(*this, index, false, false, partly(index), false, ticket);
      if (a.slot == nullptr) break;
      if (a.start) Submit(a.load);
      *h = {a.slot, index, std::move(a.load)};
    }
  }
  // Other cores take the pieces after the first; this thread authenticates
  // the first and then whatever nobody has started, in order.
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if (pieces[k].mine) Submit(pieces[k].task);
  }
  for (Piece& pc : pieces) {
    pc.task->RunOrWait();
    if (pc.span) pc.status = pc.span->status;
  }

  std::size_t copied = 0;
  base::Error err;
  std::unique_ptr<Worker> w;  // decrypts what this read takes from sealed slots
  for (const Piece& pc : pieces) {
    const base::Status& st = pc.slot != nullptr ? pc.slot->status : pc.status;
    if (!st.ok()) {
      err = st.error();
      break;
    }
    if (pc.slot != nullptr) {
      const std::size_t at = static_cast<std::size_t>(pc.from - pc.index * cs);
      if (pc.slot->holds == Slot::Content::ciphertext) {
        if (!w && !(w = acquireWorker(err))) break;
        const base::ByteView ciphertext(pc.slot->buffer.data(), static_cast<std::size_t>(chunkLength(pc.index)));
        const base::Status dec = w->gcm.DecryptSpan(pc.dst, chunkNonce(envelope, pc.index), ciphertext, at);
        if (!dec.ok()) {
          err = dec.error();
          break;
        }
      } else {
        std::memcpy(pc.dst.data(), pc.slot->buffer.data() + at, pc.dst.size());
      }
    }
    copied += pc.dst.size();
  }
  if (w) releaseWorker(std::move(w));
  for (Piece& pc : pieces) {
    if (pc.slot == nullptr) continue;
    const bool consumed = pc.to == chunkEnd(pc.index);
    // A pass keeps the chunk it continues in.
    PassState::Held* h = pass != nullptr && !err && !consumed ? pass->vacant() : nullptr;
    if (h != nullptr) {
      *h = {pc.slot, pc.index, std::move(pc.task)};
    } else {
      cache->release(pc.slot, consumed);
    }
  }
  if (err) {
    // Later chunks may have authenticated, but the read ends at the damage.
    base::Wipe(p.subspan(copied, static_cast<std::size_t>(want) - copied));
  } else if (pass == nullptr && continuing && pieces.back().slot != nullptr && last + 1 < envelope.ChunkCount) {
    // Pieces smaller than a chunk: the next chunk is authenticated while
    // this one is consumed, read ahead into the room the chunks read
    // through their end have just left (a pass has read ahead for itself).
    prefetch(last + 1);
  }
  return {copied, err ? err : want < p.size() ? base::ErrEOF : base::Error()};
}

std::unique_ptr<base::Reader> File::OpenPass(std::int64_t off, std::int64_t length) const {
  if (off < 0 || length < 0) return nullptr;
  const std::uint64_t size = header.PlaintextSize;
  const std::uint64_t start = static_cast<std::uint64_t>(off);
  const std::uint64_t end =
      start >= size ? start : start + std::min(static_cast<std::uint64_t>(length), size - start);
  return std::make_unique<Pass>(*this, start, end);
}

void File::releasePass(PassState& pass) const {
  for (PassState::Held& h : pass.held) {
    if (h.slot != nullptr) cache->releaseHeld(h.slot, h.load);
    h = {};
  }
}

base::Status File::VerifyWithProgress(const base::Context& ctx, const ProgressFunc& progress) const {
  if (isClosed()) return ErrFileClosed;
  const std::uint64_t size = header.PlaintextSize;
  const std::uint64_t cs = envelope.ChunkSize;
  const std::uint64_t count = envelope.ChunkCount;
  if (progress) progress(0, size);

  // Chunks are authenticated by other cores into a window of buffers ahead
  // of the hash, which runs here in the pieces that progress is reported for.
  struct Ahead {
    base::LargeBuffer plain;
    base::Status status;
    std::shared_ptr<Task> task;
  };
  const std::uint64_t window = std::min<std::uint64_t>(count, keptSlots(envelope.ChunkSize));
  std::vector<Ahead> ahead(static_cast<std::size_t>(window));
  struct Drain {
    std::vector<Ahead>& a;
    ~Drain() {
      for (Ahead& x : a) {
        if (x.task) x.task->CancelOrWait();
        chunkBuffers().Give(std::move(x.plain));
      }
    }
  } drain{ahead};
  auto launch = [&](std::uint64_t index) {
    Ahead& a = ahead[static_cast<std::size_t>(index % window)];
    if (a.plain.empty()) a.plain = chunkBuffers().Take(chunkBufferSize(envelope.ChunkSize, header.PlaintextSize));
    const auto length = static_cast<std::size_t>(chunkLength(index));
    // Chunks ahead of the hash: nobody waits for them yet.
    a.task = std::make_shared<Task>([this, &a, index, length] {
      a.status = openChunkEntered(index, base::MutableByteView(a.plain.data(), length), false);
    });
    Submit(a.task);
  };
  for (std::uint64_t i = 0; i < window; ++i) launch(i);

  crypto::Sha256Hasher digest;
  std::uint64_t current = kNoChunk;
  std::uint64_t done = 0;
  while (done < size) {
    ZV_TRY(contextError(ctx));
    if (isClosed()) return ErrFileClosed;
    const std::uint64_t pieceEnd = done + std::min(kVerifyPiece, size - done);
    std::uint64_t at = done;
    while (at < pieceEnd) {
      const std::uint64_t index = at / cs;
      Ahead& a = ahead[static_cast<std::size_t>(index % window)];
      if (index != current) {
        if (current != kNoChunk && current + window < count) launch(current + window);
        a.task->RunOrWait();
        if (!a.status.ok()) return a.status;
        current = index;
      }
      const std::uint64_t chunkStart = index * cs;
      const std::uint64_t to = std::min(pieceEnd, std::min(chunkStart + cs, size));
      digest.Update(base::ByteView(a.plain.data() + (at - chunkStart), static_cast<std::size_t>(to - at)));
      at = to;
    }
    done = pieceEnd;
    if (progress) progress(done, size);
  }
  const crypto::Digest got = digest.Final();
  if (!crypto::ConstantTimeEqual(got, header.PlaintextSHA256)) return ErrAuthenticationFailed;
  return base::Ok();
}

base::Status File::Close() {
  {
    std::unique_lock lock(gateMu);
    if (closed) return base::Ok();
    closed = true;
    gateIdle.wait(lock, [&] { return active == 0; });
  }
  cache->dropAll();
  dek.Clear();
  publicBytes.fill(0);
  reader = nullptr;
  std::lock_guard poolLock(poolMu);
  pool.clear();
  return base::Ok();
}

}  // namespace zelvane::cryptofile
