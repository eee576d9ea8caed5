#include "base/fs.h"
#include "hostservice/library_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "hostservice/places.h"
#include "platform/acl.h"
#include "platform/testutil/acl_fs.h"

namespace zelvane::hostservice {
namespace {

using platform::AclTag;
using platform::testutil::AclTestFolder;
using platform::testutil::kNobody;
using platform::testutil::ListableBy;
using platform::testutil::ReadableBy;

constexpr uid_t kOwner = 4242;  // the library's owner: a uid with no account

uid_t ownerOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void writeFile(const std::string& p, mode_t mode, uid_t owner = kOwner) {
  std::ofstream(p) << "media";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
}
void makeDir(const std::string& p, mode_t mode, uid_t owner = kOwner) {
  ASSERT_EQ(::mkdir(p.c_str(), mode), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
}

platform::PosixAcl accessOf(const std::string& p) {
  base::Fd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  auto a = platform::ReadAccessAcl(fd.get(), p);
  return a.ok() ? *a : platform::PosixAcl{};
}
platform::PosixAcl defaultOf(const std::string& p) {
  base::Fd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  auto a = platform::ReadDefaultAcl(fd.get(), p);
  return a.ok() ? *a : platform::PosixAcl{};
}

// Every path below (and including) folder that still names the service.
std::vector<std::string> pathsNamingService(const std::string& folder) {
  std::vector<std::string> out;
  const auto check = [&](const std::string& p) {
    if (std::filesystem::is_symlink(p)) return;
    if (accessOf(p).find(AclTag::User, kNobody) || defaultOf(p).find(AclTag::User, kNobody)) out.push_back(p);
  };
  check(folder);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) check(e.path().string());
  return out;
}

class LibraryAccess : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own fixtures as other uids";
    HostPlaces p;
    p.serviceUID = kNobody;
    p.serviceUser = "nobody";
    SetPlacesForTesting(p);
  }
  void TearDown() override { SetPlacesForTesting(HostPlaces{}); }
};

TEST_F(LibraryAccess, RequestsAreCheckedAndCleaned) {
  std::vector<std::string> many(129, "/srv/m");
  auto tooMany = normalizeServiceLibraryRoots(many);
  ASSERT_FALSE(tooMany.ok());
  const auto* e = base::As<LibraryAccessError>(tooMany.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RootIndex, 0);
  EXPECT_EQ(e->RootCount, 129);
  EXPECT_EQ(tooMany.error().Text(), "background service: library access: too many library roots");
  many.pop_back();
  ASSERT_TRUE(normalizeServiceLibraryRoots(many).ok());

  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;  // empty with error set: refused
    std::string error;
  };
  const std::string big(12300, 'a');
  const Case cases[] = {
      {{"/m/", "/M", "/m//"}, {"/m", "/M"}, ""},  // letter case makes two roots; exact repeats one
      {{"//srv/share/x"}, {"//srv/share/x"}, ""},
      {{}, {}, ""},
      {{"/a", "  "}, {}, "background service: library access root 2 of 2: empty library root"},
      {{" /a"}, {}, "background service: library access root 1 of 1: library root must be absolute"},
      {{"media"}, {}, "background service: library access root 1 of 1: library root must be absolute"},
      // Repeats count toward the size limit too.
      {{"/" + big, "/" + big}, {}, "background service: library access root 2 of 2: library-root request is too large"},
  };
  for (const Case& c : cases) {
    auto got = normalizeServiceLibraryRoots(c.roots);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_EQ(base::As<LibraryAccessError>(got.error())->Stage, "request_validation");
    }
  }
}

// What the program makes in a granted folder keeps in effect only the
// entries of the users it was told of: the service's and the owner's.
TEST_F(LibraryAccess, FilesTheProgramMakesKeepOnlyTheKeptUsers) {
  AclTestFolder dir("ext4");
  makeDir(dir / "granted", 0700);
  ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(kNobody) + ":r-x,u:65533:r-x -d -m u:" +
                         std::to_string(kNobody) + ":rwx,u:" + std::to_string(kOwner) + ":rwx,u:65533:rwx '" +
                         (dir / "granted") + "'")
                            .c_str()),
            0);
  keepGrantedCreationEntriesFor(kOwner);
  const std::string made = dir / "granted/made";
  ASSERT_TRUE(base::WriteFileAtomic(made, base::AsBytes(std::string("x")), 0600).ok());
  EXPECT_TRUE(ReadableBy(kNobody, made));
  EXPECT_TRUE(ReadableBy(kOwner, made));
  EXPECT_FALSE(ReadableBy(65533, made));
  platform::SetGrantedCreationUsers({kNobody, kOwner});
}

TEST_F(LibraryAccess, RootsAreClassifiedFromTheMountTable) {
  AclTestFolder dir("ext4");
  makeDir(dir / "media", 0755);
  writeFile(dir / "file", 0644);
  std::filesystem::create_directory_symlink(dir / "media", dir / "link");
  struct Case {
    std::string path;
    std::string fsProbe;  // injected file-system type; empty: the real table
    std::string wantClass;
    std::string wantError;
  };
  const Case cases[] = {
      {dir / "media", "", kRootClassLocal, ""},
      {dir / "file", "", kRootClassNotDirectory, "library root is not a directory"},
      {"//srv/share", "", kRootClassRemote,
       "remote and mapped library roots are not supported by the local service identity"},
      {dir / "media", "nfs4", kRootClassRemote,
       "remote and mapped library roots are not supported by the local service identity"},
      {dir / "media", "vfat", kRootClassNoAcls, "library filesystem does not support persistent access control lists"},
      {dir / "media", "exfat", kRootClassNoAcls, "library filesystem does not support persistent access control lists"},
      {"/etc", "", kRootClassUnavailable, "library root is a system folder"},
      {"/home", "", kRootClassUnavailable, "library root is a system folder"},
      {dir / "link", "", kRootClassUnavailable, "inspect library root: service access path is a reparse point"},
      {dir / "link/sub", "", kRootClassUnavailable, "inspect library root: service access path is a reparse point"},
  };
  for (const Case& c : cases) {
    testhooks::SetVolumeProbe([&](const std::string&) { return std::make_pair(c.fsProbe, std::string("/mnt/x")); });
    ClassifiedRoot r = classifyServiceLibraryRoot(c.path);
    EXPECT_EQ(r.Class, c.wantClass) << c.path << " " << c.fsProbe;
    EXPECT_EQ(r.Err ? r.Err.Text() : "", c.wantError) << c.path << " " << c.fsProbe;
  }
  testhooks::SetVolumeProbe(nullptr);
  ClassifiedRoot local = classifyServiceLibraryRoot(dir / "media");
  EXPECT_EQ(local.FileSystem, "ext4");
  EXPECT_FALSE(local.VolumePath.empty());

  // A missing root is left out and counted; a refused one fails the whole
  // request and names it.
  std::int64_t skipped = -1;
  auto prepared = prepareServiceLibraryRoots({dir / "media", dir / "gone"}, &skipped);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->size(), 1u);
  EXPECT_EQ(skipped, 1);
  auto refused = prepareServiceLibraryRoots({dir / "media", dir / "file"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "background service: library access root 2 of 2 (NOT_A_DIRECTORY): library root is not a directory");
  const Details d = libraryAccessDiagnosticDetails(refused.error(), 2);
  EXPECT_EQ(d.at("rootIndex").JSON, "2");
  EXPECT_EQ(d.at("rootClass").JSON, "\"NOT_A_DIRECTORY\"");
  EXPECT_EQ(d.at("accessStage").JSON, "\"root_classification\"");
  EXPECT_EQ(d.count("fileSystem"), 0u);  // not known before the volume was asked
  EXPECT_EQ(d.count("rootIndex"), 1u);
  EXPECT_EQ(libraryAccessDiagnosticDetails({}, 3).count("rootIndex"), 0u);
}

class LibraryAccessOnFs : public LibraryAccess, public ::testing::WithParamInterface<const char*> {};

TEST_P(LibraryAccessOnFs, RootsAreGrantedReadBackAndRemoved) {
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  const std::string m = dir / "m", M = dir / "M";
  for (const std::string& root : {m, M}) {
    makeDir(root, 0750);
    makeDir(root + "/sub", 0700);
    writeFile(root + "/a.mp4", 0644);
    writeFile(root + "/sub/b.mkv", 0600);
    writeFile(root + "/secret", 0000);  // its owner cannot read it: it stays out
  }
  makeDir(m + "/closed", 0000);
  writeFile(m + "/closed/inner", 0644);
  std::filesystem::create_symlink("/etc/hostname", m + "/link");
  ASSERT_EQ(::mkfifo((m + "/fifo").c_str(), 0644), 0);

  auto ready = prepareServiceLibraryRoots({m, M});
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready->size(), 2u);  // "/m" and "/M" are two roots
  EXPECT_EQ(serviceLibraryRootsReady(*ready).value(), false);

  std::vector<ManagedAccessGrant> recorded;
  LibraryAccessOptions options;
  options.owner = kOwner;
  options.record = [&](const ManagedAccessGrant& g) {
    recorded.push_back(g);
    // Recorded before its walk: nothing below the root carries the entry yet.
    if (g.Class == kGrantMediaLibraryRoot) {
      EXPECT_FALSE(ReadableBy(kNobody, g.Path + "/a.mp4"));
    }
    return base::Ok();
  };
  ServiceAccessGrants run = grantServiceReadPathsTracked({m, M}, options);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(recorded, run.Grants);
  std::vector<ManagedAccessGrant> roots;
  for (const auto& g : run.Grants) {
    if (g.Class == kGrantMediaLibraryRoot) roots.push_back(g);
  }
  EXPECT_EQ(roots, (std::vector<ManagedAccessGrant>{{m, kGrantMediaLibraryRoot, "65534"},
                                                    {M, kGrantMediaLibraryRoot, "65534"}}));
  // secret twice, closed, link, fifo.
  EXPECT_EQ(run.SkippedEntries, 5);
  EXPECT_EQ(serviceLibraryRootsReady(*ready).value(), true);

  struct Expect {
    std::string path;
    bool serviceReads;
  };
  const Expect table[] = {
      {m + "/a.mp4", true}, {m + "/sub/b.mkv", true}, {M + "/sub/b.mkv", true},
      {m + "/secret", false}, {m + "/closed/inner", false},
  };
  for (const Expect& e : table) EXPECT_EQ(ReadableBy(kNobody, e.path), e.serviceReads) << e.path;
  EXPECT_TRUE(ListableBy(kNobody, m + "/sub"));
  // Read access only: files r--, folders r-x, and the folder's default entry.
  EXPECT_EQ(platform::NamedUserEffective(accessOf(m + "/sub/b.mkv"), kNobody), 4u);
  EXPECT_EQ(platform::NamedUserEffective(accessOf(m + "/sub"), kNobody), 5u);
  EXPECT_EQ(platform::NamedUserEffective(defaultOf(m + "/sub"), kNobody), 5u);
  // The default list keeps the folder's own bits for the group and others.
  EXPECT_EQ(defaultOf(m).find(AclTag::GroupObj)->perms, 5u);
  EXPECT_EQ(defaultOf(m).find(AclTag::Other)->perms, 0u);
  // The link was not followed.
  EXPECT_EQ(accessOf("/etc/hostname").find(AclTag::User, kNobody), nullptr);

  // A file moved in since gets its entry at the next grant.
  writeFile(m + "/sub/new.mp4", 0600);
  EXPECT_FALSE(ReadableBy(kNobody, m + "/sub/new.mp4"));
  options.record = nullptr;
  ASSERT_TRUE(grantServiceReadPathsTracked({m}, options).ok());
  EXPECT_TRUE(ReadableBy(kNobody, m + "/sub/new.mp4"));

  // Removal takes every entry of the service off both trees; a recorded
  // grant whose folder is gone is skipped.
  std::vector<ManagedAccessGrant> all = run.Grants;
  all.push_back({dir / "removed-since", kGrantMediaLibraryRoot, "65534"});
  ASSERT_TRUE(removeManagedServiceAccess(all).ok());
  EXPECT_EQ(pathsNamingService(m), std::vector<std::string>{});
  EXPECT_EQ(pathsNamingService(M), std::vector<std::string>{});
  EXPECT_TRUE(defaultOf(m).empty());
  EXPECT_FALSE(ReadableBy(kNobody, m + "/a.mp4"));
  for (const auto& g : run.Grants) EXPECT_FALSE(servicePathHasAllowedACE(g.Path, kNobody).value()) << g.Path;
  // A second removal finds nothing to do.
  EXPECT_TRUE(removeManagedServiceAccess(all).ok());
}

TEST_P(LibraryAccessOnFs, HeldDownMasksStayAndDeniesAreKept) {
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  const std::string root = dir / "root";
  makeDir(root, 0755);
  writeFile(root + "/held", 0644);
  // The owner held group 100 down to read with the mask.
  ASSERT_EQ(std::system(("setfacl -m g:100:rw-,m::r-- '" + root + "/held'").c_str()), 0);
  LibraryAccessOptions options;
  options.owner = kOwner;
  ASSERT_TRUE(grantServiceReadPathsTracked({root}, options).ok());
  const platform::PosixAcl held = accessOf(root + "/held");
  EXPECT_EQ(held.find(AclTag::Mask)->perms, 4u);  // not raised to rw- as a recalculated mask would be
  EXPECT_EQ(platform::NamedUserEffective(held, kNobody), 4u);

  // A named entry without rights is the owner's deny: readiness and grant
  // both refuse, naming the root.
  const std::string denied = dir / "denied";
  makeDir(denied, 0755);
  ASSERT_EQ(std::system(("setfacl -m u:65534:--- '" + denied + "'").c_str()), 0);
  auto prepared = prepareServiceLibraryRoots({denied});
  ASSERT_TRUE(prepared.ok());
  auto ready = serviceLibraryRootsReady(*prepared);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(base::As<LibraryAccessError>(ready.error())->Stage, "grant_inspection");
  EXPECT_TRUE(base::Is(ready.error(), ErrServiceIdentityDenied));
  ServiceAccessGrants run = grantServiceReadPathsTracked({denied}, options);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(base::As<LibraryAccessError>(run.error())->Stage, "acl_write");
  EXPECT_TRUE(base::Is(run.error(), ErrServiceIdentityDenied));
  // The grant was recorded before the refusal, so removal reaches it.
  ASSERT_FALSE(run.Grants.empty());
  EXPECT_EQ(run.Grants.back().Path, denied);

  // A recorder that fails stops the run before the root is touched.
  const std::string other = dir / "other";
  makeDir(other, 0755);
  options.record = [](const ManagedAccessGrant&) { return base::Status(base::NewError("disk full")); };
  ServiceAccessGrants stopped = grantServiceReadPathsTracked({other}, options);
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(pathsNamingService(other), std::vector<std::string>{});
}

// A grant opens nothing its asker cannot read: the kernel is asked as the
// asker, so a folder whose own bits look open behind a closed parent is
// refused as well as a closed one, and the refused request changes
// nothing, the roots before it in the request included.
TEST_P(LibraryAccessOnFs, AGrantNeverOpensAFolderItsAskerCannotRead) {
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  constexpr uid_t kOther = 4343;  // another user, whose folders these are
  const std::string mine = dir / "mine";
  makeDir(mine, 0750);
  writeFile(mine + "/a.mp4", 0644);
  makeDir(mine + "/theirs", 0700, kOther);  // inside the asker's root, not the asker's to open
  writeFile(mine + "/theirs/b.mp4", 0644, kOther);
  makeDir(dir / "closed", 0700, kOther);
  makeDir(dir / "closed/open", 0755, kOther);
  makeDir(dir / "private", 0700, kOther);
  ASSERT_TRUE(ListableBy(kOther, dir / "private"));

  for (const std::string& refused : {dir / "private", dir / "closed/open"}) {
    SCOPED_TRACE(refused);
    const std::string before = platform::testutil::AclDump(dir.path());
    std::vector<ManagedAccessGrant> recorded;
    LibraryAccessOptions options;
    options.owner = kOwner;
    options.record = [&](const ManagedAccessGrant& g) {
      recorded.push_back(g);
      return base::Ok();
    };
    ServiceAccessGrants run = grantServiceReadPathsTracked({mine, refused}, options);
    ASSERT_FALSE(run.ok());
    const auto* e = base::As<LibraryAccessError>(run.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Stage, "root_classification");
    EXPECT_EQ(e->RootIndex, 2);
    EXPECT_EQ(e->RootPath, refused);
    EXPECT_TRUE(base::Is(run.error(), ErrAskerCannotReadRoot));
    EXPECT_EQ(run.error().Text(),
              "background service: library access root 2 of 2 (LOCAL_ACL_CAPABLE): the requesting user may not read "
              "and enter this folder (access: permission denied)");
    EXPECT_TRUE(recorded.empty());
    EXPECT_TRUE(run.Grants.empty());
    EXPECT_EQ(platform::testutil::AclDump(dir.path()), before);
  }

  // The asker's own root is granted; the other user's folder inside it,
  // and what it holds, stay closed to the service.
  LibraryAccessOptions options;
  options.owner = kOwner;
  ServiceAccessGrants run = grantServiceReadPathsTracked({mine}, options);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(ReadableBy(kNobody, mine + "/a.mp4"));
  EXPECT_EQ(accessOf(mine + "/theirs").find(AclTag::User, kNobody), nullptr);
  EXPECT_EQ(defaultOf(mine + "/theirs").find(AclTag::User, kNobody), nullptr);
  EXPECT_EQ(accessOf(mine + "/theirs/b.mp4").find(AclTag::User, kNobody), nullptr);
  ASSERT_TRUE(removeManagedServiceAccess(run.Grants).ok());
}

// Removal leaves nothing: every path that existed before the grant has
// the lists and owner it had (getfacl's whole output compared), and what
// the service made since is the owner's, naming the service nowhere.
TEST_P(LibraryAccessOnFs, RemovalLeavesTheTreeAsItWas) {
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  const std::string home = dir / "home-a";
  makeDir(home, 0700);
  makeDir(home + "/.local", 0755);
  makeDir(home + "/.local/share", 0700);
  const std::string data = home + "/.local/share/QUARN1";
  makeDir(data, 0700);
  writeFile(data + "/background-service.json", 0600);
  writeFile(data + "/catalogue.sqlite3", 0640);
  makeDir(data + "/developer-diagnostics", 0750);
  makeDir(data + "/shared", 0750);
  // The owner's own lists stay as the owner set them.
  ASSERT_EQ(std::system(("setfacl -m u:4444:r-x -d -m u:4444:r-x '" + data + "/shared'").c_str()), 0);
  const std::string media = dir / "media";
  makeDir(media, 0755);
  makeDir(media + "/films", 0700);
  writeFile(media + "/films/a.mkv", 0600);
  writeFile(media + "/b.mp4", 0644);
  const std::string before = platform::testutil::AclDump(dir.path());

  LibraryAccessOptions options;
  options.owner = kOwner;
  options.ownerHome = home;
  ServiceAccessGrants runtime = grantServiceRuntimeAccess(data, options);
  ASSERT_TRUE(runtime.ok()) << runtime.error().Text();
  ServiceAccessGrants roots = grantServiceReadPathsTracked({media}, options);
  ASSERT_TRUE(roots.ok()) << roots.error().Text();
  ASSERT_NE(platform::testutil::AclDump(dir.path()), before);

  // The service at work: a report and a folder of its own, the state file
  // replaced (so now its own), and the owner's new file beside them.
  const std::string script = "umask 077; cd '" + data + "' && echo r > developer-diagnostics/report.json && " +
                             "mkdir cache && echo c > cache/c && echo s > state.tmp && mv state.tmp background-service.json";
  std::ofstream(dir / "service-work.sh") << script << "\n";
  ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh '" + (dir / "service-work.sh") + "'").c_str()), 0);
  std::filesystem::remove(dir / "service-work.sh");
  writeFile(data + "/owner-new", 0600);
  ASSERT_EQ(ownerOf(data + "/background-service.json"), kNobody);

  std::vector<ManagedAccessGrant> all = runtime.Grants;
  all.insert(all.end(), roots.Grants.begin(), roots.Grants.end());
  ASSERT_TRUE(removeManagedServiceAccess(all).ok());

  for (const std::string& made : {data + "/developer-diagnostics/report.json", data + "/cache", data + "/cache/c",
                                  data + "/background-service.json", data + "/owner-new"}) {
    EXPECT_EQ(ownerOf(made), kOwner) << made;
    EXPECT_EQ(accessOf(made).find(AclTag::User, kNobody), nullptr) << made;
    EXPECT_EQ(defaultOf(made).find(AclTag::User, kNobody), nullptr) << made;
  }
  EXPECT_TRUE(ReadableBy(kOwner, data + "/developer-diagnostics/report.json"));
  EXPECT_FALSE(ReadableBy(kNobody, data + "/background-service.json"));
  // The state file was made again since; set back as it was, the tree's
  // lists read the same as before the grant.
  ASSERT_EQ(::chmod((data + "/background-service.json").c_str(), 0600), 0);
  ASSERT_EQ(std::system(("setfacl -b '" + data + "/background-service.json'").c_str()), 0);
  std::filesystem::remove(data + "/developer-diagnostics/report.json");
  std::filesystem::remove_all(data + "/cache");
  std::filesystem::remove(data + "/owner-new");
  EXPECT_EQ(platform::testutil::AclDump(dir.path()), before);
}

TEST_P(LibraryAccessOnFs, TheDataFolderIsSharedWithTheServiceAndItsAncestorsPassable) {
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  const std::string home = dir / "home-a";
  makeDir(home, 0700);  // a private home: the service must be let through
  makeDir(home + "/.local", 0755);
  makeDir(home + "/.local/share", 0700);
  makeDir(home + "/.local/share/Zelvane", 0700);
  const std::string data = home + "/.local/share/Zelvane/QUARN1";
  makeDir(data, 0700);
  writeFile(data + "/catalogue.sqlite3", 0600);
  makeDir(data + "/diagnostics", 0700);

  EXPECT_FALSE(serviceRuntimeAccessReady(data).value());
  LibraryAccessOptions options;
  options.ownerHome = home;
  ServiceAccessGrants run = grantServiceRuntimeAccess(data, options);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  // Only the ancestors the service could not pass, inside the home.
  EXPECT_EQ(run.Grants, (std::vector<ManagedAccessGrant>{{home, kGrantProfileAncestor, "65534"},
                                                        {home + "/.local/share", kGrantProfileAncestor, "65534"},
                                                        {home + "/.local/share/Zelvane", kGrantProfileAncestor, "65534"},
                                                        {data, kGrantProfileData, "65534"}}));
  EXPECT_EQ(platform::NamedUserEffective(accessOf(home), kNobody), 1u);
  EXPECT_FALSE(ListableBy(kNobody, home));
  EXPECT_FALSE(servicePathHasAllowedACE("/tmp", kNobody).value());
  EXPECT_FALSE(servicePathHasAllowedACE(dir.base(), kNobody).value());
  EXPECT_TRUE(serviceRuntimeAccessReady(data).value());

  EXPECT_TRUE(ReadableBy(kNobody, data + "/catalogue.sqlite3"));
  EXPECT_FALSE(ReadableBy(65533, data + "/catalogue.sqlite3"));
  // What the service makes there is the owner's too, and nobody else's.
  ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'umask 077; echo x > \"" + data +
                         "/diagnostics/from-service\"'")
                            .c_str()),
            0);
  EXPECT_TRUE(ReadableBy(kOwner, data + "/diagnostics/from-service"));
  EXPECT_FALSE(ReadableBy(65533, data + "/diagnostics/from-service"));

  const DetailValue evidence = serviceRuntimeAccessEvidence(data);
  EXPECT_NE(evidence.JSON.find("\"pathClass\":\"PROFILE_DATA\""), std::string::npos) << evidence.JSON;
  EXPECT_NE(evidence.JSON.find("\"type\":\"ALLOW\""), std::string::npos);

  // Removal: ancestors lose their own entry only; the data tree every entry.
  ASSERT_EQ(std::system(("setfacl -m u:65534:r-x '" + home + "/.local'").c_str()), 0);  // not ours to take
  ASSERT_TRUE(removeManagedServiceAccess(run.Grants).ok());
  EXPECT_EQ(pathsNamingService(data), std::vector<std::string>{});
  EXPECT_FALSE(servicePathHasAllowedACE(home, kNobody).value());
  EXPECT_TRUE(servicePathHasAllowedACE(home + "/.local", kNobody).value());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LibraryAccessOnFs, ::testing::Values("ext4", "tmpfs"));

}  // namespace
}  // namespace zelvane::hostservice
