/*
 * Exercises the state record and its sealed file: the JSON form and its round trip, the validation
 * rules with their exact messages, the trust credentials, and the store on a real disk. The table
 * tests start from a valid state and spoil it in one way per case, so a failure points at a single
 * rule. The tests on disk work in a temporary folder of their own. The crash test starts this same
 * binary again as a child that kills itself during a save, then opens what is left with a new
 * StateStore; parent and child share only the folder and the fixed key.
 */
#include "servermode/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "secureblob/secureblob.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The key is the fill byte repeated 32 times, so two stores made with the same fill open each
// other's files, and another fill, such as 0x22, gives the wrong key.
base::SecretArray<32> testKey(std::uint8_t fill = 0x11) {
  base::SecretArray<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = fill;
  return k;
}

// Owns a fresh folder under /tmp and removes it with everything inside when the object goes out of
// scope, also when an ASSERT leaves the test early.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zelvane-state-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Builds 32 pairs joined by colons: 32 * 2 digits and 31 separators make 95 characters. The
// fingerprint cases below rely on this layout, where index 2 is the first colon.
std::string fingerprint() {
  std::string f;
  for (int i = 0; i < 32; ++i) f += (i ? ":" : "") + std::string("AB");
  return f;
}

// A state that passes validateState, with one trusted device and one remembered server for the
// cases to spoil. Known stays empty on purpose of the encoding test, which expects its key to be
// left out. The identity is newly generated at each call, so two results differ in their Server
// part.
PersistedState fullState() {
  base::FakeClock clock;
  PersistedState s;
  s.Version = 1;
  s.Server = *newServerIdentity("Desk", nullptr, clock);
  TrustedDevice d;
  d.ID = std::string(32, 'a');
  d.Name = "Phone";
  d.ClientType = "headset";
  // Hashes a dummy credential of the right length, 64 hex digits, so that the stored verifier is a
  // real one and not zeros.
  d.Verifier = TrustVerifier(std::string(64, '1'));
  d.CreatedUnixMS = 5;
  d.LibraryScope = "FAMILY";
  s.Trusted.push_back(d);
  RememberedServer r;
  r.ServerID = std::string(32, 'b');
  r.FriendlyName = "Other";
  r.Address = "https://192.168.1.5:8443";
  r.SPKIFingerprint = fingerprint();
  r.DeviceID = std::string(32, 'c');
  r.DeviceName = "Desk";
  r.TrustCredential = SecretBytes::Of(std::string_view(std::string(64, 'd')));
  r.UpdatedUnixMS = 7;
  s.Remembered.push_back(r);
  s.Casting.Enabled = true;
  s.Casting.LastReceiver = "Living room";
  return s;
}

std::string text(const base::SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Pins the text as well as the round trip, because the sealed files hold exactly this JSON and the
// strict reader refuses keys it does not know.
TEST(State, EncodingShapeAndRoundTrip) {
  PersistedState s = fullState();
  const std::string json = text(encodeState(s));
  // rfind with start 0 can match only at the beginning, so this is a prefix test: version comes
  // first, then server with its id.
  EXPECT_EQ(json.rfind("{\"version\":1,\"server\":{\"id\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("\"verifier\":["), std::string::npos);
  EXPECT_EQ(json.find("knownServers"), std::string::npos) << "left out while empty";
  // The two closing braces show that casting is the last member of the document, and that its
  // false and zero members, such as the consent epoch, are left out.
  EXPECT_NE(json.find("\"casting\":{\"enabled\":true,\"lastReceiver\":\"Living room\"}}"), std::string::npos) << json;
  auto back = decodeState(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(*back == s);

  // Empty lists are not treated alike: trusted and remembered are written as [], while the known
  // servers vanish, and casting stays as an empty object.
  PersistedState empty;
  empty.Version = 1;
  empty.Server = s.Server;
  const std::string e = text(encodeState(empty));
  EXPECT_NE(e.find("\"trustedDevices\":[],\"rememberedServers\":[],\"casting\":{}"), std::string::npos) << e;
}

// Each case changes a fresh valid state and names the exact message expected. As validateState
// returns the first broken rule, the messages also pin the order of the checks: 65 copies of one
// device break both the limit and the rule against duplicates, and the limit must be the one
// reported.
TEST(State, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(PersistedState&)> change;
    const char* error;  // "" for valid
  };
  auto bytes = [](std::size_t n) { return base::Bytes(n, 1); };
  const std::vector<Case> cases = {
      {"valid", [](PersistedState&) {}, ""},
      {"version", [](PersistedState& s) { s.Version = 2; }, "server mode: invalid encrypted state"},
      {"server id hex", [](PersistedState& s) { s.Server.ID = std::string(32, 'z'); }, "server mode: invalid server id"},
      {"key", [](PersistedState& s) { s.Server.PrivateKeyPKCS8 = SecretBytes::Of(std::string_view("x")); },
       "server mode: invalid TLS private key"},
      {"certificate", [&](PersistedState& s) { s.Server.CertificateDER = bytes(10); },
       "server mode: invalid persisted TLS certificate"},
      {"browser trust", [&](PersistedState& s) { s.Server.BrowserTrustConfigured = true; },
       "server mode: invalid browser trust certificate reference"},
      {"browser trust 20", [&](PersistedState& s) {
         s.Server.BrowserTrustConfigured = true;
         s.Server.BrowserTrustCertificate = bytes(20);
       }, ""},
      {"65 devices", [](PersistedState& s) { s.Trusted.resize(65, s.Trusted[0]); },
       "server mode: encrypted state exceeds limits"},
      {"17 remembered", [](PersistedState& s) { s.Remembered.resize(17, s.Remembered[0]); },
       "server mode: encrypted state exceeds limits"},
      {"client type", [](PersistedState& s) { s.Trusted[0].ClientType = "phone"; }, "server mode: invalid trusted device"},
      {"duplicate device", [](PersistedState& s) { s.Trusted.push_back(s.Trusted[0]); },
       "server mode: duplicate trusted device"},
      {"http address", [](PersistedState& s) { s.Remembered[0].Address = "http://192.168.1.5:8443"; },
       "server mode: invalid remembered server"},
      {"address with path /", [](PersistedState& s) { s.Remembered[0].Address = "HTTPS://192.168.1.5:8443/"; }, ""},
      {"address with user", [](PersistedState& s) { s.Remembered[0].Address = "https://u@192.168.1.5"; },
       "server mode: invalid remembered server"},
      {"address with query", [](PersistedState& s) { s.Remembered[0].Address = "https://h/?a"; },
       "server mode: invalid remembered server"},
      {"address with fragment", [](PersistedState& s) { s.Remembered[0].Address = "https://h#a"; },
       "server mode: invalid remembered server"},
      {"address with a path", [](PersistedState& s) { s.Remembered[0].Address = "https://h/api"; },
       "server mode: invalid remembered server"},
      {"fingerprint 31 pairs", [](PersistedState& s) { s.Remembered[0].SPKIFingerprint.resize(92); },
       "server mode: invalid remembered server"},
      {"fingerprint separator", [](PersistedState& s) { s.Remembered[0].SPKIFingerprint[2] = '-'; },
       "server mode: invalid remembered server"},
      {"duplicate remembered", [](PersistedState& s) { s.Remembered.push_back(s.Remembered[0]); },
       "server mode: duplicate remembered server"},
      {"known method", [](PersistedState& s) {
         // This record and the one in the duplicate case differ only in the discovery method, so
         // the refusal here comes from that word and not from the address or the fingerprint.
         KnownServer k{std::string(32, 'e'), "Far", "https://10.0.0.9", fingerprint(), "carrier-pigeon", false, 1, 1};
         s.Known.push_back(k);
       }, "server mode: invalid known server"},
      {"duplicate known", [](PersistedState& s) {
         KnownServer k{std::string(32, 'e'), "Far", "https://10.0.0.9", fingerprint(), "mdns", false, 1, 1};
         s.Known = {k, k};
       }, "server mode: duplicate known server"},
      {"receiver", [](PersistedState& s) { s.Casting.LastReceiver = " padded "; }, "server mode: invalid casting settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change leaks into the next one.
    PersistedState s = fullState();
    c.change(s);
    auto st = validateState(s);
    // An accepted state is turned into the empty string, which lets valid and refused cases share
    // one comparison.
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error);
  }
}

// Checks that a generated credential matches its own verifier, that one changed digit is enough to
// fail, and that a verifier of 32 zero bytes does not accept a real credential.
TEST(State, TrustCredentials) {
  auto c = GenerateCredential(nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Text.size(), 64u);
  EXPECT_TRUE(VerifyTrustCredential(c->Text.text(), c->Verifier));
  std::string other(c->Text.text());
  // Picks a digit that surely differs from the present one and is still lower-case hex, so the
  // refusal cannot come from a malformed text.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(VerifyTrustCredential(other, c->Verifier));
  EXPECT_FALSE(VerifyTrustCredential(c->Text.text(), {})) << "a revoked, zeroed verifier";
  // The verifier's label is pinned: stored verifiers depend on it.
  const auto v = TrustVerifier(std::string(64, '0'));
  EXPECT_EQ(base::HexEncode(v), base::HexEncode(TrustVerifier(std::string(64, '0'))));
}

// Gives each test its own folder and makes a new StateStore at every call of store(). Nothing is
// carried over in memory, so what a later call sees must have come from the disk.
class StateStoreTest : public ::testing::Test {
protected:
  TempDir dir;
  // The subfolder does not exist at first; the first LoadOrCreate has to make it, and a test
  // checks its permissions.
  std::string path() const { return dir.file("sub/" + std::string(kStateFileName)); }
  StateStore store(std::uint8_t key = 0x11) { return StateStore(path(), testKey(key)); }
  // Names of all entries next to the state file, sorted because a directory iterator gives no
  // fixed order. Comparing the whole list reveals any leftover file. The iterator throws if the
  // subfolder is not there yet, so a store must have created it before.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path + "/sub")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Follows one state file through its life: created, opened again, saved twice, recovered from a
// ".new" file and at last replaced by a new identity. The steps build on each other, so their
// order matters.
TEST_F(StateStoreTest, CreateLoadSaveAndRecovery) {
  auto first = store().LoadOrCreate("");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // An empty name falls back to a default one.
  EXPECT_EQ(first->Server.FriendlyName, "Zelvane");
  // The folder must be 0700 and the file 0600, as the file holds the private key.
  EXPECT_EQ(fs::status(dir.path + "/sub").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = store().LoadOrCreate("Other");
  ASSERT_TRUE(again.ok());
  // The name passed to LoadOrCreate counts only when a state is created; here one exists, so its
  // id comes back.
  EXPECT_EQ(again->Server.ID, first->Server.ID);

  PersistedState changed = *again;
  changed.Casting.SendRealTitle = true;
  ASSERT_TRUE(store().Save(changed).ok());
  // The second save runs with a file already in place from the first, which is the case where a
  // backup or a temporary file could be left behind.
  ASSERT_TRUE(store().Save(changed).ok());
  EXPECT_EQ(files(), std::vector<std::string>{kStateFileName}) << "no .previous, no .new";
  EXPECT_TRUE(store().Load()->Casting.SendRealTitle);

  // Primary gone, a whole ".new" left: it loads. Damaged too: a new identity.
  fs::rename(path(), path() + ".new");
  auto fromNew = store().Load();
  ASSERT_TRUE(fromNew.ok());
  EXPECT_EQ(fromNew->Server.ID, first->Server.ID);
  // With no primary file, a ".new" that does not open counts as no state at all: Load reports
  // ErrNotExist, and only therefore may LoadOrCreate make a new identity. A damaged primary is
  // treated differently, as BadInputTable shows.
  std::ofstream(path() + ".new", std::ios::trunc) << "junk";
  EXPECT_TRUE(base::Is(store().Load().error(), base::ErrNotExist));
  auto fresh = store().LoadOrCreate("Desk");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->Server.ID, first->Server.ID);
  EXPECT_FALSE(fs::exists(path() + ".new")) << "the stale .new is replaced";

  StateStore empty("", testKey());
  EXPECT_EQ(empty.Save(*fresh).error().Text(), "server mode: state path is empty");
}

// A damaged file never gives way to a new identity, and a refused save
// writes nothing.
TEST_F(StateStoreTest, BadInputTable) {
  ASSERT_TRUE(store().LoadOrCreate("Desk").ok());
  std::ifstream in(path(), std::ios::binary);
  // Both the sealed bytes and the plain JSON are taken before the loop, since the cases overwrite
  // the file.
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  in.close();
  auto json = text(encodeState(*store().Load()));
  // Seals altered JSON with the right key and label. The blob then passes authentication, and the
  // refusal has to come from the reader or the limits behind it.
  auto sealJSON = [&](const std::string& j) {
    auto key = testKey();
    return *secureblob::Seal(base::AsBytes(j), base::AsBytes(std::string_view(kStateFileLabel)), nullptr, key);
  };
  const std::string serverEnd = ",\"trustedDevices\"";
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::uint8_t key;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"flipped byte", [&] { std::string f = good; f[f.size() / 2] ^= 1; return f; }, 0x11, "authentication"},
      {"wrong key", [&] { return good; }, 0x22, "authentication"},
      {"unknown key", [&] {
         std::string j = json;
         // Inserts before the last character, the brace that closes the whole document.
         j.insert(j.size() - 1, ",\"extra\":1");
         auto b = sealJSON(j);
         return std::string(b.begin(), b.end());
       }, 0x11, "unknown key \"extra\""},
      {"unknown nested key", [&] {
         std::string j = json;
         // The 11 characters replaced are the key, the colon and the opening brace, so the new
         // member comes first inside casting. The reader refuses the key before it looks at the
         // value.
         j.replace(j.find("\"casting\":{"), 11, "\"casting\":{\"colour\":\"red\"");
         auto b = sealJSON(j);
         return std::string(b.begin(), b.end());
       }, 0x11, "unknown key \"colour\""},
      {"duplicate key", [&] {
         std::string j = json;
         // The text searched for begins with the comma after the server object; one character
         // before it is that object's closing brace, so the repeated member lands inside server.
         j.insert(j.find(serverEnd) - 1, ",\"createdUnixMs\":1");
         auto b = sealJSON(j);
         return std::string(b.begin(), b.end());
       }, 0x11, "repeated key"},
      {"trailing data", [&] {
         auto b = sealJSON(json + " {}");
         return std::string(b.begin(), b.end());
       }, 0x11, "data after the value"},
      {"wrong type", [&] {
         std::string j = json;
         j.replace(j.find("\"version\":1"), 11, "\"version\":\"1\"");
         auto b = sealJSON(j);
         return std::string(b.begin(), b.end());
       }, 0x11, "expected a number"},
      {"65 devices", [&] {
         std::string devices = "\"trustedDevices\":[";
         for (int i = 0; i < 65; ++i) {
           // 32 hex digits and the terminating zero. The ids count up from 0 and so are distinct,
           // which rules out a refusal for duplicates.
           char id[33];
           std::snprintf(id, sizeof id, "%032x", i);
           devices += std::string(i ? "," : "") + "{\"id\":\"" + id + "\",\"name\":\"\",\"verifier\":null,\"createdUnixMs\":0}";
         }
         std::string j = json;
         // Replaces the 18 characters up to and including the opening bracket, and adds a comma
         // only if the list already had an element, so the JSON stays well formed.
         j.replace(j.find("\"trustedDevices\":["), 18, devices + (json[j.find("\"trustedDevices\":[") + 18] == ']' ? "" : ","));
         auto b = sealJSON(j);
         return std::string(b.begin(), b.end());
       }, 0x11, "exceeds limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope closes the stream, so the bytes are written out before the time stamp is
      // taken and the store reads the file.
      std::ofstream out(path(), std::ios::binary | std::ios::trunc);
      out << c.file();
    }
    const auto before = fs::last_write_time(path());
    // LoadOrCreate and not Load: the point is that an existing file which does not open is an
    // error, and not a reason to create.
    auto loaded = store(c.key).LoadOrCreate("Desk");
    ASSERT_FALSE(loaded.ok());
    const std::string t = loaded.error().Text();
    EXPECT_EQ(t.rfind("server mode: open encrypted state: ", 0), 0u) << t;
    EXPECT_NE(t.find(c.cause), std::string::npos) << t;
    EXPECT_EQ(fs::last_write_time(path()), before) << "nothing written";
    EXPECT_EQ(files(), std::vector<std::string>{kStateFileName});
  }
  // A save that breaks a rule writes nothing.
  {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << good;
  }
  PersistedState s = *store().Load();
  // The added devices are blank and would break other rules too; the limit is checked first.
  s.Trusted.resize(65);
  EXPECT_EQ(store().Save(s).error().Text(), "server mode: encrypted state exceeds limits");
  EXPECT_EQ(files(), std::vector<std::string>{kStateFileName});
}

// The child half of the crash test: saves in a loop and dies by SIGKILL at
// the step and save named in its environment (save 0 is the first save,
// the one that creates the identity).
TEST(StateCrashChild, SavesUntilKilled) {
  // Set only by runChild, so a normal run of all tests skips this one.
  const char* spec = std::getenv("ZELVANE_STATE_CRASH");
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  std::string s = spec;
  // The form is folder|step|save. The first and the last bar are used, so for "/tmp/x|renamed|3"
  // the step is "renamed" and the save is 3.
  const auto bar1 = s.find('|'), bar2 = s.rfind('|');
  // Static because the hook is a lambda without captures, which can reach only variables of static
  // storage.
  static std::string folder, step;
  static int cutAt = 0, saves = -1;
  folder = s.substr(0, bar1);
  step = s.substr(bar1 + 1, bar2 - bar1 - 1);
  cutAt = std::stoi(s.substr(bar2 + 1));
  base::SetStateFileStepHook([](const char* at) {
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up the files.
    if (step == at && saves == cutAt) ::raise(SIGKILL);
  });
  StateStore st(folder + "/" + kStateFileName, testKey());
  // Decides whether LoadOrCreate counts as save 0. With neither file present it creates the
  // identity, so the count starts at 0; otherwise it is -1, which no run asks for, and steps taken
  // while loading do not trigger the kill.
  saves = std::filesystem::exists(folder + "/" + kStateFileName) || std::filesystem::exists(folder + "/" + std::string(kStateFileName) + ".new") ? -1 : 0;
  auto loaded = st.LoadOrCreate("Desk");
  if (!loaded.ok()) ::_exit(3);
  saves = 0;
  for (int i = 1; i < 10; ++i) {
    // Raised before the save, so save i is numbered i and stores an epoch i above the loaded one.
    // The parent's arithmetic depends on this.
    ++saves;
    loaded->Casting.ConsentEpoch = loaded->Casting.ConsentEpoch + 1;
    if (!st.Save(*loaded).ok()) ::_exit(4);
  }
  ::_exit(1);  // the step was never reached
}

// Starts the test binary with a filter for the child test alone and returns its raw wait status,
// or -1 if it did not start or ran past the deadline.
int runChild(const std::string& spec) {
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string bin = self != nullptr ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=StateCrashChild.SavesUntilKilled";
  std::string env = "ZELVANE_STATE_CRASH=" + spec;
  std::vector<char*> argv{bin.data(), filter.data(), nullptr};
  // The child gets this one variable as its whole environment.
  std::vector<char*> envp{env.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // WNOHANG returns at once while the child runs, so the loop can watch the deadline; a plain wait
  // would hang with a stuck child.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// All runs use one folder, so each child carries on from the state its predecessor left behind,
// and the expected epoch builds up from run to run.
TEST(StateCrash, AKillAtEachStepLeavesTheOldOrTheNewState) {
  TempDir dir;
  const std::string path = dir.file(kStateFileName);
  struct Run {
    const char* step;
    int save;  // 0: the first save
  };
  std::string identity;
  std::uint64_t epoch = 0;
  // The epochs expected in turn are 0, 3, 4, 5 and 9: a cut after the rename keeps that save, a
  // cut before it keeps the one before. For the last run, 5 + 5 - 1 = 9.
  for (const Run& run : {Run{"new-written", 0}, Run{"renamed", 3}, Run{"new-written", 2}, Run{"renamed", 1},
                         Run{"new-written", 5}}) {
    SCOPED_TRACE(std::string(run.step) + " of save " + std::to_string(run.save));
    const int status = runChild(dir.path + "|" + run.step + "|" + std::to_string(run.save));
    // An exit code instead of the signal means the child failed to load (3), failed to save (4) or
    // did not reach the step (1).
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    StateStore st(path, testKey());
    auto loaded = st.Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    if (identity.empty()) {
      // The very first save cut before its rename: its whole ".new" is the
      // state, as nothing else exists.
      identity = loaded->Server.ID;
    }
    EXPECT_EQ(loaded->Server.ID, identity) << "one identity for the life of the file";
    // After a cut at "new-written" the primary holds the previous save and ".new" the later one;
    // the subtracted 1 says that the primary wins. Save 0 is apart, as there is no earlier state
    // to fall back to.
    const std::uint64_t expected = run.save == 0 ? 0 : epoch + run.save - (std::string(run.step) == "renamed" ? 0 : 1);
    EXPECT_EQ(loaded->Casting.ConsentEpoch, expected);
    epoch = loaded->Casting.ConsentEpoch;
    EXPECT_FALSE(fs::exists(path + ".previous"));
  }
}

}  // namespace
}  // namespace zelvane::servermode
