/*
 * Tests the access list code at two levels. The first tests work on lists built by hand and need
 * no files. The AclOnFs tests run once for each named file system: they grant a folder to one
 * user, create entries in it through the base helpers and the confinement layer, then check both
 * the stored list and what other uids can really open. Those need root and skip themselves without
 * it, or when the test folder can't be set up. Nothing here narrows the granted users, so each
 * named user entry stays in effect.
 */
#include "platform/acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/fs.h"
#include "platform/confine.h"
#include "platform/creation_mode.h"
#include "platform/testutil/acl_fs.h"

namespace zelvane::platform {
namespace {

using testutil::AclTestFolder;
using testutil::kNobody;
using testutil::ListableBy;
using testutil::ReadableBy;

constexpr unsigned kOther = 65533;  // a uid no list names

base::Fd openDir(const std::string& p) { return base::Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A folder granted as a library root would be: nobody r-x, inherited.
void grantFolder(const std::string& p, unsigned perms) {
  base::Fd fd = openDir(p);
  // An ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(fd.valid());
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  auto access = ReadAccessAcl(fd.get(), p);
  ASSERT_TRUE(access.ok()) << access.error().Text();
  // The access list lets the user into the folder itself; the default list written below is what
  // new entries inherit.
  auto wa = WriteAccessAcl(fd.get(), WithNamedUser(*access, kNobody, perms, st.st_mode), p);
  ASSERT_TRUE(wa.ok()) << wa.error().Text();
  auto def = ReadDefaultAcl(fd.get(), p);
  ASSERT_TRUE(def.ok());
  // Group and other bits are cleared from the mode, so a folder of 0755 without a default list
  // gets one with 0 for group and other, 5 for the user and a mask of 5.
  auto w = WriteDefaultAcl(fd.get(), WithNamedUser(*def, kNobody, perms, st.st_mode & ~0077), p);
  ASSERT_TRUE(w.ok()) << w.error().Text();
}

// A failed read gives an empty list, which the checks then see as missing entries.
PosixAcl aclOf(const std::string& p) {
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  auto a = ReadAccessAcl(fd.get(), p);
  return a.ok() ? *a : PosixAcl{};
}

TEST(Acl, NamedEntryRaisesTheMaskOnlyByItsOwnRights) {
  struct Case {
    const char* name;
    PosixAcl before;
    unsigned perms;
    unsigned wantMask;
  };
  // Group 100 holds 6 but the mask of 4 lets only read through. Granting 5 makes the mask 4 | 5 =
  // 5, and 6 & 5 is still 4, as the loop checks.
  const PosixAcl heldDown{{{AclTag::UserObj, 0, 7}, {AclTag::GroupObj, 0, 7}, {AclTag::Group, 100, 6},
                           {AclTag::Mask, 0, 4}, {AclTag::Other, 0, 0}}};
  const PosixAcl minimal{{{AclTag::UserObj, 0, 6}, {AclTag::GroupObj, 0, 4}, {AclTag::Other, 0, 0}}};
  const Case cases[] = {
      {"held-down mask stays held for the group", heldDown, 5, 5},
      {"no mask: the group entry's rights plus the entry", minimal, 1, 5},
      {"empty list starts from the mode", PosixAcl{}, 4, 4 | 1},
  };
  for (const Case& c : cases) {
    // Only the empty list draws on the mode: 0751 gives a group entry of 5, and 5 | 4 makes the
    // mask 5. The other two already hold their base entries.
    const PosixAcl got = WithNamedUser(c.before, kNobody, c.perms, 0751);
    ASSERT_NE(got.find(AclTag::Mask), nullptr) << c.name;
    EXPECT_EQ(got.find(AclTag::Mask)->perms, c.wantMask) << c.name;
    EXPECT_EQ(NamedUserEffective(got, kNobody), c.perms) << c.name;
    if (const AclEntry* g = got.find(AclTag::Group, 100)) {
      EXPECT_EQ(g->perms & got.find(AclTag::Mask)->perms, 4u) << c.name;
    }
  }
  // Taken off again: the mask goes with the last named entry.
  const PosixAcl back = WithoutNamedUser(WithNamedUser(minimal, kNobody, 5, 0640), kNobody);
  // Equality includes order; it holds because the user and mask entries were added at the end and
  // are both gone again.
  EXPECT_EQ(back, minimal);
  // An entry without rights reads as present with none: the deny.
  EXPECT_EQ(NamedUserEffective(WithNamedUser(minimal, kNobody, 0, 0640), kNobody), 0u);
}

TEST(Acl, AllowsFollowsTheKernelsOrder) {
  struct stat st {};
  st.st_uid = 1000;
  st.st_gid = 1000;
  // The list has all three base entries, so these mode bits are not consulted; only the owner and
  // group of st count.
  st.st_mode = S_IFREG | 0640;
  const PosixAcl acl{{{AclTag::UserObj, 0, 6}, {AclTag::User, 2000, 6}, {AclTag::GroupObj, 0, 4},
                      {AclTag::Group, 3000, 0}, {AclTag::Mask, 0, 4}, {AclTag::Other, 0, 4}}};
  struct Case {
    AclPrincipal who;
    bool canRead, canWrite;
  };
  const Case cases[] = {
      {{1000, {1000}}, true, true},    // the owner: user::
      {{2000, {2000}}, true, false},   // named, masked to r--
      {{4000, {1000}}, true, false},   // owning group
      {{4000, {3000}}, false, false},  // a matching group entry without rights refuses, other does not apply
      {{4000, {4000}}, true, false},   // other
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AclAllows(acl, st, c.who, kAclRead), c.canRead) << c.who.uid;
    EXPECT_EQ(AclAllows(acl, st, c.who, kAclWrite), c.canWrite) << c.who.uid;
  }
}

// The parameter is the file system name handed to AclTestFolder, whose path is empty when it could
// not provide a folder.
class AclOnFs : public ::testing::TestWithParam<const char*> {};

TEST_P(AclOnFs, PrivateFilesInAGrantedFolderStayReadableByTheServiceOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another uid";
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  // 5 is r-x: enough to list folders and read files, with no right to write.
  grantFolder(dir.path(), 5);
  // A group the folder's default list also names gets no more than the
  // private mode allows.
  ASSERT_EQ(std::system(("setfacl -d -m g:65533:rwx '" + dir.path() + "'").c_str()), 0);

  // The base helpers, through the hook.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "state.json", base::AsBytes(std::string("{}")), 0600).ok());
  // Each new folder inherits the default list as its own, so the grant reaches files made further
  // down.
  ASSERT_TRUE(base::MakeDirs(dir / "sub/deeper", 0700).ok());
  {
    // O_EXCL makes sure the file is new, since only a created file inherits the default list.
    auto f = base::File::Open(dir / "sub/deeper/made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Write(base::AsBytes(std::string("x"))).err == base::Error());
    // Setting 0600 again clears the mask, so this checks that base::Fchmod brings the entry back
    // into effect.
    ASSERT_EQ(base::Fchmod(f->fd(), 0600), 0);
  }
  // The confinement layer.
  auto root = ConfinedRoot::Open(dir.path());
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->MakeDirs("store/inner", 0700).ok());
  {
    auto f = root->OpenFile("store/inner/blob", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f.ok());
  }
  auto top = root->OpenDir("");
  ASSERT_TRUE(top.ok());
  // The mode is wide open on purpose: the umask decides what is left for others, and the check
  // further down computes it.
  ASSERT_TRUE(MakeDirIn(*top, "restored", 0777).ok());

  for (const char* rel : {"state.json", "sub/deeper/made", "store/inner/blob"}) {
    EXPECT_TRUE(ReadableBy(kNobody, dir / rel)) << rel;
    EXPECT_FALSE(ReadableBy(kOther, dir / rel)) << rel;
    // Files keep no execute right for the service.
    const PosixAcl acl = aclOf(dir / rel);
    // The inherited 5 loses execute because 0600 gives the owner none, which leaves 4.
    EXPECT_EQ(NamedUserEffective(acl, kNobody), kAclRead) << rel;
    const AclEntry* g = acl.find(AclTag::GroupObj);
    ASSERT_NE(g, nullptr);
    // The group entry is read from the list because the group bits in the file's mode would show
    // the mask.
    EXPECT_EQ(g->perms, 0u) << rel;
    // The number 65533 is used as a group id here, the one setfacl named above. Its rwx is cut to
    // the group bits of 0600: 7 & 0 = 0.
    const AclEntry* named = acl.find(AclTag::Group, kOther);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->perms, 0u) << rel;
  }
  for (const char* rel : {"sub/deeper", "store/inner"}) {
    EXPECT_TRUE(ListableBy(kNobody, dir / rel)) << rel;
    EXPECT_FALSE(ListableBy(kOther, dir / rel)) << rel;
  }
  // A folder made for restored media keeps its mode's bits for others.
  EXPECT_TRUE(ListableBy(kNobody, dir / "restored"));
  // With a umask of 022 the mode leaves others 5 and the folder can be listed; with 077 it leaves
  // 0 and it can't.
  EXPECT_EQ(ListableBy(kOther, dir / "restored"), (0777 & ~ProcessUmask() & 05) == 05);

  // A plain fchmod silences the inherited entry: the helper is what keeps it.
  {
    base::Fd fd(::open((dir / "state.json").c_str(), O_RDONLY | O_CLOEXEC));
    // On a file with a mask, fchmod writes the group bits into the mask. The user's entry still
    // holds 4, but 4 & 0 leaves nothing.
    ASSERT_EQ(::fchmod(fd.get(), 0600), 0);
  }
  EXPECT_FALSE(ReadableBy(kNobody, dir / "state.json"));
  {
    base::Fd fd(::open((dir / "state.json").c_str(), O_RDONLY | O_CLOEXEC));
    // The entry itself was never lost, so the helper only has to raise the mask to 4 again.
    ASSERT_EQ(base::Fchmod(fd.get(), 0600), 0);
  }
  EXPECT_TRUE(ReadableBy(kNobody, dir / "state.json"));
}

TEST_P(AclOnFs, RestoredMediaKeepsItsModesBitsAndFilesWithoutListsAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another uid";
  AclTestFolder dir(GetParam());
  if (dir.path().empty()) GTEST_SKIP() << dir.skipReason();
  ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir((dir / "granted").c_str(), 0755), 0);
  grantFolder(dir / "granted", 5);
  for (const char* rel : {"plain/f", "granted/f"}) {
    // Both files start private and are opened up afterwards, the order in which the mode given to
    // Fchmod must win over the one used at creation.
    auto f = base::File::Open(dir / rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f.ok());
    // In the granted folder 0644 gives group and other 4 each, cuts the user's 5 to 4 and makes
    // the mask 4.
    ASSERT_EQ(base::Fchmod(f->fd(), 0644), 0);
  }
  // The plain folder has no default list, so its file must not gain named entries, and its mode
  // must be exactly the one set.
  EXPECT_FALSE(aclOf(dir / "plain/f").extended());
  struct stat st;
  ASSERT_EQ(::stat((dir / "plain/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const PosixAcl granted = aclOf(dir / "granted/f");
  EXPECT_EQ(granted.find(AclTag::GroupObj)->perms, kAclRead);
  // The default list gave others nothing, so this right can only come from the mode.
  EXPECT_EQ(granted.find(AclTag::Other)->perms, kAclRead);
  EXPECT_TRUE(ReadableBy(kOther, dir / "granted/f"));
  EXPECT_TRUE(ReadableBy(kNobody, dir / "granted/f"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AclOnFs, ::testing::Values("ext4", "tmpfs"));

}  // namespace
}  // namespace zelvane::platform
