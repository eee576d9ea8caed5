// Opening a protected file and reading its plaintext at random offsets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cryptofile/envelope.h"
#include "cryptofile/key.h"
#include "cryptofile/layout.h"
#include "cryptofile/private_header.h"
#include "cryptofile/support.h"

namespace zelvane::cryptofile {

class Task;
class File;

struct KeyIDInspection {
  KeyID ID{};
  bool Found = false;
};

// A container's preamble: the public envelope, the wrapped file key and the
// sealed private header, everything before the first chunk record. It is
// read once, so that a key ring can try each of its keys against it with no
// read of the file per try. It holds nothing secret. The reader stays the
// caller's: the Files opened from the preamble read their chunks from it.
class Preamble {
public:
  // The key id the envelope names, not authenticated.
  const KeyIDInspection& NamedKey() const { return named; }

private:
  friend base::Result<Preamble> ReadPreamble(const base::ReaderAt* r, std::int64_t size);
  friend base::Result<std::unique_ptr<File>> Open(const Preamble& p, const Key& key);

  const base::ReaderAt* reader = nullptr;
  std::int64_t fileSize = 0;
  publicEnvelope envelope;
  KeyIDInspection named;
  // The preamble's bytes, as far as they could be read.
  base::Bytes bytes;
  // Why the wrapped key, or else the sealed header, is not there: a file
  // shorter than its preamble or a failed read. An open reports it where it
  // meets it, after the envelope and before the key is tried for the
  // wrapped key, after the key has unwrapped for the sealed header.
  base::Error wrappedMissing;
  base::Error sealedMissing;
};

// An opened protected file. Safe for use from many threads: reads run in
// parallel, Close waits for the reads in progress. The underlying reader
// stays owned by the caller and must outlive the File's use; it is only read
// at offsets (ReadAt), never positioned.
//
// A chunk that a read covers only in part is authenticated whole into a
// small set of kept chunks, so the reads that follow in the same chunk need
// no second authentication. It is kept as ciphertext, its tag checked
// without decrypting it, and each read decrypts only the bytes it takes,
// straight into the caller's buffer: a range that wants a quarter of a
// chunk decrypts a quarter. A chunk that will be consumed whole (inside a
// pass's bounds from its start to its end, or read ahead for reads that
// continue one another) is kept as plaintext instead, since opening it
// whole costs less than authenticating it and decrypting every byte apart;
// a kept plaintext chunk is wiped when a read consumes it through its end,
// when it makes room for another, and at Close. When reads follow one
// another, the next chunk is read and authenticated on another core while
// the current one is consumed. A chunk that a read covers whole is
// authenticated in place in the caller's buffer, and the chunks of one read
// are authenticated in parallel. A large read that continues no earlier
// one (a range asked for at a seek) keeps nothing: a chunk it covers in
// part is authenticated with its ciphertext read piece by piece, the bytes
// it wants kept in the caller's buffer and decrypted there once the tag has
// been checked; the ranges that want parts of one chunk while it waits for
// its turn share that one authentication of it. No more chunks are
// authenticated at once in the process than there are cores; the others
// wait their turn in the order they came. No plaintext leaves a chunk
// before its tag has been checked.
//
// A pass (OpenPass) holds on to the chunk its last read left part-way and
// to the next two chunks inside its bounds, read ahead, until it moves on
// or ends, so many streams over one File at once (parallel ranges) each
// authenticate every chunk they cross once, however small their pieces and
// however few the shared kept chunks.
class File final : public base::ReaderAt, public base::PassOpener, public base::Closer {
public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::Result<PrivateHeader> Header() const;
  base::Result<std::uint64_t> Size() const;
  // The preamble length (offset of the first chunk record); 0 once closed.
  std::uint64_t AuthenticatedHeaderBytes() const;
  base::Result<RangeLayout> LayoutForRange(std::int64_t offset, std::int64_t length) const;
  // Authenticates every chunk the read touches, whole, and copies the bytes
  // asked for; a damaged chunk ends the read before its first byte (the
  // count covers the chunks before it).
  base::IOResult ReadAt(base::MutableByteView p, std::int64_t off) const override;
  // A pass over [off, off + length) of the plaintext (clipped to its end);
  // null for a negative offset or length. Its reads fail with ErrFileClosed
  // once the File is closed; it must not outlive the File.
  std::unique_ptr<base::Reader> OpenPass(std::int64_t off, std::int64_t length) const override;
  base::Status Verify(const base::Context& ctx) const { return VerifyWithProgress(ctx, nullptr); }
  // Decrypts the whole plaintext and compares its SHA-256 with the header's;
  // chunks are authenticated on other cores ahead of the hash.
  base::Status VerifyWithProgress(const base::Context& ctx, const ProgressFunc& progress) const;
  // Wipes the file key and every kept chunk; later calls fail with
  // ErrFileClosed. Always succeeds.
  base::Status Close() override;

  // How many chunk records this File has read from its reader so far (each
  // record counts once, however many reader calls it took). Tests use it to
  // show that a pass reads every chunk once.
  std::uint64_t ChunkReads() const { return chunkReads.load(std::memory_order_relaxed); }
  // How many reads at a seek took a chunk's authentication from another
  // read that was waiting for the same chunk.
  std::uint64_t JoinedChunkReads() const { return joinedSpans.load(std::memory_order_relaxed); }

private:
  friend base::Result<std::unique_ptr<File>> Open(const Preamble& p, const Key& key);

  // A cipher context under the file key; one per concurrent chunk.
  struct Worker;
  // An authenticated chunk kept for the reads that follow, and the chunks
  // being read ahead.
  struct Cache;
  struct Slot;
  struct Piece;
  // Chunks that reads at a seek wait for, each authenticated once for all
  // of them.
  struct SpanJob;
  struct Spans;
  // The slots a pass holds between its reads.
  struct PassState;
  class Pass;
  File();

  // Reads the closed flag; enter/leave bracket every use of the reader and
  // the file key, and Close waits until nothing is inside.
  bool isClosed() const;
  bool enter() const;
  void leave() const;

  std::unique_ptr<Worker> acquireWorker(base::Error& err) const;
  void releaseWorker(std::unique_ptr<Worker> w) const;
  std::uint64_t chunkLength(std::uint64_t index) const;
  // Reads and authenticates chunk index in place into out (exactly its
  // plaintext length); out is wiped when it fails. Expects enter(). waited:
  // a read waits for it now (not a verification working ahead of its hash),
  // so a free core may read the ciphertext beside the decryption. With
  // keepCiphertext, out is left holding the ciphertext, its tag checked
  // without decrypting it. placed: the caller holds a place in the gate of
  // chunk work already.
  base::Status openChunk(std::uint64_t index, base::MutableByteView out, bool waited = true,
                         bool keepCiphertext = false, bool placed = false) const;
  // openChunk with the ciphertext read piece by piece, beside the
  // decryption on a free core when beside.
  base::Status openChunkInPieces(std::uint64_t index, base::MutableByteView out, std::int64_t cipherAt,
                                 std::int64_t recordAt, bool beside, bool keepCiphertext) const;
  // A span of a chunk a read wants: the plaintext bytes [from, from +
  // out.size()) of it, into out.
  struct SpanWant {
    std::uint64_t from = 0;
    base::MutableByteView out;
  };
  // The job that authenticates chunk index for reads at a seek: one still
  // waiting for its turn, with the span added, or a new one (made).
  std::shared_ptr<SpanJob> joinSpan(std::uint64_t index, std::uint64_t from, base::MutableByteView out,
                                    std::uint64_t ticket, bool& made) const;
  void runSpanJob(SpanJob& job) const;
  // Authenticates chunk index with its ciphertext read piece by piece,
  // keeping only the bytes of the spans wanted, in their buffers, which are
  // decrypted where they are once the tag has been checked: no buffer of
  // the whole chunk. Every span is wiped when it fails. Expects enter().
  base::Status openChunkSpans(std::uint64_t index, const std::vector<SpanWant>& wants) const;
  // The same on a pool thread or any thread: enters and leaves itself.
  base::Status openChunkEntered(std::uint64_t index, base::MutableByteView out, bool waited = true,
                                bool keepCiphertext = false) const;
  // Loads chunk index into slot: its plaintext, or with sealed its
  // authenticated ciphertext; ticket: the gate ticket of the read it is for.
  std::shared_ptr<Task> loadTask(Slot* slot, std::uint64_t index, bool sealed, std::uint64_t ticket = 0) const;
  // The load's work once entered; leaves before it returns.
  base::Status loadEntered(Slot* slot, std::uint64_t index, bool sealed) const;
  // ReadAt, for a pass when pass is set. Expects enter().
  base::IOResult readAt(base::MutableByteView p, std::uint64_t start, PassState* pass) const;
  // Lets go of what a pass holds. Expects enter().
  void releasePass(PassState& pass) const;
  void prefetch(std::uint64_t index) const;

  const base::ReaderAt* reader = nullptr;
  std::int64_t fileSize = 0;
  publicEnvelope envelope;
  EnvelopeBytes publicBytes{};
  PrivateHeader header;
  Key dek;
  std::int64_t chunkDataOffset = 0;

  mutable std::mutex gateMu;
  mutable std::condition_variable gateIdle;
  bool closed = false;
  mutable int active = 0;

  mutable std::atomic<std::uint64_t> chunkReads{0};
  mutable std::atomic<std::uint64_t> joinedSpans{0};
  std::unique_ptr<Cache> cache;
  std::unique_ptr<Spans> spans;

  mutable std::mutex poolMu;
  mutable std::vector<std::unique_ptr<Worker>> pool;
};

// Reads the preamble of a file of size bytes: one read of its first 4 KiB
// (the whole file when smaller), and a second only for a preamble longer
// than that. ErrInvalidFormat for no reader, a file too small for any
// container or an envelope that cannot be read; the envelope's own error
// when it does not parse. A preamble that is cut short or cannot be read
// beyond the envelope still gives a Preamble: its opens fail as Open does.
base::Result<Preamble> ReadPreamble(const base::ReaderAt* r, std::int64_t size);

// Checks the preamble against the vault key, with no read of the file:
// unwraps the file key, authenticates and parses the private header and
// checks the chunk count and the file size against it.
base::Result<std::unique_ptr<File>> Open(const Preamble& p, const Key& key);

// Checks the file against the vault key; only the preamble is read.
base::Result<std::unique_ptr<File>> Open(const base::ReaderAt* r, std::int64_t size, const Key& key);

// The key id the envelope names, read without a key and not authenticated.
base::Result<KeyIDInspection> InspectKeyID(const base::ReaderAt* r, std::int64_t size);

}  // namespace zelvane::cryptofile
