// The transported ring's JSON form and the vault records, read strictly:
// a round trip keeps every field, and the refusals (unknown key, a second
// value, a wrong type, a device with a state) each reject the whole text.
#include "vaultprotocol/ring.h"

#include <gtest/gtest.h>

#include "servermode/errors.h"
#include "servermode/vault_records.h"
#include "testsupport/matchers.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;
using servermode::SecretText;
using base::Bytes;

// The result only points into s, so the text must outlive it.
base::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Two keys and two devices, picked so that each optional field occurs both set and unset: the
// first key has no origin or import time and the second has them, and only the second device has a
// removal time.
TransportedRing sampleRing() {
  TransportedRing ring;
  ring.Version = 1;
  ring.SenderID = "00112233445566778899aabbccddeeff";
  TransportedKey main;
  main.ID = "0123456789abcdef0123456789abcdef";
  main.Role = "vault";
  main.Key = base::SecretBuffer(32);
  // Bytes 0 to 31, all different, so a shifted or reordered key would show up in the comparison.
  for (std::size_t i = 0; i < 32; ++i) main.Key[i] = static_cast<std::uint8_t>(i);
  main.CreatedUnixMs = 1000;
  ring.Keys.push_back(std::move(main));
  TransportedKey older;
  older.ID = "fedcba9876543210fedcba9876543210";
  older.Role = "legacy";
  older.Key = base::SecretBuffer(32);
  older.OriginDeviceID = "ffeeddccbbaa99887766554433221100";
  // Quotes and angle brackets make the name depend on correct escaping in both directions.
  older.OriginName = "Den \"PC\" <b>";
  older.CreatedUnixMs = 5;
  older.ImportedUnixMs = 7;
  ring.Keys.push_back(std::move(older));
  ring.Devices.push_back({"00112233445566778899aabbccddeeff", "Den", "AA:BB", 1, 2, 0});
  ring.Devices.push_back({"ffeeddccbbaa99887766554433221100", "Attic", "CC:DD", 3, 4, 9});
  return ring;
}

TEST(TransportedRing, RoundTripKeepsEveryField) {
  const TransportedRing ring = sampleRing();
  SecretText text;
  encodeTransportedRing(text, ring);
  // 58 characters are the opening up to the end of the sender id: 13 for the version member with
  // its brace and comma, 11 for the quoted name and colon, 34 for the quoted id.
  EXPECT_EQ(std::string(text.text().substr(0, 58)), R"({"version":1,"senderId":"00112233445566778899aabbccddeeff")");
  // Empty and zero optional fields are left out.
  EXPECT_EQ(text.text().find("\"originDeviceId\":\"\""), std::string_view::npos);
  // The first device has a zero removal time, so this text would appear if zeros were written; the
  // second device's 9 does not match it.
  EXPECT_EQ(text.text().find("\"removedUnixMs\":0"), std::string_view::npos);
  auto back = decodeTransportedRing(text.view());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->SenderID, ring.SenderID);
  ASSERT_EQ(back->Keys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const TransportedKey &a = ring.Keys[i], &b = back->Keys[i];
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.Role, b.Role);
    // Compared through a bool, so a failure does not print key bytes.
    EXPECT_TRUE(base::ConstantTimeEqual(a.Key.view(), b.Key.view()));
    EXPECT_EQ(a.OriginDeviceID, b.OriginDeviceID);
    EXPECT_EQ(a.OriginName, b.OriginName);
    EXPECT_EQ(a.CreatedUnixMs, b.CreatedUnixMs);
    EXPECT_EQ(a.ImportedUnixMs, b.ImportedUnixMs);
  }
  // Uses the defaulted comparison of the struct, which takes in any field added to it later.
  EXPECT_EQ(back->Devices, ring.Devices);
}

// Each refused text breaks one rule or is empty, and the accepted one at the end shows where the
// strictness stops.
TEST(TransportedRing, StrictRefusals) {
  SecretText good;
  encodeTransportedRing(good, sampleRing());
  // An ordinary string, so that trailing text can be joined on to a ring that is valid by itself.
  const std::string g(good.text());
  // Has no removal time, which the reader must accept as an absent optional field.
  const std::string device = R"({"id":"a","friendlyName":"b","spkiFingerprint":"c","enrolledUnixMs":1,"lastSeenUnixMs":2})";
  const std::vector<std::string> refused = {
      g + " {}",
      g + "x",
      R"({"version":1,"senderId":"s","keys":[],"devices":[],"extra":1})",
      R"({"version":1,"senderId":"s","keys":[],"devices":[{"id":"a","state":"enrolled"}]})",
      R"({"version":1,"senderId":"s","keys":[{"id":"a","role":"vault","key":"not base64!"}],"devices":[]})",
      R"({"version":"1","senderId":"s","keys":[],"devices":[]})",
      R"({"version":70000,"senderId":"s","keys":[],"devices":[]})",
      R"({"version":1,"version":1})",
      "",
  };
  // The version of 70000 is a valid number but exceeds 65535, and the repeated version is refused
  // although both values are equal. The failing text is printed with the assertion.
  for (const std::string& t : refused) {
    EXPECT_THAT(decodeTransportedRing(bytes(t)), ErrorIs(servermode::ErrInvalidRequest)) << t;
  }
  // Trailing white space is accepted after the value, unlike the second object and the stray
  // letter above.
  const std::string ok = R"({"version":2,"senderId":"s","keys":[],"devices":[)" + device + "]} \n";
  auto ring = decodeTransportedRing(bytes(ok));
  ASSERT_THAT(ring, IsOk());
  EXPECT_EQ(ring->Version, 2);  // the merge refuses it, not the reader
  EXPECT_EQ(ring->Devices.size(), 1u);
}

// Writes each record, reads it back through readVaultRecord, and checks that an unknown key or a
// second value makes the read fail.
TEST(VaultRecords, StrictReadersAndWriters) {
  using namespace servermode;
  VaultCeremonyStatus st;
  st.State = "compare";
  st.HostConfirmed = true;
  st.ExpiresUnixMs = 42;
  SecretText t;
  writeVaultCeremonyStatus(t, st);
  // Pins the member order and shows that false flags are written out, where the ring leaves out
  // its empty fields.
  EXPECT_EQ(std::string(t.text()),
            R"({"state":"compare","hostConfirmed":true,"joinerConfirmed":false,"bothConfirmed":false,)"
            R"("passwordVerified":false,"mergeStarted":false,"completed":false,"expiresUnixMs":42})");
  VaultCeremonyStatus back;
  ASSERT_TRUE(readVaultRecord(t.text(), readVaultCeremonyStatus, back));
  EXPECT_EQ(back, st);
  // The first object is the one just accepted, so only the added value can cause this refusal.
  EXPECT_FALSE(readVaultRecord(std::string(t.text()) + "{}", readVaultCeremonyStatus, back));
  EXPECT_FALSE(readVaultRecord(R"({"state":"x","peer":"y"})", readVaultCeremonyStatus, back));

  // The authenticate body carries the password beside the record's keys,
  // escaped as the encoder does.
  VaultAuthenticateRequest auth{"id", Bytes(32, 7), 3, 2};
  SecretText a;
  // The password holds a quote, an angle bracket, a newline and U+2028, the last given as its
  // three UTF-8 bytes. The check below expects each in its escaped form.
  writeVaultAuthenticateHTTP(a, auth, bytes("p\"w<\n\xE2\x80\xA8"));
  EXPECT_NE(a.text().find(R"("password":"p\"w\u003c\u000a\u2028")"), std::string_view::npos) << a.text();
  VaultAuthenticateHTTP in;
  ASSERT_TRUE(readVaultRecord(a.text(), readVaultAuthenticateHTTP, in));
  EXPECT_EQ(in.Request.JoinerKeyCount, 2);
  // The reader must undo the escapes and return the original bytes.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(in.Password.data()), in.Password.size()),
            "p\"w<\n\xE2\x80\xA8");
  VaultAuthenticateRequest plain;
  // The same body fails against the plain record, which has no password member.
  EXPECT_FALSE(readVaultRecord(a.text(), readVaultAuthenticateRequest, plain));

  // A declining merge writes its ring as null and reads back empty.
  VaultMergeRequest decline{"id", Bytes(32, 1), {}, false};
  SecretText m;
  writeVaultMergeRequest(m, decline);
  EXPECT_NE(m.text().find(R"("protectedRing":null)"), std::string_view::npos);
  VaultMergeRequest mr;
  ASSERT_TRUE(readVaultRecord(m.text(), readVaultMergeRequest, mr));
  EXPECT_TRUE(mr.ProtectedRing.empty());

  // The identity inside the offer, and a bind with an unknown key.
  VaultOfferPublic offer{"p", "o", Bytes(32, 2), 9, {"d", "n", Bytes{1, 2}, Bytes{3}, "F"}};
  SecretText o;
  writeVaultOfferPublic(o, offer);
  VaultOfferPublic ob;
  // Reads the nested host identity along with the outer fields, so both levels are compared below.
  ASSERT_TRUE(readVaultRecord(o.text(), readVaultOfferPublic, ob));
  EXPECT_EQ(ob.Host, offer.Host);
  EXPECT_EQ(ob.Nonce, offer.Nonce);
  VaultBindRequest bind;
  // The unknown key sits inside the joiner object; strictness there must fail the whole bind.
  EXPECT_FALSE(readVaultRecord(R"({"offerId":"o","joiner":{"deviceId":"d","extra":1}})", readVaultBindRequest, bind));
}

}  // namespace
}  // namespace zelvane::vaultprotocol
