/*
 * Pins the container format and its helpers: the public envelope, the private header, the size
 * arithmetic, chunk nonces and associated data, nonce drawing, cancellation and full reads and
 * writes. The encoding tests marshal a sample, check values at literal offsets, then parse it back
 * and compare. The refusal tests start from a valid encoding and damage it in one way per case, so
 * the expected error can be tied to that change. Small scripted readers and files drive the
 * failure paths.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/context.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/layout.h"
#include "cryptofile/private_header.h"
#include "cryptofile/support.h"
#include "cryptofile/test_support.h"
#include "localisation/localisation.h"

namespace zelvane::cryptofile {
namespace {

using base::Is;

// An envelope that passes every parse check; Flags and Reserved stay 0 because the parser demands
// it. The byte arrays get single marks at chosen positions, so a field written at a wrong offset
// shows up.
publicEnvelope goodEnvelope() {
  publicEnvelope e;
  e.FormatVersion = 1;
  e.HeaderSize = 128;
  e.ChunkSize = 4096;
  e.WrappedDEKLength = 48;
  e.PrivateLength = 132;
  e.ChunkCount = 7;
  // Runs from 1 to 32, so the first and last padding bytes can be told apart from each other and
  // from zero fill.
  for (std::size_t i = 0; i < e.Padding.size(); ++i) e.Padding[i] = static_cast<std::uint8_t>(i + 1);
  e.FileID[3] = 9;
  e.WrapNonce[0] = 1;
  e.PrivateNonce[11] = 2;
  e.ChunkNoncePrefix[15] = 3;
  return e;
}

TEST(Envelope, MarshalPlacesEveryFieldAndParsesBack) {
  publicEnvelope e = goodEnvelope();
  EnvelopeBytes b = e.marshal();
  EXPECT_EQ(base::AsString(base::ByteView(b.data(), 8)), "ZLVMBAK1");
  EXPECT_EQ(base::GetLE16(b.data() + 8), 1);
  EXPECT_EQ(base::GetLE16(b.data() + 10), 128);
  EXPECT_EQ(base::GetLE32(b.data() + 16), 4096u);
  EXPECT_EQ(base::GetLE32(b.data() + 20), 48u);
  EXPECT_EQ(base::GetLE32(b.data() + 24), 132u);
  // FileID starts at offset 32, so its marked element 3 lands at byte 35.
  EXPECT_EQ(b[32 + 3], 9);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(b[60 + 11], 2);
  EXPECT_EQ(base::GetLE64(b.data() + 72), 7u);
  EXPECT_EQ(b[80 + 15], 3);
  EXPECT_EQ(b[96], 1);
  // The last padding byte is also the last of the envelope: 96 + 32 = 128.
  EXPECT_EQ(b[127], 32);
  auto back = parsePublicEnvelope(b);
  ASSERT_TRUE(back.ok());
  // The defaulted comparison covers all fields, including those not checked by offset above.
  EXPECT_EQ(*back, e);
}

TEST(Envelope, ParseRefusesEachBadFieldWithItsError) {
  struct Case {
    const char* name;
    std::function<void(EnvelopeBytes&)> mutate;
    base::Error want;
  };
  // The lengths sit one step outside their limits: 0 and 64 MiB + 1 for the chunk size, 47 for the
  // fixed 48, and 16 and 65553 for the range 17 to 65552.
  const std::vector<Case> cases = {
      {"magic", [](EnvelopeBytes& b) { b[7] = '2'; }, ErrInvalidFormat},
      {"version 2", [](EnvelopeBytes& b) { base::PutLE16(b.data() + 8, 2); }, ErrUnsupportedFormatVersion},
      {"version 0", [](EnvelopeBytes& b) { base::PutLE16(b.data() + 8, 0); }, ErrUnsupportedFormatVersion},
      {"header size", [](EnvelopeBytes& b) { base::PutLE16(b.data() + 10, 127); }, ErrInvalidFormat},
      {"flags", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 12, 1); }, ErrInvalidFormat},
      {"chunk size 0", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 16, 0); }, ErrInvalidFormat},
      {"chunk size 64MiB+1", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 16, (64u << 20) + 1); }, ErrInvalidFormat},
      {"wrapped length 47", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 20, 47); }, ErrInvalidFormat},
      {"private length 16", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 24, 16); }, ErrInvalidFormat},
      {"private length 65553", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 24, 65553); }, ErrInvalidFormat},
      {"reserved", [](EnvelopeBytes& b) { base::PutLE32(b.data() + 28, 1); }, ErrInvalidFormat},
  };
  for (const Case& c : cases) {
    // Marshalled anew for each case, so one mutation cannot carry over into the next.
    EnvelopeBytes b = goodEnvelope().marshal();
    c.mutate(b);
    auto got = parsePublicEnvelope(b);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
  // The limits themselves are accepted, and so is a padding without marker.
  for (std::uint32_t cs : {1u, 64u << 20}) {
    EnvelopeBytes b = goodEnvelope().marshal();
    base::PutLE32(b.data() + 16, cs);
    EXPECT_TRUE(parsePublicEnvelope(b).ok()) << cs;
  }
  for (std::uint32_t pl : {17u, 65552u}) {
    EnvelopeBytes b = goodEnvelope().marshal();
    base::PutLE32(b.data() + 24, pl);
    EXPECT_TRUE(parsePublicEnvelope(b).ok()) << pl;
  }
  EnvelopeBytes b = goodEnvelope().marshal();
  // The first 127 bytes are all valid here; the length alone causes the refusal.
  EXPECT_TRUE(Is(parsePublicEnvelope(base::ByteView(b.data(), 127)).error(), ErrInvalidFormat));
}

PrivateHeader sampleHeader() {
  PrivateHeader h;
  h.PlaintextSize = 12345;
  h.PlaintextSHA256[0] = 0xAB;
  h.AssetID[15] = 0xCD;
  // Negative on purpose of range: the value must survive being stored as an unsigned 64-bit
  // number.
  h.ImportedUnixMS = -42;
  h.DurationMS = 99;
  h.Width = 1920;
  h.Height = 1080;
  // Each accented letter takes two bytes in UTF-8, so the name has 14 characters but 16 bytes.
  h.OriginalName = "Ferien \xC3\xA9t\xC3\xA9.mp4";
  h.RelativePath = "Videos\\2024\\a.mp4";
  h.MIMEType = "video/mp4";
  h.Container = "mp4";
  h.VideoCodec = "h264";
  h.AudioCodec = "aac";
  return h;
}

TEST(PrivateHeader, EncodesTheLayoutAndDecodesBack) {
  PrivateHeader empty;
  auto e = marshalPrivateHeader(empty);
  ASSERT_TRUE(e.ok());
  // With six empty strings the size is 92 bytes of fixed fields plus six 4-byte length prefixes:
  // 92 + 24 = 116.
  EXPECT_EQ(e->size(), 116u);
  PrivateHeader h = sampleHeader();
  auto enc = marshalPrivateHeader(h);
  ASSERT_TRUE(enc.ok());
  const base::Bytes& b = *enc;
  EXPECT_EQ(base::AsString(base::ByteView(b.data(), 8)), "ZLVMETA1");
  EXPECT_EQ(base::GetLE16(b.data() + 8), 1);
  EXPECT_EQ(base::GetLE64(b.data() + 12), 12345u);
  EXPECT_EQ(b[20], 0xAB);
  // The 32-byte hash at offset 20 ends at 52, where the 16-byte AssetID begins; its last byte is
  // therefore at 67.
  EXPECT_EQ(b[52 + 15], 0xCD);
  EXPECT_EQ(static_cast<std::int64_t>(base::GetLE64(b.data() + 68)), -42);
  EXPECT_EQ(base::GetLE32(b.data() + 84), 1920u);
  // The prefix counts bytes, 16 for this name, not characters.
  EXPECT_EQ(base::GetLE32(b.data() + 92), h.OriginalName.size());
  auto back = parsePrivateHeader(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(PrivateHeader, StringLimitsAndUTF8ByGoRules) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The length limit is inclusive: 4096 bytes pass and 4097 do not.
  const std::vector<Case> cases = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"\xFF", false},
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xC0\xAF", false},              // overlong
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xE2\x82\xAC", true},
  };
  for (const Case& c : cases) {
    // Puts the value in one field at a time with the other five empty, so a field that skipped the
    // check would be noticed.
    for (int field = 0; field < 6; ++field) {
      PrivateHeader h;
      std::string* fields[] = {&h.OriginalName, &h.RelativePath, &h.MIMEType, &h.Container, &h.VideoCodec, &h.AudioCodec};
      *fields[field] = c.value;
      auto enc = marshalPrivateHeader(h);
      EXPECT_EQ(enc.ok(), c.ok) << field << " " << c.value.size();
      if (!enc.ok()) {
        EXPECT_TRUE(Is(enc.error(), ErrInvalidPrivateHeader));
      }
    }
  }
  // All six at the limit still encode (24,692 bytes).
  PrivateHeader big;
  for (std::string* s : {&big.OriginalName, &big.RelativePath, &big.MIMEType, &big.Container, &big.VideoCodec,
                         &big.AudioCodec}) {
    *s = std::string(4096, 'x');
  }
  auto enc = marshalPrivateHeader(big);
  ASSERT_TRUE(enc.ok());
  // 116 + 6 * 4096 = 24,692.
  EXPECT_EQ(enc->size(), 24692u);
}

TEST(PrivateHeader, DecodeRefusals) {
  auto good = marshalPrivateHeader(sampleHeader());
  ASSERT_TRUE(good.ok());
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> mutate;
    base::Error want;
  };
  // Offset of the OriginalName length prefix; the name's own bytes start 4 later, at 96.
  const std::size_t nameLenAt = 92;
  // A length of 4000 is within the string limit, so it fails only for running past the end of the
  // data. The byte 0xC0 can never occur in valid UTF-8.
  const std::vector<Case> cases = {
      {"trailing byte", [](base::Bytes& b) { b.push_back(0); }, ErrInvalidPrivateHeader},
      {"one byte short", [](base::Bytes& b) { b.pop_back(); }, ErrInvalidPrivateHeader},
      {"under 116", [](base::Bytes& b) { b.resize(115); }, ErrInvalidPrivateHeader},
      {"over 65536", [](base::Bytes& b) { b.resize(65537); }, ErrInvalidPrivateHeader},
      {"magic", [](base::Bytes& b) { b[0] = 'X'; }, ErrInvalidPrivateHeader},
      {"version", [](base::Bytes& b) { base::PutLE16(b.data() + 8, 2); }, ErrUnsupportedFormatVersion},
      {"reserved", [](base::Bytes& b) { base::PutLE16(b.data() + 10, 1); }, ErrInvalidPrivateHeader},
      {"string past end", [=](base::Bytes& b) { base::PutLE32(b.data() + nameLenAt, 4000); }, ErrInvalidPrivateHeader},
      {"string over 4096", [=](base::Bytes& b) { base::PutLE32(b.data() + nameLenAt, 4097); }, ErrInvalidPrivateHeader},
      {"bad utf-8", [=](base::Bytes& b) { b[nameLenAt + 4] = 0xC0; }, ErrInvalidPrivateHeader},
  };
  for (const Case& c : cases) {
    base::Bytes b = *good;
    c.mutate(b);
    auto got = parsePrivateHeader(b);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(Layout, ExpectedPhysicalSize) {
  // The largest signed 64-bit value; as a chunk count it leaves no room for the 20 bytes each
  // record adds.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t preamble;
    std::uint64_t size;
    std::uint32_t chunk;
    std::uint64_t count;
    std::int64_t want;  // -1: ErrInvalidFormat
  };
  // Each chunk costs its data plus 20 bytes. With chunks of 16, 17 bytes of plaintext make records
  // of 16 + 20 = 36 and 1 + 20 = 21, so the file is 308 + 36 + 21 = 365 bytes.
  const std::vector<Case> cases = {
      {308, 0, 16, 0, 308},
      {308, 16, 16, 1, 308 + 36},
      {308, 17, 16, 2, 308 + 36 + 21},
      {308, 48, 16, 3, 308 + 48 + 60},
      {-1, 0, 16, 0, -1},
      {308, 32, 16, 1, -1},            // last chunk longer than a chunk
      {308, 16, 16, 2, -1},            // plaintext too short for two chunks
      {308, 0, 16, 1, -1},
      {308, kMax, 1, kMax, -1},        // the size overflows the signed range
      {308, ~0ull, 4096, ~0ull, -1},   // the record arithmetic overflows
  };
  for (const Case& c : cases) {
    auto got = expectedPhysicalSize(c.preamble, c.size, c.chunk, c.count);
    // A negative want marks a refusal, since no valid size is below zero.
    if (c.want < 0) {
      EXPECT_TRUE(!got.ok() && Is(got.error(), ErrInvalidFormat)) << c.size << "/" << c.count;
    } else {
      ASSERT_TRUE(got.ok()) << c.size;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The count rounds up, and empty plaintext has no chunk at all: 16 bytes fill one chunk of 16,
  // and 17 need a second.
  EXPECT_EQ(*chunkCountFor(0, 16), 0u);
  EXPECT_EQ(*chunkCountFor(16, 16), 1u);
  EXPECT_EQ(*chunkCountFor(17, 16), 2u);
  EXPECT_TRUE(Is(chunkCountFor(~0ull, 1).error(), ErrInvalidFormat));
  // 2^64 - 1 bytes in chunks of 2 need 2^63 chunks, one more than a signed 64-bit number can hold.
  EXPECT_TRUE(Is(chunkCountFor(~0ull, 2).error(), ErrInvalidFormat));
  // In chunks of 4 the count is 2^62, which is accepted. The expected value subtracts 1 before
  // dividing because adding 3 first would wrap around.
  EXPECT_EQ(*chunkCountFor(~0ull, 4), (~0ull - 1) / 4 + 1);
}

TEST(Layout, ChunkNonceAndAssociatedData) {
  publicEnvelope e = goodEnvelope();
  e.ChunkNoncePrefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto n = chunkNonce(e, 0x0102030405060708ull);
  // The nonce is the first four prefix bytes followed by the chunk index in little-endian order;
  // the other twelve prefix bytes play no part.
  EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 8, 7, 6, 5, 4, 3, 2, 1}));
  auto a = chunkAAD(e, 5, 77, 999);
  // The associated data packs the version in 2 bytes, FileID in 16, then the index at 18, the
  // envelope's ChunkCount at 26 and the last two arguments at 34 and 38. Moving any of these
  // changes the bytes that are authenticated.
  EXPECT_EQ(base::GetLE16(a.data()), 1);
  EXPECT_EQ(a[2 + 3], 9);
  EXPECT_EQ(base::GetLE64(a.data() + 18), 5u);
  EXPECT_EQ(base::GetLE64(a.data() + 26), 7u);
  EXPECT_EQ(base::GetLE32(a.data() + 34), 77u);
  EXPECT_EQ(base::GetLE64(a.data() + 38), 999u);
}

TEST(Support, PrivateNonceDraws) {
  std::array<std::uint8_t, 16> prefix{};
  std::array<std::uint8_t, 12> nonce{};
  // Zero bytes always begin like an all-zero prefix.
  testing::ScriptedRandom zeros;
  // Chunk nonces begin with the first four prefix bytes, so a private nonce that began the same
  // way could equal one of them. When no draw qualifies, the function gives up with an error and
  // does not loop forever.
  EXPECT_EQ(fillPrivateNonce(&zeros, nonce, nullptr, prefix).error(), ErrPrivateNonceExhausted);
  // A refused draw is skipped: the first 12 bytes collide, the next do not.
  class TwoDraws final : public base::Reader {
  public:
    base::IOResult Read(base::MutableByteView b) override {
      // Tests the total from before this read, so one 12-byte draw is filled with a single value:
      // zeros first, sevens afterwards.
      for (auto& c : b) c = static_cast<std::uint8_t>(calls < 12 ? 0 : 7);
      calls += static_cast<int>(b.size());
      return {b.size(), base::Error()};
    }
    // Counts bytes handed out, not calls; presetting it to 12 skips the zeros.
    int calls = 0;
  } two;
  ASSERT_TRUE(fillPrivateNonce(&two, nonce, nullptr, prefix).ok());
  EXPECT_EQ(nonce[0], 7);
  // An avoided nonce is refused as well.
  std::array<std::uint8_t, 12> avoid{};
  // Equals the second draw of TwoDraws, so only the first one, all zeros, is acceptable below.
  avoid.fill(7);
  TwoDraws again;
  // Neither zeros nor sevens begin with 9, which takes the prefix rule out of play.
  prefix.fill(9);
  ASSERT_TRUE(fillPrivateNonce(&again, nonce, &avoid, prefix).ok());
  EXPECT_EQ(nonce[0], 0);
  TwoDraws third;
  // Starts in the sevens, so each draw equals the avoided nonce and the attempts run out.
  third.calls = 12;
  EXPECT_EQ(fillPrivateNonce(&third, nonce, &avoid, prefix).error(), ErrPrivateNonceExhausted);
  // A failing source gives the localised error around its cause.
  testing::ScriptedRandom failing(5);
  base::Error err = fillPrivateNonce(&failing, nonce, nullptr, prefix).error();
  auto msg = localisation::Describe(err);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Key, "errors.internal_backend.generate_private-header_nonce_w");
  EXPECT_EQ(err.Text(), "generate private-header nonce: injected random failure");
  // The parameter holds the cause alone, while the error text puts the operation in front of it.
  EXPECT_EQ(msg->Parameters.at("err"), "injected random failure");
}

TEST(Support, CipherSetupAndCancellation) {
  // One byte short of the 32 that the next check accepts.
  base::Bytes shortKey(31);
  EXPECT_EQ(newGCM(shortKey).error(), ErrInvalidKey);
  EXPECT_TRUE(newGCM(base::Bytes(32)).ok());
  EXPECT_TRUE(contextError(base::Context::Background()).ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the check, so contextError sees a finished context at once.
  cancel();
  base::Error err = contextError(ctx).error();
  // The wrapped error must serve both uses: Is finds the package's value, and the text still names
  // the context's cause.
  EXPECT_TRUE(Is(err, ErrOperationCancelled));
  EXPECT_EQ(err.Text(), "cryptofile: operation cancelled: context canceled");
}

TEST(Support, FullReadsAndWrites) {
  // A reader that hands out one byte at a time and reports the end with the
  // last one is read in full.
  class Trickle final : public base::ReaderAt {
  public:
    base::IOResult ReadAt(base::MutableByteView b, std::int64_t off) const override {
      if (off >= 4) return {0, base::ErrEOF};
      // Each byte equals its offset, so four[3] being 3 shows that the reads advanced and landed
      // in order.
      b[0] = static_cast<std::uint8_t>(off);
      return {1, off == 3 ? base::ErrEOF : base::Error()};
    }
  } trickle;
  std::array<std::uint8_t, 4> four{};
  // The last byte arrives together with ErrEOF; since the buffer is full by then, the read counts
  // as a success.
  EXPECT_TRUE(readFullAt(trickle, four, 0).ok());
  EXPECT_EQ(four[3], 3);
  std::array<std::uint8_t, 5> five{};
  // Only four of the five bytes exist, and the reader's own ErrEOF is passed on unchanged.
  EXPECT_EQ(readFullAt(trickle, five, 0).error(), base::ErrEOF);
  class Nothing final : public base::ReaderAt {
  public:
    base::IOResult ReadAt(base::MutableByteView, std::int64_t) const override { return {0, base::Error()}; }
  } nothing;
  // A reader that returns 0 bytes and no error makes no progress; ending with ErrUnexpectedEOF
  // prevents an endless loop.
  EXPECT_EQ(readFullAt(nothing, four, 0).error(), base::ErrUnexpectedEOF);

  testing::MemFile f;
  f.failWrite = 1;
  f.shortWrite = true;
  // A write that stops short must reach the caller as ErrShortWrite, or a truncated file would
  // pass as complete.
  EXPECT_EQ(writeFull(f, four).error(), base::ErrShortWrite);
}

}  // namespace
}  // namespace zelvane::cryptofile
