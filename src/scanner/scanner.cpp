#include "scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/error.h"
#include "base/fault_seam.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/reparse.h"

namespace zelvane::scanner {
namespace {

base::FaultSeam walkFaults;

int injected(std::string_view op, std::string_view rel) { return walkFaults.Injected(op, rel); }

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder in byte order; false when it cannot be read.
bool readEntries(int dirfd, std::vector<Entry>& out) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      ok = errno == 0;
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    out.push_back(Entry{std::string(n), ent->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return ok;
}

bool sameMount(const platform::MountKey& a, const platform::MountKey& b) {
  if (a.hasMountId && b.hasMountId) return a.mountId == b.mountId;
  return a.dev == b.dev;
}

std::string_view extensionOf(std::string_view lowerName) {
  std::size_t dot = lowerName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : lowerName.substr(dot);
}

bool incompletePrior(const std::string& lower) {
  if (lower.starts_with(".zelvane-") && lower.ends_with(".bak.tmp")) return true;
  if (lower.ends_with(".restore.tmp")) return true;
  // The secure restore journal's own temporary.
  return lower.starts_with(".zelvane-restore-") && lower.ends_with(".tmp");
}

// The read test of a file that looks unchanged: open without following or
// blocking, still a regular file, one byte read (or the end reached), closed.
std::string_view readTest(int dirfd, const std::string& name, const std::string& rel) {
  int fault = injected("open", rel);
  if (fault != 0) return StatusInaccessible;
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return StatusInaccessible;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return StatusInaccessible;
  }
  char byte;
  ssize_t n;
  do {
    n = ::pread(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  const bool readOK = n >= 0;
  const bool closeOK = ::close(fd) == 0;
  return readOK && closeOK ? StatusSupportedStable : StatusSupportedChanging;
}

// Folders deeper than this many levels below the top of the walk keep no
// open descriptor: a frame's descriptor is closed when it falls out of the
// window and opened again (through "..", checked to be the same folder)
// once the walk comes back to it. So a tree of any depth costs a bounded
// number of descriptors.
constexpr std::size_t kOpenFolders = 16;

bool sameFolder(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

base::Fd openFolder(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return base::Fd(fd);
}

// One folder being walked: its entries, how far the walk has come, and the
// names already seen (for case twins). The walk keeps a stack of these in
// place of recursion, so no depth of tree can exhaust the thread's stack.
struct Frame {
  base::Fd fd;  // closed while the frame is deep below the window
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;            // in its parent; empty for the top
  std::size_t prefixLen = 0;   // of the shared path strings before this folder
  std::size_t lowerLen = 0;
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::unordered_set<std::string> seen;
};

struct Walk {
  const Scanner& scanner;
  const Snapshots* previous;
  platform::MountKey rootMount;
  ScanResult& out;
  std::vector<std::string> keys;  // each candidate's lower-cased path, for the final order
  std::vector<char> sideFile;     // each candidate's: listed in SideFiles
  std::vector<Frame> stack;
  std::string prefix, lowerPrefix;  // the relative path of the folder on top of the stack

  void add(std::string rel, std::string lowerRel, std::string_view status, std::string_view reason = {},
           Snapshot snap = {}) {
    out.Candidates.push_back(Candidate{std::move(rel), std::string(status), snap, std::string(reason)});
    keys.push_back(std::move(lowerRel));
    sideFile.push_back(0);
  }

  // Reads the folder open at fd and makes it the top of the walk; false
  // when it cannot be read.
  bool enter(base::Fd fd, std::string name, const std::string& rel, const std::string& lowerRel) {
    if (injected("readdir", rel) != 0) return false;
    Frame f;
    if (!readEntries(fd.get(), f.entries)) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    f.fd = std::move(fd);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.name = std::move(name);
    f.prefixLen = prefix.size();
    f.lowerLen = lowerPrefix.size();
    prefix = rel;
    lowerPrefix = lowerRel;
    stack.push_back(std::move(f));
    if (stack.size() > kOpenFolders + 1) stack[stack.size() - 1 - kOpenFolders].fd.reset();
    return true;
  }

  // Drops frames from index k on: the rest of their entries is not examined.
  void abandon(std::size_t k) {
    prefix.resize(stack[k].prefixLen);
    lowerPrefix.resize(stack[k].lowerLen);
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k), stack.end());
  }

  // Leaves the finished folder on top; its parent gets a descriptor again
  // if it had lost it.
  void leave() {
    Frame child = std::move(stack.back());
    stack.pop_back();
    prefix.resize(child.prefixLen);
    lowerPrefix.resize(child.lowerLen);
    if (stack.empty() || stack.back().fd.valid()) return;
    Frame& parent = stack.back();
    base::Fd up = openFolder(child.fd.get(), "..");
    if (up.valid() && sameFolder(up.get(), parent.dev, parent.ino)) {
      parent.fd = std::move(up);
      return;
    }
    // The child was moved during the walk. Find the folders again by name
    // from the nearest one still open, each checked to be the folder first
    // read; from the first that is not, the folders are no longer where
    // they were and the rest of them is skipped.
    std::size_t j = stack.size() - 1;
    while (!stack[j].fd.valid()) --j;  // the top of the walk is always open
    base::Fd cur;
    for (std::size_t k = j + 1; k < stack.size(); ++k) {
      base::Fd next = openFolder(cur.valid() ? cur.get() : stack[j].fd.get(), stack[k].name.c_str());
      if (!next.valid() || !sameFolder(next.get(), stack[k].dev, stack[k].ino)) {
        abandon(k);
        if (cur.valid()) stack.back().fd = std::move(cur);
        return;
      }
      cur = std::move(next);
    }
    stack.back().fd = std::move(cur);
  }

  // Walks everything below the folder entered first.
  void run() {
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.entries.size()) {
        leave();
        continue;
      }
      const Entry e = std::move(f.entries[f.next++]);
      const int dirfd = f.fd.get();
      const bool top = stack.size() == 1;
      std::string rel = top ? e.name : prefix + "\\" + e.name;
      if (auto s = paths::CheckName(e.name, top); !s.ok()) {
        std::string_view reason = ReasonInvalidUTF8;
        if (base::Is(s.error(), paths::ErrBackslashInName)) reason = ReasonBackslashInName;
        if (base::Is(s.error(), paths::ErrDriveLikeName)) reason = ReasonDriveLikeName;
        std::string shown = base::ReplaceInvalidUTF8(rel);
        std::string key = base::SimpleLower(shown);
        add(std::move(shown), std::move(key), StatusInaccessible, reason);
        continue;
      }
      // Simple lower-casing is also the case-twin fold.
      std::string lowerName = base::SimpleLower(e.name);
      std::string lowerRel = top ? lowerName : lowerPrefix + "\\" + lowerName;
      if (!f.seen.insert(lowerName).second) {
        add(std::move(rel), std::move(lowerRel), StatusInaccessible, ReasonCaseTwin);
        continue;
      }
      unsigned char type = e.type;
      struct stat st {};
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          add(std::move(rel), std::move(lowerRel), StatusInaccessible);
          continue;
        }
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK) {
        add(std::move(rel), std::move(lowerRel), StatusLinkSkipped);
      } else if (type == DT_DIR) {
        // May push a frame: f is not used after this.
        subfolder(dirfd, e.name, lowerName, std::move(rel), std::move(lowerRel));
      } else {
        file(dirfd, e.name, lowerName, std::move(rel), std::move(lowerRel), haveStat ? &st : nullptr);
      }
    }
  }

  void subfolder(int dirfd, const std::string& name, const std::string& lowerName, std::string rel,
                 std::string lowerRel) {
    if (lowerName == ".appledouble" || scanner.isIgnored(rel)) {
      add(std::move(rel), std::move(lowerRel), StatusIgnored);
      return;
    }
    base::Fd sub;
    int err = injected("opendir", rel);
    if (err == 0) {
      sub = openFolder(dirfd, name.c_str());
      if (!sub.valid()) err = errno;
    }
    if (!sub.valid()) {
      // A folder swapped for a link since it was listed: with O_DIRECTORY
      // the kernel answers ENOTDIR for a link, so look at the entry itself.
      bool link = err == ELOOP;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) link = S_ISLNK(st.st_mode);
      add(std::move(rel), std::move(lowerRel), link ? StatusLinkSkipped : StatusInaccessible);
      return;
    }
    auto key = platform::MountKeyOf(sub.get());
    if (!key.ok()) {
      add(std::move(rel), std::move(lowerRel), StatusInaccessible);
      return;
    }
    if (!sameMount(*key, rootMount)) {
      add(std::move(rel), std::move(lowerRel), StatusLinkSkipped, ReasonOtherMount);
      return;
    }
    if (!enter(std::move(sub), name, rel, lowerRel)) add(std::move(rel), std::move(lowerRel), StatusInaccessible);
  }
  // The entry is a regular file; st is its information (known when the
  // walk already had to look).
  static bool regular(int dirfd, const std::string& name, const struct stat* known, struct stat& st) {
    if (known) {
      st = *known;
    } else if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    return S_ISREG(st.st_mode);
  }

  void file(int dirfd, const std::string& name, const std::string& lower, std::string rel, std::string lowerRel,
            const struct stat* known) {
    if (lower == ".ds_store" || name.starts_with("._") || scanner.isIgnored(rel)) {
      add(std::move(rel), std::move(lowerRel), StatusIgnored);
      return;
    }
    if (incompletePrior(lower)) {
      add(std::move(rel), std::move(lowerRel), StatusIncompletePriorOperation);
      return;
    }
    const std::string_view ext = extensionOf(lower);
    if (ext == ".bak") {
      add(std::move(rel), std::move(lowerRel), StatusUnknownBackup);
      return;
    }
    if (ext.empty() || scanner.supportedExtensions().find(ext) == scanner.supportedExtensions().end()) {
      // A side file is looked at as a scanner supporting its extension
      // would: a regular file, examined without following a link.
      struct stat st {};
      const bool side = !ext.empty() && scanner.sideExtensions().contains(ext) && regular(dirfd, name, known, st);
      add(std::move(rel), std::move(lowerRel), StatusUnsupported);
      if (side) sideFile.back() = 1;
      return;
    }
    struct stat st {};
    if (!regular(dirfd, name, known, st)) {
      add(std::move(rel), std::move(lowerRel), StatusInaccessible);
      return;
    }
    Snapshot snap{static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    out.NewSnapshots[rel] = snap;
    std::string_view status = StatusSupportedChanging;
    if (previous) {
      auto it = previous->find(rel);
      if (it != previous->end() && it->second == snap) status = readTest(dirfd, name, rel);
    }
    add(std::move(rel), std::move(lowerRel), status, {}, snap);
  }
};

}  // namespace

Scanner New(const std::vector<std::string>& supported, const std::vector<std::string>& ignored,
            const std::vector<std::string>& side) {
  Scanner s;
  auto extensions = [](const std::vector<std::string>& raws, auto&& keep) {
    for (const std::string& raw : raws) {
      std::string ext = base::SimpleLower(base::TrimSpace(raw));
      if (ext.empty()) continue;
      if (ext.front() != '.') ext.insert(ext.begin(), '.');
      keep(std::move(ext));
    }
  };
  extensions(supported, [&](std::string ext) { s.supported.insert(std::move(ext)); });
  extensions(side, [&](std::string ext) {
    if (!s.supported.contains(ext)) s.side.insert(std::move(ext));
  });
  for (const std::string& raw : ignored) {
    auto form = paths::CanonicalRelative(raw);
    if (!form.ok() || form->empty() || *form == ".") continue;
    s.ignored.push_back(*form);
  }
  return s;
}

// Exact: names on disk are case-sensitive, so ".Zelvane" is a user's folder
// and never the hidden store.
bool Scanner::isIgnored(std::string_view rel) const {
  for (const std::string& ig : ignored) {
    if (rel == ig || (rel.size() > ig.size() && rel.starts_with(ig) && rel[ig.size()] == '\\')) return true;
  }
  return false;
}

ScanResult Scanner::Scan(const std::string& root, const Snapshots* previous) const {
  ScanResult result;
  result.Root = root;
  auto missing = [&] {
    result.Candidates = {Candidate{"", std::string(StatusMissingStorage), {}, {}}};
    return result;
  };
  // A root is an absolute path; a relative one is never resolved against
  // the working folder.
  if (root.empty() || root.front() != '/') return missing();
  const std::string abs = base::CleanPOSIX(root);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return missing();

  base::Fd rootFd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return result;
  auto key = platform::MountKeyOf(rootFd.get());
  if (!key.ok()) return result;

  Walk walk{*this, previous, *key, result, {}, {}, {}, {}, {}};
  if (previous) result.NewSnapshots.reserve(previous->size());
  if (!walk.enter(std::move(rootFd), "", "", "")) {
    result.Candidates.clear();
    return result;
  }
  walk.run();
  // By the lower-cased path, byte order (twins within a folder never
  // reach here, so ties are rare; stable keeps them in walk order).
  std::vector<std::size_t> order(result.Candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return walk.keys[a] < walk.keys[b]; });
  std::vector<Candidate> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) {
    if (walk.sideFile[i]) result.SideFiles.push_back(result.Candidates[i].RelativePath);
    sorted.push_back(std::move(result.Candidates[i]));
  }
  result.Candidates = std::move(sorted);
  return result;
}

namespace testhooks {
void SetFault(std::function<int(std::string_view, std::string_view)> fault) { walkFaults.Set(std::move(fault)); }
}  // namespace testhooks

}  // namespace zelvane::scanner
