// The ceremony by exchanged files between two libraries played by fakes
// with real identity keys and an in-memory transaction store: the whole
// path, the lost files made again, the failure table (the transaction
// checked after each case), two steps racing on one offer, and the gates.
#include "vaultprotocol/offline_ceremony.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/sealed_box.h"
#include "crypto/x509.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;
using servermode::ErrVaultComparisonMismatch;
using servermode::ErrVaultOfferConsumed;
using servermode::ErrVaultOfferUnavailable;

// Three distinct errors, one for each gate of the fake library, so that ErrorIs shows which gate
// turned a step away and that the ceremony hands the library's own error on.
const base::Error ErrLocked = base::NewError("test: locked");
const base::Error ErrFamily = base::NewError("test: full scope required");
const base::Error ErrPending = base::NewError("test: pending re-key");

// The lowest cost that still runs: Argon2 needs at least 8 KiB per lane, so 64 KiB with one lane
// is accepted. Both ceremonies of the fixture take the same value, since the two sides must
// stretch alike to reach the same code.
constexpr crypto::Argon2Params kCheapStretch{.time = 1, .memoryKiB = 64, .parallelism = 1};

// One byte stands for a whole key: transported() repeats it 32 times and MergeRing compares the
// first byte, so two keys in a test need different fills to count as different.
struct key {
  std::string id, role;
  std::uint8_t fill;
};

// Plays one side's library. The identity key is a real P-256 pair, so the two sides' key agreement
// gives a real shared secret; the ring, the store and the gates are plain members that a test sets
// and reads directly.
class fakeLibrary final : public OfflineLibrary {
public:
  fakeLibrary(std::string deviceID, std::string name, key own) {
    pkcs8 = std::move(*crypto::GenerateP256PKCS8(nullptr));
    auto spki = crypto::P256PublicKeySPKI(pkcs8.view());
    // Point and fingerprint are both taken from the one SPKI of pkcs8, the key
    // DeriveVaultSharedSecret uses. An identity that did not match that key would give the two
    // sides different secrets.
    id = {std::move(deviceID), std::move(name), *spki, *crypto::P256PointOfSPKI(*spki), vaultFingerprint(*spki)};
    ring.push_back(own);
  }
  // The lock is tested before the Family session, and the requireUnlocked argument is ignored.
  // GatesComeFirst sets both flags and relies on the lock error winning.
  base::Status DesktopGate(bool) override {
    if (locked) return ErrLocked;
    if (family) return ErrFamily;
    return {};
  }
  std::uint64_t SecurityEpoch() override { return 1; }
  // A Family password is a successful answer here, not an error. It is the ceremony that has to
  // turn the scope down, which the "family password" case checks.
  base::Result<std::string> AuthenticateLibraryScope(const base::Context&, base::ByteView password,
                                                     std::uint64_t) override {
    std::string_view p(reinterpret_cast<const char*>(password.data()), password.size());
    if (p == "right") return std::string("FULL");
    if (p == "family") return std::string("FAMILY");
    return servermode::ErrAuthenticationFailed;
  }
  base::Status CheckRingAcceptsDevice(const base::Context&) override {
    if (pending) return ErrPending;
    return {};
  }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return id; }
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView point) override {
    return crypto::P256SharedSecret(pkcs8.view(), point);
  }
  base::Result<std::string> LocalDeviceID() override { return id.DeviceID; }
  base::Result<TransportedRing> CurrentRing(const base::Context&) override { return transported(); }
  // Union by key ID. With adopt the sender's Main key becomes this side's; without it a new key
  // comes in as legacy. With h1 on the host and j1 on the joiner, the adopting joiner ends with
  // h1:vault and j1:legacy, and the host, not adopting, keeps h1:vault and adds j1:legacy.
  base::Result<TransportedRing> MergeRing(const base::Context&, std::string_view, bool adopt,
                                          const TransportedRing& in) override {
    // Counted on entry, so a merge that finds every key present counts too. A test can then tell a
    // repeated merge from one that was skipped.
    ++merges;
    for (const auto& k : in.Keys) {
      bool have = false;
      for (auto& mine : ring) {
        if (mine.id != k.ID) continue;
        have = true;
        EXPECT_EQ(mine.fill, k.Key[0]) << "a key arrived with other bytes";
      }
      if (!have) ring.push_back({k.ID, adopt && k.Role == "vault" ? "vault" : "legacy", k.Key[0]});
    }
    // Runs after the union: an own Main key that the sender does not also hold as Main steps down
    // to legacy. Without this an adopting side would be left with two Main keys.
    if (adopt) {
      for (auto& mine : ring) {
        bool theirs = false;
        for (const auto& k : in.Keys) theirs = theirs || (k.ID == mine.id && k.Role == "vault");
        if (mine.role == "vault" && !theirs) mine.role = "legacy";
      }
    }
    return transported();
  }
  base::Result<std::int64_t> AssetCount(const base::Context&) override { return assets; }

  // A closed catalogue refuses every write, a locked session just those that ask for the check. A
  // simulated write failure comes before the version test, so it shows as the store's error and
  // not as a lost race.
  base::Status PutOfflineRecord(const base::Context&, const OfflineRecord& r, bool checkSession,
                                const base::Bytes* expected) override {
    if (closed || (checkSession && locked)) return ErrLocked;
    if (failWrites) return base::NewError("test: write failed");
    auto it = store.find(r.ID);
    // A record that is missing fails the compare-and-set just as a changed one does: an update
    // must not bring back a row that is gone.
    if (expected && (it == store.end() || it->second.Version != *expected)) return ErrVaultOfferUnavailable;
    OfflineRecord copy = clone(r);
    if (it != store.end()) copy.CreatedUnixMs = it->second.CreatedUnixMs;
    // The counter belongs to the library, not to the record, and clearing the store does not reset
    // it, so a record made anew does not repeat a recent version. One byte is enough for the few
    // writes of a test.
    ++version;
    copy.Version = base::Bytes{static_cast<std::uint8_t>(version)};
    store[r.ID] = std::move(copy);
    // Reached by successful writes alone; a refused or lost write leaves the count as it was.
    ++writes;
    return {};
  }
  // Hands out a copy with the stored version in it, so a step keeps what it read while another
  // step replaces the row. That is what lets the race test make a compare-and-set fail.
  base::Result<OfflineRecord> GetOfflineRecord(const base::Context&, std::string_view rid) override {
    if (closed || locked) return ErrLocked;
    auto it = store.find(std::string(rid));
    if (it == store.end()) return base::NewError("test: not found");
    return clone(it->second);
  }

  // Copies field by field, with the secret payload through its own Clone. A field added to
  // OfflineRecord has to be added here too, or the store drops it silently on both write and read.
  static OfflineRecord clone(const OfflineRecord& r) {
    OfflineRecord c;
    c.ID = r.ID, c.Kind = r.Kind, c.State = r.State, c.CreatedUnixMs = r.CreatedUnixMs, c.OfferID = r.OfferID;
    c.IssuedUnixMs = r.IssuedUnixMs, c.DeadlineUnixMs = r.DeadlineUnixMs, c.LastWallUnixMs = r.LastWallUnixMs;
    c.Step = r.Step, c.Consumed = r.Consumed, c.Payload = r.Payload.Clone(), c.Version = r.Version;
    return c;
  }
  TransportedRing transported() const {
    TransportedRing out;
    out.Version = 1;
    out.SenderID = id.DeviceID;
    for (const auto& k : ring) {
      TransportedKey t;
      t.ID = k.id;
      t.Role = k.role;
      t.Key = base::SecretBuffer(32);
      for (std::size_t i = 0; i < 32; ++i) t.Key[i] = k.fill;
      t.CreatedUnixMs = 1;
      out.Keys.push_back(std::move(t));
    }
    return out;
  }
  // Reads the store past the gates, so it works while the library is locked. Gives "" for no
  // record and adds "/consumed" to a spent one, for example "completed/consumed".
  std::string stateOf(const std::string& offer) const {
    auto it = store.find(offer);
    return it == store.end() ? "" : it->second.State + (it->second.Consumed ? "/consumed" : "");
  }

  base::SecretBuffer pkcs8;
  servermode::PublicVaultIdentity id;
  std::vector<key> ring;
  std::map<std::string, OfflineRecord> store;
  int version = 0, writes = 0, merges = 0;
  std::int64_t assets = 0;
  // Set by a test between steps. failWrites leaves reads working, so a step runs all the way to
  // its write before it fails.
  bool locked = false, closed = false, family = false, pending = false, failWrites = false;
};

// A view, not a copy: the string must outlive the call it is passed to. A temporary built inside
// the call's own expression does.
base::ByteView bytesOf(std::string_view s) { return base::AsBytes(s); }

// Two ceremonies, host h and joiner j, on one shared clock. They exchange nothing but the byte
// members below, so each stepN checks that the previous file alone carries enough. The libraries
// are declared before the ceremonies because these keep references to them.
class OfflineCeremonyTest : public testing::Test {
public:
  base::FakeClock clock{base::WallTime(std::chrono::milliseconds(1700000000000))};
  fakeLibrary host{"fedcba9876543210fedcba9876543210", "Den", {"h1", "vault", 0x11}};
  fakeLibrary joiner{"0123456789abcdef0123456789abcdef", "Attic", {"j1", "vault", 0x22}};
  std::function<void(std::string_view)> hostHook, joinHook;
  // The options are fixed at construction, so the hook handed over looks hostHook up at each call.
  // A test can set or clear it later; the check is needed because calling an empty std::function
  // throws.
  OfflineCeremony h{host, {&clock, nullptr, kCheapStretch, [this](std::string_view p) {
                             if (hostHook) hostHook(p);
                           }}};
  OfflineCeremony j{joiner, {&clock, nullptr, kCheapStretch, [this](std::string_view p) {
                               if (joinHook) joinHook(p);
                             }}};
  base::Context ctx;

  // The files as the ceremony made them.
  std::string offerID, passphrase;
  base::Bytes offer, response, confirmation, package, completion;

  void advance(std::int64_t ms) { clock.Advance(std::chrono::milliseconds(ms)); }
  // The asset counts differ, 3 and 5, so a summary with the sides swapped would fail its
  // comparison.
  void step1() {
    host.assets = 3;
    joiner.assets = 5;
    auto o = h.CreateOfflineVaultOffer(ctx, bytesOf("right"));
    ASSERT_THAT(o, IsOk());
    offerID = o->OfferID;
    passphrase = std::string(reinterpret_cast<const char*>(o->Passphrase.data()), o->Passphrase.size());
    offer = std::move(o->File);
    EXPECT_EQ(o->ExpiresUnixMs, clock.NowUnixMilli() + kOfflineLifetimeMs);
  }
  // The code is kept for step 3, where the host works out its own and must reach the same one. The
  // passphrase is read from the member, so a test that edits it first plays a typing mistake.
  void step2() {
    auto r = j.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->View.State, "compare");
    EXPECT_EQ(r->View.PeerName, "Den");
    response = std::move(r->File);
    joinCode = r->View.PairingCode;
  }
  void step3() {
    auto v = h.AcceptOfflineVaultResponse(ctx, response);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->PairingCode, joinCode);
    EXPECT_EQ(v->PeerName, "Attic");
  }
  void step4() {
    auto c = j.ConfirmOfflineJoiner(ctx, offerID, true, true);
    ASSERT_THAT(c, IsOk());
    confirmation = std::move(*c);
  }
  // The codes were shown in steps 2 and 3, so this view carries the new state and an empty code.
  void step5() {
    auto v = h.AcceptOfflineVaultConfirmation(ctx, confirmation);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->State, "host-confirm");
    EXPECT_EQ(v->PairingCode, "");
  }
  void step6() { ASSERT_THAT(h.ConfirmOfflineVaultHost(ctx, offerID, true), IsOk()); }
  void step7() {
    auto p = h.ExportOfflineVaultPackage(ctx, offerID);
    ASSERT_THAT(p, IsOk());
    package = std::move(*p);
  }
  void step8() {
    auto c = j.ImportOfflineVaultPackage(ctx, package, true);
    ASSERT_THAT(c, IsOk());
    completion = std::move(c->File);
    joinSummary = c->Summary;
  }
  // Every step up to the given one.
  void upTo(int n) {
    // Starts from step 1 at each call, so it cannot continue a ceremony already under way. Step 9
    // is not in the table; tests call it themselves and look at its summary or error.
    void (OfflineCeremonyTest::*steps[])() = {&OfflineCeremonyTest::step1, &OfflineCeremonyTest::step2,
                                              &OfflineCeremonyTest::step3, &OfflineCeremonyTest::step4,
                                              &OfflineCeremonyTest::step5, &OfflineCeremonyTest::step6,
                                              &OfflineCeremonyTest::step7, &OfflineCeremonyTest::step8};
    // An ASSERT leaves just the step function it is in, so the loop has to look for a fatal
    // failure itself before running the next step on missing files.
    for (int i = 0; i < n && !HasFatalFailure(); ++i) {
      (this->*steps[i])();
      // One second after every step, the last included: after upTo(3) the clock is 3 s past the
      // issue time and 2 s past the joiner's write in step 2. The time cases of the table count on
      // this.
      advance(1000);
    }
  }
  std::string hostState() { return host.stateOf(offerID); }
  std::string joinState() { return joiner.stateOf(offerID); }
  // Sorted, since the joiner holds j1 first and the host h1 first; the comparison is about
  // content, not order.
  std::vector<std::string> ids(const fakeLibrary& l) {
    std::vector<std::string> out;
    for (const auto& k : l.ring) out.push_back(k.id + ":" + k.role);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string joinCode;
  servermode::VaultMergeSummary joinSummary;
};

TEST_F(OfflineCeremonyTest, TheNineStepsShareTheRings) {
  upTo(8);
  // The first two numbers are the asset counts of host and joiner set in step 1. Each library
  // knows its own count alone, so the other one has travelled in the ceremony's files.
  EXPECT_EQ(joinSummary, (servermode::VaultMergeSummary{3, 5, 1, 2, 2}));
  EXPECT_EQ(joinState(), "completed/consumed");
  auto s = h.ImportOfflineVaultCompletion(ctx, completion);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, (servermode::VaultMergeSummary{3, 5, 0, 2, 2}));
  EXPECT_EQ(hostState(), "completed/consumed");
  // The joiner took the host's Main key; the host kept its own.
  EXPECT_EQ(ids(joiner), (std::vector<std::string>{"h1:vault", "j1:legacy"}));
  EXPECT_EQ(ids(host), (std::vector<std::string>{"h1:vault", "j1:legacy"}));
  // The same completion again: zero key counts and no merge; another one
  // for the same offer: consumed.
  const int merges = host.merges;
  // The repeat succeeds although the record is consumed: the asset counts stay and the last three
  // numbers turn to zero. The merge counter below shows that the ring was not touched again.
  EXPECT_EQ(*h.ImportOfflineVaultCompletion(ctx, completion), (servermode::VaultMergeSummary{3, 5, 0, 0, 0}));
  EXPECT_EQ(host.merges, merges);
  std::string other(completion.begin(), completion.end());
  // A space before the last byte is legal JSON whitespace, so this file says the same thing. It is
  // refused all the same: a repeat is recognised by its exact bytes.
  other.insert(other.size() - 1, " ");  // the same content, other bytes
  EXPECT_THAT(h.ImportOfflineVaultCompletion(ctx, bytesOf(other)), ErrorIs(ErrVaultOfferConsumed));
  // The steps that may not repeat.
  EXPECT_THAT(h.AcceptOfflineVaultResponse(ctx, response), ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_THAT(h.AcceptOfflineVaultConfirmation(ctx, confirmation), ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_THAT(h.ConfirmOfflineVaultHost(ctx, offerID, true), ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_THAT(h.ExportOfflineVaultPackage(ctx, offerID), ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_THAT(j.ConfirmOfflineJoiner(ctx, offerID, true, true), ErrorIs(ErrVaultOfferUnavailable));
}

TEST_F(OfflineCeremonyTest, ALostFileIsMadeAgainAndTheCeremonyFinishes) {
  upTo(3);
  step4();
  const base::Bytes first = confirmation;
  step4();  // the save dialog was cancelled: the same bytes again
  EXPECT_EQ(confirmation, first);
  step5();
  step6();
  step7();
  step7();  // sealed again, under a fresh nonce
  EXPECT_EQ(hostState(), "package-exported");
  step8();
  const base::Bytes firstCompletion = completion;
  step8();  // the merge runs again and finds every key present
  // The clock has not moved between the two runs, so the difference comes from fresh randomness
  // and not from the time.
  EXPECT_NE(completion, firstCompletion);
  EXPECT_EQ(joinSummary, (servermode::VaultMergeSummary{3, 5, 1, 2, 2}));
  EXPECT_THAT(h.ImportOfflineVaultCompletion(ctx, completion), IsOk());
  EXPECT_EQ(hostState(), "completed/consumed");
  EXPECT_EQ(ids(host), (std::vector<std::string>{"h1:vault", "j1:legacy"}));
  // Declining a package already merged undoes nothing.
  EXPECT_THAT(j.ImportOfflineVaultPackage(ctx, package, false), ErrorIs(ErrVaultOfferConsumed));
  EXPECT_EQ(joinState(), "completed/consumed");
}

// The second run comes a second after the first and still gives the same bytes, so the response
// must not depend on when the offer was read. A joiner who lost the file can then make it again
// without changing the code already shown.
TEST_F(OfflineCeremonyTest, StepTwoRepeatedGivesTheSameCodeAndBytes) {
  upTo(2);
  const base::Bytes first = response;
  const std::string code = joinCode;
  step2();
  EXPECT_EQ(response, first);
  EXPECT_EQ(joinCode, code);
  // After the joiner's last step the joiner restarts; the host, past step
  // 3, refuses that response.
  step3();
  step4();
  step5();
  step6();
  step7();
  step8();
  // Restarting writes over the consumed record, so the joiner is back at "response" with no
  // consumed mark. This works because the offer's day is not over yet, about 8 s in.
  step2();
  EXPECT_EQ(joinState(), "response");
  EXPECT_THAT(h.AcceptOfflineVaultResponse(ctx, response), ErrorIs(ErrVaultOfferUnavailable));
}

// The failure table: each case from a fresh pair of libraries, run up to
// the step before it, then the step; the transactions after it.
struct failure {
  std::string name;
  // Counts from step 1, so 3 means that offer, response and the host's acceptance are done and the
  // clock stands 3 s past the issue time.
  int before;  // steps run first
  std::function<base::Status(OfflineCeremonyTest&)> step;
  base::Error want;
  // Because "" means unchecked, the table cannot claim that a side has no record; a test for that
  // looks at the store itself, as GatesComeFirst does.
  std::string host, join;  // "" leaves the side unchecked
};

// Drops the value and keeps the outcome, so steps with different result types fit the one
// signature of the table.
base::Status st(const auto& r) { return r.ok() ? base::Status() : base::Status(r.error()); }

// Replaces the first match and returns the file unchanged when there is none. The unedited file
// would be accepted, so a change of the file's format makes the case fail instead of passing
// unnoticed.
std::string edit(const base::Bytes& file, std::string_view from, std::string_view to) {
  std::string s(file.begin(), file.end());
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Each case is a test of its own with a new fixture, so a transaction spoilt by one case does not
// reach the next.
class OfflineFailures : public OfflineCeremonyTest, public testing::WithParamInterface<failure> {};

TEST_P(OfflineFailures, ReportsAndLeavesTheTransaction) {
  const failure& f = GetParam();
  upTo(f.before);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(f.step(*this), ErrorIs(f.want));
  if (!f.host.empty()) {
    EXPECT_EQ(hostState(), f.host);
  }
  if (!f.join.empty()) {
    EXPECT_EQ(joinState(), f.join);
  }
}

using T = OfflineCeremonyTest;

INSTANTIATE_TEST_SUITE_P(
    Table, OfflineFailures,
    testing::Values(
        failure{"family password", 0,
                [](T& t) { return st(t.h.CreateOfflineVaultOffer(t.ctx, bytesOf("family"))); },
                servermode::ErrAuthenticationFailed, "", ""},
        failure{"wrong password", 0, [](T& t) { return st(t.h.CreateOfflineVaultOffer(t.ctx, bytesOf("wrong"))); },
                servermode::ErrAuthenticationFailed, "", ""},
        failure{"a mistyped passphrase", 2,
                [](T& t) {
                  // Swaps the first character for one sure to differ and keeps the length, so the
                  // length check still passes. The joiner cannot notice the mistake and step 2
                  // succeeds; the host finds the wrong proof in step 3 and ends the offer.
                  t.passphrase[0] = t.passphrase[0] == 'A' ? 'B' : 'A';
                  t.step2();
                  return st(t.h.AcceptOfflineVaultResponse(t.ctx, t.response));
                },
                ErrVaultComparisonMismatch, "mismatched/consumed", "response"},
        failure{"a passphrase of 19 bytes", 1,
                [](T& t) { return st(t.j.JoinOfflineVaultOffer(t.ctx, t.offer, bytesOf(t.passphrase.substr(0, 19)))); },
                servermode::ErrAuthenticationFailed, "offer", ""},
        failure{"an offer read a day later", 1,
                [](T& t) {
                  // After step 1 the clock is already 1 s past the issue time, so this lands
                  // exactly on the deadline, the first moment that is refused.
                  t.advance(kOfflineLifetimeMs - 1000);
                  return st(t.j.JoinOfflineVaultOffer(t.ctx, t.offer, bytesOf(t.passphrase)));
                },
                ErrVaultOfferUnavailable, "offer", ""},
        failure{"an offer from a clock ahead", 1,
                [](T& t) {
                  // From 1 s after the issue time to 1 s before it: the joiner reads an offer
                  // dated in its own future.
                  t.advance(-2000);
                  return st(t.j.JoinOfflineVaultOffer(t.ctx, t.offer, bytesOf(t.passphrase)));
                },
                ErrVaultOfferUnavailable, "offer", ""},
        failure{"the response twice", 3, [](T& t) { return st(t.h.AcceptOfflineVaultResponse(t.ctx, t.response)); },
                ErrVaultOfferUnavailable, "bound", ""},
        failure{"an upper-case offer id", 2,
                [](T& t) {
                  // The id has to match byte for byte. Another spelling names no transaction, so
                  // the host's own offer stays open.
                  std::string up = t.offerID;
                  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return st(t.h.AcceptOfflineVaultResponse(t.ctx, bytesOf(edit(t.response, t.offerID, up))));
                },
                ErrVaultOfferUnavailable, "offer", ""},
        failure{"the joiner sees other codes", 3,
                [](T& t) { return st(t.j.ConfirmOfflineJoiner(t.ctx, t.offerID, false, true)); },
                ErrVaultComparisonMismatch, "bound", "mismatched/consumed"},
        failure{"the joiner declines", 3,
                [](T& t) { return st(t.j.ConfirmOfflineJoiner(t.ctx, t.offerID, true, false)); },
                ErrVaultOfferConsumed, "bound", "declined/consumed"},
        failure{"step 4 after a day", 3,
                [](T& t) {
                  t.advance(kOfflineLifetimeMs);
                  return st(t.j.ConfirmOfflineJoiner(t.ctx, t.offerID, true, true));
                },
                ErrVaultOfferUnavailable, "", "response"},
        failure{"the clock set back a second", 3,
                [](T& t) {
                  // The joiner wrote 2 s ago (a step and a second ago): now
                  // a second before that write.
                  t.advance(-3000);
                  return st(t.j.ConfirmOfflineJoiner(t.ctx, t.offerID, true, true));
                },
                ErrVaultOfferUnavailable, "", "response"},
        failure{"a confirmation without acceptMerge", 4,
                [](T& t) {
                  // The comma goes with the member, so the rest is still valid JSON and the
                  // refusal is about the missing consent. A malformed file leaves the transaction
                  // at "bound", unlike the wrong proof in the next case.
                  return st(t.h.AcceptOfflineVaultConfirmation(t.ctx, bytesOf(edit(t.confirmation, ",\"acceptMerge\":true", ""))));
                },
                servermode::ErrInvalidRequest, "bound", ""},
        failure{"a confirmation with another proof", 4,
                [](T& t) {
                  // Decoded, changed by one bit and encoded again, so the envelope is well formed
                  // and the proof alone is wrong. That counts as a failed comparison and consumes
                  // the offer.
                  auto e = decodeOfflineEnvelope(t.confirmation, offlinekind::kConfirmation);
                  e->Proof[0] ^= 1;
                  return st(t.h.AcceptOfflineVaultConfirmation(t.ctx, *encodeOfflineEnvelope(*e)));
                },
                ErrVaultComparisonMismatch, "mismatched/consumed", ""},
        failure{"the day ends between steps 4 and 5", 4,
                [](T& t) {
                  // Expiry found here ends the host's transaction as a mismatch, while in step 4
                  // the same delay reports the offer unavailable and leaves the joiner's record as
                  // it was.
                  t.advance(kOfflineLifetimeMs);
                  return st(t.h.AcceptOfflineVaultConfirmation(t.ctx, t.confirmation));
                },
                ErrVaultComparisonMismatch, "mismatched/consumed", ""},
        failure{"the host sees other codes", 5,
                [](T& t) {
                  // Reporting a mismatch is itself a success, so the case needs the export after
                  // it to show that the offer has ended.
                  auto s = t.h.ConfirmOfflineVaultHost(t.ctx, t.offerID, false);
                  if (!s.ok()) return s;
                  return st(t.h.ExportOfflineVaultPackage(t.ctx, t.offerID));
                },
                ErrVaultOfferUnavailable, "mismatched/consumed", ""},
        failure{"step 7 before step 6", 5, [](T& t) { return st(t.h.ExportOfflineVaultPackage(t.ctx, t.offerID)); },
                ErrVaultOfferUnavailable, "joiner-confirmed", ""},
        failure{"the joiner declines the package", 7,
                [](T& t) { return st(t.j.ImportOfflineVaultPackage(t.ctx, t.package, false)); }, ErrVaultOfferConsumed,
                "package-exported", "declined/consumed"},
        failure{"a package after the day", 7,
                [](T& t) {
                  t.advance(kOfflineLifetimeMs);
                  return st(t.j.ImportOfflineVaultPackage(t.ctx, t.package, true));
                },
                ErrVaultComparisonMismatch, "package-exported", "joiner-confirmed"},
        failure{"a package that does not open", 7,
                [](T& t) {
                  // One changed bit makes the sealed ring fail to open. The joiner's record stays
                  // at "joiner-confirmed", so the genuine package can still be imported
                  // afterwards.
                  auto e = decodeOfflineEnvelope(t.package, offlinekind::kHostPackage);
                  e->ProtectedRing[20] ^= 1;
                  return st(t.j.ImportOfflineVaultPackage(t.ctx, *encodeOfflineEnvelope(*e), true));
                },
                servermode::ErrAuthenticationFailed, "package-exported", "joiner-confirmed"},
        failure{"a package given to step 9", 7,
                [](T& t) { return st(t.h.ImportOfflineVaultCompletion(t.ctx, t.package)); },
                servermode::ErrInvalidRequest, "package-exported", ""},
        failure{"a completion after the day", 8,
                [](T& t) {
                  t.advance(kOfflineLifetimeMs);
                  return st(t.h.ImportOfflineVaultCompletion(t.ctx, t.completion));
                },
                ErrVaultOfferUnavailable, "package-exported", "completed/consumed"},
        failure{"a completion from another transcript", 8,
                [](T& t) {
                  // Refused as a mismatch, but the host stays at "package-exported": a completion
                  // from elsewhere must not stop the right one from finishing.
                  auto e = decodeOfflineEnvelope(t.completion, offlinekind::kJoinerComplete);
                  e->TranscriptHash[0] ^= 1;
                  return st(t.h.ImportOfflineVaultCompletion(t.ctx, *encodeOfflineEnvelope(*e)));
                },
                ErrVaultComparisonMismatch, "package-exported", ""}),
    [](const testing::TestParamInfo<failure>& i) {
      std::string n;
      for (char c : i.param.name) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return n;
    });

// Argon2 refused its memory: the response says nothing, the offer stays.
TEST_F(OfflineCeremonyTest, AStretchThatCannotRunConsumesNothing) {
  upTo(2);
  // A second ceremony on the same host library and store. 1 KiB is below Argon2's minimum of 8 KiB
  // per lane, so the stretch fails before any proof can be compared; taking that for a wrong proof
  // would consume the offer. The usual ceremony then accepts the same response.
  OfflineCeremony starved(host, {&clock, nullptr, {.time = 1, .memoryKiB = 1, .parallelism = 1}, {}});
  auto v = starved.AcceptOfflineVaultResponse(ctx, response);
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(base::Is(v.error(), ErrVaultComparisonMismatch));
  EXPECT_EQ(hostState(), "offer");
  step3();
}

// Both bounds are inclusive; 19 bytes is a case of the failure table. The accepted ones are not
// the offer's passphrase, which shows that the joiner checks the length and leaves the proof to
// the host.
TEST_F(OfflineCeremonyTest, ThePassphraseBoundsAtTwentyAndSixtyFourBytes) {
  upTo(1);
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(std::string(65, 'A'))),
              ErrorIs(servermode::ErrAuthenticationFailed));
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(std::string(20, 'A'))), IsOk());
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(std::string(64, 'A'))), IsOk());
}

TEST_F(OfflineCeremonyTest, AReadIsAcceptedAtTheIssueTimeAndRefusedAtTheDeadline) {
  upTo(1);
  // Takes back the second that upTo adds. The issue time itself is accepted and the deadline
  // itself refused, so the offer is valid from the first up to, but not including, the second.
  advance(-1000);  // back to the issue time
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase)), IsOk());
  advance(kOfflineLifetimeMs);
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase)), ErrorIs(ErrVaultOfferUnavailable));
}

TEST_F(OfflineCeremonyTest, OnesOwnOfferIsRefusedAndTheHostTransactionStays) {
  upTo(1);
  // Both roles file their record under the offer id, so a join by the host itself would write over
  // its own transaction. Hence the count of writes is checked as well as the state.
  const int writes = host.writes;
  EXPECT_THAT(h.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase)), ErrorIs(servermode::ErrInvalidRequest));
  EXPECT_EQ(host.writes, writes);
  EXPECT_EQ(hostState(), "offer");
}

TEST_F(OfflineCeremonyTest, GatesComeFirst) {
  host.pending = true;
  EXPECT_THAT(h.CreateOfflineVaultOffer(ctx, bytesOf("right")), ErrorIs(ErrPending));
  EXPECT_TRUE(host.store.empty());
  host.pending = false;
  upTo(1);
  joiner.pending = true;
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase)), ErrorIs(ErrPending));
  EXPECT_TRUE(joiner.store.empty());
  joiner.pending = false;
  // A Family session at every step, after the lock check.
  host.family = joiner.family = true;
  EXPECT_THAT(h.CreateOfflineVaultOffer(ctx, bytesOf("right")), ErrorIs(ErrFamily));
  EXPECT_THAT(j.JoinOfflineVaultOffer(ctx, offer, bytesOf(passphrase)), ErrorIs(ErrFamily));
  EXPECT_THAT(h.ExportOfflineVaultPackage(ctx, offerID), ErrorIs(ErrFamily));
  // An offer is not a completion, yet the Family error is what comes back: the gate has to run
  // before the file is looked at.
  EXPECT_THAT(h.ImportOfflineVaultCompletion(ctx, offer), ErrorIs(ErrFamily));
  // The Family flag is still set, so this shows that the lock is reported first.
  host.locked = true;
  EXPECT_THAT(h.CreateOfflineVaultOffer(ctx, bytesOf("right")), ErrorIs(ErrLocked));
  EXPECT_EQ(hostState(), "offer");
}

// A wrong-proof and a right-proof response at once, each order forced
// between the read and the write: the first write wins, and a consumed
// transaction never comes back to life.
TEST_F(OfflineCeremonyTest, TwoResponsesAtOnceOneWins) {
  for (bool wrongFirst : {true, false}) {
    SCOPED_TRACE(wrongFirst ? "the wrong proof writes first" : "the right proof writes first");
    host.store.clear();
    joiner.store.clear();
    upTo(2);
    auto e = decodeOfflineEnvelope(response, offlinekind::kResponse);
    e->Proof[0] ^= 1;
    const base::Bytes wrong = *encodeOfflineEnvelope(*e);
    const base::Bytes& first = wrongFirst ? wrong : response;
    const base::Bytes& second = wrongFirst ? response : wrong;
    base::Status inner;
    // The inner call reaches the same hook point; without this flag it would start itself again
    // without end.
    bool once = false;
    hostHook = [&](std::string_view point) {
      if (point != "before_write" || once) return;
      once = true;
      // The second import has read the record too and now writes first.
      inner = st(h.AcceptOfflineVaultResponse(ctx, first));
    };
    // The outer call reads the record first and writes last, so its version is stale in both
    // rounds. Run from the hook, the race needs no threads and comes out the same each time.
    auto outer = h.AcceptOfflineVaultResponse(ctx, second);
    // The hook holds references to locals of this round, so it is cleared before they go out of
    // scope.
    hostHook = nullptr;
    if (wrongFirst) {
      EXPECT_THAT(inner, ErrorIs(ErrVaultComparisonMismatch));
      EXPECT_THAT(outer, ErrorIs(ErrVaultOfferUnavailable));
      EXPECT_EQ(hostState(), "mismatched/consumed");
    } else {
      // A default Status is ok too; it is the state "bound" below that shows the inner import ran
      // and that the outer one's attempt to consume the record lost.
      EXPECT_THAT(inner, IsOk());
      EXPECT_THAT(outer, ErrorIs(ErrVaultComparisonMismatch));
      EXPECT_EQ(hostState(), "bound");
    }
    advance(1000);
  }
}

TEST_F(OfflineCeremonyTest, AFailedLastWriteOfStepEightComesWithItsResult) {
  upTo(7);
  // Set after step 7, so reading the record and merging the ring still work and the final record
  // write is what fails.
  joiner.failWrites = true;
  OfflinePackageResult partial;
  // A Result holds a value or an error, so the finished file and summary come back through
  // partial. The keys are merged by then, and the record left at "joiner-confirmed" lets the same
  // package be imported again.
  auto r = j.ImportOfflineVaultPackage(ctx, package, true, &partial);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(partial.File.empty());
  EXPECT_EQ(partial.Summary.MergedKeyCount, 2);
  joiner.failWrites = false;
  EXPECT_EQ(joinState(), "joiner-confirmed");
  step8();  // the same package again finishes
  EXPECT_EQ(joinState(), "completed/consumed");
}

}  // namespace
}  // namespace zelvane::vaultprotocol
