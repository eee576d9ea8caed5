// The exchange files of the Shared Vault ceremony by file: the native
// dialogs that choose where each goes, and the file access around them.
// The bytes are the library's; the shell never looks inside them.
#include <fcntl.h>
#include <sys/stat.h>

#include "app/app.h"
#include "base/file.h"
#include "base/invalid.h"

namespace zelvane::app {

namespace {

// An exchange file is never larger than this; one more byte is read so a
// file that grew after its size was looked at is refused, not cut short.
constexpr std::size_t kMaxExchangeBytes = 163840;

FileDialogRequest exchangeDialog(FileDialogKind kind, std::string_view title, std::string_view defaultName,
                                 std::string_view filterName, std::string_view pattern) {
  return FileDialogRequest{kind, std::string(title), std::string(defaultName),
                           {FileDialogFilter{std::string(filterName), {std::string(pattern)}}}};
}

}  // namespace

base::Result<std::string> App::saveVaultExchange(std::string_view title, std::string_view defaultName,
                                                 std::string_view filterName, std::string_view pattern,
                                                 base::ByteView bytes) {
  auto path = host.showFileDialog(exchangeDialog(FileDialogKind::SaveFile, title, defaultName, filterName, pattern));
  if (!path.ok()) return path.error();
  if (path->empty()) return std::string();
  // Created new (an existing file or a link there is refused and left as
  // it was), written, flushed with its folder, and removed on any failure.
  ZV_TRY(library::writeExclusive(*path, bytes, 0600));
  return std::move(*path);
}

base::Result<base::SecretBuffer> App::openVaultExchange(std::string_view title, std::string_view filterName,
                                                        std::string_view pattern) {
  auto path = host.showFileDialog(exchangeDialog(FileDialogKind::OpenFile, title, "", filterName, pattern));
  if (!path.ok()) return path.error();
  if (path->empty()) return base::SecretBuffer();
  // A link is not followed and a FIFO does not block the open; only a
  // regular file is read.
  auto f = base::File::Open(*path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  struct stat st;
  if (::fstat(f->fd(), &st) < 0) return base::PathErr("stat", *path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxExchangeBytes) {
    return base::ErrInvalid;
  }
  base::SecretBuffer buf(kMaxExchangeBytes + 1);
  std::size_t have = 0;
  while (have < buf.size()) {
    base::IOResult r = f->Read(buf.span().subspan(have));
    have += r.n;
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      return r.err;
    }
  }
  if (have == 0 || have > kMaxExchangeBytes) return base::ErrInvalid;
  buf.Shrink(have);
  return buf;
}

}  // namespace zelvane::app
