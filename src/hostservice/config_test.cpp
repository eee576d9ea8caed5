// The configuration file: strict reading, the checks in their order, the
// grant merge, and the status records' JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "hostservice/test_support.h"
#include "hostservice/owner_folder.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {
namespace {

using testing::TempDir;

// The desktop writes as the owner itself.
std::string me() { return std::to_string(::geteuid()); }

// The accepted starting point from which the tests change single fields. Its owner is the current
// uid.
Config valid(const std::string& dir) {
  Config c;
  c.Version = 1;
  c.Mode = kModeAlwaysOn;
  c.DataDir = dir;
  c.OwnerSID = me();
  c.Port = kDefaultPort;
  return c;
}

TEST(Config, WritesTheFileAndReadsItBack) {
  TempDir dir;
  Config c = valid(dir.sub("data"));
  c.ServiceModeChangeID = "25p-0123456789ab";
  c.ManagedAccess = {{"/media/a", "MEDIA_LIBRARY_ROOT", "999"}};
  ASSERT_TRUE(saveConfig(c).ok());
  // Comparing the whole text pins the key order, the final line feed and the omission of unset
  // fields: neither transitionPending nor serviceContract appears.
  EXPECT_EQ(testing::readText(dir.sub("data/background-service.json")),
            "{\"version\":1,\"mode\":\"ALWAYS_ON\",\"dataDir\":\"" + dir.sub("data") +
                "\",\"ownerSid\":\"" + me() + "\",\"port\":43721,\"serviceModeChangeId\":\"25p-0123456789ab\","
                "\"managedAccess\":[{\"path\":\"/media/a\",\"class\":\"MEDIA_LIBRARY_ROOT\",\"sid\":\"999\"}]}\n");
  struct stat st;
  ASSERT_EQ(stat(dir.sub("data/background-service.json").c_str(), &st), 0);
  // The data folder did not exist before the save, so both modes are the ones saveConfig asked
  // for: 0600 for the file and 0700 for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.sub("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = loadConfig(dir.sub("data"));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ManagedAccess, c.ManagedAccess);
  EXPECT_EQ(back->ServiceModeChangeID, c.ServiceModeChangeID);
  // A finished replacement leaves no temporary file beside the real one.
  EXPECT_FALSE(*base::Exists(dir.sub("data/background-service.json.new")));

  // A missing file passes through as the read error, so callers tell it apart.
  auto missing = loadConfig(dir.sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Each refused text breaks one rule of an otherwise good record, so the expected error can come
// only from that rule. Limits are tested from both sides: ports 1023 and 1024, 65535 and 65536,
// then 256 and 257 grants.
TEST(Config, ReadingRefusesWhatTheRulesRefuse) {
  // Has no braces, so that a case can add keys after it or put two objects in a row.
  const std::string base = R"("version":1,"mode":"ALWAYS_ON","dataDir":"/d","ownerSid":"1000","port":43721)";
  std::string grants256 = R"(,"managedAccess":[)";
  // The comma goes before every entry but the first. The entries are all alike: decoding does not
  // merge equal grants, so each one counts towards the limit.
  for (int i = 0; i < 256; ++i) grants256 += std::string(i ? "," : "") + R"({"path":"/p","class":"C","sid":"1"})";
  // Copied while the list is still open, which lets it take one more entry before its own closing
  // bracket. The shorter list is closed afterwards.
  const std::string grants257 = grants256 + R"(,{"path":"/p","class":"C","sid":"1"}])";
  grants256 += "]";
  struct Case {
    const char* name;
    std::string text;
    // Otherwise the start of the expected message. The decode error continues with the reader's
    // own detail, which is not fixed here.
    std::string error;  // "" accepted
  };
  const Case cases[] = {
      {"valid, line feed after", "{" + base + "}\n \n", ""},
      {"unknown key", "{" + base + R"(,"extra":1})", "background service: decode configuration: "},
      {"two objects", "{" + base + "}{" + base + "}", "background service: configuration contains trailing data"},
      {"stray text", "{" + base + "} x", "background service: configuration contains trailing data"},
      {"version 2", R"({"version":2,"mode":"ALWAYS_ON","dataDir":"/d","ownerSid":"1","port":43721})",
       "background service: unsupported configuration version"},
      {"mode in lower case", R"({"version":1,"mode":"always_on","dataDir":"/d","ownerSid":"1","port":43721})",
       "background service: invalid operating mode"},
      {"blank data folder", R"({"version":1,"mode":"OFF","dataDir":"  ","ownerSid":"1","port":43721})",
       "background service: application data path is empty"},
      {"blank owner", R"({"version":1,"mode":"OFF","dataDir":"/d","ownerSid":" ","port":43721})",
       "background service: owner identity is empty"},
      {"port 1023", R"({"version":1,"mode":"OFF","dataDir":"/d","ownerSid":"1","port":1023})",
       "background service: invalid listener port"},
      {"port 65536", R"({"version":1,"mode":"OFF","dataDir":"/d","ownerSid":"1","port":65536})",
       "background service: invalid listener port"},
      {"port 1024", R"({"version":1,"mode":"OFF","dataDir":"/d","ownerSid":"1","port":1024})", ""},
      {"port 65535", R"({"version":1,"mode":"OFF","dataDir":"/d","ownerSid":"1","port":65535})", ""},
      {"empty id", "{" + base + R"(,"serviceModeChangeId":""})", ""},
      {"bad id", "{" + base + R"(,"serviceModeChangeId":"25q-0123456789ab"})",
       "background service: invalid diagnostic correlation ID"},
      {"256 grants", "{" + base + grants256 + "}", ""},
      {"257 grants", "{" + base + grants257 + "}", "background service: too many managed access grants"},
      {"blank grant class", "{" + base + R"(,"managedAccess":[{"path":"/p","class":" ","sid":"1"}]})",
       "background service: invalid managed access grant"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since all cases share the same lines below.
    SCOPED_TRACE(c.name);
    auto got = decodeConfig(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(Config, AFailedSaveWritesNothing) {
  TempDir dir;
  Config c = valid(dir.sub("data"));
  ASSERT_TRUE(saveConfig(c).ok());
  Config bad = c;
  // Port 80 is below 1024, so Validate refuses the record before the file is opened for writing.
  bad.Port = 80;
  EXPECT_EQ(saveConfig(bad).error().Text(), "background service: invalid listener port");
  // The first save's port is still there, which shows that the refused one did not replace the
  // file.
  EXPECT_EQ(loadConfig(dir.sub("data"))->Port, kDefaultPort);
}

TEST(Config, ForModeKeepsGrantsAndResetsThePort) {
  TempDir dir;
  Config c = valid(dir.sub("data"));
  // A valid port other than the default, so that the reset to the default can be seen below.
  c.Port = 50000;
  c.ManagedAccess = {{"/m", "MEDIA_LIBRARY_ROOT", "999"}};
  c.ServiceContract = 1;
  ASSERT_TRUE(saveConfig(c).ok());
  // The owner given here need not match the stored one: configForMode takes it from its argument
  // and does not compare.
  Config on = configForMode(dir.sub("data"), "1000", kModeUnlockAfterRestart, "25p-aaaaaaaaaaaa");
  EXPECT_EQ(on.Port, kDefaultPort);
  EXPECT_TRUE(on.TransitionPending);
  EXPECT_EQ(on.ManagedAccess, c.ManagedAccess);
  EXPECT_EQ(on.ServiceContract, 1);
  // This folder has no configuration, so loading fails and there are no grants to carry over.
  Config off = configForMode(dir.sub("none"), "1000", kModeOff, "");
  EXPECT_FALSE(off.TransitionPending);
  EXPECT_TRUE(off.ManagedAccess.empty());
  // A false flag is left out of the text altogether, not written as false.
  EXPECT_EQ(encodeConfig(off)->find("transitionPending"), std::string::npos);
}

TEST(Config, MergeKeepsTheFirstOfExactlyEqualGrants) {
  Config c;
  c.ManagedAccess = {{"/srv/media", "MEDIA_LIBRARY_ROOT", "999"}};
  // Paths and uids compare exactly: a trailing separator and spaces are
  // cleaned away, a different letter case is another folder.
  Config merged = mergeManagedAccess({{" /srv/media/ ", "MEDIA_LIBRARY_ROOT", " 999 "},
                                      {"/srv/Media", "MEDIA_LIBRARY_ROOT", "999"},
                                      {"/srv/media", "PROFILE_DATA", "999"},
                                      {".", "X", "1"},
                                      {"/x", "", "1"}},
                                     c);
  // The first new grant cleans to the stored one and is dropped. "/srv/Media" differs in case and
  // "PROFILE_DATA" in class, so both stay. The "." path and the empty class are skipped, which
  // leaves one stored and two new grants.
  ASSERT_EQ(merged.ManagedAccess.size(), 3u);
  EXPECT_EQ(merged.ManagedAccess[0], (ManagedAccessGrant{"/srv/media", "MEDIA_LIBRARY_ROOT", "999"}));
  EXPECT_EQ(merged.ManagedAccess[1].Path, "/srv/Media");
  EXPECT_EQ(merged.ManagedAccess[2].Class, "PROFILE_DATA");
}

TEST(Config, PersistingGrantsChecksTheOwner) {
  TempDir dir;
  // An empty list succeeds although this folder has no configuration to load.
  EXPECT_TRUE(persistManagedAccess(dir.sub("none"), "1000", {}).ok());
  ASSERT_TRUE(saveConfig(valid(dir.sub("data"))).ok());
  // Appending a digit gives an identity that cannot equal the stored one: for uid 1000 it is
  // "10001".
  EXPECT_EQ(persistManagedAccess(dir.sub("data"), me() + "1", {{"/m", "C", "9"}}).error(), ErrOwnerMismatch);
  // The spaces are trimmed before the comparison, so this is the same owner.
  ASSERT_TRUE(persistManagedAccess(dir.sub("data"), " " + me() + " ", {{"/m", "C", "9"}}).ok());
  EXPECT_EQ(loadConfig(dir.sub("data"))->ManagedAccess.size(), 1u);
  ASSERT_TRUE(recordServiceContract(dir.sub("data"), 1).ok());
  EXPECT_EQ(loadConfig(dir.sub("data"))->ServiceContract, 1);
  // Recording a contract changes an existing configuration and does not create one.
  EXPECT_FALSE(recordServiceContract(dir.sub("none"), 1).ok());
  removeServiceSpecificFiles(dir.sub("data"));
  EXPECT_FALSE(*base::Exists(dir.sub("data/background-service.json")));
}

// Root's helpers write into the owner's folder only, as the owner's file.
TEST(Config, APrivilegedHelperWritesOnlyIntoTheOwnersFolder) {
  // Giving files to another uid with chown takes root, so for other users the test is skipped and
  // not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a helper for another user";
  TempDir dir;
  const std::string data = dir.sub("data");
  ASSERT_TRUE(base::MakeDirs(data, 0700).ok());
  // The helper's case needs a folder that already belongs to someone other than root.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  Config c = valid(data);
  c.OwnerSID = "65534";
  ::unsetenv("PKEXEC_UID");
  // With PKEXEC_UID unset nobody else is named as having asked, so root may write for the
  // configured owner.
  ASSERT_TRUE(saveConfig(c).ok());
  struct stat st;
  ASSERT_EQ(::lstat((data + "/background-service.json").c_str(), &st), 0);
  // Root did the writing, yet the file must belong to the owner, who could not read a root-owned
  // file of mode 0600.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second write meets a file that is already there and owned by the owner, which must be
  // accepted.
  EXPECT_TRUE(persistManagedAccess(data, "65534", {{"/m", "MEDIA_LIBRARY_ROOT", "999"}}).ok());

  // Another user asked for the helper.
  ::setenv("PKEXEC_UID", "1000", 1);
  // The asking user, 1000, is not the configured owner, 65534, so the save is refused even though
  // folder and owner agree.
  EXPECT_EQ(saveConfig(c).error(), ErrOwnerMismatch);
  ::unsetenv("PKEXEC_UID");
  // The folder is not the owner's, or is a link to one.
  Config foreign = c;
  // Now the record names 1234 while the folder still belongs to 65534.
  foreign.OwnerSID = "1234";
  EXPECT_EQ(saveConfig(foreign).error(), ErrForeignDataFolder);
  ASSERT_EQ(::symlink(data.c_str(), dir.sub("link").c_str()), 0);
  Config linked = c;
  linked.DataDir = dir.sub("link");
  // The link leads to a folder of the right owner, so only the link itself can be the reason.
  // Which error comes back is left open.
  EXPECT_FALSE(saveConfig(linked).ok());
  // A hard link in the file's place is never written through.
  const std::string other = dir.sub("other");
  ASSERT_TRUE(base::WriteFileAtomic(other, base::AsBytes(std::string_view("keep"))).ok());
  // The other file gets the right owner as well, so the refusal below cannot be due to a foreign
  // uid.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  // link fails when the new name exists, so the configuration has to go first.
  ASSERT_EQ(::unlink((data + "/background-service.json").c_str()), 0);
  ASSERT_EQ(::link(other.c_str(), (data + "/background-service.json").c_str()), 0);
  EXPECT_EQ(saveConfig(c).error(), ErrForeignDataFolder);
  // Both names share one file, so a write through the configuration's name would show up here.
  EXPECT_EQ(testing::readText(other), "keep");
}

TEST(StatusRecord, TheDefaultStatusAsJSON) {
  auto text = encodeStatus(defaultStatus());
  ASSERT_TRUE(text.ok());
  // The ordered variant keeps the keys as they stand in the text; the default one would sort them
  // and make the order check at the end meaningless.
  auto j = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(j["installation"], "NOT_INSTALLED");
  EXPECT_EQ(j["mode"], "OFF");
  EXPECT_EQ(j["configuredMode"], "");
  EXPECT_EQ(j["library"], "LOCKED");
  EXPECT_EQ(j["canInstall"], true);
  // Unset records must be missing altogether, not present as null.
  EXPECT_FALSE(j.contains("lastError"));
  EXPECT_FALSE(j.contains("lastModeChange"));
  EXPECT_EQ(j["host"]["state"], "Off");
  EXPECT_EQ(j["host"]["reachability"], "Not yet verified");
  for (const char* list : {"addresses", "discoveryMethods", "discoveryWarnings", "selectedInterfaces",
                           "connectedDevices", "trustedDevices", "pendingPairings", "activeCastSessions", "sessions",
                           "providers"}) {
    // Empty lists have to be written as [] because null would fail this check.
    EXPECT_TRUE(j["host"][list].is_array()) << list;
  }
  // Comparing the dumped text covers the keys, their order and their values at once.
  EXPECT_EQ(j["remoteAccess"].dump(), R"({"state":"DISABLED","provider":"NONE","available":false,"addresses":[]})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Matches the full list in order, so adding, removing or moving a top-level key of the status
  // means changing this list too. The two absent keys checked above are therefore not in it.
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "installation", "mode", "configuredMode", "modeInEffect",
                                           "serviceRunning", "library", "server", "lan", "unlockRequired",
                                           "canInstall", "canRemove", "updateRequired", "canUpdate",
                                           "updateInProgress", "host", "remoteAccess"));
}

}  // namespace
}  // namespace zelvane::hostservice
