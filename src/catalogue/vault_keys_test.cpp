/*
 * Exercises the vault key ring, the asset links, the device records and the vault transactions
 * through the store, and checks the JSON codec for key records directly. Small builders turn a
 * fill byte into a key, its matching ID and a ring record, so a test can state a ring as fill and
 * role pairs. Most tests write through the store, read back, then feed in records with one broken
 * field and expect ErrInvalidRecord. States that the store refuses to write are planted with raw
 * SQL on the same database. Time comes from the fixture's clock, so stamps are compared exactly
 * and the clock is advanced wherever two writes must differ.
 */
#include <algorithm>

#include "base/bytes.h"
#include "catalogue/store_test_util.h"
#include "catalogue/vault_key_codec.h"

namespace zelvane::catalogue {
namespace {

// A success matches no target, and error() is read only once the status is known to have failed.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }
template <typename T>
bool Is(const base::Result<T>& r, const base::Error& target) {
  return !r.ok() && base::Is(r.error(), target);
}

// Fills the key with consecutive bytes, wrapping past 255: fill 1 gives 1, 2, 3 and so on.
// Different fills differ in the first byte, so they give different keys, and no fill gives an
// all-zero key.
cryptofile::Key vaultKey(std::uint8_t fill) {
  cryptofile::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Builds the ID from the key itself, so a record made with it passes the check that its ID names
// its key. Tests of that check pair the ID of one fill with the key of another.
std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

// The ID is taken from the key here and does not follow later edits: a test that changes or clears
// the key afterwards must decide whether to set the ID again.
VaultKeyRecord ringKey(std::uint8_t fill, std::string_view role, std::int64_t created = 0) {
  VaultKeyRecord r;
  r.Private.Key = vaultKey(fill);
  r.ID = idOf(r.Private.Key);
  r.Role = std::string(role);
  r.CreatedUnixMS = created;
  r.Private.Version = 1;
  return r;
}

// Keeps the order given and does not sort. Records are move-only, so they are built one at a time
// from plain pairs; an initializer list of records would have to copy them.
std::vector<VaultKeyRecord> ringOf(std::initializer_list<std::pair<std::uint8_t, std::string_view>> keys) {
  std::vector<VaultKeyRecord> out;
  for (const auto& [fill, role] : keys) out.push_back(ringKey(fill, role));
  return out;
}

class VaultKeysTest : public StoreTest {
protected:
  // Reduces the ring to ID and role pairs, which can be compared with == and hold no key bytes. A
  // failed list is reported as a test failure and yields an empty vector, since ASSERT cannot be
  // used in a function that returns a value.
  std::vector<std::pair<std::string, std::string>> ring() {
    auto keys = c->ListVaultKeys(ctx);
    EXPECT_TRUE(keys.ok()) << keys.error().Text();
    std::vector<std::pair<std::string, std::string>> out;
    if (keys.ok()) {
      for (const auto& k : *keys) out.emplace_back(k.ID, k.Role);
    }
    return out;
  }
  // Counts in SQL rather than through ListVaultKeys, so it still works when the stored ring is one
  // that the list refuses.
  std::int64_t rows() { return CountRows(db(), "SELECT COUNT(*) FROM vault_keys"); }
  // A row written behind the store's back, sealed as the store seals.
  void rawKeyRow(const VaultKeyRecord& k) {
    // The associated data names the table, the row's ID and version 1, so the sealed text opens
    // only for that row. The values must agree with the columns inserted below.
    auto text = encodeVaultKeyPrivate(k.Private);
    ASSERT_TRUE(text.ok());
    auto sealed = secureblob::Seal(text->view(), base::AsBytes(recordAAD("vault_keys", k.ID, 1)), nullptr, key);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(db().Exec(ctx,
                          "INSERT INTO vault_keys(id, metadata_version, role, protected, created_ms, updated_ms) "
                          "VALUES(?, 1, ?, ?, ?, ?)",
                          {k.ID, k.Role, *sealed, k.CreatedUnixMS, k.CreatedUnixMS})
                    .ok());
  }
};

TEST_F(VaultKeysTest, AKeyRingStory) {
  // First key.
  cryptofile::Key first = vaultKey(1);
  const std::string firstID = idOf(first);
  ASSERT_TRUE(c->EnsureInitialVaultKey(ctx, firstID, first).ok());
  {
    auto keys = c->ListVaultKeys(ctx);
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 1u);
    const auto& k = (*keys)[0];
    EXPECT_EQ(k.ID, firstID);
    EXPECT_EQ(k.Role, "vault");
    EXPECT_TRUE(k.Private.Key.Equal(first));
    // The clock moves only when a test advances it, so the stamps can be compared for equality
    // instead of within a margin.
    EXPECT_EQ(k.Private.ImportedUnixMS, nowMS());
    EXPECT_EQ(k.CreatedUnixMS, nowMS());
    EXPECT_EQ(k.UpdatedUnixMS, nowMS());
  }
  // Loading again leaves the ring alone, whatever key is given.
  cryptofile::Key other = vaultKey(99);
  ASSERT_TRUE(c->EnsureInitialVaultKey(ctx, idOf(other), other).ok());
  EXPECT_EQ(rows(), 1);

  // A pending key by replace; a non-zero creation time is kept.
  clock.Advance(std::chrono::seconds(1));
  std::vector<VaultKeyRecord> next;
  next.push_back(ringKey(1, "vault"));
  next.push_back(ringKey(2, "pending", 1234));
  // The name mixes quotes, angle brackets and a two-byte UTF-8 letter, so the round trip also
  // covers the escaping in the sealed JSON.
  next[1].Private.OriginDeviceID = "device-1";
  next[1].Private.OriginName = "Desk <\"main\"> \xC3\xA9";
  next[1].Private.RekeyTransaction = NewID();
  // Sorting moves the pending record to the front, because "pending" comes before "vault" in byte
  // order. From here on next[0] is the pending key, while the list read back below has the vault
  // key first.
  SortVaultKeys(next);
  EXPECT_EQ(next[0].Role, "pending");  // role text in byte order
  ASSERT_TRUE(c->ReplaceVaultKeys(ctx, next).ok());
  const std::string pendingID = idOf(vaultKey(2));
  {
    auto keys = c->ListVaultKeys(ctx);
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].Role, "vault");
    const auto& p = (*keys)[1];
    EXPECT_EQ(p.ID, pendingID);
    EXPECT_EQ(p.CreatedUnixMS, 1234);
    EXPECT_EQ(p.UpdatedUnixMS, nowMS());
    EXPECT_EQ(p.Private.OriginName, "Desk <\"main\"> \xC3\xA9");
    EXPECT_EQ(p.Private.OriginDeviceID, "device-1");
    EXPECT_EQ(p.Private.RekeyTransaction, next[0].Private.RekeyTransaction);
    EXPECT_TRUE(p.Private.Key.Equal(vaultKey(2)));
  }

  // Activate: the pending key becomes the vault key, the old one legacy.
  ASSERT_TRUE(c->ReplaceVaultKeys(ctx, ringOf({{2, "vault"}, {1, "legacy"}})).ok());
  EXPECT_EQ(ring(), (std::vector<std::pair<std::string, std::string>>{{pendingID, "vault"}, {firstID, "legacy"}}));

  // Only a legacy key retires.
  EXPECT_TRUE(Is(c->RetireVaultKey(ctx, pendingID), ErrInvalidRecord));
  // A well-formed ID without a row gives ErrNotFound, while the malformed "abc" on the next line
  // gives ErrInvalidRecord.
  EXPECT_TRUE(Is(c->RetireVaultKey(ctx, idOf(vaultKey(50))), ErrNotFound));
  EXPECT_TRUE(Is(c->RetireVaultKey(ctx, "abc"), ErrInvalidRecord));
  EXPECT_TRUE(Is(c->RemoveRetiredVaultKey(ctx, firstID), ErrNotFound));  // still legacy
  EXPECT_EQ(rows(), 2);
  // Moves time on so that the retirement stamp checked below cannot be mistaken for one left by
  // the earlier writes.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->RetireVaultKey(ctx, firstID).ok());
  {
    auto keys = c->ListVaultKeys(ctx);
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 2u);
    // Retiring keeps the row and its ID but wipes the key bytes; the row goes only with
    // RemoveRetiredVaultKey.
    const auto& r = (*keys)[1];
    EXPECT_EQ(r.Role, "retired");
    EXPECT_TRUE(r.Private.Key.IsZero());
    EXPECT_EQ(r.Private.RetiredUnixMS, nowMS());
  }
  EXPECT_TRUE(Is(c->RetireVaultKey(ctx, firstID), ErrInvalidRecord));  // retired already

  // Remove the retired key; a second removal finds nothing.
  ASSERT_TRUE(c->RemoveRetiredVaultKey(ctx, firstID).ok());
  EXPECT_TRUE(Is(c->RemoveRetiredVaultKey(ctx, firstID), ErrNotFound));
  EXPECT_EQ(ring(), (std::vector<std::pair<std::string, std::string>>{{pendingID, "vault"}}));
}

TEST_F(VaultKeysTest, ReplaceRefusesABrokenRingAndChangesNothing) {
  ASSERT_TRUE(c->ReplaceVaultKeys(ctx, ringOf({{1, "vault"}, {2, "legacy"}})).ok());
  auto before = ring();

  // The cases use fills other than the stored 1 and 2, so a partly applied replacement would show
  // up in the final comparison with the earlier ring.
  std::vector<std::vector<VaultKeyRecord>> bad;
  bad.push_back({});                                     // empty
  bad.push_back(ringOf({{3, "vault"}, {4, "retired"}}));  // retired given
  bad.push_back(ringOf({{3, "vault"}, {4, "vault"}}));    // two vault keys
  bad.push_back(ringOf({{3, "legacy"}, {4, "pending"}}));  // none
  bad.push_back(ringOf({{3, "vault"}, {3, "legacy"}}));   // same id twice
  {
    std::vector<VaultKeyRecord> many;
    many.push_back(ringKey(100, "vault"));
    // Fills 120 to 151 plus the vault key's 100 make 33 different keys, one more than
    // kMaxVaultKeys, so the size limit is what refuses the ring and not a repeated ID.
    for (std::uint8_t i = 0; i < 32; ++i) many.push_back(ringKey(static_cast<std::uint8_t>(120 + i), "legacy"));
    bad.push_back(std::move(many));  // 33 records
  }
  {
    auto r = ringOf({{3, "vault"}});
    r[0].Private.Version = 2;
    bad.push_back(std::move(r));
  }
  {
    auto r = ringOf({{3, "vault"}});
    r[0].Private.Key.Clear();  // a zero key, its id taken from the zero bytes
    r[0].ID = idOf(r[0].Private.Key);
    bad.push_back(std::move(r));
  }
  {
    // An id that names another key: a ring from elsewhere that would make
    // every later unlock by id fail.
    auto r = ringOf({{3, "vault"}, {4, "legacy"}});
    // The ID stays well formed and unique in the ring, which leaves the mismatch with its key as
    // the only fault.
    r[1].ID = idOf(vaultKey(5));
    bad.push_back(std::move(r));
  }
  {
    auto r = ringOf({{3, "vault"}});
    // Eight characters plus 24 zeros make 32, so the length is right and only the hexadecimal
    // decoding can fail.
    r[0].ID = "not-hex-" + std::string(24, '0');
    bad.push_back(std::move(r));
  }
  {
    // Names are refused, never repaired, when they are not UTF-8.
    auto r = ringOf({{3, "vault"}});
    r[0].Private.OriginName = "bad\xff name";
    bad.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_TRUE(Is(c->ReplaceVaultKeys(ctx, bad[i]), ErrInvalidRecord)) << "case " << i;
  }
  EXPECT_EQ(ring(), before);

  // Upper-case ids name their keys too and are stored as given.
  auto upper = ringOf({{6, "vault"}});
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  std::transform(upper[0].ID.begin(), upper[0].ID.end(), upper[0].ID.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); });
  ASSERT_TRUE(c->ReplaceVaultKeys(ctx, upper).ok());
  EXPECT_EQ(ring()[0].first, upper[0].ID);
}

TEST_F(VaultKeysTest, AWrongFirstKeyIdIsRefusedOnAnEmptyRing) {
  cryptofile::Key k = vaultKey(7);
  // The ID is well formed but belongs to fill 8 while the key is fill 7. The next check drops one
  // character, leaving 31.
  EXPECT_TRUE(Is(c->EnsureInitialVaultKey(ctx, idOf(vaultKey(8)), k), ErrInvalidRecord));
  EXPECT_TRUE(Is(c->EnsureInitialVaultKey(ctx, idOf(k).substr(1), k), ErrInvalidRecord));
  cryptofile::Key zero;
  // The ID does match the zero key, so the refusal rests on the key being all zero.
  EXPECT_TRUE(Is(c->EnsureInitialVaultKey(ctx, idOf(zero), zero), ErrInvalidRecord));
  EXPECT_EQ(rows(), 0);
  // The given key is not wiped: it is the caller's.
  EXPECT_FALSE(k.IsZero());
}

TEST_F(VaultKeysTest, ARingThatBreaksTheInvariantsCannotBeLoaded) {
  // An empty ring lists as an empty vector and is not an error; the rule of one vault key applies
  // once there are rows.
  EXPECT_TRUE(c->ListVaultKeys(ctx)->empty());
  // Only legacy keys.
  rawKeyRow(ringKey(1, "legacy"));
  rawKeyRow(ringKey(2, "legacy"));
  EXPECT_TRUE(Is(c->ListVaultKeys(ctx), ErrInvalidRecord));
  cryptofile::Key k = vaultKey(3);
  // The key and its ID are both good here. The call fails because the rows already stored break
  // the rules, and it adds nothing to them.
  EXPECT_TRUE(Is(c->EnsureInitialVaultKey(ctx, idOf(k), k), ErrInvalidRecord));
  EXPECT_EQ(rows(), 2);
  // A legacy key with zero bytes fails the list; a retired one is listed.
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM vault_keys").ok());
  rawKeyRow(ringKey(4, "vault"));
  VaultKeyRecord retired = ringKey(5, "retired");
  // Cleared after the ID was derived, so the ID still names the original key. A retired row is
  // accepted in this form.
  retired.Private.Key.Clear();
  rawKeyRow(retired);
  auto keys = c->ListVaultKeys(ctx);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].Role, "retired");
  // The role is a plain column and not part of the associated data, so this edit leaves the sealed
  // record readable. The refusal then comes from zero key bytes under a role other than retired.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE vault_keys SET role = 'legacy' WHERE role = 'retired'").ok());
  EXPECT_TRUE(Is(c->ListVaultKeys(ctx), ErrInvalidRecord));
  // A sealed record moved to another row does not open.
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM vault_keys WHERE role = 'legacy'").ok());
  // The new ID is well formed, but the record was sealed with the old ID in its associated data,
  // so it cannot be opened under this one.
  const std::string otherID = idOf(vaultKey(6));
  ASSERT_TRUE(db().Exec(ctx, "UPDATE vault_keys SET id = ?", {otherID}).ok());
  EXPECT_TRUE(Is(c->ListVaultKeys(ctx), ErrInvalidRecord));
  // 33 rows.
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM vault_keys").ok());
  rawKeyRow(ringKey(7, "vault"));
  // Fills 150 to 181 plus the vault key's 7 give 33 rows with different IDs, one over the limit.
  for (std::uint8_t i = 0; i < 32; ++i) rawKeyRow(ringKey(static_cast<std::uint8_t>(150 + i), "legacy"));
  EXPECT_TRUE(Is(c->ListVaultKeys(ctx), ErrInvalidRecord));
  EXPECT_TRUE(Is(c->EnsureInitialVaultKey(ctx, idOf(k), k), ErrInvalidRecord));
}

TEST_F(VaultKeysTest, TheKeyRecordCodec) {
  VaultKeyPrivate p;
  p.Version = 1;
  p.Key = vaultKey(250);  // bytes above 255 wrap: 250..255, 0..25
  // Covers the escapes one by one: quote, backslash, the HTML characters, newline, a control byte
  // and U+2028, which is written as an escape even though it is valid UTF-8.
  p.OriginName = "a\"b\\c<d>&\n\x01 \xE2\x80\xA8";
  p.ImportedUnixMS = -5;
  auto text = encodeVaultKeyPrivate(p);
  ASSERT_TRUE(text.ok());
  std::string s(base::AsString(text->view()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // pins the member order and the key's form as an array of decimal numbers.
  EXPECT_EQ(s.rfind(R"({"version":1,"key":[250,251,252,253,254,255,0,1,)", 0), 0u) << s;
  EXPECT_NE(s.find(R"("origin_name":"a\"b\\c\u003cd\u003e\u0026\n\u0001 \u2028")"), std::string::npos) << s;
  EXPECT_EQ(s.find("origin_device_id"), std::string::npos);  // left out when empty
  EXPECT_EQ(s.find("retired_unix_ms"), std::string::npos);

  VaultKeyPrivate back;
  ASSERT_TRUE(decodeVaultKeyPrivate(text->view(), back).ok());
  EXPECT_TRUE(back.Key.Equal(p.Key));
  EXPECT_EQ(back.OriginName, p.OriginName);
  EXPECT_EQ(back.ImportedUnixMS, -5);

  // Accepted input may hold unknown members of any nesting, null for known ones, and spaces
  // between tokens. Refused input includes a version outside 16 bits or written as 1.0, a key of
  // the wrong length or with an element of 256, text after the object, a trailing comma and a
  // leading zero.
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"version":1,"unknown":{"a":[1,2.5e3,{"b":null}],"c":"\u00e9"},"key":null,"origin_name":null})", true},
      {R"( { "version" : 1 , "origin_device_id" : "\ud83d\ude00" } )", true},
      {R"({"version":65536})", false},
      {R"({"version":-1})", false},
      {R"({"version":1.0})", false},
      {R"({"version":"1"})", false},
      {R"({"key":[1,2,3]})", false},
      {R"({"key":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", false},
      {R"({"origin_name":1})", false},
      {R"({"version":1} x)", false},
      {R"([1])", false},
      {R"({"version":1,})", false},
      {R"({"a":"unterminated)", false},
      {R"({"imported_unix_ms":01})", false},
  };
  for (const auto& cs : cases) {
    VaultKeyPrivate out;
    EXPECT_EQ(decodeVaultKeyPrivate(base::AsBytes(cs.json), out).ok(), cs.ok) << cs.json;
  }
  VaultKeyPrivate emoji;
  // The two escapes are a surrogate pair and must be joined into one code point: D83D and DE00
  // give U+1F600, which takes four bytes in UTF-8.
  ASSERT_TRUE(decodeVaultKeyPrivate(base::AsBytes(std::string(R"({"origin_device_id":"\ud83d\ude00"})")), emoji).ok());
  EXPECT_EQ(emoji.OriginDeviceID, "\xF0\x9F\x98\x80");
}

TEST_F(VaultKeysTest, AssetLinks) {
  AssetVaultKeyRecord link;
  link.AssetID = NewID();
  link.Private.Version = 1;
  // No step in this test adds that key to the ring, yet the link is stored: the ID's form is
  // checked, not its presence in the ring.
  link.Private.KeyID = idOf(vaultKey(1));
  link.Private.LastAuthenticatedUnixMS = 77;
  link.Private.Source = "trial";
  ASSERT_TRUE(c->PutAssetVaultKey(ctx, link).ok());
  // Taken before the clock moves. The second put must keep this creation time and change only the
  // update time, although the record passed in has zero for both.
  const std::int64_t created = nowMS();
  clock.Advance(std::chrono::seconds(1));
  link.Private.Source = "marker";
  ASSERT_TRUE(c->PutAssetVaultKey(ctx, link).ok());
  auto got = c->GetAssetVaultKey(ctx, link.AssetID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Private, link.Private);
  EXPECT_EQ(got->CreatedUnixMS, created);
  EXPECT_EQ(got->UpdatedUnixMS, nowMS());
  EXPECT_TRUE(Is(c->GetAssetVaultKey(ctx, NewID()), ErrNotFound));
  EXPECT_TRUE(Is(c->GetAssetVaultKey(ctx, "x"), ErrInvalidRecord));
  // Each function spoils one field of a fresh copy of a link that was just accepted, so a refusal
  // can be pinned on that field.
  for (auto mutate : std::initializer_list<void (*)(AssetVaultKeyRecord&)>{
           [](AssetVaultKeyRecord& r) { r.Private.Source = "guess"; },
           [](AssetVaultKeyRecord& r) { r.Private.Version = 2; },
           [](AssetVaultKeyRecord& r) { r.Private.KeyID = "zz"; },
           [](AssetVaultKeyRecord& r) { r.AssetID.pop_back(); },
       }) {
    AssetVaultKeyRecord bad = link;
    mutate(bad);
    EXPECT_TRUE(Is(c->PutAssetVaultKey(ctx, bad), ErrInvalidRecord));
  }
}

TEST_F(VaultKeysTest, DevicesAndTheirRules) {
  VaultDeviceRecord d;
  d.ID = "device one";
  d.State = "this_device";
  d.Private.Version = 1;
  // A name of 120 characters is the longest that passes; the cases below show 121 being refused.
  // The ID also shows that a space inside is allowed, while a leading one is not.
  d.Private.FriendlyName = std::string(120, 'n');
  d.Private.SPKIFingerprint = "sha256:abc";
  d.Private.EnrolledUnixMS = 5;
  d.Private.LastRekeyGeneration = 3;
  ASSERT_TRUE(c->PutVaultDevice(ctx, d).ok());
  clock.Advance(std::chrono::seconds(1));
  VaultDeviceRecord d2 = d;
  d2.ID = "device two";
  d2.State = "enrolled";
  ASSERT_TRUE(c->PutVaultDevice(ctx, d2).ok());
  auto list = c->ListVaultDevices(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "device one");
  EXPECT_EQ((*list)[0].Private, d.Private);
  EXPECT_EQ((*list)[1].State, "enrolled");

  // The state is matched by letter case, a name of spaces alone counts as missing, and 513
  // characters is too long for both the ID and the fingerprint.
  for (auto mutate : std::initializer_list<void (*)(VaultDeviceRecord&)>{
           [](VaultDeviceRecord& r) { r.ID = " lead"; },
           [](VaultDeviceRecord& r) { r.ID = ""; },
           [](VaultDeviceRecord& r) { r.ID = std::string(513, 'i'); },
           [](VaultDeviceRecord& r) { r.Private.FriendlyName = std::string(121, 'n'); },
           [](VaultDeviceRecord& r) { r.Private.FriendlyName = "   "; },
           [](VaultDeviceRecord& r) { r.Private.FriendlyName = "bad\xff name"; },
           [](VaultDeviceRecord& r) { r.Private.SPKIFingerprint = std::string(513, 'f'); },
           [](VaultDeviceRecord& r) { r.State = "Enrolled"; },
           [](VaultDeviceRecord& r) { r.Private.Version = 0; },
       }) {
    VaultDeviceRecord bad = d;
    mutate(bad);
    EXPECT_TRUE(Is(c->PutVaultDevice(ctx, bad), ErrInvalidRecord)) << bad.ID;
  }
  // A row whose id has surrounding space fails the whole list.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE vault_devices SET id = ' x' WHERE id = 'device two'").ok());
  EXPECT_TRUE(Is(c->ListVaultDevices(ctx), ErrInvalidRecord));
}

TEST_F(VaultKeysTest, TransactionsByKind) {
  // The payload has spaces and its members out of alphabetical order on purpose, so the list check
  // can tell compacting apart from reordering.
  auto tx = [&](std::string kind, std::string state) {
    VaultTransactionRecord t;
    t.ID = NewID();
    t.MetadataVersion = 1;
    t.Kind = std::move(kind);
    t.State = std::move(state);
    t.Private.Version = 1;
    t.Private.Step = "offer";
    t.Private.Payload = base::SecretBuffer::CopyOf(base::AsBytes(std::string_view(R"({"b": [1, 2], "a": "x"})")));
    return t;
  };
  VaultTransactionRecord older = tx("offline-enrolment", "open");
  // The ID is copied first because the record is moved into the store, after which its strings can
  // no longer be relied on.
  const std::string olderID = older.ID;
  ASSERT_TRUE(c->PutVaultTransaction(ctx, std::move(older)).ok());
  clock.Advance(std::chrono::seconds(1));
  VaultTransactionRecord newer = tx("offline-enrolment", "waiting_2");
  const std::string newerID = newer.ID;
  ASSERT_TRUE(c->PutVaultTransaction(ctx, std::move(newer)).ok());
  ASSERT_TRUE(c->PutVaultTransaction(ctx, tx("rekey", "open")).ok());

  auto list = c->ListVaultTransactions(ctx, "offline-enrolment");
  ASSERT_TRUE(list.ok());
  // Three transactions were stored, but the one of kind "rekey" is filtered out.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newerID);  // newest update first
  EXPECT_EQ((*list)[1].ID, olderID);
  // Compacting drops the spaces and keeps "b" before "a". Comparing hex makes any difference in
  // bytes readable in the test output.
  EXPECT_EQ(base::HexEncode((*list)[0].Private.Payload.view()),
            base::HexEncode(base::AsBytes(std::string_view(R"({"b":[1,2],"a":"x"})"))));  // compact
  EXPECT_EQ((*list)[0].Private.Step, "offer");
  EXPECT_TRUE(Is(c->GetVaultTransaction(ctx, NewID()), ErrNotFound));

  EXPECT_TRUE(Is(c->ListVaultTransactions(ctx, "Offline"), ErrInvalidRecord));
  // A kind may have up to 64 characters. At 64 the next call returns an empty list, so an unused
  // kind is not an error.
  EXPECT_TRUE(Is(c->ListVaultTransactions(ctx, std::string(65, 'k')), ErrInvalidRecord));
  EXPECT_TRUE(c->ListVaultTransactions(ctx, std::string(64, 'k'))->empty());
  EXPECT_TRUE(Is(c->PutVaultTransaction(ctx, tx("Offline", "open")), ErrInvalidRecord));
  EXPECT_TRUE(Is(c->PutVaultTransaction(ctx, tx("offline", "")), ErrInvalidRecord));
  // The record's own fields are valid and only the payload is not JSON, so the failure comes from
  // encoding the private part, with that step's message prefix. The lookup at the end shows that
  // no row was left behind.
  VaultTransactionRecord badPayload = tx("offline", "open");
  badPayload.Private.Payload = base::SecretBuffer::CopyOf(base::AsBytes(std::string_view("{not json")));
  const std::string badID = badPayload.ID;
  auto st = c->PutVaultTransaction(ctx, std::move(badPayload));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(StartsWith(st.error(), "catalogue: encode private record: "));
  EXPECT_TRUE(Is(c->GetVaultTransaction(ctx, badID), ErrNotFound));
}

}  // namespace
}  // namespace zelvane::catalogue
