// RAII file descriptors and a File with the I/O contract of io.h. Every
// descriptor is opened close-on-exec; positioned reads use pread only, so a
// File serves concurrent ReadAt calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/io.h"

namespace zelvane::base {

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

class File final : public Reader, public ReaderAt, public Writer, public WriterAt, public Seeker,
                   public Truncater, public Syncer, public Closer {
public:
  File() = default;
  File(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  // open(2) with O_CLOEXEC added; errors are PathError("open", path, errno).
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0600);

  IOResult Read(MutableByteView buf) override;
  IOResult ReadAt(MutableByteView buf, std::int64_t off) const override;
  IOResult Write(ByteView buf) override;
  IOResult WriteAt(ByteView buf, std::int64_t off) override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  Status Truncate(std::int64_t size) override;
  Status Sync() override;
  Status Close() override;
  Result<std::int64_t> Size() const;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  bool valid() const { return fd_.valid(); }

private:
  Fd fd_;
  std::string name_;
};

// Reads a whole regular file of at most maxBytes (a larger one is an error).
Result<Bytes> ReadFileBounded(const std::string& path, std::size_t maxBytes);

}  // namespace zelvane::base
