#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace zelvane::crypto {
namespace {

using base::AsBytes;
using base::HexEncode;
using base::Status;

Bytes hex(std::string_view s) { return *base::HexDecode(s); }

TEST(Crypto, AesGcmMatchesKnownAnswerAndDetectsTampering) {
  // NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte AAD) with the
  // standard 96-bit IV.
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto gcm = AesGcm::New(key);
  ASSERT_TRUE(gcm.ok());
  auto sealed = gcm->Seal(iv, pt, aad);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(HexEncode(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = gcm->Open(iv, *sealed, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), opened->data()));

  for (std::size_t pos : {std::size_t{0}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[pos] ^= 1;
    EXPECT_TRUE(base::Is(gcm->Open(iv, bad, aad).error(), ErrOpenFailed));
  }
  Bytes longerAad = aad;
  longerAad.push_back(0);
  EXPECT_TRUE(base::Is(gcm->Open(iv, *sealed, longerAad).error(), ErrOpenFailed));
  EXPECT_TRUE(base::Is(gcm->Open(iv, Bytes(15), aad).error(), ErrOpenFailed));
  EXPECT_TRUE(base::Is(AesGcm::New(Bytes(31)).error(), ErrAESSetup));

  // In place with the tag apart: the plaintext, or a wiped buffer.
  const std::size_t ctLen = pt.size();
  Bytes inPlace(sealed->begin(), sealed->begin() + ctLen);
  Bytes tag(sealed->begin() + ctLen, sealed->end());
  ASSERT_TRUE(gcm->OpenDetached(inPlace, iv, inPlace, tag, aad).ok());
  EXPECT_EQ(inPlace, pt);
  Bytes damaged(sealed->begin(), sealed->begin() + ctLen);
  tag[0] ^= 1;
  EXPECT_TRUE(base::Is(gcm->OpenDetached(damaged, iv, damaged, tag, aad).error(), ErrOpenFailed));
  EXPECT_EQ(damaged, Bytes(ctLen, 0));

  // Empty plaintext: just the tag.
  auto empty = gcm->Seal(iv, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), kTagSize);
  EXPECT_TRUE(gcm->Open(iv, *empty, {}).ok());
}

TEST(Crypto, AesGcmOpensInPiecesAsOneMessage) {
  auto gcm = AesGcm::New(Bytes(kKeySize, 7));
  ASSERT_TRUE(gcm.ok());
  Bytes iv(kNonceSize, 3), aad = hex("0102030405");
  Bytes pt(1000);
  for (std::size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<std::uint8_t>(i * 31);
  auto sealed = gcm->Seal(iv, pt, aad);
  ASSERT_TRUE(sealed.ok());
  const Bytes ct(sealed->begin(), sealed->begin() + pt.size());
  Bytes tag(sealed->end() - kTagSize, sealed->end());
  // Pieces of uneven sizes, some not whole blocks, decrypted in place; a
  // damaged tag fails at the end; the same context opens again afterwards.
  for (bool damage : {false, true, false}) {
    Bytes buf = ct;
    Bytes t = tag;
    if (damage) t[5] ^= 1;
    ASSERT_TRUE(gcm->OpenBegin(iv, aad).ok());
    std::size_t at = 0;
    for (std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{64}, std::size_t{333}, std::size_t{587}}) {
      base::MutableByteView p(buf.data() + at, piece);
      ASSERT_TRUE(gcm->OpenUpdate(p, p).ok());
      at += piece;
    }
    ASSERT_EQ(at, pt.size());
    EXPECT_EQ(gcm->OpenFinish(t).ok(), !damage);
    if (!damage) {
      EXPECT_EQ(buf, pt);
    }
  }
}

// Checks a tag without decrypting, the ciphertext fed in the given pieces
// (the rest in one).
Status verify(AesGcm& gcm, ByteView nonce, ByteView ct, ByteView tag, ByteView aad,
              std::initializer_list<std::size_t> pieces = {}) {
  ZV_TRY(gcm.VerifyBegin(nonce, aad));
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    piece = std::min(piece, ct.size() - at);
    ZV_TRY(gcm.VerifyUpdate(ct.subspan(at, piece)));
    at += piece;
  }
  ZV_TRY(gcm.VerifyUpdate(ct.subspan(at)));
  return gcm.VerifyFinish(tag);
}

// The tag checked apart from the decryption, against a published vector
// (so the bit order of the mended tag does not rest on OpenSSL's own seal),
// and spans decrypted by counter.
TEST(Crypto, AesGcmVerifiesAndDecryptsSpansOfAKnownAnswer) {
  // NIST GCM test case 16: 20 bytes of AAD and 60 of plaintext, neither a
  // whole number of blocks.
  auto gcm = AesGcm::New(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  ASSERT_TRUE(gcm.ok());
  const Bytes iv = hex("cafebabefacedbaddecaf888");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const Bytes ct = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
  Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_TRUE(verify(*gcm, iv, ct, tag, aad).ok());
  EXPECT_TRUE(verify(*gcm, iv, ct, tag, aad, {7, 16, 1}).ok());
  Bytes out(ct.size());
  ASSERT_TRUE(gcm->DecryptSpan(out, iv, ct, 0).ok());
  EXPECT_EQ(out, pt);
  tag[15] ^= 0x80;
  EXPECT_TRUE(base::Is(verify(*gcm, iv, ct, tag, aad).error(), ErrOpenFailed));
}

// Random keys, nonces and lengths around the block size and a whole chunk:
// what SealInto made verifies and every span decrypts to its plaintext
// bytes; any change to the tag, ciphertext, AAD or nonce fails the check.
TEST(Crypto, AesGcmVerifiesSealedMessagesAndDecryptsAnySpan) {
  std::mt19937_64 rng(2026);
  auto fill = [&](Bytes& b) {
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  };
  constexpr std::size_t kChunk = 4u << 20;
  for (std::size_t aadLen : {0u, 1u, 15u, 16u, 46u, 100u}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                          kChunk - 3, kChunk}) {
      SCOPED_TRACE(testing::Message() << "aad " << aadLen << ", ciphertext " << n);
      Bytes key(kKeySize), iv(kNonceSize), aad(aadLen), pt(n);
      fill(key), fill(iv), fill(aad), fill(pt);
      auto gcm = AesGcm::New(key);
      ASSERT_TRUE(gcm.ok());
      Bytes sealed(n + kTagSize);
      ASSERT_TRUE(gcm->SealInto(sealed, iv, pt, aad).ok());
      const ByteView ct = ByteView(sealed).first(n);
      const ByteView tag = ByteView(sealed).subspan(n);
      EXPECT_TRUE(verify(*gcm, iv, ct, tag, aad).ok());
      EXPECT_TRUE(verify(*gcm, iv, ct, tag, aad, {1, 15, 4096, 333}).ok());

      // Every span of a short message; around the blocks, the ends and the
      // middle of a long one.
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      if (n <= 17) {
        for (std::size_t from = 0; from <= n; ++from) {
          for (std::size_t to = from; to <= n; ++to) spans.emplace_back(from, to);
        }
      } else {
        spans = {{0, 0}, {0, n}, {1, n - 1}, {15, 17}, {16, 32}, {n - 1, n}, {n / 2 - 7, n / 2 + 9}, {n, n}};
        for (int i = 0; i < 8; ++i) {
          const std::size_t a = rng() % n, b = rng() % n;
          spans.emplace_back(std::min(a, b), std::max(a, b));
        }
      }
      Bytes out(n);
      for (auto [from, to] : spans) {
        ASSERT_TRUE(gcm->DecryptSpan(base::MutableByteView(out).first(to - from), iv, ct, from).ok())
            << from << ".." << to;
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(to - from),
                               pt.begin() + static_cast<std::ptrdiff_t>(from)))
            << from << ".." << to;
      }
      EXPECT_FALSE(gcm->DecryptSpan(base::MutableByteView(out).first(n > 0 ? 1 : 0), iv, ct, n + 1).ok());
      // In place: the span's ciphertext alone, decrypted where it lies.
      for (auto [from, to] : spans) {
        Bytes span(ct.begin() + static_cast<std::ptrdiff_t>(from), ct.begin() + static_cast<std::ptrdiff_t>(to));
        ASSERT_TRUE(gcm->DecryptSpanInPlace(span, iv, n, from).ok()) << from << ".." << to;
        ASSERT_TRUE(std::equal(span.begin(), span.end(), pt.begin() + static_cast<std::ptrdiff_t>(from)))
            << from << ".." << to;
      }
      Bytes past(1);
      EXPECT_FALSE(gcm->DecryptSpanInPlace(past, iv, n, n).ok());

      Bytes badTag(tag.begin(), tag.end());
      badTag[rng() % kTagSize] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      EXPECT_TRUE(base::Is(verify(*gcm, iv, ct, badTag, aad).error(), ErrOpenFailed));
      for (std::size_t pos : {std::size_t{0}, n / 2, n - 1}) {
        if (n == 0) break;
        Bytes bad(ct.begin(), ct.end());
        bad[pos] ^= 0x01;
        EXPECT_TRUE(base::Is(verify(*gcm, iv, bad, tag, aad).error(), ErrOpenFailed)) << pos;
      }
      if (aadLen > 0) {
        Bytes bad = aad;
        bad[aadLen - 1] ^= 0x40;
        EXPECT_TRUE(base::Is(verify(*gcm, iv, ct, tag, bad).error(), ErrOpenFailed));
      }
      Bytes otherNonce = iv;
      otherNonce[11] ^= 0x01;
      EXPECT_TRUE(base::Is(verify(*gcm, otherNonce, ct, tag, aad).error(), ErrOpenFailed));
    }
  }
}

TEST(Crypto, HashesMatchPublishedVectors) {
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha256Hasher h;
  h.Update(AsBytes("a"));
  h.Update(AsBytes("bc"));
  EXPECT_EQ(h.Final(), Sha256(AsBytes("abc")));
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// One hasher takes message after message under its key: each answer is that
// of a fresh hasher, whatever came before it (RFC 4231 cases 1, 2, 6 and 7,
// the last two with a key longer than a block, the last with a message too).
TEST(Crypto, HmacHasherServesManyMessagesUnderOneKey) {
  struct vector {
    Bytes key;
    std::string message;
    std::string mac;
  };
  const vector vectors[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const vector& v : vectors) {
    HmacSha256Hasher h(v.key);
    const std::string_view m = v.message;
    for (std::size_t split = 0; split <= m.size(); split += 3) {
      h.Update(AsBytes(m.substr(0, split)));
      h.Update(AsBytes(m.substr(split)));
      EXPECT_EQ(HexEncode(h.Final()), v.mac) << v.message << " split at " << split;
      // An empty message in between leaves nothing behind for the next.
      h.Final();
    }
  }
}

// Random keys (empty, short, a block, longer) and runs of random messages
// in random pieces, each checked against OpenSSL's one-shot HMAC.
TEST(Crypto, HmacHasherAgreesWithOneShotHmac) {
  std::mt19937 rng(20261217);
  auto bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (std::size_t keyLen : {0, 1, 31, 32, 63, 64, 65, 150}) {
    const Bytes key = bytes(keyLen);
    HmacSha256Hasher h(key);
    for (int m = 0; m < 40; ++m) {
      const Bytes message = bytes(rng() % 300);
      for (std::size_t at = 0; at < message.size();) {
        const std::size_t piece = std::min<std::size_t>(message.size() - at, rng() % 70);
        h.Update(ByteView(message).subspan(at, piece));
        at += piece;
      }
      // OpenSSL takes no null key, even an empty one.
      const std::uint8_t none = 0;
      Digest want{};
      unsigned int len = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), message.data(),
                     message.size(), want.data(), &len),
                nullptr);
      EXPECT_EQ(h.Final(), want) << "key " << keyLen << " message " << m;
      EXPECT_EQ(HmacSha256(key, message), want);
    }
  }
}

TEST(Crypto, HkdfMatchesRfc5869) {
  // RFC 5869 test case 1.
  Bytes ikm(22, 0x0b);
  auto okm = HkdfSha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(HexEncode(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, Argon2idMatchesRfc9106) {
  // RFC 9106 section 5.3.
  auto tag = Argon2id(Bytes(32, 0x01), Bytes(16, 0x02), Argon2Params{3, 32, 4}, 32, Bytes(8, 0x03), Bytes(12, 0x04));
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(HexEncode(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  EXPECT_FALSE(Argon2id(Bytes(12, 1), Bytes(4, 2), Argon2Params{1, 8, 1}, 32).ok());  // salt too short
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace zelvane::crypto
