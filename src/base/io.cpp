/*
 * Builds exact-length reads and checked writes on top of the single-call interfaces, and
 * implements those interfaces over memory. ReadFull and ReadFullAt repeat partial reads until the
 * buffer is full or an error ends them; an empty buffer succeeds without a read.
 */
#include "base/io.h"

#include <cstring>

namespace zelvane::base {

IOResult ReadFull(Reader& r, MutableByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    IOResult part = r.Read(buf.subspan(done));
    done += part.n;
    if (part.err) {
      // An error that arrives with the last needed bytes is dropped, because the request was met.
      if (done == buf.size()) return {done, Error()};
      // With three bytes left and a buffer of four, the result is 3 and ErrUnexpectedEOF.
      if (Is(part.err, ErrEOF)) return {done, done == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {done, part.err};
    }
    // Without this check, such a reader would keep the loop running forever.
    if (part.n == 0) return {done, NewError("io: reader returned no data and no error")};
  }
  return {done, Error()};
}

IOResult ReadFullAt(const ReaderAt& r, MutableByteView buf, std::int64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    IOResult part = r.ReadAt(buf.subspan(done), off + static_cast<std::int64_t>(done));
    done += part.n;
    if (part.err) {
      if (done == buf.size()) return {done, Error()};
      if (Is(part.err, ErrEOF)) return {done, done == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {done, part.err};
    }
    if (part.n == 0) return {done, NewError("io: reader returned no data and no error")};
  }
  return {done, Error()};
}

IOResult WriteAll(Writer& w, ByteView buf) {
  IOResult r = w.Write(buf);
  // Write is called once and the rest is not retried; a writer's own error takes precedence.
  if (!r.err && r.n != buf.size()) r.err = ErrShortWrite;
  return r;
}

IOResult BytesReader::Read(MutableByteView buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= data_.size()) return {0, ErrEOF};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

IOResult BytesReader::ReadAt(MutableByteView buf, std::int64_t off) const {
  if (off < 0) return {0, NewError("bytes.Reader.ReadAt: negative offset")};
  // The cast is valid because negative offsets were refused above.
  if (static_cast<std::uint64_t>(off) >= data_.size()) return {0, buf.empty() ? Error() : ErrEOF};
  std::size_t start = static_cast<std::size_t>(off);
  std::size_t n = std::min(buf.size(), data_.size() - start);
  if (n) std::memcpy(buf.data(), data_.data() + start, n);
  // Five bytes read at offset 3 into a buffer of four give 2 and ErrEOF. A read ending exactly at
  // the end has no error, and pos_ is not used.
  return {n, n < buf.size() ? ErrEOF : Error()};
}

IOResult BytesWriter::Write(ByteView buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  return {buf.size(), Error()};
}

}  // namespace zelvane::base
