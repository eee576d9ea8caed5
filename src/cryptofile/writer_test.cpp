/*
 * Tests Encrypt with in-memory sources and destinations that count calls and fail on request.
 * Successful output is opened again with the reader and compared with the plaintext, the header
 * and the expected length. Failing runs are checked for the error and its message key, for the
 * progress made and for whether the output opens. Many expected numbers follow from the file
 * layout and from the fixed order of random draws, reads, writes and seeks, so a change to either
 * shows up here.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {
namespace {

using base::Is;
using testing::KeyFromByte;
using testing::MemFile;
using testing::Pattern;
using testing::SourceReader;

// The returned function points at this object, which must therefore stay in place until Encrypt
// has returned.
struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ProgressFunc func() {
    return [this](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  }
};

// The fixed key lets a test open the output again. The asset ID is left at zero, so Encrypt draws
// one, and the 8-byte name counts towards the file lengths expected below.
EncryptOptions options(std::uint32_t chunk, base::Reader* random = nullptr) {
  EncryptOptions o;
  o.Key = KeyFromByte(1);
  o.ChunkSize = chunk;
  o.Random = random;
  o.Header.OriginalName = "clip.mp4";
  return o;
}

// An error that carries no message gives an empty key, so a comparison fails instead of following
// a null result.
std::string keyOf(const base::Error& err) {
  auto m = localisation::Describe(err);
  return m ? m->Key : "";
}

TEST(Encrypt, RoundTripsAtTheSizesThatMatter) {
  constexpr std::uint32_t cs = 16;
  // Empty, below, at and just past a chunk boundary, and a last chunk that is partly filled.
  for (std::size_t size : {0, 1, 15, 16, 17, 32, 33, 48, 53}) {
    base::Bytes plain = Pattern(size, static_cast<std::uint32_t>(size));
    SourceReader src(plain);
    MemFile out;
    Progress progress;
    EncryptOptions o = options(cs);
    o.Progress = progress.func();
    auto res = Encrypt(base::Context::Background(), &src, &out, size, o);
    ASSERT_TRUE(res.ok()) << size << ": " << res.error().Text();
    // Rounds up: 17 bytes make (17 + 15) / 16 = 2 chunks, and 0 bytes make none.
    const std::uint64_t chunks = (size + cs - 1) / cs;
    EXPECT_EQ(res->ChunkCount, chunks);
    EXPECT_EQ(res->PlaintextSize, size);
    EXPECT_EQ(res->PlaintextSHA256, crypto::Sha256(plain));
    const std::size_t privateLength = 116 + 8 + 16;  // "clip.mp4" and the tag
    // The envelope and wrapped key take 176 bytes, and each record adds a 4-byte length and a
    // 16-byte tag. For 53 bytes in 4 chunks that is 176 + 140 + 53 + 80 = 449.
    EXPECT_EQ(out.data.size(), 176 + privateLength + size + 20 * chunks) << size;
    EXPECT_EQ(out.pos, static_cast<std::int64_t>(out.data.size()));

    // Progress: (0, S), then after every chunk, and (0, 0) again for nothing.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want{{0, size}};
    // The last report is capped at the size: 53 bytes give 16, 32, 48 and 53.
    for (std::uint64_t i = 1; i <= chunks; ++i) want.emplace_back(std::min<std::uint64_t>(i * cs, size), size);
    if (size == 0) want.emplace_back(0, 0);
    EXPECT_EQ(progress.calls, want) << size;

    auto f = Open(&out, static_cast<std::int64_t>(out.data.size()), o.Key);
    ASSERT_TRUE(f.ok()) << size << ": " << f.error().Text();
    // Asks for 3 bytes more than there are, so the read has to stop at the end of the plaintext.
    base::Bytes back(size + 3);
    base::IOResult got = (*f)->ReadAt(back, 0);
    EXPECT_EQ(got.n, size);
    back.resize(size);
    EXPECT_EQ(back, plain);
    EXPECT_TRUE((*f)->Verify(base::Context::Background()).ok());
    auto h = (*f)->Header();
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->OriginalName, "clip.mp4");
    EXPECT_EQ(h->AssetID, res->AssetID);
    // Takes no key: the ID is found in the file without opening it.
    auto id = InspectKeyID(&out, static_cast<std::int64_t>(out.data.size()));
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(id->Found);
    EXPECT_EQ(id->ID, DeriveKeyID(o.Key));
  }
}

TEST(Encrypt, EmptyPlaintextIsOnlyThePreambleAndStillReadsTheSourceEnd) {
  SourceReader src({});
  MemFile out;
  EncryptOptions o = options(0);
  // Drops the name too, so the private header is 116 bytes plus the tag and the file is 176 + 132
  // = 308.
  o.Header = {};
  auto res = Encrypt(base::Context::Background(), &src, &out, 0, o);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(out.data.size(), 308u);
  // The one read is the probe for the end of the source.
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(res->ChunkCount, 0u);
}

TEST(Encrypt, ChunkSizeDefaultAndLimits) {
  base::Bytes plain = Pattern(10);
  {
    SourceReader src(plain);
    MemFile out;
    ASSERT_TRUE(Encrypt(base::Context::Background(), &src, &out, plain.size(), options(0)).ok());
    // The envelope keeps the chunk size at offset 16 in little-endian order; 0 in the options has
    // become 4 MiB.
    EXPECT_EQ(base::GetLE32(out.data.data() + 16), 4u << 20);
  }
  {
    SourceReader src(plain);
    MemFile out;
    ASSERT_TRUE(Encrypt(base::Context::Background(), &src, &out, plain.size(), options(64u << 20)).ok());
    EXPECT_EQ(base::GetLE32(out.data.data() + 16), 64u << 20);
  }
  SourceReader src(plain);
  MemFile out;
  Progress progress;
  // One byte over the limit. The checks below show that it is refused before a read, write, seek
  // or progress report.
  EncryptOptions o = options((64u << 20) + 1);
  o.Progress = progress.func();
  auto res = Encrypt(base::Context::Background(), &src, &out, plain.size(), o);
  EXPECT_EQ(res.error(), ErrInvalidFormat);
  EXPECT_EQ(src.reads, 0);
  EXPECT_EQ(out.writes + out.seeks, 0);
  EXPECT_TRUE(progress.calls.empty());
  // Missing source or destination.
  EXPECT_EQ(Encrypt(base::Context::Background(), nullptr, &out, 1, options(16)).error(), ErrInvalidFormat);
  EXPECT_EQ(Encrypt(base::Context::Background(), &src, WriteSeeker(), 1, options(16)).error(), ErrInvalidFormat);
}

TEST(Encrypt, SourceOfTheWrongLength) {
  constexpr std::uint32_t cs = 16;
  base::Bytes plain = Pattern(40);
  {
    // One byte short: found while reading the last chunk.
    SourceReader src(base::ByteView(plain).first(39));
    // The chunks are 16, 16 and 8 bytes and the source has 7 for the last, so two are written and
    // progress stops at 32.
    MemFile out;
    Progress progress;
    EncryptOptions o = options(cs);
    o.Progress = progress.func();
    EXPECT_EQ(Encrypt(base::Context::Background(), &src, &out, 40, o).error(), ErrPlaintextSizeMismatch);
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{32}, std::uint64_t{40}));
    EXPECT_FALSE(Open(&out, static_cast<std::int64_t>(out.data.size()), o.Key).ok());
  }
  {
    // One byte long: found after the last chunk was written.
    SourceReader src(plain);
    MemFile out;
    Progress progress;
    EncryptOptions o = options(cs);
    o.Progress = progress.func();
    // All 39 stated bytes are written and reported before the probe finds a 40th.
    EXPECT_EQ(Encrypt(base::Context::Background(), &src, &out, 39, o).error(), ErrPlaintextSizeMismatch);
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{39}, std::uint64_t{39}));
    // The private header was never written, so the output does not open.
    auto f = Open(&out, static_cast<std::int64_t>(out.data.size()), o.Key);
    EXPECT_EQ(f.error(), ErrAuthenticationFailed);
  }
  {
    // The second chunk gets 4 of its 16 bytes before the source fails, which must show as a read
    // error and not as a wrong length.
    SourceReader src(plain, 20);
    MemFile out;
    base::Error err = Encrypt(base::Context::Background(), &src, &out, 40, options(cs)).error();
    EXPECT_EQ(keyOf(err), "errors.internal_backend.read_plaintext_chunk_w");
    EXPECT_EQ(err.Text(), "read plaintext chunk: injected read failure");
  }
}

TEST(Encrypt, HeaderLimitsAndAssetID) {
  SourceReader src({});
  MemFile out;
  EncryptOptions o = options(16);
  o.Header.OriginalName = std::string(4097, 'n');
  EXPECT_EQ(Encrypt(base::Context::Background(), &src, &out, 0, o).error(), ErrInvalidPrivateHeader);
  // The header is checked before any input or output, which also lets the next call use the same
  // source and destination.
  EXPECT_EQ(out.writes + out.seeks + src.reads, 0);

  o.Header.OriginalName = "a";
  o.Header.AssetID[0] = 0x5A;
  auto kept = Encrypt(base::Context::Background(), &src, &out, 0, o);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->AssetID, o.Header.AssetID);

  o.Header.AssetID = {};
  SourceReader src2({});
  MemFile out2;
  auto drawn = Encrypt(base::Context::Background(), &src2, &out2, 0, o);
  ASSERT_TRUE(drawn.ok());
  // The options hold zeros here, so a difference means that an ID was drawn; the header read back
  // must hold the same one as the result.
  EXPECT_NE(drawn->AssetID, o.Header.AssetID);
  auto f = Open(&out2, static_cast<std::int64_t>(out2.data.size()), o.Key);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Header()->AssetID, drawn->AssetID);
}

TEST(Encrypt, WritesFromOffsetZeroAndEndsAfterTheLastRecord) {
  base::Bytes plain = Pattern(33);
  SourceReader src(plain);
  MemFile out;
  // Old content and a position in the middle: Encrypt has to go back to 0 itself, and the bytes
  // past its last record are left alone.
  out.data.assign(1000, 0xEE);
  out.pos = 500;
  ASSERT_TRUE(Encrypt(base::Context::Background(), &src, &out, plain.size(), options(16)).ok());
  // Three chunks for 33 bytes, so 3 * 20 = 60 for the records and 409 in all.
  const std::int64_t end = 176 + 140 + 33 + 60;
  EXPECT_EQ(out.pos, end);
  EXPECT_EQ(base::AsString(base::ByteView(out.data.data(), 8)), "ZLVMBAK1");
}

TEST(Encrypt, RandomSourceFailuresAndExhaustion) {
  struct Case {
    std::size_t failAfter;
    const char* key;
  };
  // The asset id comes first (16), then key 32, file id 16, wrap nonce 12,
  // chunk prefix 16 and padding 32, then the private nonce.
  const std::vector<Case> cases = {
      {0, "errors.internal_backend.generate_asset_id_w"},
      {16, "errors.internal_backend.generate_encryption_material_w"},
      {16 + 32 + 16 + 12 + 16 + 31, "errors.internal_backend.generate_encryption_material_w"},
      {16 + 32 + 16 + 12 + 16 + 32, "errors.internal_backend.generate_private-header_nonce_w"},
  };
  // The limits fall on the edges between draws: 16 covers just the asset ID, a sum of 123 lacks
  // the last padding byte, and 124 leaves nothing for the private nonce.
  for (const Case& c : cases) {
    testing::ScriptedRandom random(c.failAfter);
    SourceReader src({});
    MemFile out;
    base::Error err = Encrypt(base::Context::Background(), &src, &out, 0, options(16, &random)).error();
    EXPECT_EQ(keyOf(err), c.key) << c.failAfter << ": " << err.Text();
    // All random values are drawn before the first write, so a failing source leaves the
    // destination untouched.
    EXPECT_EQ(out.writes, 0);
  }
  // This source does not fail but gives zeros for the chunk prefix and the private nonce alike, so
  // no usable nonce is found and Encrypt gives up.
  testing::ScriptedRandom zeros;
  SourceReader src({});
  MemFile out;
  EXPECT_EQ(Encrypt(base::Context::Background(), &src, &out, 0, options(16, &zeros)).error(),
            ErrPrivateNonceExhausted);
  EXPECT_EQ(out.writes + out.seeks, 0);
}

TEST(Encrypt, DestinationFailuresAreWrappedPerStep) {
  // Writes: envelope, wrapped key, reservation, then length and sealed bytes
  // for each of two chunks, then the private header. Seeks: to 0, the end
  // position, to 176, back.
  struct Case {
    int failWrite;
    int failSeek;
    bool shortWrite;
    const char* key;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1, 0, false, "errors.internal_backend.write_public_envelope_w", "write public envelope: injected write failure"},
      {2, 0, false, "errors.internal_backend.write_wrapped_file_key_w", "write wrapped file key: injected write failure"},
      {3, 0, true, "errors.internal_backend.reserve_private_header_w", "reserve private header: short write"},
      {4, 0, false, "errors.internal_backend.write_chunk_length_w", "write chunk length: injected write failure"},
      {7, 0, true, "errors.internal_backend.write_encrypted_chunk_w", "write encrypted chunk: short write"},
      {8, 0, false, "errors.internal_backend.write_private_header_w", "write private header: injected write failure"},
      {0, 1, false, "errors.internal_backend.seek_destination_w", "seek destination: injected seek failure"},
      {0, 2, false, "errors.internal_backend.record_destination_end_w", "record destination end: injected seek failure"},
      {0, 3, false, "errors.internal_backend.seek_private_header_w", "seek private header: injected seek failure"},
      {0, 4, false, "errors.internal_backend.restore_destination_position_w",
       "restore destination position: injected seek failure"},
  };
  // 20 bytes make chunks of 16 and 4. Writes 4 and 5 are thus the first record, 6 and 7 the
  // second, and 8 the private header.
  base::Bytes plain = Pattern(20);
  for (const Case& c : cases) {
    SourceReader src(plain);
    MemFile out;
    out.failWrite = c.failWrite;
    out.failSeek = c.failSeek;
    out.shortWrite = c.shortWrite;
    base::Error err = Encrypt(base::Context::Background(), &src, &out, plain.size(), options(16)).error();
    EXPECT_EQ(keyOf(err), c.key);
    EXPECT_EQ(err.Text(), c.text);
    auto m = localisation::Describe(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Parameters.size(), 1u);
    // The cause must survive the wrapping. In the short-write cases MemFile returns no error of
    // its own, so ErrShortWrite has to come from the code that counts the bytes.
    EXPECT_TRUE(Is(err, c.shortWrite ? base::ErrShortWrite : (c.failSeek ? out.seekErr : out.writeErr)));
    // What a failed run leaves behind never opens, except when only the
    // final seek back failed after the header was in place.
    auto f = Open(&out, static_cast<std::int64_t>(out.data.size()), options(16).Key);
    // Seeks 2 and 3 fail while the header's place still holds zeros; by the fourth the sealed
    // header has been written.
    EXPECT_EQ(f.ok(), c.failSeek == 4) << c.text;
  }
}

TEST(Encrypt, DeviceFullDestination) {
  // On Linux this device accepts seeks and refuses writes with ENOSPC, so the envelope is the
  // first step to fail.
  auto full = base::File::Open("/dev/full", O_WRONLY);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  SourceReader src({});
  base::Error err = Encrypt(base::Context::Background(), &src, &*full, 0, options(16)).error();
  EXPECT_EQ(keyOf(err), "errors.internal_backend.write_public_envelope_w");
  // The system's error number must still be found beneath the wrapped message.
  EXPECT_EQ(base::ErrnoOf(err), ENOSPC);
}

TEST(Encrypt, Cancellation) {
  base::Bytes plain = Pattern(48);
  {
    auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
    base::CancelFunc cancel = cancelFn;  // a lambda may not capture a binding
    SourceReader src(plain);
    MemFile out;
    EncryptOptions o = options(16);
    o.Progress = [&](std::uint64_t done, std::uint64_t) {
      // The callback runs inside Encrypt between two chunks, so the cancellation is seen before
      // the second chunk's write is submitted.
      if (done == 16) cancel();
    };
    base::Error err = Encrypt(ctx, &src, &out, plain.size(), o).error();
    EXPECT_TRUE(Is(err, ErrOperationCancelled));
    // Later chunks may have been read and sealed by then, but none of them reaches the
    // destination.
    EXPECT_EQ(out.writes, 3 + 2);  // the preamble and the first chunk only
  }
  {
    // Noticed only after the last chunk: the file is complete nonetheless.
    auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
    base::CancelFunc cancel = cancelFn;  // a lambda may not capture a binding
    SourceReader src(plain);
    MemFile out;
    EncryptOptions o = options(16);
    o.Progress = [&](std::uint64_t done, std::uint64_t) {
      // Progress reaches 48 after the last chunk's write. The next cancellation check comes once
      // the private header is in place and the position restored, so the call fails but the file
      // opens and verifies.
      if (done == 48) cancel();
    };
    EXPECT_TRUE(Is(Encrypt(ctx, &src, &out, plain.size(), o).error(), ErrOperationCancelled));
    auto f = Open(&out, static_cast<std::int64_t>(out.data.size()), o.Key);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE((*f)->Verify(base::Context::Background()).ok());
  }
}

}  // namespace
}  // namespace zelvane::cryptofile
