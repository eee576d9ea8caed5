/*
 * Wraps Unix descriptors in owning objects and turns failed system calls into error values naming
 * the operation and path. Open yields a File that owns its descriptor, and the transfer methods
 * restart calls interrupted by a signal and report the bytes moved beside the error, so partial
 * transfers stay visible. Read returns after one successful call, while the positioned and writing
 * methods loop until the buffer is done. A process-wide hook is told of opens that may create a
 * file and of modes set through Fchmod.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/creation_hook.h"
#include "base/format.h"

namespace zelvane::base {

// The new number must differ from the one held, because the held descriptor is closed first.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
std::atomic<CreationHook> creationHook{nullptr};
}

void SetCreationHook(CreationHook hook) { creationHook.store(hook); }

void RunCreationHook(int fd, mode_t mode) {
  // One load into a local keeps a concurrent SetCreationHook(nullptr) from clearing the pointer
  // between the test and the call.
  if (CreationHook h = creationHook.load()) {
    const int saved = errno;
    h(fd, mode);
    errno = saved;
  }
}

int Fchmod(int fd, mode_t mode) {
  const int r = ::fchmod(fd, mode);
  if (r == 0) RunCreationHook(fd, mode);
  return r;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathErr("open", path, errno);
  // O_TMPFILE contains the O_DIRECTORY bit on Linux, so the whole mask is compared; a plain bit
  // test would also fire for directory opens. With O_CREAT the hook runs even when the file
  // already existed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) RunCreationHook(fd, mode);
  return File(Fd(fd), path);
}

namespace {
constexpr std::size_t kMaxIO = 1 << 30;
}

IOResult File::Read(MutableByteView buf) {
  if (!fd_.valid()) return {0, ErrClosed};
  // read would return 0 for an empty buffer, which is taken for end of file below.
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), std::min(buf.size(), kMaxIO));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, PathErr("read", name_, errno)};
    if (n == 0) return {0, ErrEOF};
    return {static_cast<std::size_t>(n), Error()};
  }
}

// Leaves the file position alone. With a 100-byte buffer at offset 500 and a first read of 60
// bytes, the next call asks for 40 bytes at 560. Reaching the end early returns the bytes so far
// with ErrEOF.
IOResult File::ReadAt(MutableByteView buf, std::int64_t off) const {
  if (!fd_.valid()) return {0, ErrClosed};
  if (off < 0) return {0, PathErr("readat", name_, EINVAL)};
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + done, std::min(buf.size() - done, kMaxIO),
                        static_cast<off_t>(off + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, PathErr("read", name_, errno)};
    if (n == 0) return {done, ErrEOF};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

IOResult File::Write(ByteView buf) {
  if (!fd_.valid()) return {0, ErrClosed};
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_.get(), buf.data() + done, std::min(buf.size() - done, kMaxIO));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, PathErr("write", name_, errno)};
    // No progress on a non-empty request would otherwise keep this loop running forever.
    if (n == 0) return {done, ErrShortWrite};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

IOResult File::WriteAt(ByteView buf, std::int64_t off) {
  if (!fd_.valid()) return {0, ErrClosed};
  if (off < 0) return {0, PathErr("writeat", name_, EINVAL)};
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_.get(), buf.data() + done, std::min(buf.size() - done, kMaxIO),
                         static_cast<off_t>(off + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, PathErr("write", name_, errno)};
    if (n == 0) return {done, ErrShortWrite};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  if (!fd_.valid()) return ErrClosed;
  off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), static_cast<int>(whence));
  if (r < 0) return PathErr("seek", name_, errno);
  return static_cast<std::int64_t>(r);
}

Status File::Truncate(std::int64_t size) {
  if (!fd_.valid()) return ErrClosed;
  int rc;
  do {
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return PathErr("truncate", name_, errno);
  return Ok();
}

Status File::Sync() {
  if (!fd_.valid()) return ErrClosed;
  int rc;
  do {
    rc = ::fsync(fd_.get());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return PathErr("sync", name_, errno);
  return Ok();
}

Status File::Close() {
  if (!fd_.valid()) return ErrClosed;
  // Ownership is given up before the call, so the destructor can't close the number again and a
  // second Close returns ErrClosed.
  int fd = fd_.release();
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) < 0 && errno != EINTR) return PathErr("close", name_, errno);
  return Ok();
}

Result<std::int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) < 0) return PathErr("stat", name_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

Result<Bytes> ReadFileBounded(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symbolic link as the last path component.
  auto f = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat(f->fd(), &st) < 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("read %s: not a regular file", path);
  Bytes out;
  // The reported size is only a hint for the reservation; the limit is enforced on the bytes
  // actually read.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes));
  std::uint8_t chunk[65536];
  for (;;) {
    IOResult p = f->Read(chunk);
    if (out.size() + p.n > maxBytes) return Errorf("read %s: file is larger than %d bytes", path, maxBytes);
    out.insert(out.end(), chunk, chunk + p.n);
    if (p.err) {
      if (Is(p.err, ErrEOF)) return out;
      return p.err;
    }
  }
}

}  // namespace zelvane::base
