#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include "base/file.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/tasks.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"

namespace zelvane::cryptofile {
namespace {

using base::Is;
using testing::KeyFromByte;
using testing::MemFile;
using testing::Pattern;

constexpr std::uint32_t kCS = 16;

// A protected file made with a known random source, so the test knows its
// file key (the first 32 random bytes, since the asset id is given).
struct Sample {
  base::Bytes plain;
  base::Bytes file;
  Key vault = KeyFromByte(1);
  Key fileKey;
  std::int64_t preamble = 0;

  base::Result<std::unique_ptr<File>> open(const base::Bytes* bytes = nullptr) const {
    reader = std::make_unique<base::BytesReader>(bytes ? *bytes : file);
    return Open(reader.get(), static_cast<std::int64_t>((bytes ? *bytes : file).size()), vault);
  }
  mutable std::unique_ptr<base::BytesReader> reader;
};

Sample makeSample(std::size_t size, std::uint32_t cs = kCS, const char* seed = "sample",
                  std::string originalName = "x.mkv") {
  Sample s;
  s.plain = Pattern(size, static_cast<std::uint32_t>(size) + 7);
  testing::DeterministicRandom random(seed);
  testing::DeterministicRandom peek(seed);
  peek.Read(s.fileKey.span());
  testing::SourceReader src(s.plain);
  MemFile out;
  EncryptOptions o;
  o.Key = s.vault.Clone();
  o.ChunkSize = cs;
  o.Random = &random;
  o.Header.AssetID[0] = 1;
  o.Header.OriginalName = std::move(originalName);
  auto res = Encrypt(base::Context::Background(), &src, &out, size, o);
  EXPECT_TRUE(res.ok());
  s.file = std::move(out.data);
  s.preamble = static_cast<std::int64_t>(176 + base::GetLE32(s.file.data() + 24));
  return s;
}

// Rebuilds the preamble after changing the envelope or the decoded header,
// re-wrapping and re-sealing so that authentication still passes.
base::Bytes reseal(const Sample& s, const std::function<void(publicEnvelope&)>& envEdit,
                   const std::function<void(base::Bytes&)>& headerEdit) {
  auto env = parsePublicEnvelope(base::ByteView(s.file.data(), 128));
  EXPECT_TRUE(env.ok());
  auto gcm = newGCM(s.fileKey.view());
  base::ByteView sealed(s.file.data() + 176, env->PrivateLength);
  auto plain = gcm->Open(env->PrivateNonce, sealed, base::ByteView(s.file.data(), 128));
  EXPECT_TRUE(plain.ok());
  base::Bytes header(plain->view().begin(), plain->view().end());
  headerEdit(header);
  publicEnvelope e = *env;
  e.PrivateLength = static_cast<std::uint32_t>(header.size() + 16);
  envEdit(e);
  EnvelopeBytes eb = e.marshal();
  auto vault = newGCM(s.vault.view());
  base::Bytes out(eb.begin(), eb.end());
  auto wrapped = vault->Seal(e.WrapNonce, s.fileKey.view(), eb);
  out.insert(out.end(), wrapped->begin(), wrapped->end());
  auto sealedHeader = gcm->Seal(e.PrivateNonce, header, eb);
  out.insert(out.end(), sealedHeader->begin(), sealedHeader->end());
  out.insert(out.end(), s.file.begin() + s.preamble, s.file.end());
  return out;
}

void noEnv(publicEnvelope&) {}
void noHeader(base::Bytes&) {}

TEST(Open, SizeRules) {
  Sample s = makeSample(40);
  ASSERT_TRUE(s.open().ok());
  base::Bytes longer = s.file;
  longer.push_back(0);
  EXPECT_EQ(s.open(&longer).error(), ErrInvalidFormat);
  base::Bytes shorter(s.file.begin(), s.file.end() - 1);
  EXPECT_EQ(s.open(&shorter).error(), ErrInvalidFormat);
  base::Bytes tiny(s.file.begin(), s.file.begin() + 191);
  EXPECT_EQ(s.open(&tiny).error(), ErrInvalidFormat);
  // Cut at every record boundary, and inside the preamble.
  for (std::size_t cut : {std::size_t{192}, static_cast<std::size_t>(s.preamble) - 1,
                          static_cast<std::size_t>(s.preamble), static_cast<std::size_t>(s.preamble) + 36,
                          static_cast<std::size_t>(s.preamble) + 72}) {
    base::Bytes b(s.file.begin(), s.file.begin() + cut);
    EXPECT_EQ(s.open(&b).error(), ErrInvalidFormat) << cut;
  }
  EXPECT_EQ(Open(nullptr, 500, s.vault).error(), ErrInvalidFormat);
  Key wrong = KeyFromByte(2);
  base::BytesReader r(s.file);
  EXPECT_EQ(Open(&r, static_cast<std::int64_t>(s.file.size()), wrong).error(), ErrAuthenticationFailed);
}

TEST(Open, EveryPreambleByteIsProtected) {
  Sample s = makeSample(40);
  // Bytes that parsing checks give its error; all others, and every byte of
  // the wrapped key and the sealed header, fail authentication.
  for (std::int64_t at = 0; at < s.preamble; ++at) {
    base::Bytes b = s.file;
    b[at] ^= 0x01;
    base::Error err = s.open(&b).error();
    ASSERT_TRUE(err) << at;
    // Chunk sizes stay in range, so the changed envelope fails to unwrap the
    // key; most private lengths move the preamble past the file's end.
    base::Error want = ErrAuthenticationFailed;
    if (at < 8 || (at >= 10 && at < 16) || (at >= 20 && at < 24) || (at >= 25 && at < 32)) want = ErrInvalidFormat;
    if (at == 8 || at == 9) want = ErrUnsupportedFormatVersion;
    EXPECT_TRUE(Is(err, want)) << at << ": " << err.Text();
  }
}

TEST(Open, CraftedHeadersAndCounts) {
  Sample s = makeSample(40);
  base::Bytes same = reseal(s, noEnv, noHeader);
  ASSERT_TRUE(s.open(&same).ok());
  base::Bytes trailing = reseal(s, noEnv, [](base::Bytes& h) { h.push_back(0); });
  EXPECT_EQ(s.open(&trailing).error(), ErrInvalidPrivateHeader);
  base::Bytes version = reseal(s, noEnv, [](base::Bytes& h) { base::PutLE16(h.data() + 8, 2); });
  EXPECT_EQ(s.open(&version).error(), ErrUnsupportedFormatVersion);
  base::Bytes count = reseal(s, [](publicEnvelope& e) { e.ChunkCount = 4; }, noHeader);
  EXPECT_EQ(s.open(&count).error(), ErrInvalidFormat);
  // A plaintext size that disagrees with the records present.
  base::Bytes size = reseal(s, noEnv, [](base::Bytes& h) { base::PutLE64(h.data() + 12, 41); });
  EXPECT_EQ(s.open(&size).error(), ErrInvalidFormat);
}

// The preamble is read in one read of the first 4 KiB (the whole file when
// smaller), and two when a long header does not fit: a key ring then tries
// wrong keys and the right one against it with no read of the file, and the
// File reads its chunks from the same reader.
TEST(ReadPreamble, OnceForEveryKeyTried) {
  struct Case {
    const char* name;
    std::size_t plain;
    std::string originalName;
    int reads;
  };
  const Case cases[] = {
      {"file smaller than the first read", 40, "x.mkv", 1},
      {"preamble inside the first read", 8000, "x.mkv", 1},
      {"preamble longer than the first read", 40, std::string(4000, 'n'), 2},
  };
  for (const Case& c : cases) {
    const Sample s = makeSample(c.plain, kCS, "sample", c.originalName);
    testing::FaultyReaderAt r(s.file);
    auto p = ReadPreamble(&r, static_cast<std::int64_t>(s.file.size()));
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(r.reads, c.reads) << c.name;
    EXPECT_EQ(r.longest, std::min<std::size_t>(s.file.size(), 4096)) << c.name;
    EXPECT_TRUE(p->NamedKey().Found) << c.name;
    EXPECT_EQ(p->NamedKey().ID, DeriveKeyID(s.vault)) << c.name;
    for (std::uint8_t wrong : {2, 3, 4}) {
      EXPECT_EQ(Open(*p, KeyFromByte(wrong)).error(), ErrAuthenticationFailed) << c.name;
    }
    auto f = Open(*p, s.vault);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(r.reads, c.reads) << c.name;
    EXPECT_EQ((*f)->Header()->OriginalName, c.originalName) << c.name;
    base::Bytes back(c.plain);
    EXPECT_EQ((*f)->ReadAt(back, 0).n, c.plain) << c.name;
    EXPECT_EQ(back, s.plain) << c.name;
  }
}

// A fault of the preamble is reported where an open meets it: the envelope's
// by the read, the wrapped key's before any key is tried, the sealed
// header's only once a key unwraps. So wrong keys still report a wrong key
// where the file past the wrapped key cannot be read.
TEST(ReadPreamble, FaultsAreMetWhereTheOpenMeetsThem) {
  const Sample s = makeSample(40);
  auto flip = [](std::size_t at) { return [at](base::Bytes& b) { b[at] ^= 0x01; }; };
  auto cut = [](std::int64_t to) { return [to](base::Bytes& b) { b.resize(static_cast<std::size_t>(to)); }; };
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit;
    std::int64_t sizeChange;  // the size given against the bytes there
    std::int64_t failFrom;
    base::Error read;  // ReadPreamble's, or none
    base::Error right, wrong;
  };
  const Case cases[] = {
      {"too small for a container", cut(191), 0, INT64_MAX, ErrInvalidFormat, {}, {}},
      {"envelope unreadable", noHeader, 0, 100, ErrInvalidFormat, {}, {}},
      {"envelope damaged", flip(3), 0, INT64_MAX, ErrInvalidFormat, {}, {}},
      {"cut inside the sealed header", cut(s.preamble - 1), 0, INT64_MAX, {}, ErrInvalidFormat, ErrInvalidFormat},
      {"unreadable past the envelope", noHeader, 0, 150, {}, ErrInvalidFormat, ErrInvalidFormat},
      {"unreadable past the wrapped key", noHeader, 0, 180, {}, ErrInvalidFormat, ErrAuthenticationFailed},
      {"damaged wrapped key", flip(140), 0, INT64_MAX, {}, ErrAuthenticationFailed, ErrAuthenticationFailed},
      {"damaged sealed header", flip(200), 0, INT64_MAX, {}, ErrAuthenticationFailed, ErrAuthenticationFailed},
      {"size one more than the file", noHeader, 1, INT64_MAX, {}, ErrInvalidFormat, ErrAuthenticationFailed},
      {"size one less than the file", noHeader, -1, INT64_MAX, {}, ErrInvalidFormat, ErrAuthenticationFailed},
  };
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    c.edit(b);
    testing::FaultyReaderAt r(b, c.failFrom);
    const std::int64_t size = static_cast<std::int64_t>(b.size()) + c.sizeChange;
    EXPECT_TRUE(Is(Open(&r, size, s.vault).error(), c.read ? c.read : c.right)) << c.name;
    auto p = ReadPreamble(&r, size);
    if (c.read) {
      EXPECT_TRUE(Is(p.error(), c.read)) << c.name;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_TRUE(Is(Open(*p, KeyFromByte(2)).error(), c.wrong)) << c.name;
    EXPECT_TRUE(Is(Open(*p, s.vault).error(), c.right)) << c.name;
  }
}

TEST(ReadAt, ContractAtTheEdges) {
  Sample s = makeSample(40);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  File& file = **f;
  std::array<std::uint8_t, 10> ten{};
  base::IOResult r = file.ReadAt(ten, 40);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::ErrEOF);
  r = file.ReadAt(ten, 39);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.err, base::ErrEOF);
  EXPECT_EQ(ten[0], s.plain[39]);
  r = file.ReadAt(ten, 30);
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  r = file.ReadAt(base::MutableByteView(), 1000);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(file.ReadAt(ten, -1).err, ErrInvalidRange);
  // Every offset and length agrees with the plaintext, across boundaries.
  for (std::size_t off = 0; off < 40; ++off) {
    for (std::size_t len : {1, 2, 15, 16, 17, 33}) {
      base::Bytes buf(len);
      r = file.ReadAt(buf, static_cast<std::int64_t>(off));
      std::size_t n = std::min(len, 40 - off);
      ASSERT_EQ(r.n, n) << off << "+" << len;
      EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + n), base::Bytes(s.plain.begin() + off, s.plain.begin() + off + n));
    }
  }
}

TEST(ReadAt, DamagedChunksAndRecords) {
  Sample s = makeSample(40);
  const std::size_t second = s.preamble + 36;
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> damage;
    base::Error want;
  };
  const Sample other = makeSample(40, kCS, "another file");
  const std::vector<Case> cases = {
      {"ciphertext byte", [&](base::Bytes& b) { b[second + 4] ^= 0x80; }, ErrAuthenticationFailed},
      {"tag byte", [&](base::Bytes& b) { b[second + 35] ^= 0x01; }, ErrAuthenticationFailed},
      {"length field", [&](base::Bytes& b) { b[second] ^= 0x01; }, ErrInvalidFormat},
      {"records swapped",
       [&](base::Bytes& b) { std::swap_ranges(b.begin() + s.preamble, b.begin() + s.preamble + 36, b.begin() + second); },
       ErrAuthenticationFailed},
      {"record from another file",
       [&](base::Bytes& b) { std::copy_n(other.file.begin() + other.preamble + 36, 36, b.begin() + second); },
       ErrAuthenticationFailed},
  };
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    c.damage(b);
    auto f = s.open(&b);
    ASSERT_TRUE(f.ok()) << c.name;  // chunks are checked only when read
    File& file = **f;
    base::Bytes buf(40, 0xAA);
    base::IOResult r = file.ReadAt(buf, 0);
    const bool firstIntact = std::string(c.name) != "records swapped";
    EXPECT_EQ(r.n, firstIntact ? 16u : 0u) << c.name;
    EXPECT_TRUE(Is(r.err, c.want)) << c.name << ": " << r.err.Text();
    // Nothing of the failed chunk is left in the buffer.
    for (std::size_t i = r.n; i < 40; ++i) EXPECT_TRUE(buf[i] == 0 || buf[i] == 0xAA) << c.name << " " << i;
    EXPECT_TRUE(Is(file.Verify(base::Context::Background()).error(), c.want)) << c.name;
    // The last chunk is untouched and still reads.
    base::Bytes tail(8);
    EXPECT_EQ(file.ReadAt(tail, 32).n, 8u) << c.name;
  }
  // A damaged last chunk fails only where it is read.
  base::Bytes b = s.file;
  b[b.size() - 1] ^= 0x01;
  auto f = s.open(&b);
  ASSERT_TRUE(f.ok());
  base::Bytes head(32);
  EXPECT_EQ((*f)->ReadAt(head, 0).n, 32u);
  EXPECT_EQ((*f)->ReadAt(head, 20).err, ErrAuthenticationFailed);
  EXPECT_EQ((*f)->Verify(base::Context::Background()).error(), ErrAuthenticationFailed);
}

// A slow positioned source (each call sleeps, so that a read shared with
// another core is surely shared) whose reads of one byte fail.
class SlowReaderAt final : public base::ReaderAt {
public:
  SlowReaderAt(base::ByteView data, std::int64_t failAt) : data_(data), failAt_(failAt) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (off <= failAt_ && failAt_ < off + static_cast<std::int64_t>(buf.size())) {
      return {0, base::NewError("injected pread failure")};
    }
    return base::BytesReader(data_).ReadAt(buf, off);
  }
  mutable std::atomic<int> calls{0};

private:
  base::ByteView data_;
  std::int64_t failAt_;
};

// Chunks large enough to be read in pieces beside their decryption (on a
// free core): whole chunks come back intact, and a damaged byte or a failed
// read in any piece fails the chunk with nothing of it left in the buffer.
TEST(ReadAt, LargeChunksReadInPiecesBesideTheirDecryption) {
  constexpr std::uint32_t kBig = 1u << 20;
  const Sample s = makeSample(2 * kBig + kBig / 2, kBig);
  const std::int64_t second = s.preamble + kBig + 20;  // record of chunk 1
  struct Case {
    const char* name;
    std::int64_t flip;      // byte flipped, or -1
    std::int64_t failAt;    // reads of this byte fail
    base::Error want;       // for chunk 1; none: every chunk reads
  };
  const std::int64_t never = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"intact", -1, never, base::Error()},
      {"first piece", second + 4 + 100, never, ErrAuthenticationFailed},
      {"last piece", second + 4 + kBig - 1, never, ErrAuthenticationFailed},
      {"tag", second + 4 + kBig + 3, never, ErrAuthenticationFailed},
      {"read of a middle piece fails", -1, second + 4 + kBig / 2 + 1, ErrInvalidFormat},
  };
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    if (c.flip >= 0) b[static_cast<std::size_t>(c.flip)] ^= 0x10;
    SlowReaderAt src(b, c.failAt);
    auto f = Open(&src, static_cast<std::int64_t>(b.size()), s.vault);
    ASSERT_TRUE(f.ok()) << c.name;
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
      const std::size_t at = chunk * kBig;
      const std::size_t n = std::min<std::size_t>(kBig, s.plain.size() - at);
      base::Bytes buf(n, 0xAA);
      base::IOResult r = (*f)->ReadAt(buf, static_cast<std::int64_t>(at));
      if (chunk != 1 || !c.want) {  // reads whole
        ASSERT_EQ(r.n, n) << c.name << " " << chunk << ": " << r.err.Text();
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), s.plain.begin() + static_cast<std::ptrdiff_t>(at)))
            << c.name << " " << chunk;
        continue;
      }
      EXPECT_EQ(r.n, 0u) << c.name;
      EXPECT_TRUE(Is(r.err, c.want)) << c.name << ": " << r.err.Text();
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t x) { return x == 0 || x == 0xAA; })) << c.name;
    }
    // Pieces, not one read of each record's ciphertext (three reads), once
    // the pool's threads wait for work.
    if (!c.want) {
      EXPECT_GT(src.calls.load(), 3 * 3) << c.name;
    }
  }
}

// A large read at a seek authenticates the chunks it covers in part
// straight into the caller's buffer, keeping nothing: the same bytes come
// back, each such read reads its chunk again, and damage anywhere in the
// chunk (before, inside or after the bytes asked for) fails it with nothing
// of it left in the buffer.
TEST(ReadAt, SeeksAuthenticateTheirChunkInTheCallersBuffer) {
  constexpr std::uint32_t kBig = 1u << 20;
  const Sample s = makeSample(2 * kBig + kBig / 2, kBig);
  const std::int64_t second = s.preamble + kBig + 20;  // record of chunk 1
  const std::size_t at = kBig + kBig / 4, n = kBig / 2;  // inside chunk 1
  const std::int64_t spanStart = second + 4 + kBig / 4;
  struct Case {
    const char* name;
    std::int64_t flip;    // byte flipped, or -1
    std::int64_t failAt;  // reads of this byte fail
    base::Error want;
  };
  const std::int64_t never = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"intact", -1, never, base::Error()},
      {"before the span", second + 4 + 10, never, ErrAuthenticationFailed},
      {"inside the span", spanStart + 1000, never, ErrAuthenticationFailed},
      {"after the span", second + 4 + kBig - 1, never, ErrAuthenticationFailed},
      {"tag", second + 4 + kBig + 3, never, ErrAuthenticationFailed},
      {"length field", second, never, ErrInvalidFormat},
      {"read after the span fails", -1, second + 4 + kBig - 5000, ErrInvalidFormat},
  };
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    if (c.flip >= 0) b[static_cast<std::size_t>(c.flip)] ^= 0x10;
    SlowReaderAt src(b, c.failAt);
    auto f = Open(&src, static_cast<std::int64_t>(b.size()), s.vault);
    ASSERT_TRUE(f.ok()) << c.name;
    for (int round = 1; round <= 2; ++round) {
      base::Bytes buf(n, 0xAA);
      base::IOResult r = (*f)->ReadAt(buf, static_cast<std::int64_t>(at));
      EXPECT_EQ((*f)->ChunkReads(), static_cast<std::uint64_t>(round)) << c.name << ": nothing is kept";
      if (!c.want) {
        ASSERT_EQ(r.n, n) << c.name << ": " << r.err.Text();
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), s.plain.begin() + static_cast<std::ptrdiff_t>(at))) << c.name;
        continue;
      }
      EXPECT_EQ(r.n, 0u) << c.name;
      EXPECT_TRUE(Is(r.err, c.want)) << c.name << ": " << r.err.Text();
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t x) { return x == 0 || x == 0xAA; })) << c.name;
    }
  }
}

// Ranges at a seek that want parts of one chunk while it waits for its turn
// in the gate of chunk work: the chunk is authenticated once for all of
// them, each range gets its own bytes, and damage fails every one of them
// with nothing of the chunk left in its buffer.
TEST(ReadAt, RangesWaitingForOneChunkShareItsAuthentication) {
  constexpr std::uint32_t kBig = 1u << 20;
  const Sample s = makeSample(2 * kBig + kBig / 2, kBig);
  const std::int64_t second = s.preamble + kBig + 20;  // record of chunk 1
  struct Range {
    std::size_t at, n;
  };
  // One inside chunk 1, one overlapping its end, and one over the end of
  // chunk 0 and the start of chunk 1. None starts where another ends: that
  // one would continue a stream, not come at a seek.
  const std::vector<Range> ranges = {
      {kBig + kBig / 4, kBig / 2}, {kBig + kBig / 2 + 1000, kBig / 3}, {kBig / 2, kBig}};
  struct Case {
    const char* name;
    std::int64_t flip;  // byte flipped, or -1
  };
  const std::vector<Case> cases = {
      {"intact", -1},
      {"outside every range", second + 4 + 10},
      {"inside two ranges", second + 4 + kBig / 2 + 100},
      {"tag", second + 4 + kBig + 3},
  };
  FairGate& gate = ChunkWorkGate();
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    if (c.flip >= 0) b[static_cast<std::size_t>(c.flip)] ^= 0x10;
    base::BytesReader src(b);
    auto f = Open(&src, static_cast<std::int64_t>(b.size()), s.vault);
    ASSERT_TRUE(f.ok()) << c.name;
    // Every place in the gate is held here, so the first range's chunk
    // waits for its turn until the others have come.
    for (std::size_t k = 0; k < gate.Capacity(); ++k) gate.Enter();
    std::vector<base::Bytes> bufs;
    for (const Range& r : ranges) bufs.emplace_back(r.n, 0xAA);
    std::vector<base::IOResult> got(ranges.size());
    std::vector<std::thread> threads;
    auto start = [&](std::size_t k) {
      threads.emplace_back([&, k] { got[k] = (*f)->ReadAt(bufs[k], static_cast<std::int64_t>(ranges[k].at)); });
    };
    // Waits for what the ranges do while the gate is held, a bounded time:
    // the places are let go whatever happens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto await = [&](const std::function<bool()>& done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return done();
    };
    start(0);
    const bool queued = await([&] { return gate.Waiting() >= 1; });
    start(1);
    start(2);
    const bool joined = await([&] { return (*f)->JoinedChunkReads() >= 2; });
    for (std::size_t k = 0; k < gate.Capacity(); ++k) gate.Leave();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(queued && joined) << c.name << ": " << (*f)->JoinedChunkReads() << " joined";
    EXPECT_EQ((*f)->ChunkReads(), 2u) << c.name << ": chunk 1 once, chunk 0 once";
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      const auto want = s.plain.begin() + static_cast<std::ptrdiff_t>(ranges[k].at);
      if (c.flip < 0) {
        ASSERT_EQ(got[k].n, ranges[k].n) << c.name << " " << k << ": " << got[k].err.Text();
        EXPECT_TRUE(std::equal(bufs[k].begin(), bufs[k].end(), want)) << c.name << " " << k;
        continue;
      }
      EXPECT_TRUE(Is(got[k].err, ErrAuthenticationFailed)) << c.name << " " << k << ": " << got[k].err.Text();
      // The range over two chunks keeps what it took from the intact one.
      const std::size_t kept = ranges[k].at < kBig ? kBig - ranges[k].at : 0;
      EXPECT_EQ(got[k].n, kept) << c.name << " " << k;
      EXPECT_TRUE(std::equal(bufs[k].begin(), bufs[k].begin() + static_cast<std::ptrdiff_t>(kept), want)) << c.name;
      EXPECT_TRUE(std::all_of(bufs[k].begin() + static_cast<std::ptrdiff_t>(kept), bufs[k].end(),
                              [](std::uint8_t x) { return x == 0 || x == 0xAA; }))
          << c.name << " " << k;
    }
  }
}

// Reads [from, size) in pieces of len; false when a byte differs.
bool readPass(const File& file, const base::Bytes& plain, std::size_t from, std::size_t len) {
  base::Bytes buf(len);
  for (std::size_t off = from; off < plain.size(); off += len) {
    base::IOResult r = file.ReadAt(buf, static_cast<std::int64_t>(off));
    const std::size_t n = std::min(len, plain.size() - off);
    if (r.n != n || !std::equal(buf.begin(), buf.begin() + n, plain.begin() + off)) return false;
  }
  return true;
}

TEST(ReadAt, APassReadsEachChunkOnceWhateverThePieceSize) {
  constexpr std::uint32_t cs = 4096;
  constexpr std::size_t kChunks = 12;
  const Sample s = makeSample(kChunks * cs - 100, cs);
  struct Case {
    std::size_t piece, from;
  };
  // Smaller than a chunk, exactly one, straddling boundaries, several chunks
  // per read, and a pass that starts inside a chunk.
  for (Case c : {Case{1000, 0}, Case{cs, 0}, Case{5000, 0}, Case{3 * cs + 1, 0}, Case{64, 777}, Case{cs, 9000}}) {
    auto f = s.open();
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(readPass(**f, s.plain, c.from, c.piece)) << c.piece << "@" << c.from;
    EXPECT_EQ((*f)->ChunkReads(), kChunks - c.from / cs) << c.piece << "@" << c.from;
  }
  // Two passes over one File, taking turns: each still reads every chunk
  // once.
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  base::Bytes a(1500), b(2500);
  const std::size_t bFrom = 5 * cs + 10;
  for (std::size_t i = 0;; ++i) {
    const std::size_t aOff = i * a.size(), bOff = bFrom + i * b.size();
    if (aOff >= s.plain.size() && bOff >= s.plain.size()) break;
    for (auto [buf, off] : {std::pair{&a, aOff}, std::pair{&b, bOff}}) {
      if (off >= s.plain.size()) continue;
      base::IOResult r = (*f)->ReadAt(*buf, static_cast<std::int64_t>(off));
      const std::size_t n = std::min(buf->size(), s.plain.size() - off);
      ASSERT_EQ(r.n, n);
      ASSERT_TRUE(std::equal(buf->begin(), buf->begin() + n, s.plain.begin() + off)) << off;
    }
  }
  EXPECT_EQ((*f)->ChunkReads(), kChunks + (kChunks - bFrom / cs));
}

TEST(LayoutForRange, MapsRangesToRecords) {
  Sample s = makeSample(40);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  const std::int64_t p = s.preamble;
  struct Case {
    std::int64_t off, len;
    RangeLayout want;
  };
  const std::vector<Case> cases = {
      {0, 1, {0, 0, 1, p, p + 35, 36, 1}},
      {15, 2, {0, 1, 2, p, p + 71, 72, 2}},
      {16, 24, {1, 2, 2, p + 36, p + 72 + 27, 64, 24}},
      {39, 1, {2, 2, 1, p + 72, p + 72 + 27, 28, 1}},
  };
  for (const Case& c : cases) {
    auto got = (*f)->LayoutForRange(c.off, c.len);
    ASSERT_TRUE(got.ok()) << c.off;
    EXPECT_EQ(*got, c.want) << c.off << "+" << c.len;
  }
  for (auto [off, len] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, -1}, {-1, 1}, {40, 1}, {39, 2}}) {
    EXPECT_EQ((*f)->LayoutForRange(off, len).error(), ErrInvalidFormat) << off << "+" << len;
  }
  // One chunk of L bytes.
  Sample one = makeSample(7);
  auto g = one.open();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*(*g)->LayoutForRange(0, 1), (RangeLayout{0, 0, 1, one.preamble, one.preamble + 7 + 19, 27, 1}));
}

TEST(File, EmptyPlaintext) {
  Sample s = makeSample(0);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ((*f)->ReadAt(buf, 0).err, base::ErrEOF);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ASSERT_TRUE((*f)->VerifyWithProgress(base::Context::Background(), [&](auto d, auto t) { calls.emplace_back(d, t); }).ok());
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_EQ((*f)->LayoutForRange(0, 1).error(), ErrInvalidFormat);
  // A stored digest other than that of no bytes fails the verification.
  base::Bytes wrong = reseal(s, noEnv, [](base::Bytes& h) { h[20] ^= 1; });
  auto g = s.open(&wrong);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->Verify(base::Context::Background()).error(), ErrAuthenticationFailed);
}

TEST(File, CloseEndsEverything) {
  Sample s = makeSample(40);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  File& file = **f;
  EXPECT_EQ(file.AuthenticatedHeaderBytes(), static_cast<std::uint64_t>(s.preamble));
  EXPECT_EQ(*file.Size(), 40u);
  EXPECT_TRUE(file.Close().ok());
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(file.ReadAt(buf, 0).err, ErrFileClosed);
  EXPECT_EQ(file.AuthenticatedHeaderBytes(), 0u);
  EXPECT_EQ(file.Header().error(), ErrFileClosed);
  EXPECT_EQ(file.Size().error(), ErrFileClosed);
  EXPECT_EQ(file.LayoutForRange(0, 1).error(), ErrFileClosed);
  EXPECT_EQ(file.Verify(base::Context::Background()).error(), ErrFileClosed);
  EXPECT_TRUE(file.Close().ok());
}

TEST(VerifyWithProgress, PiecesProgressAndFailures) {
  // 2.5 MiB in 64 KiB chunks: progress at 0, every MiB and the end.
  constexpr std::size_t kSize = (5u << 20) / 2;
  Sample s = makeSample(kSize, 64u << 10);
  using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const Calls all = {{0, kSize}, {1u << 20, kSize}, {2u << 20, kSize}, {kSize, kSize}};
  {
    auto f = s.open();
    Calls calls;
    ASSERT_TRUE((*f)->VerifyWithProgress(base::Context::Background(), [&](auto d, auto t) { calls.emplace_back(d, t); }).ok());
    EXPECT_EQ(calls, all);
  }
  {
    // A damaged chunk in the second MiB fails before progress passes it.
    base::Bytes b = s.file;
    b[s.preamble + 20 * ((64 << 10) + 20) + 100] ^= 1;
    auto f = s.open(&b);
    Calls calls;
    EXPECT_EQ((*f)->VerifyWithProgress(base::Context::Background(), [&](auto d, auto t) { calls.emplace_back(d, t); }).error(),
              ErrAuthenticationFailed);
    EXPECT_EQ(calls, Calls(all.begin(), all.begin() + 2));
  }
  {
    auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
    base::CancelFunc cancel = cancelFn;  // a lambda may not capture a binding
    auto f = s.open();
    Calls calls;
    base::Error err = (*f)->VerifyWithProgress(ctx, [&](auto d, auto t) {
      calls.emplace_back(d, t);
      if (d == (1u << 20)) cancel();
    }).error();
    EXPECT_TRUE(Is(err, ErrOperationCancelled));
    EXPECT_EQ(calls.size(), 2u);
  }
  {
    auto f = s.open();
    File& file = **f;
    base::Error err = file.VerifyWithProgress(base::Context::Background(), [&](auto d, auto) {
      if (d == (1u << 20)) (void)file.Close();
    }).error();
    EXPECT_EQ(err, ErrFileClosed);
  }
  {
    // Every chunk authenticates but the stored digest is not theirs.
    Sample small = makeSample(40);
    base::Bytes wrong = reseal(small, noEnv, [](base::Bytes& h) { h[51] ^= 1; });
    auto f = small.open(&wrong);
    ASSERT_TRUE(f.ok());
    base::Bytes all40(40);
    EXPECT_EQ((*f)->ReadAt(all40, 0).n, 40u);
    EXPECT_EQ((*f)->Verify(base::Context::Background()).error(), ErrAuthenticationFailed);
  }
}

TEST(InspectKeyID, MarkerAndRefusals) {
  Sample s = makeSample(40);
  base::BytesReader r(s.file);
  auto id = InspectKeyID(&r, static_cast<std::int64_t>(s.file.size()));
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(id->Found);
  EXPECT_EQ(id->ID, DeriveKeyID(s.vault));
  // A file whose padding lacks the marker names no key and still opens.
  base::Bytes unnamed = reseal(s, [](publicEnvelope& e) { e.Padding[0] = 'X'; }, noHeader);
  base::BytesReader u(unnamed);
  id = InspectKeyID(&u, static_cast<std::int64_t>(unnamed.size()));
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(id->Found);
  EXPECT_EQ(id->ID, KeyID{});
  EXPECT_TRUE(s.open(&unnamed).ok());
  base::Bytes bad = s.file;
  bad[0] = 'Y';
  base::BytesReader b(bad);
  EXPECT_EQ(InspectKeyID(&b, static_cast<std::int64_t>(bad.size())).error(), ErrInvalidFormat);
  EXPECT_EQ(InspectKeyID(&r, 191).error(), ErrInvalidFormat);
  EXPECT_EQ(InspectKeyID(nullptr, 1000).error(), ErrInvalidFormat);
}

// Many passes over one File at once, each in pieces smaller than a chunk:
// read-aheads race with the readers that take, consume and give back their
// slots (more streams than kept slots). Every byte comes back right.
TEST(File, ConcurrentPassesWithReadAhead) {
  constexpr std::uint32_t cs = 4096;
  const Sample s = makeSample(64 * cs + 77, cs);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t from = static_cast<std::size_t>((t * 5 + round * 7) % 60) * cs + static_cast<std::size_t>(t);
        if (!readPass(**f, s.plain, from, 700 + static_cast<std::size_t>(t) * 100)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// Reads a pass over [from, from + len) in pieces of piece; false when a
// byte differs or the pass ends wrong.
bool readThroughPass(const File& file, const base::Bytes& plain, std::size_t from, std::size_t len,
                     std::size_t piece) {
  auto pass = file.OpenPass(static_cast<std::int64_t>(from), static_cast<std::int64_t>(len));
  if (!pass) return false;
  const std::size_t end = std::min(from + len, plain.size());
  base::Bytes buf(piece);
  for (std::size_t off = from; off < end;) {
    base::IOResult r = pass->Read(buf);
    if (r.err || r.n == 0 || !std::equal(buf.begin(), buf.begin() + r.n, plain.begin() + off)) return false;
    off += r.n;
  }
  return pass->Read(buf).err == base::ErrEOF;
}

// Many ranges over one File at once, each in pieces far smaller than a
// chunk, with far more streams than kept chunks: through a pass each range
// authenticates each chunk it crosses at most once (streams on the same
// chunk may share it), and never a chunk past its end.
TEST(File, ParallelRangePassesAuthenticateEachChunkOncePerRange) {
  constexpr std::uint32_t cs = 4096;
  constexpr std::size_t kChunks = 64;
  const Sample s = makeSample(kChunks * cs + 77, cs);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  constexpr int kThreads = 24, kRanges = 30;
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> crossed{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t x = 777u + static_cast<std::uint32_t>(t);
      for (int k = 0; k < kRanges; ++k) {
        x = x * 1664525u + 1013904223u;
        const std::size_t from = x % s.plain.size();
        const std::size_t len = std::min<std::size_t>(1 + (x >> 7) % (2 * cs), s.plain.size() - from);
        crossed += (from + len - 1) / cs - from / cs + 1;
        if (!readThroughPass(**f, s.plain, from, len, 100 + (x >> 20) % 900)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE((*f)->ChunkReads(), crossed.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // A pass reaching past the end stops there; a negative bound makes none.
  EXPECT_TRUE(readThroughPass(**f, s.plain, s.plain.size() - 10, 100, 3));
  EXPECT_TRUE(readThroughPass(**f, s.plain, s.plain.size(), 5, 3));
  EXPECT_EQ((*f)->OpenPass(-1, 5), nullptr);
  EXPECT_EQ((*f)->OpenPass(0, -5), nullptr);
}

// Ranges through a pass in small pieces: chunks the range covers in part are
// kept as ciphertext and each piece decrypted on its own, chunks it covers
// whole are opened whole; either way the bytes are the plaintext and each
// chunk is read once. A damaged chunk the range covers in part fails the
// piece that reaches it, and nothing of that chunk reaches the caller.
TEST(File, RangePassesInSmallPieces) {
  constexpr std::uint32_t cs = 4096;
  constexpr std::size_t kChunks = 5;
  const Sample s = makeSample(kChunks * cs - 100, cs);  // the last chunk is short
  const std::size_t size = s.plain.size();
  const std::size_t last = (kChunks - 1) * cs;
  auto recordAt = [&](std::size_t chunk) { return static_cast<std::size_t>(s.preamble) + chunk * (cs + 20); };
  struct Case {
    const char* name;
    std::size_t from, to, piece;
    std::int64_t flip;  // byte of the file flipped, or -1
    std::size_t good;   // bytes delivered before the damage, if any
  };
  const auto lastTag = static_cast<std::int64_t>(s.file.size() - 1);
  const std::vector<Case> cases = {
      {"within one chunk", 100, 3000, 333, -1, 0},
      {"across a chunk end", 4000, 4200, 64, -1, 0},
      {"unaligned over three chunks", 3001, 3 * cs - 5, 1000, -1, 0},
      {"one whole chunk", cs, 2 * cs, 1000, -1, 0},
      {"the short last chunk", last + 5, size, 777, -1, 0},
      {"all but the first and last byte", 1, size - 1, 4097, -1, 0},
      {"ciphertext byte inside the range",
       5000, 7000, 300, static_cast<std::int64_t>(recordAt(1) + 4 + 1500), 0},
      {"first ciphertext byte of the next chunk",
       3000, 5000, 300, static_cast<std::int64_t>(recordAt(1) + 4), cs - 3000},
      {"last ciphertext byte of a chunk read from its start",
       cs, cs + 100, 7, static_cast<std::int64_t>(recordAt(1) + 4 + cs - 1), 0},
      {"tag of the short last chunk", last - 10, size - 1, 64, lastTag, 10},
  };
  for (const Case& c : cases) {
    base::Bytes b = s.file;
    if (c.flip >= 0) b[static_cast<std::size_t>(c.flip)] ^= 0x04;
    auto f = s.open(&b);
    ASSERT_TRUE(f.ok()) << c.name;
    auto pass = (*f)->OpenPass(static_cast<std::int64_t>(c.from), static_cast<std::int64_t>(c.to - c.from));
    ASSERT_NE(pass, nullptr);
    base::Bytes got;
    base::Error err;
    base::Bytes buf(c.piece);
    while (!err) {
      std::fill(buf.begin(), buf.end(), 0xAA);
      base::IOResult r = pass->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      err = r.err;
      // Nothing past the count: neither plaintext of a damaged chunk nor
      // anything else.
      for (std::size_t i = r.n; i < buf.size(); ++i) ASSERT_TRUE(buf[i] == 0 || buf[i] == 0xAA) << c.name << " " << i;
    }
    const bool intact = c.flip < 0;
    EXPECT_TRUE(intact ? Is(err, base::ErrEOF) : Is(err, ErrAuthenticationFailed)) << c.name << ": " << err.Text();
    EXPECT_EQ(got.size(), intact ? c.to - c.from : c.good) << c.name;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.plain.begin() + static_cast<std::ptrdiff_t>(c.from))) << c.name;
    if (intact) {
      EXPECT_EQ((*f)->ChunkReads(), (c.to - 1) / cs - c.from / cs + 1) << c.name;
    }
  }
}

// A range over two chunks asks for both at its first read: the second waits
// for its turn in the gate beside the first, rather than being asked for only
// once the first has been authenticated, and each is still read once.
TEST(File, APassAsksForItsNextChunkBeforeWaitingForItsFirst) {
  constexpr std::uint32_t cs = 4096;
  const Sample s = makeSample(3 * cs, cs);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  auto pass = (*f)->OpenPass(cs / 2, cs);
  ASSERT_NE(pass, nullptr);
  FairGate& gate = ChunkWorkGate();
  for (std::size_t k = 0; k < gate.Capacity(); ++k) gate.Enter();
  base::Bytes got(cs), piece(cs / 4);
  std::size_t n = 0;
  base::Error err;
  std::thread reading([&] {
    while (!err && n < got.size()) {
      base::IOResult r = pass->Read(piece);
      std::copy_n(piece.begin(), r.n, got.begin() + static_cast<std::ptrdiff_t>(n));
      n += r.n;
      err = r.err;
    }
  });
  // A bounded wait, so that the places are let go whatever happens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gate.Waiting() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const std::size_t waiting = gate.Waiting();
  for (std::size_t k = 0; k < gate.Capacity(); ++k) gate.Leave();
  reading.join();
  EXPECT_EQ(waiting, 2u) << "both chunks wait for their turn at once";
  EXPECT_TRUE(!err || Is(err, base::ErrEOF)) << err.Text();
  ASSERT_EQ(n, got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), s.plain.begin() + cs / 2));
  EXPECT_EQ((*f)->ChunkReads(), 2u);
}

// Passes that hold chunks, and chunks read ahead for them, when the File is
// closed under them: their reads fail, their ends touch nothing closed.
TEST(File, PassesOutliveClose) {
  constexpr std::uint32_t cs = 4096;
  const Sample s = makeSample(16 * cs, cs);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  std::vector<std::unique_ptr<base::Reader>> passes;
  base::Bytes buf(1000);
  for (int i = 0; i < 8; ++i) {
    passes.push_back((*f)->OpenPass(i * cs + 10, 3 * cs));
    ASSERT_TRUE(passes.back());
    ASSERT_EQ(passes.back()->Read(buf).n, buf.size());
  }
  auto unread = (*f)->OpenPass(0, cs);
  EXPECT_TRUE((*f)->Close().ok());
  for (auto& p : passes) EXPECT_EQ(p->Read(buf).err, ErrFileClosed);
  EXPECT_EQ(unread->Read(buf).err, ErrFileClosed);
  passes.clear();
}

// Positioned reads from many threads at once in every way a range server
// makes them: streams whose reads continue one another (more streams than
// the File remembers read ends, so some continue and some seem to seek),
// large reads at a seek that share a chunk with others, and small reads in
// between. Every read ends and every byte comes back right.
TEST(File, ConcurrentStreamsSeeksAndSmallReads) {
  constexpr std::uint32_t cs = 1u << 20;
  constexpr std::size_t kSize = 24 * cs + 12345;
  const Sample s = makeSample(kSize, cs);
  auto f = s.open();
  ASSERT_TRUE(f.ok());
  const File& file = **f;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t x = 4242u + static_cast<std::uint32_t>(t) * 7919u;
      auto next = [&] { return x = x * 1664525u + 1013904223u; };
      base::Bytes buf;
      std::size_t streamAt = (next() % kSize) & ~std::size_t{4095};
      for (int i = 0; i < 120; ++i) {
        std::size_t off = 0, len = 0;
        switch (t % 4) {
          case 0:  // a stream in pieces of a copy buffer
          case 1:
            off = streamAt;
            len = (t % 4 == 0) ? 256u << 10 : 64u << 10;
            break;
          case 2:  // a range at a seek, up to a chunk and a half
            off = next() % kSize;
            len = (256u << 10) + next() % (cs + cs / 2);
            break;
          default:  // a small read anywhere
            off = next() % kSize;
            len = 1 + next() % 5000;
        }
        buf.assign(len, 0);
        base::IOResult r = file.ReadAt(buf, static_cast<std::int64_t>(off));
        const std::size_t n = std::min(len, kSize - off);
        if (r.n != n || !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), s.plain.begin() + static_cast<std::ptrdiff_t>(off))) {
          ++failures;
        }
        streamAt = off + n < kSize ? off + n : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST(File, ConcurrentPositionedReadsOverARealFile) {
  constexpr std::size_t kSize = 300000;
  Sample s = makeSample(kSize, 4096);
  char path[] = "/tmp/cryptofile-concurrent-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, s.file.data(), s.file.size()), static_cast<ssize_t>(s.file.size()));
  ::close(fd);
  auto disk = base::File::Open(path, O_RDONLY);
  ::unlink(path);
  ASSERT_TRUE(disk.ok());
  auto f = Open(&*disk, static_cast<std::int64_t>(s.file.size()), s.vault);
  ASSERT_TRUE(f.ok());
  File& file = **f;

  std::atomic<int> failures{0};
  std::atomic<int> closedSeen{0};
  std::atomic<bool> closing{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t x = 12345u + static_cast<std::uint32_t>(t);
      base::Bytes buf;
      for (int i = 0; i < 400; ++i) {
        x = x * 1664525u + 1013904223u;
        const std::size_t off = x % kSize;
        const std::size_t len = 1 + (x >> 8) % 20000;
        buf.assign(len, 0);
        base::IOResult r = file.ReadAt(buf, static_cast<std::int64_t>(off));
        if (r.err == ErrFileClosed) {
          if (!closing) ++failures;
          ++closedSeen;
          continue;
        }
        const std::size_t n = std::min(len, kSize - off);
        if (r.n != n || !std::equal(buf.begin(), buf.begin() + n, s.plain.begin() + off)) ++failures;
      }
    });
  }
  std::thread verifier([&] {
    base::Error err = file.Verify(base::Context::Background()).error();
    if (err && err != ErrFileClosed) ++failures;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  closing = true;
  EXPECT_TRUE(file.Close().ok());
  for (auto& th : threads) th.join();
  verifier.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace zelvane::cryptofile
