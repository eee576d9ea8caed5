// The ceremony's primitives: golden vectors from fixed inputs (they pin the
// labels and every derivation: changing any breaks two libraries'
// agreement), the bounds and the word rule, and randomized cross-checks of
// our own steps against OpenSSL's digest, HKDF and GCM used directly.
#include "vaultprotocol/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "base/bytes.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/test_support.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;

// Stands in for the random source so that SealPackage uses a known nonce. It hands out its bytes
// once, possibly fewer than asked for, and then reports EOF, which also lets a test run the source
// dry.
class FixedReader : public base::Reader {
public:
  explicit FixedReader(Bytes b) : b_(std::move(b)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (off_ >= b_.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min(buf.size(), b_.size() - off_);
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

private:
  Bytes b_;
  std::size_t off_ = 0;
};

std::string hexOf(ByteView b) { return base::HexEncode(b); }

// Inputs inside every bound. The 32-byte nonce does extra duty in the tests: as the HKDF salt for
// the transport keys, as a second key and as a wrong context.
struct Fixture {
  Bytes offerID = pattern(32, 0x00);
  Bytes nonce = pattern(32, 0x40);
  Bytes hostSPKI = pattern(91, 0x80);
  Bytes joinerSPKI = pattern(91, 0xC0);
  Bytes secret = pattern(32, 0x20);
};

// Runs the whole chain, with each step fed by the one before: transcript and code, then keys, then
// proofs and a package. An early change therefore shows up in the later values too, and the first
// failing expectation is the best place to look.
TEST(VaultProtocol, GoldenVectors) {
  Fixture f;
  auto code = PairingCode(f.offerID, f.nonce, f.hostSPKI, f.joinerSPKI);
  ASSERT_THAT(code, IsOk());
  auto keys = DeriveTransportKeys(f.secret, f.nonce, code->TranscriptHash);
  ASSERT_THAT(keys, IsOk());
  auto confirm = ConfirmationMAC(f.offerID, kRoleJoiner, keys->JoinerToHost, code->TranscriptHash);
  auto status = StatusMAC(f.offerID, kRoleJoiner, keys->JoinerToHost, code->TranscriptHash);
  auto complete = CompletionMAC(f.offerID, kRoleJoiner, keys->JoinerToHost, code->TranscriptHash);
  ASSERT_THAT(confirm, IsOk());
  ASSERT_THAT(status, IsOk());
  ASSERT_THAT(complete, IsOk());
  const std::string plain = R"({"version":1})";
  // Exactly the 12 bytes a GCM nonce needs; without a fixed reader the sealed bytes would differ
  // on each run.
  FixedReader nonce(pattern(12, 0xF0));
  auto sealed = SealPackage(f.offerID, kHostToJoiner,
                            ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                            keys->HostToJoiner, code->TranscriptHash, &nonce);
  ASSERT_THAT(sealed, IsOk());

  EXPECT_EQ(hexOf(code->TranscriptHash), "2e84cbbecfc5c08c3fbad356ecfe0bb6adc56e6c34ec89bb4da9e6a37a31b4e6");
  EXPECT_EQ(code->Code, "7189 3056");
  EXPECT_EQ(hexOf(keys->HostToJoiner.view()), "668a8ea0ee2e233b84e114552f7a1d9cf13bfe1cbb1d199ae70e24678afd232c");
  EXPECT_EQ(hexOf(keys->JoinerToHost.view()), "ee6ab3a415ce005a344144c4d083cc6064fd6bb569cd3e8a40c34905855fa558");
  EXPECT_EQ(hexOf(confirm->view()), "b2fb7281f5379c80ddd6080cf1b439fa78d2b12e50650b36001ee44fcee0bbd9");
  EXPECT_EQ(hexOf(status->view()), "68baac1f229f93a7e5f045a9380b811f65576c8b7246ebd42195dc3a7eb7b743");
  EXPECT_EQ(hexOf(complete->view()), "45c04408bb5cc31d76e31d0c7c2e6d8f93079bc1e573ce6817f905cc79c8a7d8");
  // 41 bytes in all: the nonce f0 to fb in front, 13 bytes of ciphertext for the 13-byte
  // plaintext, then the 16-byte tag.
  EXPECT_EQ(hexOf(*sealed), "f0f1f2f3f4f5f6f7f8f9fafbe8bb0aad3e307311690461fe5ab9864c3def41aaafd006d633253ee74c");
}

// The first two rows sit on the lowest and highest allowed sizes. Each later row takes a single
// field one byte outside its range and keeps the others valid, so a refusal can be traced to that
// field.
TEST(VaultProtocol, TranscriptBounds) {
  Fixture f;
  struct Case {
    std::size_t id, nonce, host, joiner;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{16, 16, 1, 1, true},
                                         {64, 64, 2048, 2048, true},
                                         {15, 32, 91, 91, false},
                                         {65, 32, 91, 91, false},
                                         {32, 15, 91, 91, false},
                                         {32, 65, 91, 91, false},
                                         {32, 32, 0, 91, false},
                                         {32, 32, 91, 2049, false}}) {
    auto t = TranscriptHash(pattern(c.id, 1), pattern(c.nonce, 2), pattern(c.host, 3), pattern(c.joiner, 4));
    if (c.ok) {
      EXPECT_THAT(t, IsOk()) << c.id << " " << c.nonce << " " << c.host << " " << c.joiner;
    } else {
      EXPECT_THAT(t, ErrorIs(ErrInvalidTranscript)) << c.id << " " << c.nonce << " " << c.host << " " << c.joiner;
    }
  }
  // The roles are part of the transcript, not only the sorted pair.
  auto a = TranscriptHash(f.offerID, f.nonce, f.hostSPKI, f.joinerSPKI);
  // Swapping the two keys leaves the sorted section unchanged, so any difference comes from the
  // role fields.
  auto b = TranscriptHash(f.offerID, f.nonce, f.joinerSPKI, f.hostSPKI);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(*a, *b);
}

// The transcript computed field by field with OpenSSL's own digest.
TEST(VaultProtocol, TranscriptMatchesOpenSSLDigestOverTheFields) {
  for (int round = 0; round < 20; ++round) {
    // The sizes move through the allowed ranges without leaving them: round 0 uses 16, 64, 1 and
    // 2048 bytes, round 19 uses 35, 45, 704 and 1098.
    const Bytes id = randomBytes(16 + round), nonce = randomBytes(64 - round), host = randomBytes(1 + 37 * round),
                joiner = randomBytes(2048 - 50 * round);
    auto ours = TranscriptHash(id, nonce, host, joiner);
    ASSERT_THAT(ours, IsOk());
    auto sha = [](ByteView b) {
      std::array<std::uint8_t, 32> d{};
      EVP_Digest(b.data(), b.size(), d.data(), nullptr, EVP_sha256(), nullptr);
      return d;
    };
    const auto hh = sha(host), jh = sha(joiner);
    // True when the joiner's hash is the lower one and has to come first. Random keys let both
    // orders occur over the rounds.
    const bool swap = std::memcmp(jh.data(), hh.data(), 32) < 0;
    Bytes all;
    // Written anew rather than shared with the code under test, so a mistake in the length prefix
    // there cannot cancel itself out here.
    auto field = [&](ByteView b) {
      const auto n = static_cast<std::uint32_t>(b.size());
      for (int s = 24; s >= 0; s -= 8) all.push_back(static_cast<std::uint8_t>(n >> s));
      all.insert(all.end(), b.begin(), b.end());
    };
    auto text = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    field(text(kProtocolLabel));
    field(id);
    field(nonce);
    field(text(kTranscriptSectionLabel));
    field(swap ? jh : hh);
    field(swap ? hh : jh);
    // The role words are spelled out instead of taken from the label constants, which pins their
    // text as well.
    field(text("host"));
    field(hh);
    field(text("joiner"));
    field(jh);
    EXPECT_EQ(*ours, sha(all));
  }
}

// Lays the words out big-endian from the start of a 128-byte okm; 1234 becomes 00 00 04 D2. At
// most 32 words fit.
Bytes okmWithWords(std::vector<std::uint32_t> words) {
  Bytes okm(128, 0xFF);  // every word not given is unusable
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 4; ++b) okm[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
  }
  return okm;
}

// The first row is the largest usable word, 4,199,999,999, whose remainder is 99,999,999. The
// second starts on the bound itself, which is skipped in favour of 1234. The third skips two words
// and reduces 156,780,000 to 56,780,000. The last two check that zero is usable and that a word
// below 10^8 passes through unchanged.
TEST(VaultProtocol, WordRule) {
  struct Case {
    std::vector<std::uint32_t> words;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{{4199999999U}, "9999 9999"},
                                         {{4200000000U, 1234}, "0000 1234"},
                                         {{4294967295U, 4200000000U, 100000000U + 56780000U}, "5678 0000"},
                                         {{0}, "0000 0000"},
                                         {{12345678}, "1234 5678"}}) {
    auto code = CodeFromOKM(okmWithWords(c.words));
    ASSERT_THAT(code, IsOk());
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(code->size(), 9u);
  }
  // With no words given, all 32 are FF FF FF FF and get skipped.
  EXPECT_THAT(CodeFromOKM(okmWithWords({})), ErrorIs(ErrInvalidTranscript));
  // The zero words would be usable, so only the length can cause this refusal.
  EXPECT_THAT(CodeFromOKM(Bytes(127, 0)), ErrorIs(ErrInvalidTranscript));
}

TEST(VaultProtocol, KeysAndProofsMatchOpenSSLHKDF) {
  for (int round = 0; round < 20; ++round) {
    // The salt starts at 16 bytes, the shortest allowed, and grows to 35.
    const Bytes secret = randomBytes(32), salt = randomBytes(16 + round);
    Transcript t{};
    RAND_bytes(t.data(), 32);
    auto keys = DeriveTransportKeys(secret, salt, t);
    ASSERT_THAT(keys, IsOk());
    Bytes info(kTransportKeyLabel.begin(), kTransportKeyLabel.end());
    info.insert(info.end(), t.begin(), t.end());
    const Bytes okm = openSSLHKDF(secret, salt, info, 64);
    // The first half must be the host's sending key and the second the joiner's; comparing them
    // separately catches a swap.
    EXPECT_EQ(Bytes(keys->HostToJoiner.view().begin(), keys->HostToJoiner.view().end()), Bytes(okm.begin(), okm.begin() + 32));
    EXPECT_EQ(Bytes(keys->JoinerToHost.view().begin(), keys->JoinerToHost.view().end()), Bytes(okm.begin() + 32, okm.end()));

    // Pairs each label with the function expected to use it, so a MAC wired to another label fails
    // against the direct HKDF result.
    struct Kind {
      std::string_view label;
      base::Result<Proof> (*mac)(ByteView, std::string_view, const Key&, const Transcript&);
    };
    for (const Kind& k : {Kind{kConfirmationLabel, ConfirmationMAC}, Kind{kStatusLabel, StatusMAC},
                          Kind{kCompletionLabel, CompletionMAC}}) {
      // Alternating by round covers both accepted roles for each kind of proof.
      const std::string_view role = round % 2 == 0 ? kRoleJoiner : kRoleHost;
      auto proof = k.mac(salt, role, keys->JoinerToHost, t);
      ASSERT_THAT(proof, IsOk());
      Bytes pinfo(k.label.begin(), k.label.end());
      pinfo.insert(pinfo.end(), role.begin(), role.end());
      pinfo.push_back(0);
      pinfo.insert(pinfo.end(), t.begin(), t.end());
      EXPECT_EQ(Bytes(proof->view().begin(), proof->view().end()),
                openSSLHKDF(keys->JoinerToHost.view(), salt, pinfo, 32));
    }
  }
}

// Role words are matched exactly, so a capital letter or an empty role is refused. The accepted
// proofs share key, salt and transcript, leaving role or label as the only thing that can tell
// them apart.
TEST(VaultProtocol, ProofAndKeyRefusals) {
  Fixture f;
  const Transcript t{};
  const Key key = Key::CopyOf(f.secret);
  EXPECT_THAT(ConfirmationMAC(f.offerID, "Joiner", key, t), ErrorIs(ErrInvalidTranscript));
  EXPECT_THAT(StatusMAC(f.offerID, "", key, t), ErrorIs(ErrInvalidTranscript));
  auto h = StatusMAC(f.offerID, kRoleHost, key, t);
  auto j = StatusMAC(f.offerID, kRoleJoiner, key, t);
  auto c = ConfirmationMAC(f.offerID, kRoleJoiner, key, t);
  auto d = CompletionMAC(f.offerID, kRoleJoiner, key, t);
  ASSERT_THAT(h, IsOk());
  ASSERT_THAT(j, IsOk());
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(d, IsOk());
  // h and j differ in role alone; the next two pairs differ in label alone.
  EXPECT_FALSE(h->Equal(*j));
  EXPECT_FALSE(c->Equal(*j));
  EXPECT_FALSE(c->Equal(*d));
  // One byte under the minimum, first for the secret and then for the salt, with the other
  // argument valid.
  EXPECT_THAT(DeriveTransportKeys(pattern(15, 0), f.nonce, t), ErrorIs(ErrInvalidTranscript));
  EXPECT_THAT(DeriveTransportKeys(f.secret, pattern(15, 0), t), ErrorIs(ErrInvalidTranscript));
}

// Seals the largest allowed plaintext once and reuses that package: it is opened by OpenPackage,
// then by OpenSSL directly, and then serves as the base for the refusals.
TEST(VaultProtocol, PackagesSealAndOpenOnlyAsSealed) {
  Fixture f;
  Transcript t{};
  t[0] = 9;
  const Key key = Key::CopyOf(f.secret);
  const Key other = Key::CopyOf(f.nonce);
  const Bytes big = randomBytes(kMaxPackagePlaintext);
  auto sealed = SealPackage(f.offerID, kHostToJoiner, big, key, t);
  ASSERT_THAT(sealed, IsOk());
  // 131,072 bytes of plaintext plus 12 of nonce and 16 of tag.
  EXPECT_EQ(sealed->size(), 131100u);
  auto opened = OpenPackage(f.offerID, kHostToJoiner, *sealed, key, t);
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(crypto::ConstantTimeEqual(opened->view(), big));
  // The same inputs must still give different bytes, because each call without a reader draws a
  // new nonce.
  auto again = SealPackage(f.offerID, kHostToJoiner, big, key, t);
  EXPECT_NE(*again, *sealed);

  // OpenSSL's GCM opens it with the associated data laid out by hand.
  {
    const Bytes aad = PackageAAD(f.offerID, kHostToJoiner, t);
    // Four fields of 30, 32, 32 and 14 bytes, each behind a four-byte length, 124 bytes together.
    EXPECT_EQ(aad.size(), 4 + 30 + 4 + 32 + 4 + 32 + 4 + 14u);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes plain(big.size());
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), sealed->data());
    // A null output buffer marks the input as associated data, which GCM needs before any
    // ciphertext.
    EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, plain.data(), &n, sealed->data() + 12, static_cast<int>(big.size()));
    // The tag is the last 16 bytes of the package and must be set before the final call, which
    // checks it and returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, sealed->data() + sealed->size() - 16);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n, &n), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(plain, big);
  }

  Transcript t2 = t;
  t2[1] = 1;
  Bytes changed = *sealed;
  // Index 40 lies behind the 12-byte nonce and well before the tag, so this flips one bit of
  // ciphertext.
  changed[40] ^= 1;
  // Holds views and pointers, not copies; the packages, keys and transcripts named in the rows
  // must outlive the loop.
  struct Case {
    const char* name;
    ByteView context;
    std::string_view direction;
    ByteView package;
    const Key* key;
    const Transcript* transcript;
    base::Error want;
  };
  const Bytes tooLong(kMaxSealedPackage + 1, 0);
  const Bytes min(kPackageOverhead, 0);
  // Each row departs from the successful open above in one argument. The expected errors also
  // separate the checks made before decryption, for direction and maximum size, from failures of
  // authentication.
  for (const Case& c : std::vector<Case>{
           {"other direction", f.offerID, kJoinerToHost, *sealed, &key, &t, ErrAuthenticationFailed},
           {"unknown direction", f.offerID, "sideways", *sealed, &key, &t, ErrPackageTooLarge},
           {"other key", f.offerID, kHostToJoiner, *sealed, &other, &t, ErrAuthenticationFailed},
           {"other context", f.nonce, kHostToJoiner, *sealed, &key, &t, ErrAuthenticationFailed},
           {"other transcript", f.offerID, kHostToJoiner, *sealed, &key, &t2, ErrAuthenticationFailed},
           {"changed byte", f.offerID, kHostToJoiner, changed, &key, &t, ErrAuthenticationFailed},
           {"28 bytes", f.offerID, kHostToJoiner, min, &key, &t, ErrAuthenticationFailed},
           {"131,137 bytes", f.offerID, kHostToJoiner, tooLong, &key, &t, ErrPackageTooLarge},
       }) {
    EXPECT_THAT(OpenPackage(c.context, c.direction, c.package, *c.key, *c.transcript), ErrorIs(c.want)) << c.name;
  }
  // Sealing refuses both ends of the size range, empty and one byte too many, and then an unknown
  // direction with a plaintext of valid size.
  EXPECT_THAT(SealPackage(f.offerID, kHostToJoiner, {}, key, t), ErrorIs(ErrPackageTooLarge));
  EXPECT_THAT(SealPackage(f.offerID, kHostToJoiner, randomBytes(kMaxPackagePlaintext + 1), key, t),
              ErrorIs(ErrPackageTooLarge));
  EXPECT_THAT(SealPackage(f.offerID, "up", big, key, t), ErrorIs(ErrPackageTooLarge));
  // Five bytes cannot fill a 12-byte nonce, so sealing has to fail rather than go on with a partly
  // filled one.
  FixedReader dry(Bytes(5, 0));
  EXPECT_FALSE(SealPackage(f.offerID, kHostToJoiner, big, key, t, &dry).ok());
}

}  // namespace
}  // namespace zelvane::vaultprotocol
