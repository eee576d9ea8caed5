/*
 * Runs the restore writer against temporary folders, mostly with an in-memory container whose
 * size, digest, errors and read timing each test can bend, and once with a really encrypted file.
 * After a refusal the tests look beyond the returned error at what is on the disk: existing files
 * unchanged, no destination, no temporary left behind. The last tests call createTemp and
 * writeFull directly, with random sources and writers that misbehave. Some tests change
 * process-wide state, namely the working folder, a signal action and a file size limit, and put it
 * back or move it to a neutral value before they go on.
 */
#include "restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/file.h"
#include "crypto/crypto.h"
#include "cryptofile/writer.h"
#include "platform/creation_mode.h"
#include "platform/testutil/tempdir.h"
#include "restore/cryptofile_container.h"

namespace zelvane::restore {
namespace {

namespace fs = std::filesystem;
using platform::testutil::TempDir;

constexpr std::int64_t MiB = 1 << 20;

// The first term repeats every 256 bytes; the shifted index alters it from one 512-byte block to
// the next. b[0] is 7 and b[512] is 7 ^ 1 = 6, so a block written twice or left out changes the
// content. The whole repeats after 512 * 256 bytes, which is 128 KiB.
base::Bytes pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 9));
  return b;
}

// A file that cannot be opened reads as an empty string, so the comparisons with "mine" also show
// that the file is still there.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder tree that look like restore temporaries.
int temporaries(const std::string& root) {
  // The whole tree is searched, because the temporary lies in the destination's folder and not
  // necessarily in the root.
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".zelvane-restore-")) ++n;
  }
  return n;
}

// A container over plaintext in memory; its header may lie about size or
// digest, and a hook runs before every read.
class FakeContainer final : public Container {
public:
  explicit FakeContainer(base::Bytes plain) : data(std::move(plain)) {
    header.PlaintextSize = data.size();
    // Hashes the member, since plain has been moved from by now. Size and digest are truthful
    // until a test alters the header.
    header.PlaintextSHA256 = crypto::Sha256(data);
  }
  base::Result<ContainerHeader> Header() const override {
    if (headerError) return headerError;
    return header;
  }
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    // Runs before the error and the bounds are looked at, so a test can change the disk at a
    // chosen offset in the middle of a copy.
    if (beforeRead) beforeRead(off);
    if (readError) return {0, readError};
    // With 1 MiB + 10 bytes of data, a 1 MiB read at offset 1 MiB ends at the data's end and
    // returns 10 bytes together with ErrEOF; the next read returns none. A read that exactly fills
    // the buffer reports no end, even when it stops at the last byte.
    const auto end = std::min<std::size_t>(data.size(), static_cast<std::size_t>(off) + buf.size());
    if (static_cast<std::size_t>(off) >= end) return {0, base::ErrEOF};
    std::copy(data.begin() + off, data.begin() + static_cast<std::ptrdiff_t>(end), buf.begin());
    const std::size_t n = end - static_cast<std::size_t>(off);
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

  base::Bytes data;
  ContainerHeader header;
  base::Error headerError;
  base::Error readError;
  std::function<void(std::int64_t)> beforeRead;
};

// The function holds a pointer to this object, so the object must stay in place until the restore
// has returned.
struct Progress {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressFunc func() {
    return [this](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); };
  }
};

const base::Context kBackground = base::Context::Background();

TEST(ToRootWithProgress, RoundTripFromARealContainer) {
  TempDir dir;
  // Two and a half times the copy buffer, so the last read is a partial one.
  const base::Bytes plain = pattern(static_cast<std::size_t>(2 * MiB + MiB / 2));
  // Encrypt into a file, then open it as the restore source.
  auto out = base::File::Open(dir / "clip.bak", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out.ok());
  base::BytesReader src(plain);
  cryptofile::EncryptOptions opts;
  opts.Key = cryptofile::Key::CopyOf(base::Bytes(32, 7));
  // A quarter of the copy buffer: a full read by the writer spans several encrypted chunks of the
  // source.
  opts.ChunkSize = 256 * 1024;
  auto enc = cryptofile::Encrypt(kBackground, &src, &*out, plain.size(), opts);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  auto size = out->Size();
  ASSERT_TRUE(size.ok());
  auto file = cryptofile::Open(&*out, *size, opts.Key);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // The adapter refers to the opened file and does not own it, so file has to stay alive through
  // the restore.
  CryptofileContainer container(**file);

  fs::create_directories(dir / "dest");
  Progress progress;
  // Backslash and slash are mixed on purpose: both separate folders, and the result below has
  // slashes throughout.
  auto r = ToRootWithProgress(&kBackground, &container, dir / "dest", "Films\\2024/clip.mp4", progress.func());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Path, dir / "dest/Films/2024/clip.mp4");
  EXPECT_EQ(r->Size, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(r->SHA256, crypto::Sha256(plain));
  const std::string written = slurp(r->Path);
  EXPECT_TRUE(base::Bytes(written.begin(), written.end()) == plain);
  const std::int64_t total = static_cast<std::int64_t>(plain.size());
  // One call before the first read, then one after each chunk. With total = 2621440 the counts are
  // 0, 1048576, 2097152 and 2621440.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                {0, total}, {MiB, total}, {2 * MiB, total}, {total, total}}));
  // The published file and the re-created folders take the default modes.
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  // The temporary began as 0600, so equality shows that the mode was changed before publishing.
  EXPECT_EQ(st.st_mode & 07777, platform::DefaultFileMode());
  ASSERT_EQ(::stat((dir / "dest/Films/2024").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, platform::DefaultFolderMode());
  EXPECT_EQ(temporaries(dir / "dest"), 0);
}

TEST(ToRootWithProgress, EmptyPlaintextGivesAnEmptyFile) {
  TempDir dir;
  FakeContainer c({});
  Progress progress;
  auto r = ToRootWithProgress(&kBackground, &c, dir.path(), "empty.mp4", progress.func());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(fs::file_size(dir / "empty.mp4"), 0u);
  // The copy loop does not run for a size of 0, which leaves just the opening call. The digest is
  // still compared, against that of empty input.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
  EXPECT_EQ(r->SHA256, crypto::Sha256({}));
}

TEST(ToRootWithProgress, NeverOverwritesAnything) {
  TempDir dir;
  std::ofstream(dir / "file.mp4") << "mine";
  fs::create_directory(dir / "folder.mp4");
  // The link's target does not exist, so a check that followed links would report the name as
  // free.
  ASSERT_EQ(::symlink("nowhere", (dir / "link.mp4").c_str()), 0);
  std::ofstream(dir / "Case.MP4") << "mine";
  FakeContainer c(pattern(100));
  // The last two names exist in no such spelling; both fold to the same name as "Case.MP4".
  for (const char* rel : {"file.mp4", "folder.mp4", "link.mp4", "case.mp4", "CASE.mp4"}) {
    auto r = ToRootWithProgress(&kBackground, &c, dir.path(), rel, nullptr);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error(), ErrRestoreDestinationExists) << rel;
  }
  EXPECT_EQ(slurp(dir / "file.mp4"), "mine");
  EXPECT_EQ(slurp(dir / "Case.MP4"), "mine");
  EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(ToRootWithProgress, NeverCreatesACaseTwinOfAFolder) {
  TempDir dir;
  fs::create_directories(dir / "films/old");
  std::ofstream(dir / "films/old/a.mp4") << "mine";
  FakeContainer c(pattern(100));
  // The twin is met at the first level in two rows and at the second level in the last, where
  // "films" itself matches exactly. The middle row has a further new folder below the twin, which
  // must not be made either.
  for (const char* rel : {"Films\\x.mp4", "FILMS/new/x.mp4", "films/OLD/x.mp4"}) {
    auto r = ToRootWithProgress(&kBackground, &c, dir.path(), rel, nullptr);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error(), ErrRestoreDestinationExists) << rel;
  }
  EXPECT_FALSE(fs::exists(dir / "Films"));
  EXPECT_FALSE(fs::exists(dir / "FILMS"));
  EXPECT_FALSE(fs::exists(dir / "films/OLD"));
  EXPECT_EQ(temporaries(dir.path()), 0);
  // The exact names are used, and new folders beside them are made.
  auto ok = ToRootWithProgress(&kBackground, &c, dir.path(), "films/old/New/x.mp4", nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Path, dir / "films/old/New/x.mp4");
}

TEST(ToRootWithProgress, RefusesWhatLeavesTheRoot) {
  TempDir dir;
  fs::create_directory(dir / "root");
  std::ofstream(dir / "file") << "";
  // Points from inside the root to the folder above it; it is used further down, after the paths
  // that can be refused as text.
  ASSERT_EQ(::symlink("..", (dir / "root/up").c_str()), 0);
  FakeContainer c(pattern(10));
  // "a/../../x.mp4" reduces to "../x.mp4", one level above the root. The others are the empty
  // path, the root itself, drive letters and network shares, with either separator where that
  // applies. A lone backslash is the root again.
  for (const char* rel : {"", ".", "..", "a/../../x.mp4", "a\\..\\..\\x.mp4", "C:x.mp4", "C:\\x.mp4",
                          "\\\\srv\\share\\x.mp4", "//srv/share/x.mp4", "\\"}) {
    auto r = ToRootWithProgress(&kBackground, &c, dir / "root", rel, nullptr);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error(), ErrRestoreOutsideRoot) << rel;
  }
  // An empty root, a root that is a file and a root that does not exist give the same error.
  for (const std::string& root : {std::string(), dir / "file", dir / "missing"}) {
    auto r = ToRootWithProgress(&kBackground, &c, root, "x.mp4", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrRestoreOutsideRoot) << root;
  }
  // Relative roots are refused even where the working folder holds them.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* rel : {".", "root", "./root"}) {
    auto r = ToRootWithProgress(&kBackground, &c, rel, "x.mp4", nullptr);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(base::Is(r.error(), ErrRestoreOutsideRoot)) << rel;
    EXPECT_EQ(r.error().Text(), "restore: root path is not absolute");
    EXPECT_FALSE(confinedPath(rel, "x.mp4").ok());
  }
  // The working folder belongs to the whole process; it is moved out of the temporary folder
  // before that is removed.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_FALSE(fs::exists(dir / "x.mp4"));
  EXPECT_FALSE(fs::exists(dir / "root/x.mp4"));
  EXPECT_EQ(ToRootWithProgress(nullptr, &c, dir / "root", "x.mp4", nullptr).error(), ErrRestoreOutsideRoot);
  EXPECT_EQ(ToRootWithProgress(&kBackground, nullptr, dir / "root", "x.mp4", nullptr).error(), ErrRestoreOutsideRoot);
  // A link inside the root is never followed out of it.
  auto viaLink = ToRootWithProgress(&kBackground, &c, dir / "root", "up/x.mp4", nullptr);
  // As text "up/x.mp4" is harmless and passes confine. The refusal comes from the step that opens
  // the folders, hence the different error and prefix.
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(viaLink.error().Text().rfind("restore: create destination directory: ", 0), 0u);
  EXPECT_TRUE(base::Is(viaLink.error(), platform::ErrSymlink));
  EXPECT_FALSE(fs::exists(dir / "x.mp4"));
  // A leading separator means the root itself.
  auto rooted = ToRootWithProgress(&kBackground, &c, dir / "root", "/in.mp4", nullptr);
  ASSERT_TRUE(rooted.ok());
  EXPECT_EQ(rooted->Path, dir / "root/in.mp4");
  // "." is dropped and "b/.." cancels out, which leaves "a/c.mp4".
  EXPECT_EQ(confinedPath(dir / "root", "a/./b/../c.mp4").value(), dir / "root/a/c.mp4");
}

TEST(ToRootWithProgress, CancelledBetweenChunks) {
  TempDir dir;
  FakeContainer c(pattern(static_cast<std::size_t>(3 * MiB)));
  auto [ctx, cancel] = base::WithCancel(kBackground);
  // clang 14 cannot capture a structured binding implicitly.
  auto r = ToRootWithProgress(&ctx, &c, dir.path(), "a/b.mp4", [&cancel = cancel](std::int64_t done, std::int64_t) {
    // Called after the first chunk of three has been written; the loop sees the cancelled context
    // before it reads the second.
    if (done == MiB) cancel();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "restore: cancelled: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_FALSE(fs::exists(dir / "a/b.mp4"));
  EXPECT_EQ(temporaries(dir.path()), 0);
  // The folder chain stays.
  EXPECT_TRUE(fs::is_directory(dir / "a"));
}

TEST(ToRootWithProgress, StreamShorterThanTheHeaderSays) {
  TempDir dir;
  FakeContainer c(pattern(static_cast<std::size_t>(MiB + 10)));
  c.header.PlaintextSize = 3 * MiB;
  Progress progress;
  auto r = ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", progress.func());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrPlaintextAuthenticationFailed);
  // The reads give 1 MiB, then 10 bytes, then nothing while the header still promises more. The
  // failure therefore comes after the progress for the last real byte.
  EXPECT_EQ(progress.calls.back().first, MiB + 10);
  EXPECT_FALSE(fs::exists(dir / "x.mp4"));
  EXPECT_EQ(temporaries(dir.path()), 0);

  // 2^63 is the smallest size that does not fit a signed 64-bit number, so it is refused before
  // the copy starts.
  c.header.PlaintextSize = std::uint64_t(1) << 63;
  EXPECT_EQ(ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", nullptr).error(), ErrPlaintextAuthenticationFailed);
}

TEST(ToRootWithProgress, WrongDigestFailsOnlyAfterEveryByte) {
  TempDir dir;
  FakeContainer c(pattern(static_cast<std::size_t>(2 * MiB)));
  // One bit in the last byte of the digest, so a comparison that stopped early would miss it.
  c.header.PlaintextSHA256[31] ^= 1;
  Progress progress;
  auto r = ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", progress.func());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrPlaintextAuthenticationFailed);
  // Full progress shows that the digest was judged after the whole content, not on the way.
  EXPECT_EQ(progress.calls.back(), std::make_pair(2 * MiB, 2 * MiB));
  EXPECT_FALSE(fs::exists(dir / "x.mp4"));
  EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(ToRootWithProgress, DestinationCreatedMidWriteIsNotReplaced) {
  // The exact name would be caught by the rename itself. "X.MP4" would not, so the second search
  // for a folded name has to find it.
  for (const char* intruder : {"x.mp4", "X.MP4"}) {
    TempDir dir;
    FakeContainer c(pattern(static_cast<std::size_t>(2 * MiB)));
    // The read at offset 1 MiB is the second one, after the first check for an occupied name has
    // passed and part of the temporary has been written.
    c.beforeRead = [&](std::int64_t off) {
      if (off == MiB) std::ofstream(dir / intruder) << "theirs";
    };
    auto r = ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", nullptr);
    ASSERT_FALSE(r.ok()) << intruder;
    EXPECT_EQ(r.error(), ErrRestoreDestinationExists) << intruder;
    EXPECT_EQ(slurp(dir / intruder), "theirs");
    EXPECT_EQ(temporaries(dir.path()), 0);
  }
}

TEST(ToRootWithProgress, ErrorsOfTheSourceAndTheDisk) {
  TempDir dir;
  FakeContainer c(pattern(1000));
  c.headerError = base::NewError("cryptofile: file is closed");
  // A header error comes back unchanged, whereas the read error below gets the "restore: decrypt:
  // " prefix and can still be found with base::Is.
  EXPECT_EQ(ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", nullptr).error(), c.headerError);
  c.headerError = {};
  c.readError = base::NewError("cryptofile: authentication failed");
  auto bad = ToRootWithProgress(&kBackground, &c, dir.path(), "x.mp4", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "restore: decrypt: cryptofile: authentication failed");
  EXPECT_TRUE(base::Is(bad.error(), c.readError));
  EXPECT_EQ(temporaries(dir.path()), 0);

  // A disk that fills up: writes past the size limit fail with EFBIG.
  c.readError = {};
  FakeContainer big(pattern(static_cast<std::size_t>(2 * MiB)));
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
  // writer can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit lim {}, saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  lim = saved;
  // Only the soft limit is lowered, since an ordinary process could not raise the hard one again.
  // The first chunk of 1 MiB just fits and the second fails.
  lim.rlim_cur = static_cast<rlim_t>(MiB);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto full = ToRootWithProgress(&kBackground, &big, dir.path(), "big.mp4", nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  // The limit and the signal action are restored before this check, because a failed ASSERT
  // returns at once and would leave them in force for later tests.
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text().rfind("restore: write plaintext: ", 0), 0u) << full.error().Text();
  EXPECT_EQ(base::ErrnoOf(full.error()), EFBIG);
  EXPECT_EQ(temporaries(dir.path()), 0);

  // A destination folder that cannot be made.
  std::ofstream(dir / "plain") << "";
  // "plain" is an ordinary file, so it can be neither entered nor made as a folder.
  auto notDir = ToRootWithProgress(&kBackground, &c, dir.path(), "plain/x.mp4", nullptr);
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Text().rfind("restore: create destination directory: ", 0), 0u);
  EXPECT_EQ(base::ErrnoOf(notDir.error()), ENOTDIR);
}

class FixedRandom final : public base::Reader {
public:
  // Fills the whole buffer with the same byte, so each attempt yields the same temporary name.
  base::IOResult Read(base::MutableByteView buf) override {
    for (auto& b : buf) b = 0x5a;
    return {buf.size(), {}};
  }
};

class BrokenRandom final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::NewError("no entropy")}; }
};

TEST(CreateTemp, NamesCollisionsAndRandomFailures) {
  TempDir dir;
  auto root = platform::ConfinedRoot::Open(dir.path());
  ASSERT_TRUE(root.ok());
  auto folder = root->OpenDir("");
  ASSERT_TRUE(folder.ok());
  FixedRandom fixed;
  auto first = createTemp(*folder, &fixed);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->name, ".zelvane-restore-5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a.restore.tmp");
  struct stat st {};
  ASSERT_EQ(::fstat(first->file.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first file still exists and the source repeats its name, so all 16 attempts meet EEXIST.
  auto again = createTemp(*folder, &fixed);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "restore: temporary name collision limit reached");
  BrokenRandom broken;
  auto noRandom = createTemp(*folder, &broken);
  ASSERT_FALSE(noRandom.ok());
  // Only the prefix is compared; the text of the source's own error follows it.
  EXPECT_EQ(noRandom.error().Text().rfind("restore: random temporary name: ", 0), 0u);
}

class StuckWriter final : public base::Writer {
public:
  // Reports neither progress nor an error. Without the check for zero bytes, writeFull would call
  // it for ever.
  base::IOResult Write(base::ByteView) override { return {0, {}}; }
};

TEST(WriteFull, NoProgressIsAShortWrite) {
  StuckWriter w;
  const std::uint8_t b[1] = {1};
  EXPECT_EQ(writeFull(w, b).error(), base::ErrShortWrite);
  // The same byte goes through a working writer, so the refusal above is due to the stuck one and
  // not to the data.
  base::BytesWriter ok;
  EXPECT_TRUE(writeFull(ok, b).ok());
  EXPECT_EQ(ok.bytes().size(), 1u);
}

}  // namespace
}  // namespace zelvane::restore
