/*
 * Runs the examiner against a small system tree built in a temporary folder, so mounts, udev data
 * and removable flags are the same on any machine. The fixture lays out the tree before each test,
 * and most tests then ask for one path and compare the identity field by field. The listing test
 * checks that both entry points agree. The last tests leave the fixture: they use broken or
 * rootless mount tables, the running system, and the mount table parser alone.
 */
#include "rootid/rootid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testutil/tempdir.h"
#include "platform/volume.h"

namespace zelvane::rootid {
namespace {

namespace fs = std::filesystem;
using platform::testutil::TempDir;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}
// The target is stored as given, so a relative one is resolved from the folder of the link itself.
void link(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Partly upper case, so the expected ids show that the UUID is lower-cased; the inner one is
// already lower case and can be compared as it stands.
constexpr const char* kRootUUID = "0A1B2C3D-AAAA-4BBB-8CCC-0123456789AB";
constexpr const char* kInnerUUID = "c0ffee00-0000-4000-8000-000000000002";

// A system tree with the fixture mount table, udev links and data for some
// of its disks, and the sysfs removable flags.
class Fixture : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string r = sys.path();
    fs::create_directories(r + "/proc/self");
    fs::copy_file(std::string(ZELVANE_TESTDATA) + "/mountinfo.txt", r + "/proc/self/mountinfo");
    // Empty regular files take the place of device nodes, which only root could create.
    for (const char* d : {"sda1", "sdb1", "sdb2", "sdc1", "sr0"}) put(r + "/dev/" + d, "");
    link("../../sda1", r + "/dev/disk/by-uuid/" + kRootUUID);
    link("../../sdb2", r + "/dev/disk/by-uuid/" + kInnerUUID);
    // The link name carries the space as the escape \x20; the tests expect the label with a real
    // space.
    link("../../sda1", r + "/dev/disk/by-label/Root\\x20Disk");
    // Named by device number, 8:17, the same number that the sysfs link below ties to sdb1. The
    // plain label and the encoded one differ on purpose, to show which is used.
    put(r + "/run/udev/data/b8:17", "S:disk/by-uuid/1234-ABCD\nE:ID_FS_UUID=1234-ABCD\nE:ID_FS_LABEL=USB_STICK\n"
                                    "E:ID_FS_LABEL_ENC=USB\\x20STICK\nE:ID_FS_TYPE=vfat\n");
    struct Disk {
      const char* dev;
      const char* path;
      const char* removable;
    };
    for (const Disk& d : {Disk{"8:1", "pci0/sda/sda1", "0"}, Disk{"8:17", "usb1/sdb/sdb1", "1"},
                          Disk{"8:18", "usb1/sdb/sdb2", "1"}, Disk{"8:33", "pci0/sdc/sdc1", "0"}}) {
      const std::string dir = r + "/sys/devices/" + d.path;
      put(dir + "/partition", "1\n");
      // The flag belongs to the whole disk, so it goes in the partition's parent folder: sdb1 and
      // sdb2 share the one in usb1/sdb.
      put(fs::path(dir).parent_path().string() + "/removable", std::string(d.removable) + "\n");
      link(std::string("../../devices/") + d.path, r + "/sys/dev/block/" + d.dev);
    }
    for (const char* mp : {"/media/user/USB STICK/Films", "/media/user/USB STICK/inner", "/mnt/nas", "/media/cdrom",
                           "/media/My Disk", "/srv/bind/etc", "/mnt/home", "/data", "/srv/share", "/tmp", "/etc"}) {
      fs::create_directories(r + mp);
    }
    // Resolved from /media, so "/media/link" leads to "/media/user/USB STICK".
    link("user/USB STICK", r + "/media/link");
    // A btrfs mount shows an anonymous device number in the table; only the
    // st_rdev of its source node finds its disk. That needs a real node.
    haveNode = ::geteuid() == 0 && ::mknod((r + "/dev/sdd1").c_str(), S_IFBLK | 0600, makedev(8, 49)) == 0;
    put(r + "/run/udev/data/b8:49", "E:ID_FS_UUID=B7B7B7B7-0000-4000-8000-000000000049\nE:ID_FS_TYPE=btrfs\n");
  }

  // A failure is reported with its path and gives an empty Identity, so the calling test runs on
  // instead of reading a missing value.
  Identity forPath(const std::string& p) {
    auto id = Examiner(sys.path()).ForPath(p);
    EXPECT_TRUE(id.ok()) << p << ": " << (id.ok() ? "" : id.error().Text());
    return id.ok() ? *id : Identity{};
  }

  TempDir sys;
  bool haveNode = false;
};

TEST_F(Fixture, RemovableVolumeFromUdevData) {
  // new.mp4 is not created by the fixture: a path that does not exist yet still gets the volume of
  // its nearest existing folder, with the missing name kept in the relative part.
  const Identity id = forPath("/media/user/USB STICK/Films/new.mp4");
  EXPECT_EQ(id.VolumeID, "linux-uuid:1234-abcd");
  EXPECT_EQ(id.VolumeSerialID, "linux:1234-abcd:vfat");
  // The space comes from the encoded label; the plain one would read "USB_STICK".
  EXPECT_EQ(id.VolumeLabel, "USB STICK");
  EXPECT_EQ(id.DriveKind, "removable");
  EXPECT_EQ(id.MountPoint, "/media/user/USB STICK");
  EXPECT_EQ(id.VolumeRelative, "Films\\new.mp4");
  EXPECT_GT(id.VolumeCapacity, 0u);

  EXPECT_EQ(forPath("/media/user/USB STICK").VolumeRelative, ".");
  EXPECT_EQ(forPath("/media/user/USB STICK/").VolumeRelative, ".");
  // Through a link: the real path decides.
  const Identity viaLink = forPath("/media/link/Films");
  EXPECT_EQ(viaLink.MountPoint, "/media/user/USB STICK");
  EXPECT_EQ(viaLink.VolumeRelative, "Films");
}

TEST_F(Fixture, VolumeRelativeNamesMustBeRepresentable) {
  // A "\\" inside a name on disk must not read as a separator: "a\\b" and
  // "a/b" would get one relative path.
  EXPECT_EQ(forPath("/media/user/USB STICK/Films/a/b").VolumeRelative, "Films\\a\\b");
  // A drive-like name is a problem only at the top of the volume, where the relative path would
  // begin with it; the same name directly on the stick is refused below.
  EXPECT_EQ(forPath("/media/user/USB STICK/Films/C:x").VolumeRelative, "Films\\C:x");
  struct Case {
    const char* path;
    const char* want;
  };
  // In the first two cases the backslash is part of a single name on disk, once inside a folder
  // and once at the top.
  for (const Case& c : {Case{"/media/user/USB STICK/Films/a\\b", "paths: name contains a backslash"},
                        Case{"/media/user/USB STICK/\\Films", "paths: name contains a backslash"},
                        Case{"/media/user/USB STICK/C:x", "paths: top-level name looks like a drive"},
                        Case{"/media/user/USB STICK/bad\xff", "paths: path is not valid UTF-8 text"}}) {
    auto id = Examiner(sys.path()).ForPath(c.path);
    ASSERT_FALSE(id.ok()) << c.path;
    EXPECT_EQ(id.error().Text(), std::string("root identity: volume relative path: ") + c.want) << c.path;
  }
}

TEST_F(Fixture, RelativePathsAreRefused) {
  // From the fixture's root "media" and "./media/cdrom" do exist, so resolving them against the
  // working folder would succeed and the refusal would be missed.
  ASSERT_EQ(::chdir(sys.path().c_str()), 0);
  for (const char* rel : {"", ".", "media", "./media/cdrom"}) {
    auto id = Examiner(sys.path()).ForPath(rel);
    ASSERT_FALSE(id.ok()) << rel;
    EXPECT_EQ(id.error(), ErrPathNotAbsolute) << rel;
    EXPECT_EQ(id.error().Text(), "root identity: path is not absolute");
  }
  // Steps out of the temporary folder before the fixture is torn down.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(Fixture, NestedMountWinsByLongestPrefix) {
  // "/", the stick and "inner" all hold this path; the longest mount point must win, and the
  // relative part starts below it.
  const Identity id = forPath("/media/user/USB STICK/inner/a/b");
  EXPECT_EQ(id.VolumeID, std::string("linux-uuid:") + kInnerUUID);
  EXPECT_EQ(id.VolumeSerialID, std::string("linux:") + kInnerUUID + ":ext4");
  EXPECT_EQ(id.DriveKind, "removable");
  EXPECT_EQ(id.MountPoint, "/media/user/USB STICK/inner");
  EXPECT_EQ(id.VolumeRelative, "a\\b");
}

TEST_F(Fixture, SystemVolumeFromUdevLinks) {
  const Identity id = forPath("/etc/passwd");
  EXPECT_EQ(id.VolumeID, "linux-uuid:0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab");
  EXPECT_EQ(id.VolumeSerialID, "linux:0a1b2c3d-aaaa-4bbb-8ccc-0123456789ab:ext4");
  EXPECT_EQ(id.VolumeLabel, "Root Disk");
  EXPECT_EQ(id.DriveKind, "fixed");
  EXPECT_EQ(id.MountPoint, "/");
  EXPECT_EQ(id.VolumeRelative, "etc\\passwd");
  // At "/" nothing is left after the leading slash, which gives ".".
  EXPECT_EQ(forPath("/").VolumeRelative, ".");
}

TEST_F(Fixture, BindMountsOfTheWholeVolumeShareOneRepresentative) {
  // The path runs through the mount at /srv/bind, but "/" shows the same folder of the same file
  // system and sorts first, so it is the mount point reported.
  const Identity bound = forPath("/srv/bind/etc");
  EXPECT_EQ(bound.MountPoint, "/");
  EXPECT_EQ(bound.VolumeRelative, "etc");
  EXPECT_EQ(bound.VolumeID, forPath("/").VolumeID);
  // A bind mount of a subfolder is a volume of its own, with the same ids.
  const Identity home = forPath("/mnt/home/user");
  // The mounted folder is part of the bind key, so this mount is not merged with "/", although the
  // ids come from the same UUID.
  EXPECT_EQ(home.MountPoint, "/mnt/home");
  EXPECT_EQ(home.VolumeRelative, "user");
  EXPECT_EQ(home.VolumeID, bound.VolumeID);
}

TEST_F(Fixture, NetworkSharesUseTheirSource) {
  const Identity nfs = forPath("/mnt/nas/films");
  // Prefix, source and type are joined by colons, and the source has a colon of its own, so the
  // string is not meant to be split at them.
  EXPECT_EQ(nfs.VolumeSerialID, "linux:nas.local:/export/media:nfs4");
  EXPECT_EQ(nfs.VolumeID, nfs.VolumeSerialID);
  EXPECT_EQ(nfs.DriveKind, "network");
  EXPECT_EQ(nfs.VolumeCapacity, 0u);
  EXPECT_EQ(nfs.VolumeRelative, "films");
  const Identity smb = forPath("/srv/share");
  // The double slash belongs to the source "//server/share", directly after the prefix "linux:".
  EXPECT_EQ(smb.VolumeID, "linux://server/share:cifs");
  EXPECT_EQ(smb.DriveKind, "network");
}

TEST_F(Fixture, OpticalTmpfsAndDisksWithoutUUID) {
  const Identity cd = forPath("/media/cdrom/track");
  EXPECT_EQ(cd.DriveKind, "other");
  EXPECT_EQ(cd.VolumeID, "");
  // tmpfs is neither block-backed nor a network share, so it keeps its own mount point and has no
  // ids; the listing leaves it out.
  const Identity tmp = forPath("/tmp/x");
  EXPECT_EQ(tmp.DriveKind, "other");
  EXPECT_EQ(tmp.VolumeID, "");
  EXPECT_EQ(tmp.VolumeSerialID, "");
  EXPECT_EQ(tmp.MountPoint, "/tmp");
  // No UUID: empty ids, never the device name the next drive would take.
  const Identity bare = forPath("/media/My Disk/f");
  EXPECT_EQ(bare.VolumeID, "");
  EXPECT_EQ(bare.VolumeSerialID, "");
  EXPECT_EQ(bare.DriveKind, "fixed");
  EXPECT_EQ(bare.MountPoint, "/media/My Disk");
}

TEST_F(Fixture, BtrfsIsMatchedByTheSourceNode) {
  // Without the node the source cannot lead to device 8:49, so there would be nothing to check.
  if (!haveNode) GTEST_SKIP() << "block device nodes need root";
  const Identity id = forPath("/data/x");
  EXPECT_EQ(id.VolumeID, "linux-uuid:b7b7b7b7-0000-4000-8000-000000000049");
  EXPECT_EQ(id.VolumeSerialID, "linux:b7b7b7b7-0000-4000-8000-000000000049:btrfs");
}

TEST_F(Fixture, MountedVolumesListsDisksAndShares) {
  auto vols = Examiner(sys.path()).MountedVolumes();
  ASSERT_TRUE(vols.ok()) << vols.error().Text();
  std::vector<std::string> points;
  for (const Volume& v : *vols) {
    points.push_back(v.MountPoint);
    EXPECT_EQ(v.Identity.MountPoint, v.MountPoint);
    EXPECT_EQ(v.Identity.VolumeRelative, "");
  }
  // Byte order puts "My Disk" before "cdrom", as capitals sort before small letters. /tmp is
  // missing because it is no disk or share, and /srv/bind because "/" stands for it.
  std::vector<std::string> want = {"/", "/media/My Disk", "/media/cdrom", "/media/user/USB STICK",
                                   "/media/user/USB STICK/inner", "/mnt/home", "/mnt/nas", "/srv/share"};
  // "/data" sorts directly after "/", hence the second position.
  if (haveNode) want.insert(want.begin() + 1, "/data");
  EXPECT_EQ(points, want);
  // The same identity as ForPath gives for the volume root.
  for (const Volume& v : *vols) {
    Identity viaPath = forPath(v.MountPoint);
    // ForPath gives "." at a volume root while a listed volume leaves the field empty; with that
    // levelled, the comparison covers all the other fields, capacity included.
    viaPath.VolumeRelative = "";
    EXPECT_EQ(viaPath, v.Identity) << v.MountPoint;
  }
}

TEST(Examiner, FailuresOfTheMountTable) {
  // With no mount table in the tree both calls fail, each under its own prefix. Only the start of
  // the text is compared, since the rest is the underlying error.
  TempDir empty;
  auto vols = Examiner(empty.path()).MountedVolumes();
  ASSERT_FALSE(vols.ok());
  EXPECT_EQ(vols.error().Text().rfind("root identity: enumerate logical drives: ", 0), 0u) << vols.error().Text();
  auto id = Examiner(empty.path()).ForPath("/x");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text().rfind("root identity: volume information: ", 0), 0u);

  TempDir noRoot;
  fs::create_directories(noRoot.path() + "/proc/self");
  // This table has no mount at "/", so a path outside its other mounts belongs to no volume, which
  // is an error and not an empty identity.
  fs::copy_file(std::string(ZELVANE_TESTDATA) + "/mountinfo-no-root.txt", noRoot.path() + "/proc/self/mountinfo");
  auto none = Examiner(noRoot.path()).ForPath("/home/x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "root identity: path has no volume");
}

// Uses the free functions and so the running machine; ids and the listed volumes differ between
// machines and are not compared.
TEST(Examiner, RealSystemHasARootVolume) {
  auto id = ForPath("/");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->MountPoint, "/");
  EXPECT_EQ(id->VolumeRelative, ".");
  auto vols = MountedVolumes();
  ASSERT_TRUE(vols.ok());
}

TEST(MountInfo, UnescapesFieldsAndSkipsBadLines) {
  auto entries = platform::ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b\\011c rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "garbage line\n"
      "37 35 x:0 / /y rw - ext4 /dev/sda rw\n"
      "38 35 0:1 / /back\\134slash rw - tmpfs tmpfs rw\n");
  // Two of the four lines survive: the one without fields and the one whose major number is "x"
  // are dropped without failing the rest. The first line has two optional fields before the "-"
  // and the last has none, so the later fields must be found from the "-".
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].root, "/mnt1");
  // Octal escapes: \040 is a space, \011 a tab and, in the last entry, \134 a backslash.
  EXPECT_EQ(entries[0].mountPoint, "/mnt/a b\tc");
  EXPECT_EQ(entries[0].fsType, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
  EXPECT_EQ(entries[0].major, 98u);
  EXPECT_EQ(entries[1].mountPoint, "/back\\slash");
}

}  // namespace
}  // namespace zelvane::rootid
