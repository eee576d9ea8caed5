// The I/O contract the system's rules are written in (Go's io package):
// Read and ReadAt return a count and an error; a count short of the buffer
// always comes with an error; end of input is ErrEOF. Optional abilities are
// narrower interfaces discovered with dynamic_cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace zelvane::base {

inline const Error ErrEOF = NewError("EOF");
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
inline const Error ErrShortWrite = NewError("short write");
inline const Error ErrShortBuffer = NewError("short buffer");
inline const Error ErrClosed = NewError("file already closed");

struct IOResult {
  std::size_t n = 0;
  Error err;
};

class Reader {
public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. May return fewer without an error only
  // when n > 0; n == 0 always comes with an error (ErrEOF at the end).
  virtual IOResult Read(MutableByteView buf) = 0;
};

class ReaderAt {
public:
  virtual ~ReaderAt() = default;
  // Reads len(buf) bytes at off; fewer only with an error (ErrEOF when the
  // end is reached). Safe for concurrent calls.
  virtual IOResult ReadAt(MutableByteView buf, std::int64_t off) const = 0;
};

class Writer {
public:
  virtual ~Writer() = default;
  // Writes all of buf or returns an error with the count written.
  virtual IOResult Write(ByteView buf) = 0;
};

enum class Whence { Start = 0, Current = 1, End = 2 };

class Seeker {
public:
  virtual ~Seeker() = default;
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class WriterAt {
public:
  virtual ~WriterAt() = default;
  virtual IOResult WriteAt(ByteView buf, std::int64_t off) = 0;
};

class Truncater {
public:
  virtual ~Truncater() = default;
  virtual Status Truncate(std::int64_t size) = 0;
};

class Syncer {
public:
  virtual ~Syncer() = default;
  virtual Status Sync() = 0;
};

class Closer {
public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// An optional ability of a ReaderAt whose reads cost more than the bytes
// they return (a decrypting reader authenticates whole chunks): a Reader for
// one pass over [off, off + length) in order, such as one response's body.
// The pass may keep what it has decoded for the read that continues it and
// reads ahead only inside its own bounds, so pieces smaller than the
// reader's unit cost one decoding between them however many passes run at
// once. Null when no pass can be made now (the caller then reads at
// offsets). A pass is for one thread and must not outlive the reader.
class PassOpener {
public:
  virtual ~PassOpener() = default;
  virtual std::unique_ptr<Reader> OpenPass(std::int64_t off, std::int64_t length) const = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when nothing was read,
// ErrUnexpectedEOF when the input ended part-way.
IOResult ReadFull(Reader& r, MutableByteView buf);
// Same for a positioned source.
IOResult ReadFullAt(const ReaderAt& r, MutableByteView buf, std::int64_t off);
// Writes everything, reporting ErrShortWrite for a writer that stops short
// without an error.
IOResult WriteAll(Writer& w, ByteView buf);

// A reader over a byte string.
class BytesReader final : public Reader, public ReaderAt {
public:
  explicit BytesReader(ByteView data) : data_(data) {}
  IOResult Read(MutableByteView buf) override;
  IOResult ReadAt(MutableByteView buf, std::int64_t off) const override;

private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// A writer that appends to a byte string.
class BytesWriter final : public Writer {
public:
  IOResult Write(ByteView buf) override;
  Bytes& bytes() { return data_; }

private:
  Bytes data_;
};

}  // namespace zelvane::base
