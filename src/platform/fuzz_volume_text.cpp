// The system texts behind volume identities on arbitrary bytes (the first
// byte picks the parser):
//   0: a mount table: every entry it yields, written back as a mountinfo
//      line with its fields escaped again, parses to the same entry;
//   1: a mountinfo field: unescaping never grows it, and undoes the
//      kernel's octal escaping of any bytes;
//   2: a udev label or link name: unescaping never grows it, and undoes
//      udev's "\xHH" escaping of any bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "platform/volume.h"

using namespace zelvane;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("volume text", what); }

// The kernel's escaping of a mountinfo field: space, tab, line feed and
// backslash as three octal digits.
std::string escapeMount(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out.push_back('\\');
      for (int shift : {6, 3, 0}) out.push_back(static_cast<char>('0' + ((c >> shift) & 7)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// udev's escaping, here of every byte that is not a letter or a digit.
std::string escapeUdev(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back("0123456789abcdef"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

bool sameEntry(const platform::MountEntry& a, const platform::MountEntry& b) {
  return a.id == b.id && a.parentId == b.parentId && a.major == b.major && a.minor == b.minor && a.root == b.root &&
         a.mountPoint == b.mountPoint && a.fsType == b.fsType && a.source == b.source;
}

void checkMountTable(std::string_view text) {
  for (const platform::MountEntry& m : platform::ParseMountInfo(text)) {
    if (m.root.empty() || m.mountPoint.empty() || m.fsType.empty() || m.source.empty()) {
      fail("an entry has an empty field");
    }
    std::string line = std::to_string(m.id) + " " + std::to_string(m.parentId) + " " + std::to_string(m.major) + ":" +
                       std::to_string(m.minor) + " " + escapeMount(m.root) + " " + escapeMount(m.mountPoint) +
                       " rw shared:1 - " + escapeMount(m.fsType) + " " + escapeMount(m.source) + " rw";
    auto again = platform::ParseMountInfo(line);
    if (again.size() != 1 || !sameEntry(again[0], m)) fail("an entry does not survive being written back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"mountinfo",
         base::FuzzSelect(0,
                          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                          "35 22 0:31 /home /mnt/with\\040space rw - btrfs /dev/mapper/a\\134b rw,ssd\n"
                          "40 22 0:40 / /net rw master:2 opt:3 - nfs4 srv:/export rw\n"
                          "bad line\n41 22 8:17 / /media/u/USB\\011STICK rw - vfat /dev/sdb1 rw")},
        {"mount-field", base::FuzzSelect(1, "/mnt/a\\040b\\011c\\012d\\134e\\400\\0")},
        {"udev-label", base::FuzzSelect(2, "USB\\x20STICK\\x2fa\\xZZ\\x4")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkMountTable(in);
      break;
    case 1:
      if (platform::UnescapeMountField(in).size() > in.size()) fail("a mount field grows when unescaped");
      if (platform::UnescapeMountField(escapeMount(in)) != in) fail("a mount field's escaping is not undone");
      break;
    case 2:
      if (platform::UnescapeUdevText(in).size() > in.size()) fail("a udev text grows when unescaped");
      if (platform::UnescapeUdevText(escapeUdev(in)) != in) fail("a udev text's escaping is not undone");
      break;
  }
  return 0;
}
