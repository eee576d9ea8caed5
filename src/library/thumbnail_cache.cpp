// The encrypted thumbnail frame cache. Every frame is one sealed file under
// the thumbnail-cache key, bound by its associated data to the asset, the
// cache id, the frame index and the position its reference names; the
// catalogue's record holds only the references. Frames go to the primary
// root (the user's folder or the default) while it is reachable and to the
// capped local fallback otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/creation_hook.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/frame_write_seam.h"
#include "library/keys.h"
#include "library/service.h"
#include "library/thumbnail_cache_state.h"
#include "library/thumbnails.h"
#include "secureblob/secureblob.h"

namespace zelvane::library {

// Accepts exactly 32 lowercase hexadecimal digits. The id becomes both a folder name and a file
// name, so this check, made before a path is built from a record's reference, keeps slashes and
// dots out of the path.
bool thumbnailCacheID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

const base::Error errNotRegular = base::NewError("library: thumbnail cache entry is not a regular file");

// A frame file is a sealed PNG of at most the blob limit.
constexpr std::size_t kMaxFrameFile = secureblob::kMaxPlaintext + secureblob::kOverhead;

std::string randomSuffix() { return base::NewRandomID(); }

base::Error invalidLocation(const base::Error& cause) {
  return base::Errorf("%w: %w", ErrInvalidThumbnailCacheLocation, cause);
}

// Reads a frame file without following a link or blocking on a FIFO; only a
// regular file, and never more than a frame can be.
base::Result<base::Bytes> readFrameFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errNotRegular;
  // The size is judged before the buffer is allocated, and the test for a negative value comes
  // first so that the cast to unsigned keeps the number.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFrameFile) return ErrThumbnailCacheEntryCorrupt;
  // The spare byte lets the loop see the end of the file. A 1000-byte file gets a 1001-byte
  // buffer, reads 1000 bytes, then gets 0 and stops. If the file grew after the fstat, at most
  // 1001 bytes are taken.
  base::Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Wipe may change errno, so the code is saved before the buffer is cleared.
      const int e = errno;
      base::Wipe(out);
      return base::PathErr("read", path, e);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Reached only when the file was exactly at the limit at the fstat and has grown since, because
  // the buffer is one byte longer than the size seen then.
  if (have > kMaxFrameFile) {
    base::Wipe(out);
    return ErrThumbnailCacheEntryCorrupt;
  }
  out.resize(have);
  return out;
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup. The ordered type keeps the keys
// in the order written here.
void to_json(nlohmann::ordered_json& j, const ThumbnailCacheStatus& s) {
  j = nlohmann::ordered_json{{"location", s.Location},
                             {"defaultLocation", s.DefaultLocation},
                             {"primaryState", s.PrimaryState},
                             {"usingCustom", s.UsingCustom},
                             {"usingFallback", s.UsingFallback},
                             {"approximateBytes", s.ApproximateBytes},
                             {"approximateFiles", s.ApproximateFiles},
                             {"fallbackBytes", s.FallbackBytes},
                             {"fallbackFiles", s.FallbackFiles},
                             {"legacyRecords", s.LegacyRecords},
                             {"cacheVersion", s.CacheVersion}};
}

// The first two digits of the id name a subfolder, so a cache spreads over at most 256 of them: an
// id starting "ab12" lies in root/ab/ab12….zvtc. Callers check the id with thumbnailCacheID first.
// writeThumbnailCacheBlob builds the same path by itself, so the two must change together.
std::string thumbnailFramePath(const std::string& root, const std::string& cacheID) {
  return base::JoinPath(base::JoinPath(root, cacheID.substr(0, 2)), cacheID + ".zvtc");
}

// Sealing and opening must produce exactly the same bytes here, so a change to the order, the
// label or the separators makes the frames already on disk fail to open. The NUL separators keep
// neighbouring fields apart: without them index 1 with position 23 and index 12 with position 3
// would both end in "123". The folder is not part of the text, which lets a sealed file move
// between roots without being sealed again.
base::Bytes thumbnailFrameContext(std::string_view assetID, std::string_view cacheID, unsigned index,
                                  unsigned position) {
  std::string text(kThumbnailFrameLabel);
  text.push_back('\0');
  text.append(assetID);
  text.push_back('\0');
  text.append(cacheID);
  text.push_back('\0');
  text.append(std::to_string(index));
  text.push_back('\0');
  text.append(std::to_string(position));
  return base::ToBytes(text);
}

// When both folders exist, device and inode decide, so two spellings or a symbolic link to one
// folder count as the same. If either cannot be examined, the cleaned paths are compared as text.
bool sameThumbnailFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return base::CleanPOSIX(a) == base::CleanPOSIX(b);
}

// Proves that a folder can hold frames by doing what a frame write does: it creates the folder if
// needed, then creates, writes, syncs, closes and removes a small file. A relative path is refused
// before anything is created.
base::Status validateThumbnailCacheRoot(const std::string& raw) {
  const std::string trimmed(base::TrimSpace(raw));
  if (trimmed.empty() || trimmed[0] != '/') return ErrInvalidThumbnailCacheLocation;
  const std::string root = base::CleanPOSIX(trimmed);
  if (base::Status st = base::MakeDirs(root, 0700); !st.ok()) return invalidLocation(st.error());
  const std::string probe = base::JoinPath(root, ".zv-cache-probe-" + randomSuffix());
  // O_EXCL with a random name means the probe never opens or truncates a file that is already
  // there.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return invalidLocation(base::PathErr("open", probe, errno));
  base::Error failure;
  static constexpr char kProbe[] = "probe";
  if (::write(fd, kProbe, 5) != 5) {
    // A short write sets no errno of its own, so EIO stands in when errno is zero.
    failure = base::PathErr("write", probe, errno == 0 ? EIO : errno);
  } else if (::fsync(fd) != 0) {
    failure = base::PathErr("sync", probe, errno);
  }
  // The descriptor is closed whatever happened before, but a close error is reported only when
  // there is no earlier one, so the first cause is kept.
  if (::close(fd) != 0 && !failure) failure = base::PathErr("close", probe, errno);
  ::unlink(probe.c_str());
  if (failure) return invalidLocation(failure);
  return base::Ok();
}

// When set, it is called with the name of each stage that writeThumbnailCacheBlob completes; when
// empty, the stages pass silently.
std::function<void(std::string_view step)> thumbnailFrameWriteStep;

// Stores an already sealed frame through a temporary file and a rename, so a reader of the final
// name finds either no new file or a whole one. The sequence is write, fsync, close, rename, then
// sync of the folder; after the first failure the remaining steps are skipped and the temporary
// file is removed.
base::Status writeThumbnailCacheBlob(const std::string& root, const std::string& cacheID, base::ByteView blob) {
  const auto step = [](std::string_view name) {
    if (thumbnailFrameWriteStep) thumbnailFrameWriteStep(name);
  };
  if (!thumbnailCacheID(cacheID)) return ErrThumbnailCacheEntryCorrupt;
  const std::string dir = base::JoinPath(root, cacheID.substr(0, 2));
  if (base::Status st = base::MakeDirs(dir, 0700); !st.ok()) return st;
  const std::string final = base::JoinPath(dir, cacheID + ".zvtc");
  // The temporary file lies in the destination's own folder because rename cannot cross file
  // systems.
  const std::string temp = base::JoinPath(dir, ".zvtc-write-" + randomSuffix());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErr("open", temp, errno);
  step("opened");
  base::Error failure;
  // The mode given to open is narrowed by the umask; fchmod sets it to exactly 0600.
  if (base::Fchmod(fd, 0600) != 0) failure = base::PathErr("chmod", temp, errno);
  std::size_t off = 0;
  while (!failure && off < blob.size()) {
    ssize_t n = ::write(fd, blob.data() + off, blob.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::PathErr("write", temp, errno);
      break;
    }
    // A write may take only part of the data, so the next round continues from the offset reached.
    off += static_cast<std::size_t>(n);
  }
  if (!failure) step("written");
  // The content must reach the disk before the rename. Otherwise a crash could leave the final
  // name on a file whose data was never stored.
  if (!failure && ::fsync(fd) != 0) failure = base::PathErr("sync", temp, errno);
  if (!failure) step("synced");
  if (::close(fd) != 0 && !failure) failure = base::PathErr("close", temp, errno);
  if (!failure) step("closed");
  if (!failure && ::rename(temp.c_str(), final.c_str()) != 0) failure = base::PathErr("rename", temp, errno);
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
  }
  step("renamed");
  // The rename is durable before any record names the frame.
  base::Status synced = base::SyncDir(dir);
  if (synced.ok()) step("folder_synced");
  return synced;
}

std::string Service::defaultThumbnailCacheRoot() const { return base::JoinPath(baseDir, "thumbnail-cache"); }

std::string Service::fallbackThumbnailCacheRoot() const {
  return base::JoinPath(baseDir, "thumbnail-cache-fallback");
}

// The result is cleaned because thumbnailPrimaryAvailable compares it as text with the cleaned
// path kept beside the last probe answer.
std::string Service::primaryThumbnailCacheRoot(const catalogue::QUARN7SettingsPrivate& settings) const {
  const std::string custom(base::TrimSpace(settings.ThumbnailCachePath));
  if (!custom.empty()) return base::CleanPOSIX(custom);
  return defaultThumbnailCacheRoot();
}

// Records an answer learned outside the background probe. The new check time also makes a probe
// that started earlier discard its result. The function locks thumbnailCacheStateMu itself, so the
// caller must not hold it.
void Service::setThumbnailPrimaryState(const std::string& root, std::string_view state) {
  base::MutexLock held(thumbnailCacheStateMu);
  thumbnailCacheProbe->primaryPath = base::CleanPOSIX(root);
  thumbnailCacheProbe->primaryState = std::string(state);
  thumbnailCacheProbe->checked = std::chrono::steady_clock::now();
}

// The default folder is tested on the spot by creating it. A custom folder is judged only by the
// recorded answer: if that is missing, too old or for another path, the call starts a probe and
// returns false at once. The first call for a custom folder can therefore say unavailable although
// the drive is there, and a later call gives the probe's answer while it is fresh.
bool Service::thumbnailPrimaryAvailable(const catalogue::QUARN7SettingsPrivate& settings) {
  const std::string root = primaryThumbnailCacheRoot(settings);
  if (base::TrimSpace(settings.ThumbnailCachePath).empty()) {
    const bool ok = base::MakeDirs(root, 0700).ok();
    setThumbnailPrimaryState(root, ok ? "available" : "unavailable");
    return ok;
  }
  base::MutexLock held(thumbnailCacheStateMu);
  const auto now = std::chrono::steady_clock::now();
  // A default time point means that no check has been recorded yet, so it must not be used for the
  // age calculation.
  const bool fresh = thumbnailCacheProbe->primaryPath == root &&
                     thumbnailCacheProbe->checked != std::chrono::steady_clock::time_point{} &&
                     now - thumbnailCacheProbe->checked < thumbnailCacheProbe->freshFor;
  // The flag is read and set under the mutex, so at most one probe runs at a time, however many
  // callers find the answer stale.
  if (!fresh && !thumbnailCacheProbe->probeInFlight) {
    thumbnailCacheProbe->probeInFlight = true;
    // The previous probe has recorded its answer and is leaving; it holds
    // no lock, so joining it here is short.
    if (thumbnailCacheProbe->probe.joinable()) thumbnailCacheProbe->probe.join();
    // The thread uses this object, so it must be joined before the Service goes away;
    // joinThumbnailCacheProbe does that. The start time is captured for the comparison at the end
    // of the probe.
    thumbnailCacheProbe->probe = std::jthread([this, root, started = now](std::stop_token) {
      // The file work runs with no lock held, so a slow or vanished drive
      // never holds the main lock.
      const bool ok = validateThumbnailCacheRoot(root).ok();
      base::MutexLock done(thumbnailCacheStateMu);
      // A location change or a synchronisation may have recorded a newer
      // answer, perhaps for another folder, while this probe ran; an older
      // answer must not replace it.
      if (thumbnailCacheProbe->checked <= started) {
        thumbnailCacheProbe->primaryPath = root;
        thumbnailCacheProbe->primaryState = ok ? "available" : "unavailable";
        thumbnailCacheProbe->checked = std::chrono::steady_clock::now();
      }
      // Cleared even when the result was discarded, since otherwise no later probe could start.
      thumbnailCacheProbe->probeInFlight = false;
    });
  }
  return fresh && thumbnailCacheProbe->primaryState == "available";
}

// The thread is moved out under the mutex but joined after it is released. The probe needs the
// same mutex to record its answer, so joining while holding it would deadlock. The probe ignores
// its stop token, so the join lasts until its file work ends.
void Service::joinThumbnailCacheProbe() {
  std::jthread probe;
  {
    base::MutexLock held(thumbnailCacheStateMu);
    probe = std::move(thumbnailCacheProbe->probe);
  }
  if (probe.joinable()) probe.join();
}

// Adds up the sizes noted in the frame references and does not look at the disk. Version 1 records
// are left out because they carry their images inside the record and not in frame files.
base::Result<std::uint64_t> Service::thumbnailFallbackBytesLocked(const base::Context& ctx) {
  auto records = catalogue->ListThumbnails(ctx);
  if (!records.ok()) return records.error();
  std::uint64_t sum = 0;
  for (catalogue::ThumbnailRecord& r : *records) {
    if (r.Private.Version != 1) {
      for (const auto& f : r.Private.Frames) {
        if (f.Location == kThumbnailFallback) sum += f.CiphertextBytes;
      }
    }
    wipeThumbnailRecordImages(r);
  }
  return sum;
}

// Writes one set of frames and returns their references in payload order, or removes the earlier
// ones and returns an error. The root is chosen once, so a whole set lands in one place. No record
// is stored here: the caller must save the references or remove the files.
base::Result<std::vector<catalogue::ThumbnailFrameRef>> Service::writeThumbnailFramesLocked(
    std::string_view assetID, const std::vector<thumbnailFramePayload>& payloads) {
  if (!catalogue) return ErrProfileLocked;
  const base::Context background;
  auto settings = catalogue->GetQUARN7Settings(background);
  if (!settings.ok()) return settings.error();
  std::string location(kThumbnailPrimary);
  std::string root;
  if (thumbnailPrimaryAvailable(*settings)) {
    root = primaryThumbnailCacheRoot(*settings);
  } else {
    location = kThumbnailFallback;
    root = fallbackThumbnailCacheRoot();
    // The space is judged before sealing, so it is an estimate per frame; the real sealed sizes
    // are added to the running count as each frame is written.
    const std::uint64_t need = payloads.size() * kThumbnailFallbackFrameEstimate;
    if (thumbnailFallbackBytes + need > kThumbnailFallbackCap) {
      // The running count only grows between status reads; count what the
      // records hold now before refusing, so an emptied fallback takes
      // frames again.
      auto held = thumbnailFallbackBytesLocked(background);
      if (!held.ok()) return held.error();
      thumbnailFallbackBytes = *held;
      if (thumbnailFallbackBytes + need > kThumbnailFallbackCap) return ErrThumbnailFallbackFull;
    }
  }
  std::vector<catalogue::ThumbnailFrameRef> refs;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    catalogue::ThumbnailFrameRef ref;
    ref.CacheID = catalogue::NewID();
    // The index is stored in eight bits and also goes into the sealing context, so a set may hold
    // at most 256 frames before numbers repeat.
    ref.FrameIndex = static_cast<std::uint8_t>(i);
    ref.PositionPercent = payloads[i].position;
    ref.Location = location;
    ref.CreatedUnixMS = clock->NowUnixMilli();
    const base::Bytes context = thumbnailFrameContext(assetID, ref.CacheID, ref.FrameIndex, ref.PositionPercent);
    auto blob = secureblob::Seal(payloads[i].image, context, nullptr, thumbnailCacheKey);
    // A sealing error is carried in the same status as a write error, so one clean-up path below
    // serves both.
    base::Status written = blob.ok() ? writeThumbnailCacheBlob(root, ref.CacheID, *blob) : base::Status(blob.error());
    if (blob.ok()) {
      ref.CiphertextBytes = blob->size();
      base::Wipe(*blob);
    }
    if (!written.ok()) {
      removeThumbnailFrameRefs(refs, *settings);
      return written.error();
    }
    refs.push_back(ref);
    if (location == kThumbnailFallback) thumbnailFallbackBytes += ref.CiphertextBytes;
  }
  return refs;
}

// An unreachable primary root gets its own error, so it is not mistaken for a damaged frame. For a
// custom folder this can also happen while its probe is still running.
base::Result<base::SecretBuffer> Service::readThumbnailFrameLocked(std::string_view assetID,
                                                                   const catalogue::QUARN7SettingsPrivate& settings,
                                                                   const catalogue::ThumbnailFrameRef& ref) {
  if (!thumbnailCacheID(ref.CacheID)) return ErrThumbnailCacheEntryCorrupt;
  std::string root = fallbackThumbnailCacheRoot();
  if (ref.Location == kThumbnailPrimary) {
    if (!thumbnailPrimaryAvailable(settings)) return ErrPrimaryThumbnailCacheUnavailable;
    root = primaryThumbnailCacheRoot(settings);
  }
  auto file = readFrameFile(thumbnailFramePath(root, ref.CacheID));
  if (!file.ok()) return file.error();
  const base::Bytes context = thumbnailFrameContext(assetID, ref.CacheID, ref.FrameIndex, ref.PositionPercent);
  auto png = secureblob::Open(*file, context, thumbnailCacheKey);
  base::Wipe(*file);
  // Every failure to open becomes the corrupt-entry error. That includes a frame file put in the
  // place of another, because its asset, id, index or position no longer matches the context.
  if (!png.ok()) return ErrThumbnailCacheEntryCorrupt;
  return std::move(*png);
}

// Best effort: a file that is already gone or cannot be removed is passed over. The settings must
// name the primary root in which the frames were written, or the wrong folder is searched.
void Service::removeThumbnailFrameRefs(const std::vector<catalogue::ThumbnailFrameRef>& frames,
                                       const catalogue::QUARN7SettingsPrivate& settings) {
  const std::string primary = primaryThumbnailCacheRoot(settings);
  const std::string fallback = fallbackThumbnailCacheRoot();
  for (const catalogue::ThumbnailFrameRef& f : frames) {
    if (!thumbnailCacheID(f.CacheID)) continue;
    const std::string& root = f.Location == kThumbnailPrimary ? primary : fallback;
    ::unlink(thumbnailFramePath(root, f.CacheID).c_str());
  }
}

void Service::removeThumbnailFrameRefs(const std::vector<catalogue::ThumbnailFrameRef>& frames) {
  if (frames.empty() || !catalogue) return;
  auto settings = catalogue->GetQUARN7Settings(base::Context());
  // Without the settings the custom root is unknown: the default root and
  // the fallback are still tried.
  removeThumbnailFrameRefs(frames, settings.ok() ? *settings : catalogue::QUARN7SettingsPrivate{});
}

// Turns a version 1 record, with its images inside, into frame files and a version 2 record; any
// other version comes back unchanged. The files are written first and the record replaces the old
// one afterwards. If that store fails, the new files are removed and the error is returned.
base::Result<catalogue::ThumbnailRecord> Service::migrateLegacyThumbnailLocked(const base::Context& ctx,
                                                                               catalogue::ThumbnailRecord record,
                                                                               std::uint64_t durationMS) {
  if (record.Private.Version != 1) return record;
  std::vector<thumbnailFramePayload> payloads;
  // The main image becomes frame 0 at position 0, and the previews follow in their order. Previews
  // at 25 and 50 percent become frames 1 and 2.
  payloads.push_back({0, record.Private.Image});
  for (const auto& f : record.Private.PreviewFrames) payloads.push_back({f.PositionPercent, f.Image});
  auto wipePayloads = [&] {
    for (auto& p : payloads) base::Wipe(p.image);
  };
  auto refs = writeThumbnailFramesLocked(record.AssetID, payloads);
  // The images are wiped before the result is examined, so success and failure both clear them.
  wipePayloads();
  if (!refs.ok()) return refs.error();
  catalogue::ThumbnailRecord next;
  next.AssetID = record.AssetID;
  next.CreatedUnixMS = record.CreatedUnixMS;
  next.Private.Version = 2;
  next.Private.AssetID = record.Private.AssetID.empty() ? record.AssetID : record.Private.AssetID;
  next.Private.SourceFingerprint = record.Private.SourceFingerprint;
  next.Private.AlgorithmVersion = record.Private.AlgorithmVersion;
  next.Private.MIMEType = record.Private.MIMEType;
  next.Private.Width = record.Private.Width;
  next.Private.Height = record.Private.Height;
  next.Private.SourceDurationMS = durationMS;
  next.Private.CacheVersion = std::string(kThumbnailCacheVersion);
  next.Private.Frames = *refs;
  // The frames are already on disk, so a caller's cancellation must not stop the record that
  // refers to them from being stored.
  if (base::Status st = catalogue->PutThumbnail(base::WithoutCancel(ctx), next); !st.ok()) {
    auto settings = catalogue->GetQUARN7Settings(base::WithoutCancel(ctx));
    removeThumbnailFrameRefs(*refs, settings.ok() ? *settings : catalogue::QUARN7SettingsPrivate{});
    return st.error();
  }
  wipeThumbnailRecordImages(record);
  diagnostic("Thumbnail", "LegacyCacheMigrated",
             {{"assetId", next.AssetID}, {"frames", static_cast<std::int64_t>(next.Private.Frames.size())}});
  return next;
}

// The totals come from the references, not from the folders, hence approximate. Fallback frames
// count in both pairs: one primary frame of 1000 bytes and one fallback frame of 400 give 1400
// bytes in 2 files overall and 400 bytes in 1 fallback file.
base::Result<ThumbnailCacheStatus> Service::thumbnailCacheStatusLocked(const base::Context& ctx) {
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  auto records = catalogue->ListThumbnails(ctx);
  if (!records.ok()) return records.error();
  // The qualifier is needed because inside the class the method of the same name hides the type.
  library::ThumbnailCacheStatus st;
  st.Location = primaryThumbnailCacheRoot(*settings);
  st.DefaultLocation = defaultThumbnailCacheRoot();
  st.UsingCustom = !base::TrimSpace(settings->ThumbnailCachePath).empty();
  st.CacheVersion = std::string(kThumbnailCacheVersion);
  for (catalogue::ThumbnailRecord& r : *records) {
    if (r.Private.Version == 1) {
      ++st.LegacyRecords;
    } else {
      for (const auto& f : r.Private.Frames) {
        st.ApproximateBytes += f.CiphertextBytes;
        ++st.ApproximateFiles;
        if (f.Location == kThumbnailFallback) {
          st.FallbackBytes += f.CiphertextBytes;
          ++st.FallbackFiles;
          st.UsingFallback = true;
        }
      }
    }
    wipeThumbnailRecordImages(r);
  }
  // The full count replaces the running one, which writeThumbnailFramesLocked only adds to in
  // between.
  thumbnailFallbackBytes = st.FallbackBytes;
  st.PrimaryState = thumbnailPrimaryAvailable(*settings) ? "available" : "unavailable";
  return st;
}

base::Result<ThumbnailCacheStatus> Service::ThumbnailCacheStatus(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return st.error();
  return thumbnailCacheStatusLocked(ctx);
}

// Switches the primary root; a blank path returns to the default. With move, the frames are
// copied, the setting is stored, and only then are the old files deleted, so a failure before the
// switch leaves the old root in use and complete. Without move, no frame is copied.
base::Result<ThumbnailCacheStatus> Service::ConfigureThumbnailCacheLocation(const base::Context& ctx,
                                                                            std::string_view rawPath, bool move) {
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    if (base::Status st = requireFullScopeLocked(); !st.ok()) return st.error();
    const std::string trimmed(base::TrimSpace(rawPath));
    // The stored path stays empty for the default folder, so the settings keep meaning "no custom
    // folder".
    std::string newRoot, stored;
    if (trimmed.empty()) {
      newRoot = defaultThumbnailCacheRoot();
    } else {
      // Only an absolute path: nothing is resolved against the working
      // folder.
      if (trimmed[0] != '/') return ErrInvalidThumbnailCacheLocation;
      newRoot = stored = base::CleanPOSIX(trimmed);
    }
    if (base::Status st = validateThumbnailCacheRoot(newRoot); !st.ok()) return st.error();
    auto settings = catalogue->GetQUARN7Settings(ctx);
    if (!settings.ok()) return settings.error();
    const std::string oldRoot = primaryThumbnailCacheRoot(*settings);
    std::vector<std::string> copied;
    auto dropCopies = [&] {
      for (const std::string& id : copied) ::unlink(thumbnailFramePath(newRoot, id).c_str());
    };
    // If both paths lead to one folder, copying and then deleting the old files would delete the
    // only copies.
    if (move && !sameThumbnailFolder(oldRoot, newRoot)) {
      auto records = catalogue->ListThumbnails(ctx);
      if (!records.ok()) return records.error();
      for (catalogue::ThumbnailRecord& r : *records) {
        wipeThumbnailRecordImages(r);
        if (r.Private.Version == 1) continue;
        for (const auto& f : r.Private.Frames) {
          if (f.Location != kThumbnailPrimary || !thumbnailCacheID(f.CacheID)) continue;
          auto file = readFrameFile(thumbnailFramePath(oldRoot, f.CacheID));
          // One unreadable frame ends the whole move, unlike SynchroniseThumbnailFallback, which
          // leaves such a frame where it is and goes on.
          if (!file.ok()) {
            dropCopies();
            return file.error();
          }
          // The frame is opened only to prove that it is intact. The plaintext is cleared at once
          // and the sealed bytes are copied unchanged.
          auto opened = secureblob::Open(
              *file, thumbnailFrameContext(r.AssetID, f.CacheID, f.FrameIndex, f.PositionPercent), thumbnailCacheKey);
          if (!opened.ok()) {
            base::Wipe(*file);
            dropCopies();
            return opened.error();
          }
          opened->Clear();
          base::Status w = writeThumbnailCacheBlob(newRoot, f.CacheID, *file);
          base::Wipe(*file);
          if (!w.ok()) {
            dropCopies();
            return w.error();
          }
          copied.push_back(f.CacheID);
        }
      }
    }
    catalogue::QUARN7SettingsPrivate next = *settings;
    next.ThumbnailCachePath = stored;
    if (base::Status st = catalogue->PutQUARN7Settings(base::WithoutCancel(ctx), next); !st.ok()) {
      dropCopies();
      return st.error();
    }
    // The folder has just been validated, so this answer makes it usable without waiting for a
    // probe.
    setThumbnailPrimaryState(newRoot, "available");
    if (!copied.empty()) {
      for (const std::string& id : copied) ::unlink(thumbnailFramePath(oldRoot, id).c_str());
      diagnostic("Thumbnail", "CacheLocationMoved", {{"entries", static_cast<std::int64_t>(copied.size())}});
    } else {
      diagnostic("Thumbnail", "CacheLocationChanged", {{"rebuildAsNeeded", true}});
    }
  }
  // ThumbnailCacheStatus locks mu itself, so the block above has to release it first.
  return ThumbnailCacheStatus(ctx);
}

// Moves fallback frames to the primary root one record at a time: copy, store the changed record,
// then delete the fallback files. If storing fails, that record still points to its fallback
// files, and records handled earlier stay moved. A frame that cannot be read, opened or copied
// keeps its fallback reference.
base::Result<ThumbnailCacheStatus> Service::SynchroniseThumbnailFallback(const base::Context& ctx) {
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    if (base::Status st = requireFullScopeLocked(); !st.ok()) return st.error();
    auto settings = catalogue->GetQUARN7Settings(ctx);
    if (!settings.ok()) return settings.error();
    const std::string primary = primaryThumbnailCacheRoot(*settings);
    const std::string fallback = fallbackThumbnailCacheRoot();
    // The folder is tested directly here, not through the recorded answer, which could be stale.
    if (!validateThumbnailCacheRoot(primary).ok()) {
      setThumbnailPrimaryState(primary, "unavailable");
      return ErrPrimaryThumbnailCacheUnavailable;
    }
    setThumbnailPrimaryState(primary, "available");
    // A primary root that is the fallback folder itself: the frames are
    // already where the primary reads them, so none may be deleted.
    const bool oneFolder = sameThumbnailFolder(primary, fallback);
    auto records = catalogue->ListThumbnails(ctx);
    if (!records.ok()) return records.error();
    std::int64_t moved = 0;
    for (catalogue::ThumbnailRecord& r : *records) {
      wipeThumbnailRecordImages(r);
      // The images have just been wiped, so a version 1 record must not reach the store below.
      if (r.Private.Version == 1) continue;
      std::vector<std::string> done;
      for (auto& f : r.Private.Frames) {
        if (f.Location != kThumbnailFallback || !thumbnailCacheID(f.CacheID)) continue;
        auto file = readFrameFile(thumbnailFramePath(fallback, f.CacheID));
        if (!file.ok()) continue;
        auto opened = secureblob::Open(
            *file, thumbnailFrameContext(r.AssetID, f.CacheID, f.FrameIndex, f.PositionPercent), thumbnailCacheKey);
        if (!opened.ok()) {
          base::Wipe(*file);
          continue;
        }
        opened->Clear();
        base::Status w = oneFolder ? base::Ok() : writeThumbnailCacheBlob(primary, f.CacheID, *file);
        base::Wipe(*file);
        if (!w.ok()) continue;
        f.Location = kThumbnailPrimary;
        done.push_back(f.CacheID);
      }
      if (done.empty()) continue;
      if (base::Status st = catalogue->PutThumbnail(base::WithoutCancel(ctx), r); !st.ok()) return st.error();
      if (!oneFolder) {
        for (const std::string& id : done) ::unlink(thumbnailFramePath(fallback, id).c_str());
      }
      moved += static_cast<std::int64_t>(done.size());
    }
    // Provisional: the status call that follows counts again and includes the frames left behind.
    thumbnailFallbackBytes = 0;
    diagnostic("Thumbnail", "FallbackSynchronised", {{"entries", moved}});
  }
  return ThumbnailCacheStatus(ctx);
}

base::Status Service::ClearThumbnailCache(const base::Context& ctx) {
  {
    // The scope is checked before the job is touched: a Family session
    // may not cancel it either.
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    if (base::Status st = requireFullScopeLocked(); !st.ok()) return st;
  }
  // Called with mu released, which is why the profile and the scope are checked again below:
  // either may have changed in between.
  cancelThumbnailJob("cancelled");
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return st;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  auto records = catalogue->ListThumbnails(ctx);
  if (!records.ok()) return records.error();
  const std::string primary = primaryThumbnailCacheRoot(*settings);
  const std::string fallback = fallbackThumbnailCacheRoot();
  std::int64_t cleared = 0;
  for (catalogue::ThumbnailRecord& r : *records) {
    wipeThumbnailRecordImages(r);
    for (const auto& f : r.Private.Frames) {
      if (!thumbnailCacheID(f.CacheID)) continue;
      const std::string path = thumbnailFramePath(f.Location == kThumbnailPrimary ? primary : fallback, f.CacheID);
      // A file that is already missing counts as cleared. Any other failure only leaves the entry
      // out of the count and does not stop the loop.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) ++cleared;
    }
  }
  if (base::Status st = catalogue->ClearThumbnails(ctx); !st.ok()) return st;
  thumbnailFallbackBytes = 0;
  diagnostic("Thumbnail", "CacheCleared", {{"entries", cleared}});
  return base::Ok();
}

}  // namespace zelvane::library
