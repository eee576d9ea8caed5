/*
 * Gives access by index to the entries of a ZIP archive that lies behind a base::ReaderAt, using
 * libzip in read-only mode. Open connects sourceCallback to a SourceState, and from then on libzip
 * drives the reads and seeks through that state's position. The other methods query the opened
 * archive, and ReadEntry unpacks one entry up to a limit, wiping the buffers it lets go of.
 */
#include "mediafile/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>

namespace zelvane::mediafile::internal {

namespace {

// The libzip source over our reader: reads go to ReadAt, so nothing but what
// libzip asks for (the end record, the central directory, an entry) is read.
struct SourceState {
  // Borrowed, so the reader must outlive the ZipReader.
  const base::ReaderAt* reader;
  std::int64_t size;
  std::int64_t pos = 0;
  // Set up in Open before libzip can call back, and released in the destructor or on Open's
  // failure paths.
  zip_error_t error;
};

// Reports a failure by returning -1 with the details in s->error, which libzip then collects
// through ZIP_SOURCE_ERROR.
zip_int64_t sourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->pos >= s->size) return 0;
      // The test above makes the difference positive, so the cast cannot wrap. With size 100,
      // position 90 and a request for 64 bytes, 10 are read.
      auto want = static_cast<std::size_t>(std::min<zip_uint64_t>(len, static_cast<zip_uint64_t>(s->size - s->pos)));
      base::IOResult r = s->reader->ReadAt(base::MutableByteView(static_cast<std::uint8_t*>(data), want), s->pos);
      if (r.err && !(base::Is(r.err, base::ErrEOF))) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      // Advances by what arrived, so a short read continues at the right place.
      s->pos += static_cast<std::int64_t>(r.n);
      return static_cast<zip_int64_t>(r.n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      st->comp_size = st->size;
      st->comp_method = ZIP_CM_STORE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // Nothing to release, since the state belongs to ZipReader::State and not to the libzip
    // source.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Works out the new position from libzip's seek arguments. A failure leaves the old position
      // in place.
      zip_int64_t np = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                      static_cast<zip_uint64_t>(s->size), data, len, &s->error);
      if (np < 0) return -1;
      s->pos = np;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    case ZIP_SOURCE_SUPPORTS:
      // The list of commands ends with -1. Seeking has to be offered because a ZIP archive is read
      // from the directory at its end.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Kept on the heap because libzip holds a pointer to source, which must not move when the owning
// pointer does.
struct ZipReader::State {
  SourceState source;
  zip_t* archive = nullptr;
};

ZipReader::ZipReader(std::unique_ptr<State> s) : state_(std::move(s)) {}

ZipReader::~ZipReader() {
  // Comes before the error is released, since discarding the archive can still call back into the
  // source.
  if (state_ && state_->archive) zip_discard(state_->archive);
  if (state_) zip_error_fini(&state_->source.error);
}

std::unique_ptr<ZipReader> ZipReader::Open(const base::ReaderAt& reader, std::int64_t size) {
  if (size <= 0) return nullptr;
  auto st = std::make_unique<State>();
  st->source.reader = &reader;
  st->source.size = size;
  zip_error_init(&st->source.error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(sourceCallback, &st->source, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    zip_error_fini(&st->source.error);
    return nullptr;
  }
  st->archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (st->archive == nullptr) {
    // A failed open leaves the source with the caller, whereas a successful one hands it to the
    // archive.
    zip_source_free(src);
    zip_error_fini(&st->source.error);
    return nullptr;
  }
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(st)));
}

std::uint64_t ZipReader::EntryCount() const {
  zip_int64_t n = zip_get_num_entries(state_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ZipReader::Name(std::uint64_t index) const {
  // Raw mode returns the name's bytes as stored, without conversion.
  const char* name = zip_get_name(state_->archive, index, ZIP_FL_ENC_RAW);
  return name == nullptr ? std::string() : std::string(name);
}

// This is what the archive claims, not a measured length, so callers still need a limit when they
// read.
std::optional<std::uint64_t> ZipReader::DeclaredSize(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  return st.size;
}

bool ZipReader::Encrypted(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // An entry that cannot be examined counts as encrypted.
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) return true;
  return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
}

// Ok does not mean the entry ended: reading also stops at the limit. A caller that passes one more
// than its maximum can tell an overlong entry by its length. After ReadFailed, out keeps what had
// been read so far.
ZipReader::ReadOutcome ZipReader::ReadEntry(std::uint64_t index, std::size_t limit, base::Bytes& out) const {
  // Has to precede clear, which would drop the old content without erasing it.
  base::Wipe(out);
  out.clear();
  zip_file_t* f = zip_fopen_index(state_->archive, index, 0);
  if (f == nullptr) return ReadOutcome::OpenFailed;
  // The limit caps the claimed size, so a false claim cannot force a large allocation.
  if (auto declared = DeclaredSize(index); declared && out.capacity() < limit)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit)));
  ReadOutcome outcome = ReadOutcome::Ok;
  std::uint8_t buf[16 * 1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      outcome = ReadOutcome::ReadFailed;
      break;
    }
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    if (out.size() + got > out.capacity()) {
      // Grow by hand so the old block is wiped before it is freed.
      base::Bytes grown;
      // Doubles the capacity up to the limit. The cap still leaves room for the new bytes, because
      // the read size never exceeds limit - out.size().
      grown.reserve(std::min(limit, std::max(out.capacity() * 2, out.size() + got)));
      grown.assign(out.begin(), out.end());
      // Covers the whole capacity, not just the bytes in use.
      base::Wipe(out.data(), out.capacity());
      out.swap(grown);
    }
    out.insert(out.end(), buf, buf + got);
  }
  base::Wipe(buf, sizeof buf);
  zip_fclose(f);
  return outcome;
}

}  // namespace zelvane::mediafile::internal
