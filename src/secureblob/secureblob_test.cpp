/*
 * Exercises sealing and opening from outside: layout, size limit, nonce handling, error identity,
 * tampering and a stored golden blob. Two fake random sources stand in for the system's, one
 * repeatable and one that runs dry, so that nonces can be predicted or made to fail. Offsets and
 * sizes are mostly written as literals (44, 28, 12, 16), so changing a constant in the header
 * makes these tests fail instead of moving along with it.
 */
#include "secureblob/secureblob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "localisation/localisation.h"

namespace zelvane::secureblob {
namespace {

using base::Bytes;
using base::ByteView;

// A deterministic random source: byte i of the stream is a fixed function of
// the seed and i, delivered at most `chunk` bytes per read so that callers
// must read in full.
class FixedRandom final : public base::Reader {
public:
  explicit FixedRandom(std::uint8_t seed, std::size_t chunk = 5) : seed_(seed), chunk_(chunk) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // With the default chunk of 5, a 12-byte nonce takes at least three reads.
    std::size_t n = std::min(buf.size(), chunk_);
    // pos_ carries on across reads, so the chunk size does not alter the stream. With seed 0x11
    // (17), byte 0 is 17, byte 1 is 54, and byte 8 is 17 + 296 + 1 = 314, which wraps to 58.
    for (std::size_t i = 0; i < n; ++i, ++pos_) buf[i] = static_cast<std::uint8_t>(seed_ + pos_ * 37 + (pos_ >> 3));
    return {n, base::Error()};
  }
  std::size_t consumed() const { return pos_; }

private:
  std::uint8_t seed_;
  std::size_t chunk_;
  // Total bytes handed out so far; SizeLimit reads it through consumed() to show that a refused
  // Seal took none.
  std::size_t pos_ = 0;
};

// Delivers `limit` bytes, then reports the end of its input.
class ShortRandom final : public base::Reader {
public:
  explicit ShortRandom(std::size_t limit) : left_(limit) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // The end is reported only on a read after the last byte, with a count of zero; the read that
    // drains the source still succeeds.
    if (left_ == 0) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), left_);
    for (std::size_t i = 0; i < n; ++i) buf[i] = 0xA5;
    left_ -= n;
    return {n, base::Error()};
  }

private:
  std::size_t left_;
};

// Byte i is seed + i, wrapping at 256: seed 0x40 gives 0x40 up to 0x5F. Different seeds give
// different keys.
Key testKey(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < Key::size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Gives an empty string for an error without a localisation entry, so a lost key shows up as a
// failed comparison, not a crash.
std::string errorKey(const base::Error& err) {
  auto m = localisation::Describe(err);
  return m ? m->Key : "";
}

TEST(SecureBlob, ErrorValuesCarryTheirKeys) {
  EXPECT_EQ(ErrAuthenticationFailed.Text(), "secureblob: authentication failed");
  EXPECT_EQ(errorKey(ErrAuthenticationFailed), "errors.internal_backend.secureblob_authentication_failed");
  EXPECT_EQ(ErrInvalidFormat.Text(), "secureblob: invalid format");
  EXPECT_EQ(errorKey(ErrInvalidFormat), "errors.internal_backend.secureblob_invalid_format");
}

TEST(SecureBlob, RoundTripAndLayout) {
  const Key key = testKey(1);
  const Bytes context = base::ToBytes("row:media:7");
  // Size 0 is the edge case: the blob is then header and tag alone, 44 bytes, and must still open.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    auto blob = Seal(plaintext, context, nullptr, key);
    ASSERT_TRUE(blob.ok()) << blob.error().Text();
    ASSERT_EQ(blob->size(), size + 44);
    EXPECT_EQ(base::AsString(ByteView(*blob).first(8)), "ZLVBLB01");
    EXPECT_EQ(base::GetLE16(blob->data() + 8), 1);
    EXPECT_EQ(base::GetLE16(blob->data() + 10), 28);
    EXPECT_EQ(base::GetLE32(blob->data() + 12), size);

    auto opened = Open(*blob, context, key);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plaintext);
  }
}

TEST(SecureBlob, KeyBytesOverloadMatchesKey) {
  const Key key = testKey(9);
  std::array<std::uint8_t, 32> raw{};
  std::copy(key.view().begin(), key.view().end(), raw.begin());
  // Two sources with the same seed, since one shared source would have moved on to other bytes for
  // the second Seal. Equal nonces are what make the two blobs comparable byte for byte.
  FixedRandom r1(3), r2(3);
  auto a = Seal(base::AsBytes("x"), {}, &r1, key);
  auto b = Seal(base::AsBytes("x"), {}, &r2, KeyView(raw));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(Open(*a, {}, KeyView(raw)).ok());
}

TEST(SecureBlob, SizeLimit) {
  const Key key = testKey(2);
  // The limit is inclusive: exactly 16 MiB must seal and open.
  Bytes max(kMaxPlaintext, 0x5A);
  auto blob = Seal(max, {}, nullptr, key);
  ASSERT_TRUE(blob.ok()) << blob.error().Text();
  EXPECT_EQ(blob->size(), kMaxPlaintext + 44);
  auto opened = Open(*blob, {}, key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), kMaxPlaintext);

  // One byte more is refused before the random source is touched.
  max.push_back(0);
  FixedRandom random(0);
  auto over = Seal(max, {}, &random, key);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), ErrInvalidFormat));
  EXPECT_EQ(random.consumed(), 0u);
}

TEST(SecureBlob, FreshNonceForEveryBlob) {
  const Key key = testKey(3);
  auto a = Seal(base::AsBytes("same"), {}, nullptr, key);
  auto b = Seal(base::AsBytes("same"), {}, nullptr, key);
  ASSERT_TRUE(a.ok() && b.ok());
  // Key, context and plaintext are the same, so only the nonce can make the blobs differ.
  // Repeating a nonce under one key breaks GCM's protection, which is why this matters.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Open(*a, {}, key).ok());
  EXPECT_TRUE(Open(*b, {}, key).ok());
}

TEST(SecureBlob, ShortRandomSourceGivesNonceError) {
  // One byte fewer than the 12 a nonce needs, so the source ends partway through and the plain EOF
  // must surface as an unexpected one.
  ShortRandom random(11);
  auto blob = Seal(base::AsBytes("secret"), {}, &random, testKey(4));
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().Text(), "secureblob: generate nonce: unexpected EOF");
  EXPECT_TRUE(base::Is(blob.error(), base::ErrUnexpectedEOF));
  auto m = localisation::Describe(blob.error());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Key, "errors.internal_backend.secureblob_generate_nonce_w");
  // The wrapped cause has to survive as the message's "err" parameter, as well as in the text and
  // the wrap chain.
  EXPECT_EQ(m->Parameters, (localisation::ParameterMap{{"err", "unexpected EOF"}}));
}

// Every way a stored blob can differ from what was sealed, and what Open
// then says. Success is an outcome too.
TEST(SecureBlob, TamperTable) {
  enum class Outcome { Opens, InvalidFormat, AuthenticationFailed };
  struct Case {
    const char* region;
    std::function<void(Bytes& blob, Bytes& context, Key& key)> alter;
    Outcome want;
  };
  // Captures the offset by value, because the returned lambda is run long after flip has returned.
  auto flip = [](std::size_t at) { return [at](Bytes& b, Bytes&, Key&) { b[at] ^= 0x01; }; };
  // Header fields before offset 16 are compared directly, so damage there is a format error. The
  // nonce at 16 to 27 has no such check, and only the tag exposes a change to it. For the length
  // field, the 22-byte plaintext makes a 66-byte blob; flipping bit 0 turns 22 into 23, which
  // would need 67. The 43-byte case is one below the smallest blob.
  const Case cases[] = {
      {"nothing", [](Bytes&, Bytes&, Key&) {}, Outcome::Opens},
      {"magic", flip(0), Outcome::InvalidFormat},
      {"magic last byte", flip(7), Outcome::InvalidFormat},
      {"version", flip(8), Outcome::InvalidFormat},
      {"version high byte", flip(9), Outcome::InvalidFormat},
      {"header length", flip(10), Outcome::InvalidFormat},
      {"plaintext length", flip(12), Outcome::InvalidFormat},
      {"plaintext length over limit",
       [](Bytes& b, Bytes&, Key&) { base::PutLE32(b.data() + 12, kMaxPlaintext + 1); }, Outcome::InvalidFormat},
      {"one byte short", [](Bytes& b, Bytes&, Key&) { b.pop_back(); }, Outcome::InvalidFormat},
      {"one trailing byte", [](Bytes& b, Bytes&, Key&) { b.push_back(0); }, Outcome::InvalidFormat},
      {"shorter than a header and tag", [](Bytes& b, Bytes&, Key&) { b.resize(43); }, Outcome::InvalidFormat},
      {"empty", [](Bytes& b, Bytes&, Key&) { b.clear(); }, Outcome::InvalidFormat},
      {"nonce", flip(16), Outcome::AuthenticationFailed},
      {"nonce last byte", flip(27), Outcome::AuthenticationFailed},
      {"ciphertext", flip(28), Outcome::AuthenticationFailed},
      {"tag", [](Bytes& b, Bytes&, Key&) { b.back() ^= 0x80; }, Outcome::AuthenticationFailed},
      {"context one byte longer", [](Bytes&, Bytes& c, Key&) { c.push_back(0); }, Outcome::AuthenticationFailed},
      {"context changed", [](Bytes&, Bytes& c, Key&) { c[0] ^= 0x01; }, Outcome::AuthenticationFailed},
      {"context empty", [](Bytes&, Bytes& c, Key&) { c.clear(); }, Outcome::AuthenticationFailed},
      {"other key", [](Bytes&, Bytes&, Key& k) { k[31] ^= 0x01; }, Outcome::AuthenticationFailed},
  };
  // Must not be empty, or offset 28 would hit the tag instead of the ciphertext; the context must
  // not be empty either, as one case alters its first byte.
  const Bytes plaintext = base::ToBytes("a small private record");
  const Bytes context = base::ToBytes("ctx");
  const Key key = testKey(5);
  auto sealed = Seal(plaintext, context, nullptr, key);
  ASSERT_TRUE(sealed.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // Fresh copies for each case, so that one alteration does not carry over into the next.
    Bytes blob = *sealed;
    Bytes ctx = context;
    Key k = key.Clone();
    c.alter(blob, ctx, k);
    auto opened = Open(blob, ctx, k);
    switch (c.want) {
      case Outcome::Opens:
        // Asserted before the result is dereferenced; a failure here ends the whole test, so later
        // cases do not run.
        ASSERT_TRUE(opened.ok()) << opened.error().Text();
        EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plaintext);
        break;
      case Outcome::InvalidFormat:
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(base::Is(opened.error(), ErrInvalidFormat)) << opened.error().Text();
        break;
      case Outcome::AuthenticationFailed:
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(base::Is(opened.error(), ErrAuthenticationFailed)) << opened.error().Text();
        break;
    }
  }
}

// A file that cannot be opened reads as an empty string, which then fails the comparison in
// GoldenBlob. Trailing line ends are dropped because maybeUpdateGolden writes one.
std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(ZELVANE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Rewrites the golden files when ZELVANE_UPDATE_GOLDEN is set; the format
// must never change once blobs are stored, so that is a deliberate act.
void maybeUpdateGolden(const std::string& name, const std::string& hex) {
  // Only the variable's presence counts, so setting it to 0 also rewrites the files.
  if (std::getenv("ZELVANE_UPDATE_GOLDEN") == nullptr) return;
  std::ofstream(std::string(ZELVANE_TESTDATA) + "/" + name) << hex << "\n";
}

TEST(SecureBlob, GoldenBlob) {
  const Key key = testKey(0x40);
  // A fixed seed gives a fixed nonce, and with key, context and plaintext fixed too, the whole
  // blob is reproducible.
  FixedRandom random(0x11);
  auto blob = Seal(base::AsBytes("Zelvane golden record"), base::AsBytes("golden context"), &random, key);
  ASSERT_TRUE(blob.ok());
  const std::string hex = base::HexEncode(*blob);
  // Runs before the file is read, so an updating run compares against what it has just written.
  maybeUpdateGolden("blob.hex", hex);
  EXPECT_EQ(hex, readGolden("blob.hex"));

  // Opens the stored bytes, not the fresh blob, so records already written are shown to stay
  // readable even if the comparison above fails.
  auto stored = base::HexDecode(readGolden("blob.hex"));
  ASSERT_TRUE(stored.ok());
  auto opened = Open(*stored, base::AsBytes("golden context"), key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(base::AsString(opened->view()), "Zelvane golden record");

  // The same bytes through the bare cipher: associated data is the header
  // followed by the context, the nonce sits at offset 16.
  auto cipher = crypto::AesGcm::New(key.view());
  ASSERT_TRUE(cipher.ok());
  // The successful Open above guarantees at least 44 bytes, so taking the first 28 stays in range.
  Bytes aad(stored->begin(), stored->begin() + 28);
  for (char ch : std::string("golden context")) aad.push_back(static_cast<std::uint8_t>(ch));
  // The 21-byte plaintext makes a 65-byte blob, so the cipher is given 37 bytes from offset 28: 21
  // of ciphertext and the 16-byte tag.
  auto raw = cipher->Open(ByteView(*stored).subspan(16, 12), ByteView(*stored).subspan(28), aad);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(base::AsString(raw->view()), "Zelvane golden record");
}

}  // namespace
}  // namespace zelvane::secureblob
