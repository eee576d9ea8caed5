// What an existing library's catalogue must show before SQLite may write
// to it: the files are read here first, and only read.
#include "catalogue/existing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kWalMagicLittle = 0x377f0682;
constexpr std::uint32_t kWalMagicBig = 0x377f0683;
constexpr std::uint32_t kWalFormat = 3007000;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct fileCloser {
  int fd;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A descriptor for reading, or -1 with errno set.
int openToRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads exactly n bytes at off; false on a short read or an error.
bool readAt(int fd, std::uint8_t* out, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    off += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The log's running checksum over 8-byte steps, in the byte order its
// magic names.
void checksum(bool bigEndian, const std::uint8_t* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (bigEndian) {
      x0 = be32(p + i);
      x1 = be32(p + i + 4);
    } else {
      std::memcpy(&x0, p + i, 4);
      std::memcpy(&x1, p + i + 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        x0 = __builtin_bswap32(x0);
        x1 = __builtin_bswap32(x1);
      }
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

struct walFindings {
  bool damaged = false;
  // The last committed copy of the first page, when the log holds one.
  std::optional<std::vector<std::uint8_t>> page1;
};

// Walks the frames of the log as SQLite's recovery does. The log is damaged
// when a frame that fails its checks is followed by a commit frame of the
// same log generation: committed transactions would be dropped. A break
// with no commit after it is the tail of a transaction that never
// committed (a crash while it was written), which SQLite rightly ignores.
base::Result<walFindings> inspectLog(const std::string& path) {
  walFindings out;
  const int fd = openToRead(path);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return base::PathErr("open", path, errno);
  }
  fileCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0) return base::PathErr("stat", path, errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Shorter than its header: SQLite ignores it, and it holds no frame.
  if (size < kWalHeaderSize) return out;
  std::array<std::uint8_t, kWalHeaderSize> h{};
  if (!readAt(fd, h.data(), h.size(), 0)) return base::PathErr("read", path, EIO);
  const std::uint32_t magic = be32(h.data());
  const bool bigEndian = magic == kWalMagicBig;
  const std::uint32_t pageSize = be32(h.data() + 8);
  const bool pageSizeOK = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  std::uint32_t s0 = 0, s1 = 0;
  if ((magic == kWalMagicBig || magic == kWalMagicLittle) && be32(h.data() + 4) == kWalFormat && pageSizeOK) {
    checksum(bigEndian, h.data(), 24, s0, s1);
  }
  if ((magic != kWalMagicBig && magic != kWalMagicLittle) || be32(h.data() + 4) != kWalFormat || !pageSizeOK ||
      s0 != be32(h.data() + 24) || s1 != be32(h.data() + 28)) {
    // A header that does not check hides every frame behind it.
    out.damaged = size >= kWalHeaderSize + kFrameHeaderSize;
    return out;
  }
  const std::uint32_t salt1 = be32(h.data() + 16), salt2 = be32(h.data() + 20);
  std::vector<std::uint8_t> frame(kFrameHeaderSize + pageSize);
  std::optional<std::vector<std::uint8_t>> pendingPage1;
  bool broken = false;
  for (std::uint64_t off = kWalHeaderSize; off + frame.size() <= size; off += frame.size()) {
    if (!readAt(fd, frame.data(), frame.size(), off)) return base::PathErr("read", path, EIO);
    const bool sameLog = be32(frame.data() + 8) == salt1 && be32(frame.data() + 12) == salt2;
    const bool commit = be32(frame.data() + 4) != 0;
    if (broken) {
      if (sameLog && commit) {
        out.damaged = true;
        return out;
      }
      continue;
    }
    if (!sameLog) {
      broken = true;
      continue;
    }
    checksum(bigEndian, frame.data(), 8, s0, s1);
    checksum(bigEndian, frame.data() + kFrameHeaderSize, pageSize, s0, s1);
    if (s0 != be32(frame.data() + 16) || s1 != be32(frame.data() + 20) || be32(frame.data()) == 0) {
      broken = true;
      continue;
    }
    if (be32(frame.data()) == 1) {
      pendingPage1.emplace(frame.begin() + kFrameHeaderSize, frame.end());
    }
    if (commit && pendingPage1) out.page1 = pendingPage1;
  }
  return out;
}

}  // namespace

base::Status inspectExistingCatalogue(const std::string& path) {
  const int fd = openToRead(path);
  if (fd < 0) {
    if (errno == ENOENT) return ErrCatalogueMissing;
    return base::Errorf("catalogue: open: %w", base::PathErr("open", path, errno));
  }
  fileCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0) return base::Errorf("catalogue: open: %w", base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return ErrCatalogueDamaged;
  auto log = inspectLog(path + "-wal");
  if (!log.ok()) return base::Errorf("catalogue: open: %w", log.error());
  if (log->damaged) return ErrCatalogueDamaged;
  // The newest committed first page holds the header: the log's copy when
  // it has one (a file never checkpointed may have none of its own yet).
  std::array<std::uint8_t, kHeaderSize> header{};
  if (log->page1) {
    if (log->page1->size() < kHeaderSize) return ErrCatalogueDamaged;
    std::memcpy(header.data(), log->page1->data(), kHeaderSize);
  } else if (st.st_size == 0) {
    return ErrCatalogueEmpty;
  } else if (static_cast<std::uint64_t>(st.st_size) < kHeaderSize || !readAt(fd, header.data(), header.size(), 0)) {
    return ErrCatalogueDamaged;
  }
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return ErrCatalogueDamaged;
  if (!log->page1) {
    // A file cut short: its header says how many pages it has (when the
    // count is current, as every SQLite since 3.7.0 keeps it).
    const std::uint32_t rawPageSize = (std::uint32_t{header[16]} << 8) | header[17];
    const std::uint64_t pageSize = rawPageSize == 1 ? 65536 : rawPageSize;
    const std::uint32_t pages = be32(header.data() + 28);
    if (pages != 0 && be32(header.data() + 92) == be32(header.data() + 24) &&
        pages * pageSize > static_cast<std::uint64_t>(st.st_size)) {
      return ErrCatalogueDamaged;
    }
  }
  // Schema version 0: no library was ever written into it.
  if (be32(header.data() + 60) == 0) return ErrCatalogueEmpty;
  return base::Ok();
}

namespace {

// ErrCatalogueForeign when the key ring holds keys and not one of them
// opens under key, read on a read-only connection of its own: a refused
// file is closed exactly as it was found. One key that opens is enough (a
// single damaged row is a damaged row, not another profile's catalogue).
base::Status checkRingOpens(const std::string& path, const secureblob::Key& key, const std::string& vfs) {
  sql::Database::Options o;
  o.create = false;
  o.readOnly = true;
  o.vfs = vfs;
  auto db = sql::Database::Open(path, o);
  if (!db.ok()) return base::Errorf("catalogue: open: %w", db.error());
  const base::Context ctx = base::Context::Background();
  auto check = [&]() -> base::Status {
    auto version = (*db)->QueryRow(ctx, "PRAGMA user_version");
    if (!version.ok()) return base::Errorf("catalogue: read schema version: %w", version.error());
    auto v = version->Int64(0);
    if (!v.ok()) return base::Errorf("catalogue: read schema version: %w", v.error());
    if (*v < 8) return base::Ok();  // no key ring before schema 8
    auto rows = (*db)->Query(ctx, "SELECT id, protected FROM vault_keys ORDER BY id");
    if (!rows.ok()) return base::Errorf("catalogue: list vault keys: %w", rows.error());
    bool any = false;
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      any = true;
      sql::Row row = rows->Current();
      auto id = row.Text(0);
      if (id.ok() && row.at(1).type == sql::Type::Blob && vaultKeyRowOpens(key, *id, row.at(1).blob)) {
        return base::Ok();
      }
    }
    return any ? ErrCatalogueForeign : base::Ok();
  }();
  (void)(*db)->Close(sql::Database::OnClose::LeaveFiles);
  return check;
}

}  // namespace

base::Result<std::unique_ptr<Catalogue>> OpenExisting(const std::string& path, const secureblob::Key& key,
                                                      const OpenOptions& options) {
  if (path.empty()) return ErrInvalidRecord;
  auto abs = base::Absolute(path);
  if (!abs.ok()) return base::Errorf("catalogue: absolute path: %w", abs.error());
  ZV_TRY(inspectExistingCatalogue(*abs));
  ZV_TRY(checkRingOpens(*abs, key, options.vfs));
  return OpenWithOptions(*abs, key, options);
}

}  // namespace zelvane::catalogue
