// The host's offer against a joiner played by the test with the same
// primitives: the whole path to completion, then the refusals and ends as
// one table, each checking the offer's state afterwards.
#include "vaultprotocol/host.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "crypto/sealed_box.h"
#include "crypto/x509.h"
#include "servermode/errors.h"
#include "testsupport/matchers.h"
#include "vaultprotocol/identity.h"
#include "vaultprotocol/join.h"
#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {
namespace {

using base::ErrorIs;
using base::IsOk;
using servermode::ErrVaultOfferUnavailable;

// One side's key material: the PKCS#8 private key next to the public identity derived from it.
// Only `id` is ever put into a request or an answer; the private key is used solely for the
// shared-secret derivation.
struct party {
  base::SecretBuffer pkcs8;
  servermode::PublicVaultIdentity id;
};

// Generates a new P-256 key on each call, then derives everything public from that one key: SPKI,
// ECDH point and fingerprint. Two parties made with the same ID and name therefore still differ in
// their keys, which the "another joiner binds" case relies on.
party makeParty(const std::string& deviceID, const std::string& name) {
  party p;
  p.pkcs8 = std::move(*crypto::GenerateP256PKCS8(nullptr));
  auto spki = crypto::P256PublicKeySPKI(p.pkcs8.view());
  p.id = {deviceID, name, *spki, *crypto::P256PointOfSPKI(*spki), vaultFingerprint(*spki)};
  return p;
}

// Copies the identity into the record a bind request carries. The braces fill it by position, so
// the order here has to follow the order of the target's fields.
servermode::VaultPublicIdentity pub(const servermode::PublicVaultIdentity& i) {
  return {i.DeviceID, i.FriendlyName, i.SPKI, i.ECDHPublicKey, i.SPKIFingerprint};
}

// Stands in for the host's library. Its answers come from public fields a test can change between
// calls, and it counts the calls whose absence or repetition matters. It keeps a reference to the
// party, so that party has to outlive it.
class fakeLibrary final : public HostLibrary {
public:
  explicit fakeLibrary(party& host) : host_(host) {}
  bool SessionUnlocked() override { return unlocked; }
  // Fails only when the caller asks for an unlocked library and `unlocked` is false; a call that
  // doesn't require unlocking passes either way.
  base::Status DesktopGate(bool requireUnlocked) override {
    if (requireUnlocked && !unlocked) return base::NewError("locked");
    return {};
  }
  std::uint64_t SecurityEpoch() override { return epoch; }
  base::Result<std::string> AuthenticateLibraryScope(const base::Context&, base::ByteView password,
                                                     std::uint64_t) override {
    // Counted before the comparison, so wrong passwords are included. Starting an offer also comes
    // through here, which is why a started offer already stands at 1.
    ++passwordChecks;
    if (std::string_view(reinterpret_cast<const char*>(password.data()), password.size()) == "right") return "FULL";
    return servermode::ErrAuthenticationFailed;
  }
  base::Status CheckRingAcceptsDevice(const base::Context&) override { return {}; }
  // The 30 is the key count the host adds to the joiner's report: it shows up as `HostKeyCount`,
  // and as the 30 in the capped sum that authenticate() checks.
  base::Result<HostCounts> LocalCounts(const base::Context&) override { return HostCounts{7, 30}; }
  base::Result<TransportedRing> MergeRing(const base::Context&, std::string_view localID, bool adopt,
                                          const TransportedRing& ring) override {
    ++merges;
    // The host keeps its own vault and merges without adopting; the joiner's fake expects the
    // opposite flag, so the two expectations together pin the direction of the join.
    EXPECT_FALSE(adopt);
    TransportedRing out;
    out.Version = 1;
    out.SenderID = std::string(localID);
    // Answers with the keys it was given under the role "legacy", with the host as sender. The
    // input ring is const, so each secret is cloned rather than moved out of it.
    for (const auto& k : ring.Keys) {
      TransportedKey c;
      c.ID = k.ID;
      c.Role = "legacy";
      c.Key = k.Key.Clone();
      out.Keys.push_back(std::move(c));
    }
    return out;
  }
  void Record(const std::string& category, const std::string& name, const diagnostics::Fields& fields) override {
    (void)category;
    events.push_back(name);
    // Remembers the last "errorCategory" that is text. Cases with the same returned error and
    // state can be told apart by it, for instance a package that fails to open and one that opens
    // with unacceptable content.
    for (const auto& [k, v] : fields) {
      if (k == "errorCategory" && v.text() != nullptr) lastCategory = *v.text();
    }
  }
  base::Status CheckNetworkFirewall(const base::Context&) override { return {}; }
  servermode::Status ServerStatus() override {
    servermode::Status s;
    // Reports "Off" until StartServer has run, so a start of the offer has to bring the server up;
    // the port given here is the one StartServer then expects.
    s.State = running ? "Running" : "Off";
    s.Port = 43721;
    s.Addresses = {"127.0.0.1"};
    return s;
  }
  base::Status StartServer(const base::Context&, int port) override {
    EXPECT_EQ(port, 43721);
    running = true;
    return {};
  }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return host_.id; }
  // ECDH from the host's side: host private key with the joiner's point. The joiner computes the
  // same secret from its own private key and the host's point, so the transport keys agree without
  // being sent.
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView point) override {
    return crypto::P256SharedSecret(host_.pkcs8.view(), point);
  }
  base::Result<std::string> LocalDeviceID() override { return host_.id.DeviceID; }

  bool unlocked = true;
  bool running = false;
  // Handed to the host as the current epoch in nearly every call. An offer belongs to the epoch it
  // was started in; raising this value afterwards makes that offer unreachable.
  std::uint64_t epoch = 3;
  int passwordChecks = 0;
  int merges = 0;
  std::vector<std::string> events;
  std::string lastCategory;

private:
  party& host_;
};

// The address a request appears to come from unless a test names another. It travels inside the
// context, not in the request, so the address cases change only the context.
constexpr char kPeer[] = "127.0.0.1";
// The code's stretch made cheap for the ceremony tests; the golden vectors
// pin the real one.
constexpr crypto::Argon2Params kCheapStretch{.time = 1, .memoryKiB = 64, .parallelism = 1};

// The joiner's half, as the test plays it.
struct joiner {
  // The ID and name are fixed but the key is new for every joiner, so a second default joiner is
  // an impostor with matching ID and name and a different key.
  party me = makeParty("0123456789abcdef0123456789abcdef", "Attic");
  std::string offerID;
  Bytes idBytes;
  Transcript transcript{};
  TransportKeys keys;

  base::Context ctx(std::string peer = kPeer) { return servermode::WithVaultPeer(base::Context(), std::move(peer)); }

  // Has to run before any request is built: the proofs and the sealed package use the ID bytes,
  // transcript and keys set here. The order inside matters too, since the transcript comes out of
  // the pairing code step and then feeds the key derivation. The stretch parameters must equal the
  // host's, or the two sides would not arrive at the same code.
  void derive(const servermode::VaultOfferPublic& offer, const party& host) {
    offerID = offer.OfferID;
    idBytes = *base::HexDecode(offerID);
    auto code = PairingCode(idBytes, offer.Nonce, offer.Host.SPKIDER, me.id.SPKI, kCheapStretch);
    transcript = code->TranscriptHash;
    auto secret = crypto::P256SharedSecret(me.pkcs8.view(), host.id.ECDHPublicKey);
    keys = std::move(*DeriveTransportKeys(secret->view(), offer.Nonce, transcript));
  }
  // The requests carry the transcript as a byte vector, while the MAC functions take the
  // fixed-size form, hence the conversion.
  Bytes t() const { return Bytes(transcript.begin(), transcript.end()); }
  // Builds the joiner's verdict on the codes with a proof under the joiner-to-host key. The MAC is
  // a temporary that lives only until the end of the expression, so its bytes are copied into the
  // request.
  servermode::VaultConfirmRequest confirm(bool matches) {
    return {offerID, t(), ConfirmationMAC(idBytes, kRoleJoiner, keys.JoinerToHost, transcript)->view().size()
                              ? base::SecretBuffer::CopyOf(
                                    ConfirmationMAC(idBytes, kRoleJoiner, keys.JoinerToHost, transcript)->view())
                              : base::SecretBuffer(),
            matches};
  }
  // Same shape as complete(), but with a different MAC function, so a status proof is not
  // interchangeable with a completion proof.
  servermode::VaultProofRequest status() {
    return {offerID, t(), base::SecretBuffer::CopyOf(StatusMAC(idBytes, kRoleJoiner, keys.JoinerToHost, transcript)->view())};
  }
  servermode::VaultProofRequest complete() {
    return {offerID, t(),
            base::SecretBuffer::CopyOf(CompletionMAC(idBytes, kRoleJoiner, keys.JoinerToHost, transcript)->view())};
  }
  // Seals a ring with one 32-byte key exactly as a real joiner would: the package is tied to the
  // offer ID, the direction, the key and the transcript. Passing a sender puts a foreign ID inside
  // a correctly sealed package, which reaches the host's content check instead of failing to open.
  servermode::VaultMergeRequest merge(std::string sender = "") {
    TransportedRing ring;
    ring.Version = 1;
    ring.SenderID = sender.empty() ? me.id.DeviceID : sender;
    TransportedKey k;
    k.ID = "k";
    k.Role = "vault";
    k.Key = base::SecretBuffer(32);
    ring.Keys.push_back(std::move(k));
    servermode::SecretText json;
    encodeTransportedRing(json, ring);
    auto sealed = SealPackage(idBytes, kJoinerToHost, json.view(), keys.JoinerToHost, transcript);
    return {offerID, t(), base::SecretBuffer::CopyOf(*sealed), true};
  }
};

// Declaration order carries the lifetimes: the library refers to `hostParty`, and the host uses
// the library and the clock, so both are built before `hp` and destroyed after it. The host sits
// behind a pointer so that a test can replace it with a new one.
class HostTest : public testing::Test {
public:
  party hostParty = makeParty("fedcba9876543210fedcba9876543210", "Den");
  fakeLibrary lib{hostParty};
  base::FakeClock clock;
  std::unique_ptr<Host> hp = std::make_unique<Host>(lib, HostOptions{&clock, nullptr, std::chrono::milliseconds(5000), kCheapStretch, {}});
  Host& h() { return *hp; }
  joiner j;
  base::Context none;

  std::string state() { return h().VaultOfferStatus()->State; }
  // Brings the offer to "compare". The ASSERT macros leave only this helper when they fail, not
  // the calling test, so a caller that must not go on has to check for a fatal failure itself.
  void startAndBind() {
    ASSERT_THAT(h().StartVaultOffer(none, base::AsBytes(std::string_view("right"))), IsOk());
    auto offer = h().PublicVaultOffer(none, lib.epoch);
    ASSERT_THAT(offer, IsOk());
    ASSERT_THAT(validateVaultPublicIdentity(offer->Host), IsOk());
    j.derive(*offer, hostParty);
    auto bound = h().BindVaultOffer(j.ctx(), {offer->OfferID, pub(j.me.id)}, lib.epoch);
    ASSERT_THAT(bound, IsOk());
    // The joiner derived its transcript from the public offer alone, so equality shows that both
    // sides hashed the same offer, nonce and keys.
    EXPECT_EQ(bound->TranscriptHash, j.t());
  }
  // The joiner goes first here; the host's own confirmation then moves the offer to
  // "both_confirmed", the state in which a password is accepted.
  void confirmBoth() {
    ASSERT_THAT(h().ConfirmVaultJoiner(none, j.confirm(true), lib.epoch), IsOk());
    ASSERT_THAT(h().ConfirmVaultOffer(j.offerID, true), IsOk());
  }
  void authenticate() {
    // The last number is the joiner's key count. The limit of 32 caps only the sum, 30 + 5 = 35
    // giving 32; a report that is itself above 32 is refused, as the "33 keys reported" case
    // shows.
    auto s = h().AuthenticateVaultOffer(j.ctx(), {j.offerID, j.t(), 4, 5}, base::AsBytes(std::string_view("right")),
                                         lib.epoch);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->MergedKeyCount, 32);  // 30 + 5, capped
  }
};

TEST_F(HostTest, TheWholeCeremonyCompletes) {
  startAndBind();
  EXPECT_TRUE(lib.running);
  auto view = h().VaultOfferStatus();
  EXPECT_EQ(view->State, "compare");
  EXPECT_EQ(view->PeerName, "Attic");
  EXPECT_EQ(view->PairingCode.size(), 9u);
  // The same joiner binding again gets the same answer; the offer is no
  // longer public.
  EXPECT_THAT(h().BindVaultOffer(j.ctx(), {j.offerID, pub(j.me.id)}, lib.epoch), IsOk());
  EXPECT_THAT(h().PublicVaultOffer(none, lib.epoch), ErrorIs(ErrVaultOfferUnavailable));
  confirmBoth();
  EXPECT_EQ(state(), "both_confirmed");
  authenticate();
  EXPECT_EQ(state(), "authenticated");
  auto merged = h().MergeVaultOffer(j.ctx(), j.merge(), lib.epoch);
  ASSERT_THAT(merged, IsOk());
  EXPECT_FALSE(merged->Completed);
  // A retry after a lost answer: the joiner seals its package again, yet the host returns the
  // bytes of its first answer, and the merge counter stays at 1. Without this a retry would merge
  // into the library twice.
  auto again = h().MergeVaultOffer(j.ctx(), j.merge(), lib.epoch);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(base::ConstantTimeEqual(again->ProtectedRing.view(), merged->ProtectedRing.view()));
  EXPECT_EQ(lib.merges, 1);
  // Opens the host's answer with the other direction's label and key; a ring sealed with the
  // joiner's key would not open here.
  auto ring = OpenPackage(j.idBytes, kHostToJoiner, merged->ProtectedRing.view(), j.keys.HostToJoiner, j.transcript);
  ASSERT_THAT(ring, IsOk());
  EXPECT_THAT(decodeTransportedRing(ring->view()), IsOk());
  auto done = h().ConfirmVaultCompletion(none, j.complete(), lib.epoch);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, "completed");
  EXPECT_TRUE(done->Completed);
  // Completion can be repeated as well, so a joiner that missed the first answer can ask again.
  // The pairing code is cleared once the ceremony is over.
  EXPECT_THAT(h().ConfirmVaultCompletion(none, j.complete(), lib.epoch), IsOk());
  EXPECT_EQ(h().VaultOfferStatus()->PairingCode, "");
}

TEST_F(HostTest, RefusalsAndEnds) {
  // `setup` returns void so that it can use ASSERT macros, which gtest allows only in void
  // functions. `act` returns a plain Status, so methods with different result types fit in one
  // table; on success the wrapped error is empty and the status is OK.
  struct Case {
    const char* name;
    std::function<void(HostTest&)> setup;     // brings the offer to its step
    std::function<base::Status(HostTest&)> act;
    base::Error want;  // empty: success
    const char* stateAfter;
  };
  // Shared by the single wrong attempt and the run of five. Everything but the password is valid,
  // so the refusal can come only from the password check.
  auto wrongPassword = [](HostTest& t) {
    return base::Status(t.h()
                            .AuthenticateVaultOffer(t.j.ctx(), {t.j.offerID, t.j.t(), 0, 1},
                                                    base::AsBytes(std::string_view("wrong")), t.lib.epoch)
                            .error());
  };
  auto bound = [](HostTest& t) { t.startAndBind(); };
  auto confirmed = [](HostTest& t) {
    t.startAndBind();
    t.confirmBoth();
  };
  // Each stage is built on the one before it and captures it by value, so reaching "authenticated"
  // replays the start, the bind and both confirmations against the new host.
  auto authenticated = [confirmed](HostTest& t) {
    confirmed(t);
    t.authenticate();
  };
  auto merged = [authenticated](HostTest& t) {
    authenticated(t);
    ASSERT_THAT(t.h().MergeVaultOffer(t.j.ctx(), t.j.merge(), t.lib.epoch), IsOk());
  };
  const std::vector<Case> cases = {
      {"another joiner binds", bound,
       [](HostTest& t) {
         // Same address, device ID and name as the bound joiner, only another key. The refusal
         // therefore rests on the key, and the bound joiner keeps its place in "compare".
         joiner other;
         return base::Status(t.h().BindVaultOffer(other.ctx(), {t.j.offerID, pub(other.me.id)}, t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "compare"},
      {"malformed joiner identity", [](HostTest& t) { (void)t.h().StartVaultOffer(t.none, base::AsBytes(std::string_view("right"))); },
       [](HostTest& t) {
         auto id = pub(t.j.me.id);
         // The fingerprint no longer belongs to the SPKI beside it. The bind is refused as an
         // invalid request and the offer keeps waiting, so a malformed request does not use it up.
         id.SPKIFingerprint = "x";
         return base::Status(t.h().BindVaultOffer(t.j.ctx(), {t.h().VaultOfferStatus()->OfferID, id}, t.lib.epoch).error());
       },
       servermode::ErrInvalidRequest, "waiting_for_joiner"},
      {"confirm with another transcript", bound,
       [](HostTest& t) {
         auto r = t.j.confirm(true);
         // One flipped bit is enough. The error is the comparison mismatch, but the state stays at
         // "compare": only a properly proven report of differing codes ends the offer.
         r.TranscriptHash[0] ^= 1;
         return base::Status(t.h().ConfirmVaultJoiner(t.none, r, t.lib.epoch).error());
       },
       servermode::ErrVaultComparisonMismatch, "compare"},
      {"confirm with a wrong proof", bound,
       [](HostTest& t) {
         auto r = t.j.confirm(true);
         r.Proof[0] ^= 1;
         return base::Status(t.h().ConfirmVaultJoiner(t.none, r, t.lib.epoch).error());
       },
       servermode::ErrVaultComparisonMismatch, "compare"},
      {"joiner reports a mismatch", bound,
       [](HostTest& t) { return base::Status(t.h().ConfirmVaultJoiner(t.none, t.j.confirm(false), t.lib.epoch).error()); },
       {}, "mismatch"},
      {"host reports a mismatch after matching", confirmed,
       [](HostTest& t) { return base::Status(t.h().ConfirmVaultOffer(t.j.offerID, false).error()); }, {}, "mismatch"},
      {"status with a wrong proof", bound,
       [](HostTest& t) {
         auto r = t.j.status();
         // A bad proof on a status request gets the same answer as an offer that does not exist,
         // unlike the confirm step, which reports a mismatch.
         r.Proof[3] ^= 1;
         return base::Status(t.h().VaultCeremonyStatus(t.none, r, t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "compare"},
      {"password before the host confirmed", bound,
       [](HostTest& t) {
         (void)t.h().ConfirmVaultJoiner(t.none, t.j.confirm(true), t.lib.epoch);
         // The joiner alone has confirmed. Even the right password is turned away until the host's
         // user has confirmed too.
         return base::Status(t.h()
                                 .AuthenticateVaultOffer(t.j.ctx(), {t.j.offerID, t.j.t(), 0, 1},
                                                         base::AsBytes(std::string_view("right")), t.lib.epoch)
                                 .error());
       },
       ErrVaultOfferUnavailable, "joiner_confirmed_waiting_for_host"},
      {"password from another address", confirmed,
       [](HostTest& t) {
         // The password is right and only the address differs. The count below proves that the
         // address is compared before the password is checked, so a stranger cannot use up
         // attempts.
         auto st = base::Status(t.h()
                                    .AuthenticateVaultOffer(t.j.ctx("127.0.0.2"), {t.j.offerID, t.j.t(), 0, 1},
                                                            base::AsBytes(std::string_view("right")), t.lib.epoch)
                                    .error());
         EXPECT_EQ(t.lib.passwordChecks, 1);  // the offer's own start only
         return st;
       },
       ErrVaultOfferUnavailable, "both_confirmed"},
      {"33 keys reported", confirmed,
       [](HostTest& t) {
         // One above the limit of 32. The state stays put, so the joiner may still send a valid
         // request.
         return base::Status(t.h()
                                 .AuthenticateVaultOffer(t.j.ctx(), {t.j.offerID, t.j.t(), 0, 33},
                                                         base::AsBytes(std::string_view("right")), t.lib.epoch)
                                 .error());
       },
       ErrVaultOfferUnavailable, "both_confirmed"},
      {"a wrong password", confirmed, wrongPassword, servermode::ErrAuthenticationFailed, "both_confirmed"},
      {"the fifth wrong password", confirmed,
       [&](HostTest& t) {
         // Attempts one to four leave the offer open. The fifth returns the same error as the
         // others, and only the state shows that the offer has now failed.
         for (int i = 0; i < 4; ++i) (void)wrongPassword(t);
         return wrongPassword(t);
       },
       servermode::ErrAuthenticationFailed, "failed"},
      {"merge before the password", confirmed,
       [](HostTest& t) { return base::Status(t.h().MergeVaultOffer(t.j.ctx(), t.j.merge(), t.lib.epoch).error()); },
       ErrVaultOfferUnavailable, "both_confirmed"},
      {"a junk merge from another address", authenticated,
       [](HostTest& t) {
         auto r = t.j.merge();
         // The same damage as in "a package that does not open", but from another address. Because
         // the address is checked before the package is opened, the offer survives; in the
         // opposite order anyone could end it with junk.
         r.ProtectedRing[20] ^= 1;
         return base::Status(t.h().MergeVaultOffer(t.j.ctx("127.0.0.2"), r, t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "authenticated"},
      {"a decline", authenticated,
       [](HostTest& t) {
         // With the last field false no package is needed, so it is left empty. The decline is
         // final for the offer, and the joiner is told that it is no longer available.
         servermode::VaultMergeRequest r{t.j.offerID, t.j.t(), {}, false};
         return base::Status(t.h().MergeVaultOffer(t.j.ctx(), r, t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "declined"},
      {"a package that does not open", authenticated,
       [](HostTest& t) {
         auto r = t.j.merge();
         // From the bound address a damaged package is fatal: the offer goes to "failed", with no
         // second try as there is for a password.
         r.ProtectedRing[20] ^= 1;
         auto st = base::Status(t.h().MergeVaultOffer(t.j.ctx(), r, t.lib.epoch).error());
         EXPECT_EQ(t.lib.lastCategory, "package_authentication");
         return st;
       },
       servermode::ErrAuthenticationFailed, "failed"},
      {"a ring from another sender", authenticated,
       [](HostTest& t) {
         // The package opens, but the sender named inside is not the bound joiner. The category
         // differs from that of a package which fails to open, so the two failures stay
         // distinguishable in the events.
         auto st = base::Status(
             t.h().MergeVaultOffer(t.j.ctx(), t.j.merge(std::string(32, '9')), t.lib.epoch).error());
         EXPECT_EQ(t.lib.lastCategory, "invalid_package");
         return st;
       },
       servermode::ErrInvalidRequest, "failed"},
      {"completion at 120 s", merged,
       [](HostTest& t) {
         // The last second of the completion window still counts: 120 s after the merge is
         // accepted, and 121 s in the next case is expired.
         t.clock.Advance(std::chrono::seconds(120));
         return base::Status(t.h().ConfirmVaultCompletion(t.none, t.j.complete(), t.lib.epoch).error());
       },
       {}, "completed"},
      {"completion at 121 s", merged,
       [](HostTest& t) {
         t.clock.Advance(std::chrono::seconds(121));
         return base::Status(t.h().ConfirmVaultCompletion(t.none, t.j.complete(), t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "expired"},
      {"the offer's 300 s pass before the bind", [](HostTest& t) { (void)t.h().StartVaultOffer(t.none, base::AsBytes(std::string_view("right"))); },
       [](HostTest& t) {
         // One second past the offer's lifetime. Nothing but the clock has moved, so the expiry
         // has to be noticed when the offer is next asked for.
         t.clock.Advance(std::chrono::seconds(301));
         return base::Status(t.h().PublicVaultOffer(t.none, t.lib.epoch).error());
       },
       ErrVaultOfferUnavailable, "expired"},
      {"a lock mid-ceremony", confirmed,
       [](HostTest& t) {
         // The epoch is left alone here, so the joiner can still reach the ended offer and read
         // its final state; the call itself succeeds.
         t.h().EndOffer("locked");
         return base::Status(t.h().VaultCeremonyStatus(t.none, t.j.status(), t.lib.epoch).error());
       },
       {}, "expired"},
      {"a cancel", bound, [](HostTest& t) { return base::Status(t.h().CancelVaultOffer().error()); }, {},
       "cancelled"},
  };
  // The clock is never set back between cases. That does no harm, because each case starts its own
  // offer at the current time and the advances are relative to it. `lib.running` and `lib.merges`
  // also carry over, so a case must not depend on their initial values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTest* self = this;
    // A fresh host and joiner per case.
    lib.events.clear();
    lib.passwordChecks = 0;
    lib.lastCategory.clear();
    hp = std::make_unique<Host>(lib, HostOptions{&clock, nullptr, std::chrono::milliseconds(5000), kCheapStretch, {}});
    j = joiner();
    c.setup(*self);
    // A failed ASSERT in `setup` returns only from the lambda. Going on would use an offer that
    // never reached its step, so the whole test stops.
    if (HasFatalFailure()) return;
    base::Status st = c.act(*self);
    if (c.want) {
      EXPECT_THAT(st, ErrorIs(c.want));
    } else {
      EXPECT_THAT(st, IsOk());
    }
    EXPECT_EQ(state(), c.stateAfter);
  }
}

TEST_F(HostTest, TwoBindsAtOnceTakeTurnsAndTheFirstWins) {
  joiner second;
  second.me = makeParty("1123456789abcdef0123456789abcdef", "Barn");
  int stretches = 0;
  std::string stateDuring;
  // Starts as a different error, so the later check fails if the hook never ran, instead of
  // passing on a default value.
  base::Result<servermode::VaultBindResponse> during = base::NewError("not run");
  HostOptions o{&clock, nullptr, std::chrono::milliseconds(5000), kCheapStretch, {}};
  o.BeforeStretch = [&] {
    // Only the first stretch starts the nested bind. Were the second bind to reach a stretch of
    // its own, it would stop here without recursing, and the count of 2 would fail the check
    // below.
    if (++stretches > 1) return;
    // The first bind holds the stretch: another meanwhile is turned away
    // before a stretch of its own, and the offer stays open.
    during = h().BindVaultOffer(second.ctx(), {h().VaultOfferStatus()->OfferID, pub(second.me.id)}, lib.epoch);
    stateDuring = state();
  };
  // The hook captures by reference and looks up h() when it runs, so it reaches this new host. It
  // calls back into the host on the same thread, which works only if the bind holds no lock that a
  // second bind needs during the stretch.
  hp = std::make_unique<Host>(lib, std::move(o));
  startAndBind();
  EXPECT_THAT(during, ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_EQ(stateDuring, "waiting_for_joiner");
  EXPECT_EQ(stretches, 1);
  EXPECT_EQ(h().VaultOfferStatus()->PeerName, "Attic");
  // Once bound, the other is refused and the first gets its code again,
  // neither with a stretch.
  EXPECT_THAT(h().BindVaultOffer(second.ctx(), {j.offerID, pub(second.me.id)}, lib.epoch),
              ErrorIs(ErrVaultOfferUnavailable));
  // The code comes from what the first bind stored: the stretch count stays at 1, while transcript
  // and code are the same as before.
  auto again = h().BindVaultOffer(j.ctx(), {j.offerID, pub(j.me.id)}, lib.epoch);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->TranscriptHash, j.t());
  EXPECT_EQ(again->PairingCode, h().VaultOfferStatus()->PairingCode);
  EXPECT_EQ(stretches, 1);

  // Binds racing from threads: exactly one is bound, and it is the peer.
  hp = std::make_unique<Host>(lib, HostOptions{&clock, nullptr, std::chrono::milliseconds(5000), kCheapStretch, {}});
  ASSERT_THAT(h().StartVaultOffer(none, base::AsBytes(std::string_view("right"))), IsOk());
  const std::string offerID = h().VaultOfferStatus()->OfferID;
  constexpr int kRacers = 6;
  std::vector<joiner> racers(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    // 31 letters and one digit give 32-character device IDs that differ only at the end, from
    // ...a0 to ...a5. The single digit limits this scheme to ten racers.
    racers[i].me = makeParty(std::string(31, 'a') + static_cast<char>('0' + i), "Racer " + std::to_string(i));
  }
  // One slot per thread, sized before the threads start, so each writes its own element and no
  // lock is needed; they are read only after the joins.
  std::vector<base::Error> outcomes(kRacers);
  std::latch go(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until the sixth has arrived, so the binds overlap instead of running
      // one after another as the threads are created.
      go.arrive_and_wait();
      outcomes[i] = h().BindVaultOffer(racers[i].ctx(), {offerID, pub(racers[i].me.id)}, lib.epoch).error();
    });
  }
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    // An empty error means that the bind succeeded. A loser may arrive during the winner's stretch
    // or after its bind, and must see the same refusal in both cases.
    if (!outcomes[i]) {
      EXPECT_EQ(winner, -1) << "two binds won";
      winner = i;
    } else {
      EXPECT_EQ(outcomes[i], ErrVaultOfferUnavailable) << i;
    }
  }
  // Without a winner the name below would be compared with "Racer -1", so the test stops here with
  // the real reason.
  ASSERT_NE(winner, -1);
  EXPECT_EQ(h().VaultOfferStatus()->PeerName, "Racer " + std::to_string(winner));
  EXPECT_EQ(state(), "compare");
}

TEST_F(HostTest, AMergeStillRunningAtTheDeadlineCompletes) {
  startAndBind();
  confirmBoth();
  authenticate();
  clock.Advance(std::chrono::seconds(299));
  // The merge starts just before the deadline; its response is prepared
  // after it, and the completion window then runs from there.
  ASSERT_THAT(h().MergeVaultOffer(j.ctx(), j.merge(), lib.epoch), IsOk());
  // 299 + 60 = 359 s is beyond the offer's 300 s, yet only 60 s into the 120 s completion window.
  // The completion passes only if the merge replaced the first deadline with the second.
  clock.Advance(std::chrono::seconds(60));
  auto done = h().ConfirmVaultCompletion(none, j.complete(), lib.epoch);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->State, "completed");
}

TEST_F(HostTest, TheStatusWordsFollowTheTerminalTable) {
  startAndBind();
  h().EndOffer("locked");
  auto st = h().VaultCeremonyStatus(none, j.status(), lib.epoch);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->State, "expired");
  // Several reasons share the state word "expired"; the reason given to EndOffer is passed on
  // separately, so the joiner can tell a lock from a timeout.
  EXPECT_EQ(st->TerminalReason, "locked");
  // A new epoch (the lock raised it) makes the old offer unreachable.
  lib.epoch++;
  EXPECT_THAT(h().VaultCeremonyStatus(none, j.status(), lib.epoch), ErrorIs(ErrVaultOfferUnavailable));
}

// ---- The joiner against the host, through the records as the routes
// carry them ----

// The server's part: decodes each body, calls the host and maps its error
// to the status the routes answer with. A test may rewrite an answer.
class routeTransport final : public VaultTransport {
public:
  // Keeps a reference to the host and a copy of the epoch. A host replaced after this point, or a
  // later change to the library's epoch, does not reach the route.
  routeTransport(Host& host, std::uint64_t epoch) : host_(host), epoch_(epoch) {}
  base::Result<TransportAnswer> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                   base::ByteView body, std::size_t maxAnswer) override {
    // Counted before anything is decoded or refused, so a test can show that a request was never
    // sent at all.
    ++calls[std::string(path)];
    // Plays a host that accepts the request but does not answer: the wait ends early only through
    // the caller's context, whose error is then returned.
    if (silent && path == "/api/v1/vault/status") {
      // Bounded, so a fault cannot hang the test.
      (void)ctx.WaitFor(std::chrono::seconds(30));
      return ctx.Err() ? ctx.Err() : base::NewError("never ended");
    }
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const base::Context peer = servermode::WithVaultPeer(ctx, kPeer);
    servermode::SecretText out;
    base::Status st;
    using namespace servermode;
    if (method == "GET" && path == "/api/v1/vault/offer") {
      auto r = host_.PublicVaultOffer(peer, epoch_);
      if (r.ok()) writeVaultOfferPublic(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    } else if (path == "/api/v1/vault/bind") {
      VaultBindRequest req;
      // A body that cannot be decoded is answered with 400 without calling the host, so it cannot
      // change the offer's state. The other records are handled the same way.
      if (!readVaultRecord(text, readVaultBindRequest, req)) return TransportAnswer{400, {}, false};
      auto r = host_.BindVaultOffer(peer, req, epoch_);
      if (r.ok()) writeVaultBindResponse(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    } else if (path == "/api/v1/vault/confirm") {
      VaultConfirmRequest req;
      if (!readVaultRecord(text, readVaultConfirmRequest, req)) return TransportAnswer{400, {}, false};
      auto r = host_.ConfirmVaultJoiner(peer, req, epoch_);
      if (r.ok()) writeVaultCeremonyStatus(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    } else if (path == "/api/v1/vault/status" || path == "/api/v1/vault/complete") {
      VaultProofRequest req;
      if (!readVaultRecord(text, readVaultProofRequest, req)) return TransportAnswer{400, {}, false};
      auto r = path == "/api/v1/vault/status" ? host_.VaultCeremonyStatus(peer, req, epoch_)
                                              : host_.ConfirmVaultCompletion(peer, req, epoch_);
      if (r.ok()) writeVaultCeremonyStatus(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    } else if (path == "/api/v1/vault/authenticate") {
      VaultAuthenticateHTTP req;
      if (!readVaultRecord(text, readVaultAuthenticateHTTP, req)) return TransportAnswer{400, {}, false};
      auto r = host_.AuthenticateVaultOffer(peer, req.Request, req.Password.view(), epoch_);
      if (r.ok()) writeVaultMergeSummary(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    } else if (path == "/api/v1/vault/merge") {
      VaultMergeRequest req;
      if (!readVaultRecord(text, readVaultMergeRequest, req)) return TransportAnswer{400, {}, false};
      auto r = host_.MergeVaultOffer(peer, req, epoch_);
      if (r.ok()) writeVaultMergeResponse(out, *r);
      st = r.ok() ? base::Status() : base::Status(r.error());
    }
    if (!st.ok()) {
      // Anything not listed, an unavailable offer included, becomes 503. The body stays empty, so
      // the joiner has to work out its error from the status code alone.
      int code = 503;
      if (base::Is(st.error(), servermode::ErrVaultOfferConsumed) ||
          base::Is(st.error(), servermode::ErrVaultComparisonMismatch)) {
        code = 409;
      }
      if (base::Is(st.error(), servermode::ErrAuthenticationFailed)) code = 401;
      if (base::Is(st.error(), servermode::ErrInvalidRequest)) code = 400;
      return TransportAnswer{code, {}, false};
    }
    std::string answer(out.text());
    if (rewrite) rewrite(path, answer);
    TransportAnswer a;
    a.Status = 200;
    // Judged on the full length before the cut. With a limit of 65,536, an answer of 65,537 bytes
    // arrives as its first 65,536 with this flag set, so a cut answer is not mistaken for a whole
    // one.
    a.TooLarge = answer.size() > maxAnswer;
    a.Body = base::SecretBuffer::CopyOf(base::AsBytes(std::string_view(answer).substr(0, maxAnswer)));
    return a;
  }
  void CloseIdle() override {}

  // Runs only on successful answers, after the host has acted. A rewritten bind answer therefore
  // leaves the host bound while the joiner sees something else.
  std::function<void(std::string_view path, std::string& answer)> rewrite;
  bool silent = false;
  std::map<std::string, int> calls;

private:
  Host& host_;
  std::uint64_t epoch_;
};

// The joiner's counterpart of the host's fake. It holds both parties by reference: its own for the
// key, the host's to answer the probe.
class joinerLibrary final : public JoinerLibrary {
public:
  joinerLibrary(party& me, party& host, std::shared_ptr<routeTransport> t) : me_(me), host_(host), t_(std::move(t)) {}
  bool SessionUnlocked() override { return unlocked; }
  base::Status DesktopGate(bool requireUnlocked) override {
    if (requireUnlocked && !unlocked) return base::NewError("locked");
    return {};
  }
  base::Status CheckRingAcceptsDevice(const base::Context&) override { return {}; }
  // Ignores the address, so tests may pass anything as one. The transport it returns carries all
  // further requests straight to the host object in the same process.
  base::Result<ProbedHost> Probe(const base::Context&, std::string_view) override {
    ProbedHost p;
    p.ServerID = host_.id.DeviceID;
    // A name set by the test makes the probed identity disagree with the one in the offer.
    p.FriendlyName = probedName.empty() ? host_.id.FriendlyName : probedName;
    p.BaseURL = "https://127.0.0.1:43721";
    p.SPKIFingerprint = host_.id.SPKIFingerprint;
    p.SharedVault = true;
    p.Client = t_;
    return p;
  }
  base::Result<servermode::PublicVaultIdentity> VaultIdentity() override { return me_.id; }
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView point) override {
    return crypto::P256SharedSecret(me_.pkcs8.view(), point);
  }
  base::Result<HostCounts> LocalCounts(const base::Context&) override { return HostCounts{2, 1}; }
  // A single key, so after the host's fake has echoed the ring, exactly one key must come back to
  // MergeRing.
  base::Result<TransportedRing> CurrentRing(const base::Context&) override {
    TransportedRing r;
    r.Version = 1;
    r.SenderID = me_.id.DeviceID;
    TransportedKey k;
    k.ID = "mine";
    k.Role = "vault";
    k.Key = base::SecretBuffer(32);
    r.Keys.push_back(std::move(k));
    return r;
  }
  base::Result<TransportedRing> MergeRing(const base::Context&, std::string_view, bool adopt,
                                          const TransportedRing& ring) override {
    EXPECT_TRUE(adopt);
    mergedKeys = static_cast<int>(ring.Keys.size());
    return TransportedRing{};
  }
  void Record(const std::string&, const std::string& name, const diagnostics::Fields&) override {
    events.push_back(name);
  }
  bool unlocked = true;
  std::string probedName;
  // Starts at -1 to tell a merge that never happened from one that received an empty ring.
  int mergedKeys = -1;
  std::vector<std::string> events;

private:
  party& me_;
  party& host_;
  std::shared_ptr<routeTransport> t_;
};

// Here the real Joiner plays the other side, and the inherited `j` lends only its identity. The
// member `joiner` hides the struct of that name inside these tests.
class JoinTest : public HostTest {
protected:
  void SetUp() override {
    ASSERT_THAT(h().StartVaultOffer(none, base::AsBytes(std::string_view("right"))), IsOk());
  }
  // Bound to the host that exists at construction, so tests of this class have to keep `hp` as it
  // is and start further offers on the same host.
  std::shared_ptr<routeTransport> route = std::make_shared<routeTransport>(*hp, lib.epoch);
  joinerLibrary jl{j.me, hostParty, route};
  Joiner joiner{jl, &clock, kCheapStretch};
};

TEST_F(JoinTest, BothSidesComplete) {
  auto begun = joiner.BeginJoinVault(none, "127.0.0.1:43721");
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->State, "compare");
  // Each side worked out the code for itself; equal codes are what the two users compare by eye.
  EXPECT_EQ(begun->PairingCode, h().VaultOfferStatus()->PairingCode);
  ASSERT_THAT(joiner.ConfirmJoinVault(none, true), IsOk());
  // Before the host's user confirmed, the password is not sent.
  EXPECT_THAT(joiner.AuthenticateJoinVault(none, base::AsBytes(std::string_view("right"))),
              ErrorIs(ErrVaultOfferUnavailable));
  EXPECT_EQ(route->calls["/api/v1/vault/authenticate"], 0);
  ASSERT_THAT(h().ConfirmVaultOffer(begun->OfferID, true), IsOk());
  EXPECT_THAT(joiner.AuthenticateJoinVault(none, base::AsBytes(std::string_view("wrong"))),
              ErrorIs(servermode::ErrAuthenticationFailed));
  // The wrong password cost an attempt but not the session, so the right one can follow without a
  // new bind.
  EXPECT_EQ(joiner.VaultJoinStatus(none)->State, "both_confirmed");
  auto summary = joiner.AuthenticateJoinVault(none, base::AsBytes(std::string_view("right")));
  ASSERT_THAT(summary, IsOk());
  EXPECT_EQ(summary->JoinerAssetCount, 2);
  EXPECT_EQ(summary->HostKeyCount, 30);
  // One call drives both the merge and the completion: the host merged once, the joiner took over
  // one key, and both sides end in "completed".
  auto done = joiner.CompleteJoinVault(none, true);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(jl.mergedKeys, 1);
  EXPECT_EQ(lib.merges, 1);
  EXPECT_EQ(joiner.VaultJoinStatus(none)->State, "completed");
  EXPECT_EQ(h().VaultOfferStatus()->State, "completed");
}

TEST_F(JoinTest, RefusalsOfTheJoiner) {
  // An offer whose identity differs from the probed one.
  jl.probedName = "Someone else";
  // The refusal has to come before the bind, since the next attempt uses the same offer and a
  // bound offer is no longer public.
  EXPECT_THAT(joiner.BeginJoinVault(none, "x"), ErrorIs(ErrHostNotVerified));
  jl.probedName.clear();
  // A bind answer with another code.
  route->rewrite = [](std::string_view path, std::string& answer) {
    if (path != "/api/v1/vault/bind") return;
    // The searched text is 15 characters long, from the opening quote of the name to that of the
    // value, so the index lands on the code's first character. Choosing between '0' and '1'
    // ensures that it really changes.
    const auto at = answer.find("\"pairingCode\":\"") + 15;
    answer[at] = answer[at] == '0' ? '1' : '0';
  };
  EXPECT_THAT(joiner.BeginJoinVault(none, "x"), ErrorIs(servermode::ErrVaultComparisonMismatch));
  EXPECT_THAT(joiner.VaultJoinStatus(none), ErrorIs(ErrVaultOfferUnavailable));
}

TEST_F(JoinTest, AnswerSizeAndALockMidCeremony) {
  ASSERT_THAT(joiner.BeginJoinVault(none, "x"), IsOk());
  // An answer padded to exactly 65,536 bytes is read; one byte more is not.
  auto pad = [&](std::size_t total) {
    // Trailing spaces are valid JSON whitespace, so the padded answer still decodes and only its
    // size is tested. `total` must not be below the answer's length, or the unsigned subtraction
    // would wrap. It is captured by value because the hook outlives the call to pad.
    route->rewrite = [total](std::string_view path, std::string& answer) {
      if (path == "/api/v1/vault/status") answer.append(total - answer.size(), ' ');
    };
  };
  pad(65536);
  EXPECT_THAT(joiner.VaultJoinStatus(none), IsOk());
  pad(65537);
  EXPECT_THAT(joiner.VaultJoinStatus(none), ErrorIs(servermode::ErrInvalidRequest));
  route->rewrite = nullptr;
  // A poll against a host that never answers comes back with its context.
  route->silent = true;
  // 50 ms against the transport's 30 s: the poll has to return through its own context, not
  // through the transport giving up.
  auto [ctx, cancel] = base::WithTimeout(none, std::chrono::milliseconds(50));
  EXPECT_FALSE(joiner.VaultJoinStatus(ctx).ok());
  cancel();
  route->silent = false;
  // The library locks: the session is gone.
  joiner.Drop();
  h().EndOffer("locked");
  EXPECT_THAT(joiner.VaultJoinStatus(none), ErrorIs(ErrVaultOfferUnavailable));
  // Codes reported as different end the session even when the host is gone.
  ASSERT_THAT(h().StartVaultOffer(none, base::AsBytes(std::string_view("right"))), IsOk());
  ASSERT_THAT(joiner.BeginJoinVault(none, "x"), IsOk());
  // The host's side is ended first, so the joiner's report finds no open offer. Its result is
  // ignored; what counts is that the joiner still records the mismatch and clears its code.
  h().EndOffer("cancelled");
  (void)joiner.ConfirmJoinVault(none, false);
  auto v = joiner.VaultJoinStatus(none);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->State, "mismatch");
  EXPECT_EQ(v->PairingCode, "");
}

}  // namespace
}  // namespace zelvane::vaultprotocol
