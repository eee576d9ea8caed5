/*
 * Unpacks an FFmpeg build from an embedded ZIP into a folder named after its build id and digest,
 * and answers with the path of the ffmpeg inside. An installation is put together in a temporary
 * sibling folder, flushed, marked `.complete` and then renamed into place, so a half-written copy
 * does not appear under the target's name. The functions that may install hold one mutex from the
 * completeness check to the end of the installation, and a rename that refuses to replace settles
 * races between processes. Completeness is judged from the marker and four files; an incomplete
 * target is removed whole and built again.
 */
#include "thumbnail/bundled.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <zip.h>

#include "base/creation_hook.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "paths/folders.h"
#include "thumbnail/bundled_internal.h"
#include "thumbnail/extractor.h"

namespace zelvane::thumbnail {

namespace {

// Limits on what an archive can make an extraction do: 512 directory entries, 128 MiB for one
// chosen file, 256 MiB for the chosen files together and 64 chosen files.
constexpr std::int64_t kMaxEntries = 512;
constexpr std::uint64_t kMaxEntrySize = 128ull << 20;
constexpr std::uint64_t kMaxTotalSize = 256ull << 20;
constexpr int kMaxToolFiles = 64;
// Bounds the bytes really read from one entry, 134,217,728 + 1, whatever size the archive declares
// for it.
constexpr std::uint64_t kMaxCopy = kMaxEntrySize + 1;

// Serialises the managed candidate, the repair and staging in this process.
base::Mutex mediaToolsMu;

// The pointer alone cannot say whether it was set: null is a valid override meaning "no archive",
// so a separate flag tells it apart from no override.
std::atomic<const bundledArchive*> archiveOverride{nullptr};
std::atomic<bool> overridden{false};
std::atomic<extractionStepHook> stepHook{nullptr};

const bundledArchive* currentArchive() {
  return overridden.load() ? archiveOverride.load() : embeddedBundledArchive();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first, or the subtraction would wrap for a suffix longer than the
  // string.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}


// Removes a tree without following any link inside it: links are unlinked
// as entries, folders are opened with O_NOFOLLOW.
base::Status removeTreeAt(int parent, const std::string& name) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at each unlink below, so a removal
    // can be repeated or overlap another one.
    if (errno == ENOENT) return base::Ok();
    return base::PathErr("lstat", name, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // If the folder was swapped for a link since the check above, O_NOFOLLOW makes the open fail
    // instead of entering the link's target.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::PathErr("open", name, errno);
    // On success the stream takes over the descriptor and closedir closes it; on failure it must
    // still be closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return base::PathErr("opendir", name, errno);
    }
    // The names are gathered before anything is unlinked, because what readdir reports for a
    // folder that changes during the scan is unspecified.
    std::vector<std::string> children;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) children.emplace_back(e->d_name);
    }
    base::Status st2 = base::Ok();
    for (const std::string& child : children) {
      st2 = removeTreeAt(::dirfd(dir), child);
      if (!st2.ok()) break;
    }
    ::closedir(dir);
    if (!st2.ok()) return st2;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::PathErr("unlinkat", name, errno);
    }
    return base::Ok();
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return base::PathErr("unlinkat", name, errno);
  return base::Ok();
}

base::Status removeTree(const std::string& path) {
  const std::string clean = base::CleanPOSIX(path);
  const std::string dir = base::DirName(clean);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing parent means there is nothing to remove, which is a success.
  if (fd < 0) return errno == ENOENT ? base::Ok() : base::PathErr("open", dir, errno);
  base::Status st = removeTreeAt(fd, base::BaseName(clean));
  ::close(fd);
  return st;
}

// A new private file with the given bytes, flushed.
base::Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::File f(base::Fd(fd), path);
  // The mode given to open is reduced by the umask, so it is set again on the descriptor.
  if (base::Fchmod(fd, mode) != 0) return base::PathErr("chmod", path, errno);
  base::IOResult w = base::WriteAll(f, base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (w.err) return w.err;
  if (base::Status s = f.Sync(); !s.ok()) return s;
  return f.Close();
}

bool regularNonEmpty(const std::string& path) {
  struct stat st;
  // An empty file counts as missing, so a program or notice cut to zero bytes makes the
  // installation incomplete.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string noticeText(const bundledArchive& a) {
  return "Zelvane QUARN24S managed media tools\r\n"
         "FFmpeg version: " + a.buildID + "\r\n"
         "Archive: " + a.archiveName + "\r\n"
         "SHA-256: " + base::SimpleUpper(a.digest) + "\r\n"
         "Build and corresponding-source information: " + a.releaseURL + "\r\n";
}

struct zipCloser {
  zip_t* z;
  ~zipCloser() {
    if (z != nullptr) zip_discard(z);
  }
};

base::Error zipError(zip_error_t* e) {
  // The message is copied because its storage belongs to the error object, which callers finalise
  // right after this returns.
  std::string text = zip_error_strerror(e);
  return base::NewError(text);
}

// Whether an entry is a folder, a regular file or something else, from its
// name and the attributes its maker stored.
enum class entryKind { folder, regular, other };

entryKind kindOf(zip_t* z, zip_uint64_t i, std::string_view rawName) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    // Unix makers keep the file mode in the upper 16 bits: 0x41ED0000 >> 16 is 0x41ED, octal
    // 040755, a folder. A mode with no special type falls through to the test of the name.
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (S_ISDIR(mode)) return entryKind::folder;
    if (S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return entryKind::other;
  }
  if (endsWith(rawName, "/") || endsWith(rawName, "\\")) return entryKind::folder;
  return entryKind::regular;
}

base::Status copyBundledToolEntry(zip_t* z, zip_uint64_t index, const std::string& destination) {
  zip_file_t* entry = zip_fopen_index(z, index, 0);
  if (entry == nullptr) {
    return base::Errorf("media tools: open embedded entry: %w", zipError(zip_get_error(z)));
  }
  struct entryCloser {
    zip_file_t* f;
    ~entryCloser() { zip_fclose(f); }
  } closeEntry{entry};
  // O_EXCL makes a second entry with the same destination fail, so an archive with two bin/ffmpeg
  // programs is refused rather than one overwriting the other.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::Errorf("media tools: create private entry: %w", base::PathErr("open", destination, errno));
  base::File out(base::Fd(fd), destination);
  // Holds the first failure so that the file is still closed before it is reported; it takes
  // precedence over an error from closing.
  base::Error copyErr;
  if (base::Fchmod(fd, 0700) != 0) copyErr = base::PathErr("chmod", destination, errno);
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t copied = 0;
  while (!copyErr && copied < kMaxCopy) {
    // The last read is shortened so that the total cannot pass kMaxCopy.
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), kMaxCopy - copied);
    zip_int64_t n = zip_fread(entry, buf.data(), want);
    if (n < 0) {
      copyErr = zipError(zip_file_get_error(entry));
      break;
    }
    if (n == 0) break;
    base::IOResult w = base::WriteAll(out, base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    if (w.err) copyErr = w.err;
    copied += static_cast<std::uint64_t>(n);
  }
  if (!copyErr) {
    if (base::Status s = out.Sync(); !s.ok()) copyErr = s.error();
  }
  base::Status closed = out.Close();
  if (copyErr) return base::Errorf("media tools: extract private entry: %w", copyErr);
  if (!closed.ok()) return base::Errorf("media tools: finish private entry: %w", closed.error());
  return base::Ok();
}

}  // namespace

void setBundledArchiveForTesting(const bundledArchive* archive) {
  // The pointer is stored before the flag, so a thread that sees the flag turn true also sees the
  // pointer that goes with it.
  archiveOverride.store(archive);
  overridden.store(true);
}

void setExtractionStepHook(extractionStepHook hook) { stepHook.store(hook); }

// The digest part keeps two archives with the same build id in separate folders.
std::string installationName(const bundledArchive& a) { return a.buildID + "-" + a.digest.substr(0, 12); }

base::Result<std::string> bundledMediaTarget() {
  const bundledArchive* a = currentArchive();
  auto local = paths::LocalApplicationDataFolder();
  if (a == nullptr || !local.ok() || base::TrimSpace(*local).empty()) {
    return base::NewError("media tools: current user local application-data directory is unavailable");
  }
  return base::JoinPath(*local, "MediaTools/" + installationName(*a));
}

// A cheap check: the marker must hold this archive's digest and four files must exist with some
// content. Contents are not hashed again, so a program that is present but broken still passes;
// repairBundledFFmpeg forces a rebuild for that case.
bool bundledMediaInstallationComplete(const std::string& folder) {
  const bundledArchive* a = currentArchive();
  if (a == nullptr) return false;
  auto marker = base::ReadFileBounded(base::JoinPath(folder, ".complete"), 4096);
  if (!marker.ok()) return false;
  std::string_view text(reinterpret_cast<const char*>(marker->data()), marker->size());
  // Surrounding white space is forgiven, but the comparison is exact, so the same digest in upper
  // case does not match.
  if (base::TrimSpace(text) != a->digest) return false;
  for (const char* required : {"bin/ffmpeg", "bin/ffprobe", "FFMPEG-LICENSE.txt", "SOURCE-NOTICE.txt"}) {
    if (!regularNonEmpty(base::JoinPath(folder, required))) return false;
  }
  return true;
}

// Walks the entries once, copying the two programs, the shared libraries beside them and the
// licence, and skipping other regular files. A failure can leave files already written in the
// folder; ensureBundledMediaToolsAt therefore passes a temporary one and removes it.
base::Status extractBundledMediaTools(base::ByteView archive, const std::string& folder) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the bytes owned by the caller; libzip reads them in place, so they must outlive
  // the open archive.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (src == nullptr) {
    base::Error e = zipError(&err);
    zip_error_fini(&err);
    return base::Errorf("media tools: open embedded archive: %w", e);
  }
  zipCloser zip{zip_open_from_source(src, ZIP_RDONLY, &err)};
  if (zip.z == nullptr) {
    // A successful open hands the source to the archive, but a failed one leaves it to be freed
    // here.
    zip_source_free(src);
    base::Error e = zipError(&err);
    zip_error_fini(&err);
    return base::Errorf("media tools: open embedded archive: %w", e);
  }
  zip_error_fini(&err);
  const zip_int64_t entries = zip_get_num_entries(zip.z, 0);
  if (entries < 0 || entries > kMaxEntries) {
    return base::NewError("media tools: embedded archive contains too many entries");
  }
  const std::string bin = base::JoinPath(folder, "bin");
  if (base::Status made = base::MakeDirs(bin, 0700); !made.ok()) {
    return base::Errorf("media tools: create private bin directory: %w", made.error());
  }
  bool ffmpeg = false, ffprobe = false, licence = false;
  int libraries = 0, chosen = 0;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.z, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return base::Errorf("media tools: open embedded entry: %w", zipError(zip_get_error(zip.z)));
    }
    const std::string raw = st.name;
    std::string name = raw;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    // Backslashes count as separators before the path is cleaned: "tool/../../evil.so" becomes
    // "../evil.so" and is refused. The test comes before the choice of files, so such a name fails
    // the archive even on an entry that would be skipped.
    name = base::CleanPOSIX(name);
    if (name == "." || name.rfind("../", 0) == 0 || name.rfind('/', 0) == 0 ||
        name.find("/../") != std::string::npos) {
      return base::NewError("media tools: embedded archive contains an unsafe path");
    }
    // The raw name is passed because the kind can depend on a trailing separator, which cleaning
    // may drop.
    const entryKind kind = kindOf(zip.z, index, raw);
    if (kind == entryKind::folder) continue;
    if (kind == entryKind::other) return base::NewError("media tools: embedded archive contains a non-regular entry");
    const std::string baseName = base::BaseName(name);
    const std::string lower = base::SimpleLower(baseName);
    // Needs a folder above bin and the exact case: "t/bin/ffmpeg" matches, "bin/ffmpeg" and
    // "t/BIN/ffmpeg" do not.
    const bool inBin = name.find("/bin/") != std::string::npos;
    // Covers plain and versioned names, such as "liba.so" and "libavutil.so.57".
    const bool library = endsWith(lower, ".so") || lower.find(".so.") != std::string::npos;
    const bool tool = inBin && (library || lower == "ffmpeg" || lower == "ffprobe");
    const bool isLicence = !inBin && lower == "license.txt";
    if (!tool && !isLicence) continue;
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    total += size;
    // The first test also catches a declared size so large that adding it to the total would wrap.
    // An entry with no declared size counts as 0 here and is bounded by kMaxCopy while it is
    // copied.
    if (size > kMaxEntrySize || total > kMaxTotalSize) {
      return base::NewError("media tools: embedded archive exceeds the extraction limit");
    }
    // The programs and the licence count too: with ffmpeg, ffprobe, one library and the licence
    // chosen, 60 more libraries fit and the next is refused.
    if (++chosen > kMaxToolFiles) return base::NewError("media tools: embedded archive contains too many tool files");
    // The two programs are matched in any case but run by their lower-case
    // names: an archive's "FFmpeg" written as it is would leave no
    // bin/ffmpeg behind an extraction that reported success.
    const bool program = lower == "ffmpeg" || lower == "ffprobe";
    // Folders inside the archive are flattened to the base name. Libraries keep their case, since
    // the dynamic loader looks for them by exact name.
    const std::string destination =
        tool ? base::JoinPath(bin, program ? lower : baseName) : base::JoinPath(folder, "FFMPEG-LICENSE.txt");
    if (base::Status copied = copyBundledToolEntry(zip.z, index, destination); !copied.ok()) return copied;
    if (extractionStepHook hook = stepHook.load()) hook(destination.c_str());
    if (isLicence) {
      licence = true;
    } else if (lower == "ffmpeg") {
      ffmpeg = true;
    } else if (lower == "ffprobe") {
      ffprobe = true;
    } else {
      ++libraries;
    }
  }
  // Checked after the loop because entries may come in any order.
  if (!ffmpeg || !ffprobe || !licence || libraries < 1) {
    return base::NewError("media tools: embedded archive is missing a required executable, library or licence");
  }
  // The folders are flushed as well as the files, so that the new names are on disk before the
  // caller writes the marker.
  if (base::Status s = base::SyncDir(bin); !s.ok()) return s;
  return base::SyncDir(folder);
}

base::Result<std::string> ensureBundledMediaToolsAt(const std::string& target, bool force) {
  const bundledArchive* a = currentArchive();
  if (a == nullptr) return base::NewError("media tools: embedded archive checksum mismatch");
  const crypto::Digest digest = crypto::Sha256(a->bytes);
  // The digest is verified before the target is looked at, so a damaged archive cannot cost an
  // existing good copy.
  if (base::HexEncode(digest) != a->digest) return base::NewError("media tools: embedded archive checksum mismatch");
  const std::string result = base::JoinPath(target, "bin/ffmpeg");
  if (!force && bundledMediaInstallationComplete(target)) return result;

  struct stat st;
  // lstat sees a link itself, which is refused and left in place. Anything else here is incomplete
  // or being replaced by force, and is removed before the new copy is built.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::NewError("media tools: private installation target is a link");
    if (base::Status removed = removeTree(target); !removed.ok()) return removed.error();
  } else if (errno != ENOENT) {
    return base::PathErr("lstat", target, errno);
  }
  const std::string parent = base::DirName(base::CleanPOSIX(target));
  if (base::Status made = base::MakeDirs(parent, 0700); !made.ok()) return made.error();

  // Made beside the target so that the rename stays within one file system. mkdtemp fills in the
  // X's in place and creates the folder with mode 0700.
  std::string temp = base::JoinPath(parent, ".quarn24s-media-tools-XXXXXX");
  if (::mkdtemp(temp.data()) == nullptr) return base::PathErr("mkdtemp", temp, errno);
  // Cleans up on every return below. After a successful rename the temporary path no longer exists
  // and the removal finds nothing to do.
  struct tempRemover {
    const std::string& path;
    ~tempRemover() { (void)removeTree(path); }
  } removeTemp{temp};

  if (base::Status s = extractBundledMediaTools(a->bytes, temp); !s.ok()) return s.error();
  if (base::Status s = writeNewFile(base::JoinPath(temp, "SOURCE-NOTICE.txt"), noticeText(*a), 0600); !s.ok()) {
    return s.error();
  }
  // The marker is written last, after the files it vouches for have been flushed.
  if (base::Status s = writeNewFile(base::JoinPath(temp, ".complete"), a->digest, 0600); !s.ok()) return s.error();
  if (base::Status s = base::SyncDir(temp); !s.ok()) return s.error();
  // Never over an existing entry: a plain rename would replace an empty
  // folder another process has just made.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first, since the completeness check makes system calls that may change errno.
    const int e = errno;
    if (bundledMediaInstallationComplete(target)) return result;  // the other process won
    return base::PathErr("rename", temp, e);
  }
  // Flushes the parent so that the rename itself survives a crash.
  if (base::Status s = base::SyncDir(parent); !s.ok()) return s.error();
  return result;
}

std::string stagedBundledFFmpegAt(const std::string& executable) {
  const bundledArchive* a = currentArchive();
  if (a == nullptr || executable.empty() || base::BaseName(executable) != kServiceExecutableName) return {};
  // For "/opt/z/zelvane-service" this is "/opt/z/MediaTools/<installation name>".
  const std::string target = base::JoinPath(base::DirName(executable), "MediaTools/" + installationName(*a));
  if (!bundledMediaInstallationComplete(target)) return {};
  return base::JoinPath(target, "bin/ffmpeg");
}

namespace {

std::string selfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length it returned is used.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string stagedBundledFFmpeg() { return stagedBundledFFmpegAt(selfExecutable()); }

}  // namespace

namespace {
// The stage's tools are run by the service user: folders and the two
// programs 0755, every other file 0644, set explicitly whatever the umask.
// A link or special file in the tree is refused.
base::Status shareStagedTools(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    if (::chmod(path.c_str(), 0755) != 0) return base::PathErr("chmod", path, errno);
    auto list = base::ListDir(path);
    if (!list.ok()) return list.error();
    for (const std::string& name : *list) {
      if (base::Status s = shareStagedTools(base::JoinPath(path, name)); !s.ok()) return s;
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return base::NewError("media tools: staged installation holds a link or special file");
  const std::string name = base::BaseName(path);
  // Libraries in bin fall to 0644: the loader needs to read them, not execute them.
  const bool program = base::BaseName(base::DirName(path)) == "bin" && (name == "ffmpeg" || name == "ffprobe");
  if (::chmod(path.c_str(), program ? 0755 : 0644) != 0) return base::PathErr("chmod", path, errno);
  return {};
}
}  // namespace

base::Result<std::string> StageBundledMediaTools(const std::string& folder) {
  const bundledArchive* a = currentArchive();
  if (a == nullptr) return std::string();
  base::MutexLock held(mediaToolsMu);
  auto staged = ensureBundledMediaToolsAt(base::JoinPath(folder, "MediaTools/" + installationName(*a)), false);
  if (!staged.ok()) return staged;
  // Starts at MediaTools rather than at the installation, so that the folder above it can be
  // entered too, and runs even when the copy was already complete.
  if (base::Status s = shareStagedTools(base::JoinPath(folder, "MediaTools")); !s.ok()) return s.error();
  return staged;
}

std::string bundledFFmpegCandidate() {
  if (currentArchive() == nullptr) return {};
  base::MutexLock held(mediaToolsMu);
  // The staged copy comes first, so a service that has one does not install another in its own
  // cache.
  if (std::string staged = stagedBundledFFmpeg(); !staged.empty()) return staged;
  auto target = bundledMediaTarget();
  if (!target.ok()) return {};
  auto installed = ensureBundledMediaToolsAt(*target, false);
  return installed.ok() ? *installed : std::string();
}

std::string repairBundledFFmpeg() {
  if (currentArchive() == nullptr) return {};
  base::MutexLock held(mediaToolsMu);
  auto target = bundledMediaTarget();
  if (!target.ok()) return {};
  // Forces the per-user copy to be rebuilt even if it looks complete; a staged copy is not
  // touched.
  auto installed = ensureBundledMediaToolsAt(*target, true);
  return installed.ok() ? *installed : std::string();
}

bool isBundledFFmpeg(std::string_view path) {
  if (base::TrimSpace(path).empty() || currentArchive() == nullptr) return false;
  // Compares paths without installing or checking that the per-user copy exists. If its folder
  // cannot be determined, the staged copy is still tried.
  if (auto target = bundledMediaTarget(); target.ok() && samePath(path, base::JoinPath(*target, "bin/ffmpeg"))) {
    return true;
  }
  const std::string staged = stagedBundledFFmpeg();
  return !staged.empty() && samePath(path, staged);
}

}  // namespace zelvane::thumbnail
