// The exchanged files' pure half: Crockford base32 against a table of known
// texts and an independent bit-by-bit encoder, the passphrase's shape, the
// offline key and proof against OpenSSL's HKDF and HMAC, golden vectors from
// fixed inputs (they pin the labels: two libraries agree only while both
// hold the same bytes), the strict reading of envelopes and state records,
// and the time rules.
#include "vaultprotocol/offline.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string>

#include "crypto/crypto.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/test_support.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;

// Copies the bytes into an ordinary string so that gtest can compare and print them. The explicit
// length keeps zero bytes, which a plain C-string read would stop at.
std::string textOf(const base::SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string textOf(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The reference: every bit written out, then read five at a time.
std::string referenceBase32(ByteView bytes) {
  // A five-bit value from 0 to 31 is used directly as the index. I, L, O and U are absent, so the
  // letters after H are shifted against the ordinary alphabet: 18 is J and 31 is Z.
  static const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string bits;
  for (std::uint8_t b : bytes) {
    // The highest bit comes first, so bytes join up into one left-to-right bit string. The zeros
    // appended after this loop complete the last group of five; without them a short final group
    // would be read as a smaller number.
    for (int i = 7; i >= 0; --i) bits.push_back(((b >> i) & 1) ? '1' : '0');
  }
  while (bits.size() % 5 != 0) bits.push_back('0');
  std::string out;
  // "f" is 0x66, or 01100110: the first group 01100 is 12, which gives C, and the remaining 110 is
  // padded to 11000, or 24, which gives R. That is the "CR" of the table below. No '=' padding is
  // written.
  for (std::size_t i = 0; i < bits.size(); i += 5) out.push_back(alphabet[std::stoi(bits.substr(i, 5), nullptr, 2)]);
  return out;
}

TEST(OfflineBase32, KnownTextsAndRandomDrawsAgreeWithTheReference) {
  // RFC 4648's test texts, each standard letter mapped to Crockford's.
  const std::pair<std::string, std::string> known[] = {
      {"", ""},           {"f", "CR"},          {"fo", "CSQG"},         {"foo", "CSQPY"},
      {"foob", "CSQPYRG"}, {"fooba", "CSQPYRK1"}, {"foobar", "CSQPYRK1E8"},
  };
  for (const auto& [in, want] : known) EXPECT_EQ(crockfordBase32(base::AsBytes(in)), want) << in;
  // 16 bytes are 128 bits: 25 full groups of ones give 25 times Z, and the last three ones become
  // 11100, or 28, which is W. This catches an encoder that pads the final group on the wrong side.
  EXPECT_EQ(crockfordBase32(Bytes(16, 0xFF)), "ZZZZZZZZZZZZZZZZZZZZZZZZZW");
  EXPECT_EQ(crockfordBase32(Bytes(16, 0x00)), std::string(26, '0'));
  // Lengths run from 0 to 39 bytes, 50 draws each, so the empty input and all five remainders
  // modulo 5 are covered.
  for (int i = 0; i < 2000; ++i) {
    Bytes b = randomBytes(static_cast<std::size_t>(i % 40));
    ASSERT_EQ(crockfordBase32(b), referenceBase32(b)) << base::HexEncode(b);
  }
}

// 16 bytes encode to 26 characters; six groups of four and a last group of two need six hyphens,
// which makes 32.
TEST(OfflinePassphrase, AlwaysThirtyTwoCharactersInSevenGroups) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 0; i < 1000; ++i) {
    Bytes b = randomBytes(16);
    std::string p = textOf(groupedOfflinePassphrase(b));
    ASSERT_EQ(p.size(), 32u);
    std::string plain;
    for (std::size_t j = 0; j < p.size(); ++j) {
      // A hyphen follows each four characters, so the positions are five apart. After the one at
      // 29 just two characters remain, at 30 and 31.
      if (j == 4 || j == 9 || j == 14 || j == 19 || j == 24 || j == 29) {
        ASSERT_EQ(p[j], '-') << p;
      } else {
        ASSERT_NE(alphabet.find(p[j]), std::string::npos) << p;
        plain.push_back(p[j]);
      }
    }
    // With the hyphens taken out, the text must be the plain encoding of the same bytes, so
    // grouping neither drops nor reorders anything.
    ASSERT_EQ(plain, referenceBase32(b));
  }
}

TEST(OfflineKey, BoundsOfPassphraseAndNonce) {
  const Bytes nonce = pattern(32, 1);
  // The passphrase may have 20 to 64 bytes and the nonce must have exactly 32. Each refused row
  // breaks one of the two limits and keeps the other value valid, so a refusal can be traced to a
  // single check.
  struct row {
    std::size_t passphrase, nonce;
    bool ok;
  } rows[] = {{19, 32, false}, {20, 32, true}, {64, 32, true}, {65, 32, false}, {32, 31, false}, {32, 33, false}};
  for (const auto& r : rows) {
    auto key = offlinePassphraseKey(Bytes(r.passphrase, 'A'), pattern(r.nonce, 1));
    if (r.ok) {
      EXPECT_THAT(key, IsOk()) << r.passphrase;
    } else {
      // A bad passphrase length and a bad nonce length give the same error, so a caller can't tell
      // from it which input was wrong.
      EXPECT_THAT(key, ErrorIs(servermode::ErrAuthenticationFailed)) << r.passphrase << " " << r.nonce;
    }
  }
  (void)nonce;
}

TEST(OfflineKey, KeyAndProofAgreeWithOpenSSL) {
  for (int i = 0; i < 200; ++i) {
    // The lengths run from 20 to 64, the whole accepted range, and 200 rounds visit each at least
    // four times.
    Bytes pass = randomBytes(20 + static_cast<std::size_t>(i % 45));
    Bytes nonce = randomBytes(32);
    auto key = offlinePassphraseKey(pass, nonce);
    ASSERT_THAT(key, IsOk());
    ASSERT_EQ(base::HexEncode(key->view()), base::HexEncode(openSSLHKDF(pass, nonce, base::AsBytes(kOfflineLabel))));

    Transcript t{};
    RAND_bytes(t.data(), 32);
    Proof p = offlineProof(kResponseProofPurpose, *key, t);
    // The authenticated message is the label, a zero byte, the purpose, a zero byte and the 32
    // transcript bytes. The zeros mark where one text ends and the next begins, so moving a
    // character between label and purpose changes the message.
    Bytes msg(kOfflineLabel.begin(), kOfflineLabel.end());
    msg.push_back(0);
    msg.insert(msg.end(), kResponseProofPurpose.begin(), kResponseProofPurpose.end());
    msg.push_back(0);
    msg.insert(msg.end(), t.begin(), t.end());
    std::uint8_t want[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key->data(), 32, msg.data(), msg.size(), want, &n);
    // HMAC sets n to the number of bytes written, 32 for SHA-256, so the comparison also fails if
    // the proof has another length.
    ASSERT_EQ(base::HexEncode(p.view()), base::HexEncode(ByteView(want, n)));
  }
}

// The byte patterns count upwards from the seed, so distant seeds such as 0x80 and 0xC0 give a
// host and a joiner that can't be mistaken for each other. The second key pattern starts one
// higher, so swapping the two would show.
VaultPublicIdentity fixedIdentity(std::uint8_t seed, std::string name) {
  return {base::HexEncode(pattern(16, seed)), std::move(name), pattern(91, seed), pattern(65, seed + 1),
          std::string(95, 'F')};
}

OfflineEnvelope fixedEnvelope(std::string_view kind) {
  // The two times are 86,400,000 ms apart, exactly one day. Fixed times keep the encoded bytes,
  // and so the pinned digests, the same on each run.
  OfflineEnvelope e = newOfflineEnvelope(kind, base::HexEncode(pattern(16, 0x10)), 1700000000000, 1700086400000);
  // The offer carries the nonce and the host's identity; the other four kinds carry the transcript
  // hash instead. Filling a field for the wrong kind here would change what the golden digests
  // cover.
  if (kind == offlinekind::kOffer) {
    e.Nonce = pattern(32, 0x40);
    e.Host = fixedIdentity(0x80, "Study");
  } else {
    e.TranscriptHash = pattern(32, 0x20);
  }
  // The proofs here are counting bytes, not computed HMACs. The envelopes still decode below, so
  // reading one checks its form and doesn't establish that its proof is right.
  if (kind == offlinekind::kResponse) {
    e.Joiner = fixedIdentity(0xC0, "Attic");
    e.Proof = base::SecretBuffer::CopyOf(pattern(32, 0x60));
  }
  if (kind == offlinekind::kConfirmation) {
    e.Proof = base::SecretBuffer::CopyOf(pattern(32, 0x70));
    e.AcceptMerge = true;
  }
  // The last two kinds share the ring and the host's count. The 61 ring bytes matter to the size
  // test further down, which subtracts their base64 length.
  if (kind == offlinekind::kHostPackage || kind == offlinekind::kJoinerComplete) {
    e.ProtectedRing = pattern(61, 0x05);
    e.HostAssetCount = 3;
  }
  if (kind == offlinekind::kJoinerComplete) e.JoinerAssetCount = 4;
  return e;
}

// Pinned once from the fixed inputs; a change here breaks every library
// that still holds the old bytes.
TEST(OfflineGolden, PassphraseKeyProofAndOneFileOfEachKind) {
  const std::string passphrase = textOf(groupedOfflinePassphrase(pattern(16, 0xA0)));
  EXPECT_EQ(passphrase, "M2GT-58X4-MPKA-FA59-NANT-SBDE-NW");
  auto key = offlinePassphraseKey(base::AsBytes(passphrase), pattern(32, 0x40));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(base::HexEncode(key->view()), "da4351a1746be7c5137b4179667b7223261e56e4aaf85ccc4d256e3fc1d64c46");
  Transcript t{};
  // The same 32 bytes, 0x20 to 0x3f, that the fixed envelopes hold as their transcript hash.
  for (std::size_t i = 0; i < 32; ++i) t[i] = static_cast<std::uint8_t>(0x20 + i);
  EXPECT_EQ(base::HexEncode(offlineProof(kResponseProofPurpose, *key, t).view()), "125f2b059503383079635a407073cecef9424031a16c9b83b93ba06cd7da8bd1");

  const std::pair<std::string_view, std::string> files[] = {
      {offlinekind::kOffer, "7941bbd206b72b8d003e428f40d18343bd76d1d9ab132ca9d447350649f13100"},
      {offlinekind::kResponse, "2540c14690c27c41a242b48d88d0b76c3a948485f0a2f598d626e0c0010fa083"},
      {offlinekind::kConfirmation, "bf89a65c557805417a1b06c6da996dc8f42dfb50b28bfeb1e4f8aa25bede1e61"},
      {offlinekind::kHostPackage, "e6fc18cad21ab34074a671f68350adc829eb69f7e09d37f0cf934d49df450e68"},
      {offlinekind::kJoinerComplete, "7fd7ebb877b701ef6af26be57a036565c5c67f2389a96874af2a4dc95e7b4696"},
  };
  for (const auto& [kind, digest] : files) {
    // The digest covers the whole encoded file, so a changed key order, number format or omitted
    // field fails here. Decoding and encoding again must then give identical bytes, which would
    // expose a field the reader accepts but loses.
    auto bytes = encodeOfflineEnvelope(fixedEnvelope(kind));
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(base::HexEncode(crypto::Sha256(*bytes)), digest) << kind;
    auto back = decodeOfflineEnvelope(*bytes, kind);
    ASSERT_THAT(back, IsOk()) << kind;
    EXPECT_EQ(*encodeOfflineEnvelope(*back), *bytes) << kind;
  }
  // The order of the keys and what is left out, seen whole once.
  EXPECT_EQ(textOf(*encodeOfflineEnvelope(fixedEnvelope(offlinekind::kConfirmation))), R"({"magic":"ZLVVLT01","protocol":"zelvane.shared-vault.ceremony1","kind":"confirmation",)"
            R"("offerId":"101112131415161718191a1b1c1d1e1f","issuedUnixMs":1700000000000,)"
            R"("deadlineUnixMs":1700086400000,"transcriptHash":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",)"
            R"("proof":"cHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo8=","acceptMerge":true})");
}

std::string fileText(std::string_view kind) { return textOf(*encodeOfflineEnvelope(fixedEnvelope(kind))); }

// Changes the first occurrence and leaves later ones alone. A missing target is reported, because
// the unchanged text would otherwise go on as if it had been altered. EXPECT is used since gtest's
// ASSERT needs a function returning void.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(OfflineEnvelopeReading, RefusesAnythingButExactlyOneEnvelopeOfTheKind) {
  const std::string offer = fileText(offlinekind::kOffer);
  const std::string response = fileText(offlinekind::kResponse);
  const std::string id = base::HexEncode(pattern(16, 0x10));
  // Trailing spaces are allowed and count towards the size. This text fills the limit exactly and
  // is accepted, while one more space, with the same JSON value, is refused.
  std::string padded = offer + std::string(kMaxOfflineFile - offer.size(), ' ');
  // The kind is what the reader is told to expect, so a well-formed offer fails when a response is
  // wanted. A repeated key is refused even when both values agree. The id must be 32 hex digits,
  // so 30 and 34 fail, but either letter case is accepted.
  struct row {
    std::string name, text;
    std::string_view kind;
    bool ok;
  } rows[] = {
      {"as written", offer, offlinekind::kOffer, true},
      {"exactly the largest size", padded, offlinekind::kOffer, true},
      {"one byte more", padded + " ", offlinekind::kOffer, false},
      {"empty", "", offlinekind::kOffer, false},
      {"a second value", offer + "{}", offlinekind::kOffer, false},
      {"a character after it", offer + " x", offlinekind::kOffer, false},
      {"an extra key", replace(offer, "{\"magic\"", "{\"extra\":1,\"magic\""), offlinekind::kOffer, false},
      {"an extra key in host", replace(offer, "\"host\":{", "\"host\":{\"extra\":1,"), offlinekind::kOffer, false},
      {"an extra key in joiner", replace(response, "\"joiner\":{", "\"joiner\":{\"x\":1,"), offlinekind::kResponse,
       false},
      {"a repeated key", replace(offer, "{\"magic\"", "{\"kind\":\"offer\",\"magic\""), offlinekind::kOffer, false},
      {"another magic", replace(offer, "ZLVVLT01", "ZLVVLT02"), offlinekind::kOffer, false},
      {"another protocol", replace(offer, std::string(kProtocolLabel), "zelvane.shared-vault.ceremony2"),
       offlinekind::kOffer, false},
      {"another kind", offer, offlinekind::kResponse, false},
      {"30 hex digits", replace(offer, id, id.substr(0, 30)), offlinekind::kOffer, false},
      {"34 hex digits", replace(offer, id, id + "00"), offlinekind::kOffer, false},
      {"not hex", replace(offer, id, std::string(32, 'g')), offlinekind::kOffer, false},
      {"upper-case hex", replace(offer, id, std::string(32, 'A')), offlinekind::kOffer, true},
      {"not an object", "[1]", offlinekind::kOffer, false},
  };
  for (const auto& r : rows) {
    auto e = decodeOfflineEnvelope(base::AsBytes(r.text), r.kind);
    if (r.ok) {
      EXPECT_THAT(e, IsOk()) << r.name;
    } else {
      EXPECT_THAT(e, ErrorIs(servermode::ErrInvalidRequest)) << r.name;
    }
  }
}

TEST(OfflineEnvelopeWriting, AFileOverTheLimitIsRefused) {
  OfflineEnvelope e = fixedEnvelope(offlinekind::kHostPackage);
  // What remains is the size of everything except the ring's text. 61 bytes are 20 triples and one
  // byte over, so base64 needs 21 blocks of four, or 84 characters. Changing the ring length in
  // fixedEnvelope means changing this number too.
  const std::size_t base = encodeOfflineEnvelope(e)->size() - 84;  // the ring's base64 is 84 characters
  // Base64 grows by 4 characters per 3 bytes: a ring that fills the file
  // exactly, and one 3 bytes longer.
  const std::size_t fits = (kMaxOfflineFile - base) / 4 * 3;
  e.ProtectedRing = Bytes(fits, 1);
  auto full = encodeOfflineEnvelope(e);
  ASSERT_THAT(full, IsOk());
  // The division rounds down to whole blocks, so up to three characters of room stay unused. With
  // 1002 characters free, 250 blocks hold 750 bytes and fill 1000 of them. Any further block must
  // then pass the limit, which the longer ring below relies on.
  EXPECT_LE(full->size(), kMaxOfflineFile);
  EXPECT_GT(full->size(), kMaxOfflineFile - 4);
  e.ProtectedRing = Bytes(fits + 3, 1);
  EXPECT_THAT(encodeOfflineEnvelope(e), ErrorIs(servermode::ErrInvalidRequest));
}

TEST(OfflineTimes, TheSixRules) {
  // The accepted rows satisfy issued <= lastWall <= now < deadline, with the deadline exactly one
  // lifetime after a nonzero issue time. Equality is allowed except at the deadline, which already
  // counts as expired.
  const std::int64_t issued = 1700000000000, deadline = issued + kOfflineLifetimeMs;
  struct row {
    std::string name;
    std::int64_t issued, deadline, lastWall, now;
    bool ok;
  } rows[] = {
      {"inside", issued, deadline, issued + 5, issued + 10, true},
      {"at the issue time", issued, deadline, issued, issued, true},
      {"one millisecond before the deadline", issued, deadline, issued, deadline - 1, true},
      {"at the deadline", issued, deadline, issued, deadline, false},
      {"issue time 0", 0, kOfflineLifetimeMs, 0, 5, false},
      {"a day and a millisecond", issued, deadline + 1, issued, issued + 1, false},
      {"a day less a millisecond", issued, deadline - 1, issued, issued + 1, false},
      {"last write before issue", issued, deadline, issued - 1, issued + 1, false},
      {"clock behind the issue", issued, deadline, issued, issued - 1, false},
      {"clock set back a second", issued, deadline, issued + 5000, issued + 4000, false},
      {"clock past the last write again", issued, deadline, issued + 5000, issued + 5000, true},
  };
  // The current time is passed in as an argument, so the limits can be tried to the millisecond
  // without waiting or a fake clock. Each refusal gives the same error, whichever rule failed.
  for (const auto& r : rows) {
    auto s = validateOfflineTimes(r.issued, r.deadline, r.lastWall, r.now);
    if (r.ok) {
      EXPECT_THAT(s, IsOk()) << r.name;
    } else {
      EXPECT_THAT(s, ErrorIs(servermode::ErrVaultOfferUnavailable)) << r.name;
    }
  }
}

TEST(OfflineStateRecords, RoundTripAndStrictReading) {
  OfflineHostState h;
  h.Secret = Key::CopyOf(pattern(32, 9));
  h.Nonce = {};
  // The largest byte value, followed by zeros, would show a byte read back as signed or out of
  // place.
  h.Nonce[0] = 255;
  h.Host = fixedIdentity(0x80, "Study");
  servermode::SecretText text;
  encodeOfflineHostState(text, h);
  OfflineHostState back;
  ASSERT_TRUE(decodeOfflineHostState(text.text(), back)) << text.text();
  EXPECT_TRUE(back.Secret.Equal(h.Secret));
  EXPECT_EQ(back.Host, h.Host);
  // An identity that was not yet known must come back as absent, not as a present but empty one.
  EXPECT_FALSE(back.Joiner.has_value());
  EXPECT_EQ(back.Nonce, h.Nonce);

  // The second round fills what the first left at its defaults and decodes into a fresh object, so
  // no value can be left over from the first. The completion hash differs from zero in its last
  // byte, which a reader stopping early would miss.
  h.Joiner = fixedIdentity(0xC0, "Attic");
  h.JoinerConfirmed = h.HostConfirmed = true;
  h.CompletionHash[31] = 7;
  servermode::SecretText full;
  encodeOfflineHostState(full, h);
  OfflineHostState back2;
  ASSERT_TRUE(decodeOfflineHostState(full.text(), back2));
  EXPECT_EQ(back2.Joiner, h.Joiner);
  EXPECT_TRUE(back2.JoinerConfirmed && back2.HostConfirmed);
  EXPECT_EQ(back2.CompletionHash, h.CompletionHash);

  // The joiner's record is a separate type with its own encoder and decoder, so it needs its own
  // round trip.
  OfflineJoinState j;
  j.Secret = Key::CopyOf(pattern(32, 3));
  j.Host = fixedIdentity(0x80, "Study");
  j.Joiner = fixedIdentity(0xC0, "Attic");
  j.JoinerConfirmed = true;
  servermode::SecretText jt;
  encodeOfflineJoinState(jt, j);
  OfflineJoinState jb;
  ASSERT_TRUE(decodeOfflineJoinState(jt.text(), jb));
  EXPECT_TRUE(jb.Secret.Equal(j.Secret));
  EXPECT_EQ(jb.Joiner, j.Joiner);
  EXPECT_TRUE(jb.JoinerConfirmed);

  // Taken from the second record because one of the changes below needs a "joiner" object to
  // alter.
  const std::string host(full.text());
  const std::string bad[] = {
      replace(host, "{\"secret\"", "{\"x\":1,\"secret\""),
      replace(host, "\"host\":{", "\"host\":{\"x\":1,"),
      replace(host, "\"joiner\":{", "\"joiner\":{\"x\":1,"),
      replace(host, "\"secret\":[", "\"secret\":[1,"),  // 33 numbers
      host + "{}",
  };
  for (const auto& t : bad) {
    OfflineHostState s;
    EXPECT_FALSE(decodeOfflineHostState(t, s)) << t;
    // A failed read must leave no secret behind. The last bad text matters most here: it holds a
    // complete record, secret included, before the extra "{}" makes it invalid.
    EXPECT_TRUE(s.Secret.IsZero());
  }
  // A host record that reads well as itself must be refused as a joiner's record, so the two kinds
  // of state can't be mixed up.
  OfflineJoinState s;
  EXPECT_FALSE(decodeOfflineJoinState(host, s));
}

}  // namespace
}  // namespace zelvane::vaultprotocol
