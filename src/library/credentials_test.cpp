#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/bytes.h"
#include "base/fs.h"
#include "catalogue/existing.h"
#include "catalogue/test_util.h"
#include "cryptofile/key.h"
#include "diagnostics/store.h"
#include "library/keys.h"
#include "library/test_support.h"
#include "servermode/controller.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Every file below a folder with its bytes: a change anywhere shows.
std::map<std::string, base::Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, base::Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = readAll(e.path().string());
  }
  return out;
}

class CredentialsTest : public ServiceFixture {
protected:
  std::string data() const { return dir.file("data"); }
  std::string profile() const { return dir.file("data/profile.zlv"); }
  std::string recovery() const { return dir.file("recovery.zlvrecovery"); }

  // The master key, read back through the recovery file as a user would.
  profile::MasterKey masterKey() {
    auto m = profile::Recover(readAll(profile()), readAll(recovery()));
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(*m) : profile::MasterKey();
  }
  void writeFamilyCredential(std::string_view password) {
    auto cred = profile::CreateFamilyCredential(
        base::AsBytes(password), kTestWrapParams,
        nullptr, masterKey());
    ASSERT_TRUE(cred.ok()) << cred.error().Text();
    writeAll(dir.file("data/family.zlv"), *cred);
  }
};

TEST_F(CredentialsTest, AFreshFolderHasNoProfile) {
  State st = s->State();
  EXPECT_EQ(st, (State{false, false, "0.38.1-quarn42a", "QUARN 42A", ""}));
  EXPECT_FALSE(s->SessionUnlocked());
  EXPECT_EQ(s->SecurityEpoch(), 1u);
  auto locked = s->Unlock(kTestPassword);
  EXPECT_TRUE(base::Is(locked.error(), ErrProfileMissing));
}

TEST_F(CredentialsTest, CreateLockAndUnlockEachWay) {
  unlocked();
  EXPECT_EQ(s->State(), (State{true, true, "0.38.1-quarn42a", "QUARN 42A", "FULL"}));
  EXPECT_TRUE(s->SessionUnlocked());
  EXPECT_EQ(s->SecurityEpoch(), 2u);
  EXPECT_EQ(fs::status(profile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(profile()), 184u);
  EXPECT_EQ(fs::file_size(recovery()), 96u);
  // The first unlock made the media-wrap key the Main key of the ring.
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), std::vector<std::string>{"vault"});
  cryptofile::Key first = ServiceTestAccess::mediaKey(*s);
  EXPECT_FALSE(first.IsZero());
  writeFamilyCredential(kTestFamilyPassword);

  s->Lock();
  EXPECT_EQ(s->State(), (State{true, false, "0.38.1-quarn42a", "QUARN 42A", ""}));

  auto byPassword = s->Unlock(kTestPassword);
  ASSERT_TRUE(byPassword.ok()) << byPassword.error().Text();
  EXPECT_EQ(byPassword->scope, "FULL");
  EXPECT_TRUE(ServiceTestAccess::mediaKey(*s).Equal(first));
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), std::vector<std::string>{"vault"});
  s->Lock();

  auto byFamily = s->Unlock(kTestFamilyPassword);
  ASSERT_TRUE(byFamily.ok()) << byFamily.error().Text();
  EXPECT_EQ(byFamily->scope, "FAMILY");
  EXPECT_EQ(s->CurrentScope(), "FAMILY");
  EXPECT_TRUE(ServiceTestAccess::mediaKey(*s).Equal(first));  // the same catalogue and ring
  s->Lock();

  auto byFile = s->Recover(recovery());
  ASSERT_TRUE(byFile.ok()) << byFile.error().Text();
  EXPECT_EQ(byFile->scope, "FULL");
  EXPECT_TRUE(ServiceTestAccess::mediaKey(*s).Equal(first));
}

TEST_F(CredentialsTest, AnUnlockOverAnOpenLibraryOpensItAgain) {
  unlocked();
  auto again = s->Unlock(kTestPassword);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(s->SessionUnlocked());
  EXPECT_TRUE(ServiceTestAccess::remote(*s).Unlocked());
  auto recovered = s->Recover(recovery());
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_EQ(recovered->scope, "FULL");
}

TEST_F(CredentialsTest, FailedUnlocksChangeNothingOnDisk) {
  unlocked();
  s->Lock();
  auto before = snapshot(data());
  base::Bytes good = readAll(profile());

  EXPECT_TRUE(base::Is(s->Unlock("wrong password here").error(), profile::ErrAuthenticationFailed));
  EXPECT_EQ(snapshot(data()), before);

  // A profile one byte short, and one altered inside its password wrap.
  writeAll(profile(), base::ByteView(good).first(183));
  EXPECT_EQ(s->Unlock(kTestPassword).error().Text(), "library: invalid file size");
  EXPECT_EQ(s->Recover(recovery()).error().Text(), "library: invalid file size");
  base::Bytes altered = good;
  altered[100] ^= 0x40;
  writeAll(profile(), altered);
  EXPECT_FALSE(s->Unlock(kTestPassword).ok());
  writeAll(profile(), good);

  // A recovery file of another library, and ones of the wrong sizes.
  TempFolder other("-other");
  auto otherService = New(other.file("data"), testServiceOptions());
  ASSERT_TRUE(otherService.ok());
  ASSERT_TRUE((*otherService)->CreateProfile(kTestPassword, other.file("foreign.zlvrecovery")).ok());
  (void)(*otherService)->Shutdown(base::Context());
  EXPECT_FALSE(s->Recover(other.file("foreign.zlvrecovery")).ok());
  for (std::size_t size : {95u, 97u}) {
    base::Bytes r = readAll(recovery());
    r.resize(size);
    writeAll(dir.file("sized.zlvrecovery"), r);
    EXPECT_EQ(s->Recover(dir.file("sized.zlvrecovery")).error().Text(), "library: invalid file size") << size;
  }
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_FALSE(s->State().unlocked);
  EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero());
}

TEST_F(CredentialsTest, CreateProfileRefusals) {
  // A recovery file in the data folder, directly or through a link.
  auto inside = s->CreateProfile(kTestPassword, dir.file("data/recovery.zlvrecovery"));
  EXPECT_TRUE(base::Is(inside.error(), ErrRecoveryInDataFolder));
  fs::create_symlink(dir.file("data"), dir.file("link"));
  auto linked = s->CreateProfile(kTestPassword, dir.file("link/new/sub/recovery.zlvrecovery"));
  EXPECT_TRUE(base::Is(linked.error(), ErrRecoveryInDataFolder));
  EXPECT_FALSE(fs::exists(profile()));

  // A relative path is never resolved against the process's folder.
  EXPECT_TRUE(base::Is(s->CreateProfile(kTestPassword, "recovery.zlvrecovery").error(), ErrRecoveryPathNotAbsolute));
  EXPECT_TRUE(base::Is(s->Recover("recovery.zlvrecovery").error(), ErrRecoveryPathNotAbsolute));
  // An existing recovery file: nothing written.
  writeAll(recovery(), base::Bytes{1, 2, 3});
  auto exists = s->CreateProfile(kTestPassword, recovery());
  EXPECT_TRUE(exists.error().Text().starts_with("library: save recovery file: ")) << exists.error().Text();
  EXPECT_FALSE(fs::exists(profile()));
  fs::remove(recovery());

  // A profile that cannot be created takes back the recovery file already
  // written: it would open nothing, and a retry with the same path works.
  fs::create_symlink(dir.file("nowhere/profile"), profile());
  auto failed = s->CreateProfile(kTestPassword, recovery());
  EXPECT_TRUE(failed.error().Text().starts_with("library: save profile: ")) << failed.error().Text();
  EXPECT_FALSE(fs::exists(recovery()));
  fs::remove(profile());

  // A second profile is refused and writes nothing.
  unlocked();
  auto before = snapshot(dir.path());
  EXPECT_TRUE(base::Is(s->CreateProfile(kTestPassword, dir.file("second.zlvrecovery")).error(), ErrProfileExists));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(CredentialsTest, ChangePassword) {
  EXPECT_TRUE(base::Is(s->ChangePassword(kTestPassword, "another long password").error(), ErrProfileLocked));
  unlocked();
  writeFamilyCredential(kTestFamilyPassword);
  EXPECT_TRUE(base::Is(s->ChangePassword(kTestPassword, kTestFamilyPassword).error(), ErrFamilyPasswordSame));
  EXPECT_TRUE(base::Is(s->ChangePassword("not the password", "another long password").error(),
                       profile::ErrAuthenticationFailed));
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_TRUE(base::Is(s->ChangePassword(kTestPassword, "another long password").error(), ErrFullScopeRequired));
  ServiceTestAccess::setScope(*s, "FULL");

  // A family credential of the wrong size does not stop the change.
  writeAll(dir.file("data/family.zlv"), base::Bytes(50, 7));
  ASSERT_TRUE(s->ChangePassword(kTestPassword, "another long password").ok());
  EXPECT_FALSE(fs::exists(profile() + ".new"));
  EXPECT_FALSE(fs::exists(profile() + ".previous"));
  s->Lock();
  // The unreadable family credential is reported for a password the
  // profile refuses; without it the old password simply fails.
  EXPECT_TRUE(base::Is(s->Unlock(kTestPassword).error(), ErrInvalidFileSize));
  fs::remove(dir.file("data/family.zlv"));
  EXPECT_TRUE(base::Is(s->Unlock(kTestPassword).error(), profile::ErrAuthenticationFailed));
  EXPECT_TRUE(s->Unlock("another long password").ok());
  s->Lock();
  EXPECT_TRUE(s->Recover(recovery()).ok());
}

TEST_F(CredentialsTest, AReplaceLeftoverIsOverwritten) {
  unlocked();
  writeAll(profile() + ".new", base::Bytes{9, 9, 9});
  ASSERT_TRUE(s->ChangePassword(kTestPassword, "another long password").ok());
  EXPECT_FALSE(fs::exists(profile() + ".new"));
  s->Lock();
  EXPECT_TRUE(s->Unlock("another long password").ok());
}

// The child half of the crash test: changes the password and dies at the
// step named in the environment.
TEST(CredentialsCrashChild, ChangePasswordDiesAtStep) {
  const char* folder = std::getenv("ZELVANE_CRASH_DATA");
  const char* step = std::getenv("ZELVANE_CRASH_STEP");
  if (!folder || !step) GTEST_SKIP() << "runs only as the child of a crash test";
  static std::string wanted;
  wanted = step;
  base::SetStateFileStepHook([](const char* at) {
    if (wanted == at) ::_exit(42);
  });
  auto made = New(folder, testServiceOptions());
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE((*made)->Unlock(kTestPassword).ok());
  (void)(*made)->ChangePassword(kTestPassword, "another long password");
  ::_exit(1);  // the step was never reached
}

TEST_F(CredentialsTest, AKillDuringAProfileReplaceLeavesAProfileThatUnlocks) {
  unlocked();
  (void)s->Shutdown(base::Context());
  s.reset();
  for (std::string step : {"new-written", "renamed"}) {
    int status = runTestChild("CredentialsCrashChild.ChangePasswordDiesAtStep",
                              {"ZELVANE_CRASH_DATA=" + data(), "ZELVANE_CRASH_STEP=" + step});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << step << " status " << status;
    open();
    EXPECT_EQ(fs::file_size(profile()), 184u);
    // Before the rename the old password still opens; after it the new one.
    std::string password = step == "renamed" ? "another long password" : std::string(kTestPassword);
    auto st = s->Unlock(password);
    ASSERT_TRUE(st.ok()) << step << ": " << st.error().Text();
    EXPECT_TRUE(base::Is(s->CreateProfile(kTestPassword, dir.file("again.zlvrecovery")).error(), ErrProfileExists));
    if (step == "renamed") break;
    (void)s->Shutdown(base::Context());
    s.reset();
  }
}

// Every file of the data folder by name, with its bytes, leaving out the
// shared-memory index SQLite rebuilds at will.
std::map<std::string, base::Bytes> dataFiles(const std::string& dir) {
  std::map<std::string, base::Bytes> out = snapshot(dir);
  std::erase_if(out, [](const auto& e) { return e.first.ends_with("-shm"); });
  return out;
}

// A profile whose catalogue is gone, empty or cut short is told so, not
// opened as an empty library: nothing is written, the protected files are
// not touched, and the catalogue put back opens again.
TEST_F(CredentialsTest, AMissingOrEmptyCatalogueIsReportedAndNothingRewritten) {
  unlocked();
  // A protected file of a root, which an empty catalogue would no longer list.
  writeAll(dir.file("root/.zelvane/a.bak"), base::Bytes(100, 7));
  s->Lock();
  const std::string catalogue = dir.file("data/catalogue.sqlite3");
  const base::Bytes good = readAll(catalogue);
  struct {
    const char* name;
    std::function<void()> damage;
    const base::Error& want;
  } cases[] = {
      {"deleted", [&] { fs::remove(catalogue); }, catalogue::ErrCatalogueMissing},
      {"empty", [&] { writeAll(catalogue, base::Bytes{}); }, catalogue::ErrCatalogueEmpty},
      {"its first page only", [&] { writeAll(catalogue, base::ByteView(good).first(4096)); },
       catalogue::ErrCatalogueDamaged},
  };
  for (const auto& c : cases) {
    c.damage();
    const auto before = dataFiles(data());
    for (auto attempt : {std::function<base::Error()>([&] { return s->Unlock(kTestPassword).error(); }),
                         std::function<base::Error()>([&] { return s->Recover(recovery()).error(); })}) {
      base::Error err = attempt();
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << (err ? err.Text() : "no error");
    }
    EXPECT_EQ(dataFiles(data()), before) << c.name;
    EXPECT_FALSE(s->State().unlocked) << c.name;
    EXPECT_TRUE(ServiceTestAccess::keys(*s).allZero()) << c.name;
    EXPECT_EQ(readAll(dir.file("root/.zelvane/a.bak")), base::Bytes(100, 7)) << c.name;
    writeAll(catalogue, good);
  }
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
}

// The lock copies the log into the catalogue file: the file alone holds the
// library, and the log is empty.
TEST_F(CredentialsTest, TheLockLeavesTheLibraryInTheCatalogueFile) {
  unlocked();
  writeFamilyCredential(kTestFamilyPassword);
  s->Lock();
  const std::string catalogue = dir.file("data/catalogue.sqlite3");
  EXPECT_GT(fs::file_size(catalogue), 4096u);
  EXPECT_TRUE(!fs::exists(catalogue + "-wal") || fs::file_size(catalogue + "-wal") == 0);
  // The file by itself, as a copy or a backup would hold it, opens.
  fs::remove(catalogue + "-wal");
  fs::remove(catalogue + "-shm");
  auto again = s->Unlock(kTestPassword);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), std::vector<std::string>{"vault"});
}

// A create is all or nothing: one that fails after the catalogue was made
// takes back the profile, the recovery file and the catalogue, and the next
// create makes the library.
TEST_F(CredentialsTest, AFailedCreateLeavesNothingAndTheNextOneWorks) {
  // Server mode already unlocked makes the create's last step fail.
  ASSERT_TRUE(ServiceTestAccess::remote(*s).Unlock("other", base::SecretArray<32>()).ok());
  auto failed = s->CreateProfile(kTestPassword, recovery());
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_FALSE(fs::exists(recovery()));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(dir.file(std::string("data/catalogue.sqlite3") + suffix))) << suffix;
  }
  EXPECT_FALSE(s->State().hasProfile);
  ASSERT_TRUE(ServiceTestAccess::remote(*s).Lock(base::Context()).ok());
  unlocked();
  s->Lock();
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
}

// A catalogue left without its profile (the profile deleted by hand) is
// sealed for a key that is gone: a create moves it aside, kept whole, and
// makes its own; the old one is named as another profile's, not as a wrong
// password, when it is met.
TEST_F(CredentialsTest, ACreateOverACatalogueWithoutItsProfileSetsItAside) {
  unlocked();
  s->Lock();
  const std::string catalogue = dir.file("data/catalogue.sqlite3");
  const base::Bytes old = readAll(catalogue);
  const base::Bytes oldProfile = readAll(profile());
  fs::remove(profile());
  fs::remove(recovery());
  unlocked();
  std::vector<std::string> aside, stateAside;
  for (const auto& e : fs::directory_iterator(data())) {
    if (e.path().filename().string().starts_with("catalogue.sqlite3.without-profile-")) {
      aside.push_back(e.path().string());
    }
    // The server's state, sealed for the same gone key, goes aside too.
    if (e.path().filename().string().starts_with(std::string(servermode::kStateFileName) + ".without-profile-")) {
      stateAside.push_back(e.path().string());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(stateAside.size(), 1u);
  EXPECT_EQ(readAll(aside[0]), old);
  s->Lock();
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  s->Lock();
  // The old profile back beside the new catalogue: another profile's.
  const base::Bytes newProfile = readAll(profile());
  writeAll(profile(), oldProfile);
  auto foreign = s->Unlock(kTestPassword);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(base::Is(foreign.error(), catalogue::ErrCatalogueForeign)) << foreign.error().Text();
  writeAll(profile(), newProfile);
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
}

TEST_F(CredentialsTest, FirstUnlockOfAnOlderCatalogueRecordsTheMigration) {
  unlocked();
  profile::MasterKey m = masterKey();
  s->Lock();
  fs::remove(dir.file("data/catalogue.sqlite3"));
  {
    auto db = catalogue::OpenRaw(dir.file("data/catalogue.sqlite3"));
    catalogue::BuildAtVersion(*db, 12);
  }
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  auto migrated = [&] {
    auto events = s->ListDeveloperDiagnosticEvents(base::Context(), {"Startup"});
    EXPECT_TRUE(events.ok());
    std::vector<bool> out;
    for (const auto& e : *events) {
      if (e.Name == "MigrationCheckCompleted") out.push_back(e.Fields.at("migrationRan") == diagnostics::Value(true));
    }
    return out;
  };
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  s->Lock();
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  EXPECT_EQ(migrated(), (std::vector<bool>{true, false}));
  (void)m;
}

TEST(KeyDerivation, LabelsArePinned) {
  base::Bytes master(32);
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i);
  const std::pair<std::string_view, std::string_view> golden[] = {
      {kCatalogueKeyLabel, "1f21646562eca8d789c005c7343a181ae3be874323412b2a5c5950f084237570"},
      {kMediaWrapKeyLabel, "61148e4529402a0f1991594e6661601cd601d7c4fa2199b4f6cfed9188e18374"},
      {kThumbnailCacheKeyLabel, "69858a0a5964d8acdd67bd5df1d9ac9942f20abff064f2154cb368eff28b0610"},
      {kServerStateKeyLabel, "c77bde6b01309871ef538383b2144150ee3a2d91f93e6302e1f26404a386b61e"},
      {kSessionVerifierLabel, "edfb731256e753de9810b62a4f795647aaf4e8a0a20788f3d85af5c4627dc87a"},
  };
  for (const auto& [label, hex] : golden) EXPECT_EQ(base::HexEncode(derive(master, label).view()), hex) << label;
}

TEST(CredentialFiles, ReadExactAcceptsOnlyARegularFileOfTheSize) {
  TempFolder dir;
  writeAll(dir.file("f"), base::Bytes(10, 1));
  EXPECT_TRUE(readExact(dir.file("f"), 10).ok());
  EXPECT_TRUE(base::Is(readExact(dir.file("f"), 9).error(), ErrInvalidFileSize));
  EXPECT_TRUE(base::Is(readExact(dir.file("f"), 11).error(), ErrInvalidFileSize));
  EXPECT_TRUE(base::Is(readExact(dir.file("missing"), 10).error(), base::ErrNotExist));
  // A FIFO neither blocks the open nor is read; a folder is refused.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(readExact(dir.file("fifo"), 10).error(), ErrInvalidFileSize));
  EXPECT_FALSE(readExact(dir.path().string(), 10).ok());
  // /dev/zero never ends: only a regular file is read.
  EXPECT_FALSE(readExact("/dev/zero", 10).ok());
}

TEST(CredentialFiles, WriteExclusiveNeverReplaces) {
  TempFolder dir;
  EXPECT_TRUE(base::Is(writeExclusive("", base::Bytes{1}, 0600).error(), ErrDestinationPathEmpty));
  ASSERT_TRUE(writeExclusive(dir.file("a/b/c"), base::Bytes{1, 2}, 0600).ok());
  EXPECT_EQ(fs::status(dir.file("a")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(base::Is(writeExclusive(dir.file("a/b/c"), base::Bytes{3}, 0600).error(), base::ErrExist));
  EXPECT_EQ(readAll(dir.file("a/b/c")), (base::Bytes{1, 2}));
  // A write that fails after the create leaves no file behind.
  EXPECT_FALSE(writeExclusive("/dev/full/x", base::Bytes{1}, 0600).ok());
}

}  // namespace
}  // namespace zelvane::library
