/*
 * Checks the re-wrap on files made by Encrypt and read back through Open. makeSource builds an
 * encrypted file with its two keys, and rewrap runs the conversion into a MemFile, whose counters
 * and injected failures show how far it got. The tests cover the successful move, refusals before
 * any output, destinations longer than the result, the error text of failing steps and
 * cancellation between pieces.
 */
#include <gtest/gtest.h>

#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/rewrap.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"

namespace zelvane::cryptofile {
namespace {

using base::Is;
using testing::KeyFromByte;
using testing::MemFile;
using testing::Pattern;

struct Source {
  base::Bytes plain;
  base::Bytes file;
  Key oldKey = KeyFromByte(1);
  Key newKey = KeyFromByte(100);
};

// The small default chunk size makes short inputs span several records: 53 bytes become chunks of
// 16, 16, 16 and 5. The key is cloned so that the returned Source keeps its own for the re-wrap.
Source makeSource(std::size_t size, std::uint32_t cs = 16) {
  Source s;
  s.plain = Pattern(size, 3);
  testing::SourceReader src(s.plain);
  MemFile out;
  EncryptOptions o;
  o.Key = s.oldKey.Clone();
  o.ChunkSize = cs;
  o.Header.OriginalName = "holiday.mov";
  o.Header.Width = 640;
  EXPECT_TRUE(Encrypt(base::Context::Background(), &src, &out, size, o).ok());
  s.file = std::move(out.data);
  return s;
}

base::Result<RewrapResult> rewrap(const Source& s, MemFile& out, const ProgressFunc& progress = nullptr,
                                  base::Reader* random = nullptr, const base::Context& ctx = base::Context::Background()) {
  base::BytesReader r(s.file);
  return RewrapPreamble(ctx, &r, static_cast<std::int64_t>(s.file.size()), &out, s.oldKey, s.newKey, random, progress);
}

TEST(RewrapPreamble, MovesTheFileToTheNewKeyAndKeepsThePayload) {
  Source s = makeSource(53);
  MemFile out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto res = rewrap(s, out, [&](auto d, auto t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // Worked out from the raw file: 128 envelope bytes plus a 48-byte wrapped key make 176, and the
  // little-endian value at offset 24 adds the length of the sealed private header.
  const std::int64_t preamble = 176 + base::GetLE32(s.file.data() + 24);
  EXPECT_EQ(res->PayloadOffset, preamble);
  EXPECT_EQ(res->PayloadLength, static_cast<std::int64_t>(s.file.size()) - preamble);
  EXPECT_EQ(res->OldKeyID, DeriveKeyID(s.oldKey));
  EXPECT_EQ(res->NewKeyID, DeriveKeyID(s.newKey));
  EXPECT_EQ(res->Header.OriginalName, "holiday.mov");
  ASSERT_EQ(out.data.size(), s.file.size());
  EXPECT_TRUE(std::equal(out.data.begin() + preamble, out.data.end(), s.file.begin() + preamble));
  EXPECT_EQ(res->PayloadSHA256, crypto::Sha256(base::ByteView(out.data).subspan(preamble)));

  base::BytesReader r(out.data);
  const auto size = static_cast<std::int64_t>(out.data.size());
  EXPECT_EQ(Open(&r, size, s.oldKey).error(), ErrAuthenticationFailed);
  auto f = Open(&r, size, s.newKey);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*(*f)->Header(), res->Header);
  base::Bytes back(53);
  EXPECT_EQ((*f)->ReadAt(back, 0).n, 53u);
  EXPECT_EQ(back, s.plain);
  EXPECT_TRUE((*f)->Verify(base::Context::Background()).ok());
  EXPECT_EQ(InspectKeyID(&r, size)->ID, res->NewKeyID);

  auto oldEnv = parsePublicEnvelope(base::ByteView(s.file.data(), 128));
  auto newEnv = parsePublicEnvelope(base::ByteView(out.data.data(), 128));
  // The copied records keep their nonces, so the prefix must not change; an equal PrivateLength
  // keeps the payload at the same offset.
  EXPECT_EQ(newEnv->FileID, oldEnv->FileID);
  EXPECT_EQ(newEnv->ChunkNoncePrefix, oldEnv->ChunkNoncePrefix);
  EXPECT_EQ(newEnv->ChunkCount, oldEnv->ChunkCount);
  EXPECT_EQ(newEnv->PrivateLength, oldEnv->PrivateLength);
  EXPECT_NE(newEnv->WrapNonce, oldEnv->WrapNonce);
  EXPECT_NE(newEnv->PrivateNonce, oldEnv->PrivateNonce);
  // Compares the last 8 of the 32 padding bytes, skipping the start where the marker and key ID
  // go. They are drawn anew, so a match by chance is about 1 in 2^64.
  EXPECT_FALSE(std::equal(newEnv->Padding.begin() + 24, newEnv->Padding.end(), oldEnv->Padding.begin() + 24));

  // Verification in plaintext bytes first, then the copy in record bytes.
  using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::uint64_t payload = static_cast<std::uint64_t>(res->PayloadLength);
  EXPECT_EQ(calls, (Calls{{0, 53}, {53, 53}, {payload, payload}}));
}

TEST(RewrapPreamble, RefusalsWriteNothing) {
  Source s = makeSource(40);
  {
    MemFile out;
    base::BytesReader r(s.file);
    // Passing the same key twice is refused by the key comparison, before src is even opened.
    EXPECT_EQ(RewrapPreamble(base::Context::Background(), &r, static_cast<std::int64_t>(s.file.size()), &out,
                             s.oldKey, s.oldKey, nullptr, nullptr)
                  .error(),
              ErrInvalidFormat);
    EXPECT_EQ(out.writes + out.seeks, 0);
    EXPECT_EQ(RewrapPreamble(base::Context::Background(), &r, 191, &out, s.oldKey, s.newKey, nullptr, nullptr).error(),
              ErrInvalidFormat);
    EXPECT_EQ(RewrapPreamble(base::Context::Background(), nullptr, 1000, &out, s.oldKey, s.newKey, nullptr, nullptr)
                  .error(),
              ErrInvalidFormat);
  }
  {
    Source damaged = makeSource(40);
    // The payload is at least 40 bytes long, so 30 from the end lies inside the records. The
    // preamble stays intact, and the refusal comes from checking the payload.
    damaged.file[damaged.file.size() - 30] ^= 1;
    MemFile out;
    EXPECT_EQ(rewrap(damaged, out).error(), ErrAuthenticationFailed);
    EXPECT_EQ(out.writes + out.seeks, 0);
  }
  {
    Source wrongKey = makeSource(40);
    // The file is already sealed under the first key; only the key handed to the re-wrap changes.
    wrongKey.oldKey = KeyFromByte(7);
    MemFile out;
    EXPECT_EQ(rewrap(wrongKey, out).error(), ErrAuthenticationFailed);
    EXPECT_EQ(out.writes, 0);
  }
}

TEST(RewrapPreamble, EmptyPlaintextAndLongerDestination) {
  Source s = makeSource(0);
  MemFile out;
  // Longer than the result, so the size check below passes only if the conversion truncates.
  out.data.assign(5000, 0x77);
  auto res = rewrap(s, out);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->PayloadLength, 0);
  EXPECT_EQ(res->PayloadSHA256, crypto::Sha256({}));
  EXPECT_EQ(out.data.size(), s.file.size());
  base::BytesReader r(out.data);
  EXPECT_TRUE(Open(&r, static_cast<std::int64_t>(out.data.size()), s.newKey).ok());

  // A destination that cannot truncate keeps its extra bytes: the caller
  // gives a new, empty file.
  Source t = makeSource(20);
  MemFile backing;
  backing.data.assign(5000, 0x77);
  testing::PlainDestination plain(backing);
  base::BytesReader src(t.file);
  ASSERT_TRUE(RewrapPreamble(base::Context::Background(), &src, static_cast<std::int64_t>(t.file.size()), &plain,
                             t.oldKey, t.newKey, nullptr, nullptr)
                  .ok());
  EXPECT_EQ(backing.data.size(), 5000u);
}

TEST(RewrapPreamble, FailuresNameTheirStep) {
  Source s = makeSource(40);
  struct Case {
    int failWrite, failSeek;
    bool failTruncate;
    const char* text;
  };
  // failWrite counts writes from 1, and 0 turns it off. The order is envelope, wrapped key,
  // private header, payload, so a write added to the preamble would shift the numbers.
  const std::vector<Case> cases = {
      {0, 1, false, "seek conversion destination: injected seek failure"},
      {1, 0, false, "write converted public envelope: injected write failure"},
      {2, 0, false, "write converted wrapped key: injected write failure"},
      {3, 0, false, "write converted private header: injected write failure"},
      {4, 0, false, "copy encrypted payload: injected write failure"},
      {0, 0, true, "truncate converted destination: injected truncate failure"},
  };
  for (const Case& c : cases) {
    MemFile out;
    out.failWrite = c.failWrite;
    out.failSeek = c.failSeek;
    out.failTruncate = c.failTruncate;
    base::Error err = rewrap(s, out).error();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_FALSE(localisation::Describe(err)->Key.size()) << "plain errors carry no key";
  }
  // Random failures: wrap nonce (12), padding (32), then the private nonce.
  for (auto [after, text] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "generate wrap nonce: injected random failure"},
           {12, "generate reserved padding: injected random failure"},
           {44, "generate private-header nonce: injected random failure"}}) {
    // The source fails after that many bytes; 12 + 32 = 44 lets both earlier draws succeed and
    // stops the third.
    testing::ScriptedRandom random(after);
    MemFile out;
    EXPECT_EQ(rewrap(s, out, nullptr, &random).error().Text(), text);
    EXPECT_EQ(out.writes, 0);
  }
  // The payload read fails after the preamble was read again.
  const std::int64_t preamble = 176 + base::GetLE32(s.file.data() + 24);
  MemFile out;
  // Passes reads through until the copy reaches the payload, then returns 3 bytes and an error
  // together. Telling the two passes apart by size works because 40 bytes of plaintext make a
  // payload longer than 36 bytes.
  class CutAfterVerify final : public base::ReaderAt {
  public:
    CutAfterVerify(base::ByteView d, std::int64_t cut) : d_(d), cut_(cut) {}
    base::IOResult ReadAt(base::MutableByteView b, std::int64_t off) const override {
      // The copy reads the whole payload in one piece at the preamble; the
      // verification reads single 36-byte records there.
      if (off == cut_ && b.size() > 36) return {3, base::NewError("injected pread failure")};
      return base::BytesReader(d_).ReadAt(b, off);
    }

  private:
    // A view, so s.file must outlive the reader.
    base::ByteView d_;
    std::int64_t cut_;
  } cut(s.file, preamble);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  base::Error err = RewrapPreamble(base::Context::Background(), &cut, static_cast<std::int64_t>(s.file.size()), &out,
                                   s.oldKey, s.newKey, nullptr, [&](auto d, auto t) { calls.emplace_back(d, t); })
                        .error();
  EXPECT_EQ(err.Text(), "read encrypted payload: injected pread failure");
  // The three bytes read were written and reported before the failure.
  EXPECT_EQ(out.data.size(), static_cast<std::size_t>(preamble) + 3);
  EXPECT_EQ(calls.back().first, 3u);
}

TEST(RewrapPreamble, CancellationDuringTheCopy) {
  // 1.5 MiB of plaintext makes a payload over 1 MiB, so the copy needs more than one piece and
  // there is a boundary at which to cancel.
  Source s = makeSource((3u << 20) / 2, 1u << 20);
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancelFn;  // a lambda may not capture a binding
  MemFile out;
  int copies = 0;
  base::Error err = rewrap(s, out, [&](auto d, auto t) {
                      // Verification reports the plaintext size as its total and the copy the
                      // larger record size, so this counts copy calls alone. Cancelling in the
                      // first one lets that piece stand; the check at the top of the next round
                      // then stops the loop.
                      if (t != s.plain.size() && d > 0 && ++copies == 1) cancel();
                    }, nullptr, ctx).error();
  EXPECT_TRUE(Is(err, ErrOperationCancelled));
  EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace zelvane::cryptofile
