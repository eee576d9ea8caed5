#include "base/fs_any_volume.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "crypto/crypto.h"
#include "library/service.h"

namespace zelvane::library {

base::SecretArray<32> derive(base::ByteView key, std::string_view label) {
  crypto::Digest mac =
      crypto::HmacSha256(key, base::AsBytes(label));
  auto out = base::SecretArray<32>::CopyOf(mac);
  base::Wipe(base::MutableByteView(mac.data(), mac.size()));
  return out;
}

base::Result<base::SecretBuffer> readExact(const std::string& path, std::size_t size) {
  // The path may be one the user chose: a FIFO must not block the open and
  // a device must not be read, so only a regular file is read, and never
  // more than one byte past the size that is expected.
  auto f = base::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat(f->fd(), &st) < 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrInvalidFileSize;
  base::SecretBuffer buf(size + 1);
  std::size_t have = 0;
  while (have < buf.size()) {
    base::IOResult r = f->Read(buf.span().subspan(have));
    have += r.n;
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  if (have != size) return ErrInvalidFileSize;
  buf.Shrink(size);
  return buf;
}

base::Status writeExclusive(const std::string& path, base::ByteView data, mode_t mode) {
  if (path.empty()) return ErrDestinationPathEmpty;
  const std::string dir = base::DirName(path);
  // Exchange files travel on FAT and exFAT sticks, where a folder's mode
  // cannot be set either.
  ZV_TRY(base::MakeDirsOnAnyVolume(dir, 0700));
  auto f = base::File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!f.ok()) return f.error();
  auto fail = [&](base::Error err) -> base::Status {
    (void)f->Close();
    ::unlink(path.c_str());
    return err;
  };
  // The mode is meant as given, not narrowed by the umask. A filesystem
  // without permission bits (FAT on a removable drive) refuses the change,
  // which is no reason to lose the file.
  if (base::Fchmod(f->fd(), mode) < 0 && errno != EPERM && errno != ENOTSUP) {
    return fail(base::PathErr("chmod", path, errno));
  }
  base::IOResult w = f->Write(data);
  if (w.err) return fail(w.err);
  if (base::Status s = f->Sync(); !s.ok()) return fail(s.error());
  if (base::Status s = f->Close(); !s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  // A file created for the first time is durable only with its folder.
  if (base::Status s = base::SyncDir(dir); !s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  return base::Ok();
}

base::Status replaceFile(const std::string& path, base::ByteView data, mode_t mode) {
  if (path.empty()) return ErrDestinationPathEmpty;
  return base::ReplaceStateFile(path, data, mode);
}

}  // namespace zelvane::library
