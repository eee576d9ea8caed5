// The proofs every recovery tool shares: whether a header is plausible and
// describes a catalogue record, the asset rebuilt from one, where a found
// object's root is, and whether a record's own object is still in place.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/assets.h"
#include "library/errors.h"
#include "library/moved_media.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "paths/paths.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

// Decides whether a protected file found on disk can be tied to the catalogue, and turns the
// findings of a scan into JSON. A header is tested on its own, then either compared field by field
// with an existing asset or copied into a new asset record. A candidate's absolute path is split
// into a root and a relative path with backslash separators. The checks keep no state between
// calls and answer a failure with false or an error value. The JSON side writes its keys in a
// fixed order through ordered_json and shares helpers between the candidate kinds that have
// members in common.
bool endsWithBak(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::SimpleLower(name.substr(dot)) == ".bak";
}

// Only the name is lowered, not kHiddenStore, so the constant itself has to be lower case for a
// match to be possible.
bool isStoreName(std::string_view name) { return base::SimpleLower(name) == kHiddenStore; }

}  // namespace

// The raw id bytes as lower-case hex, so bytes 0A FF give 0aff. assetFromProtectedRecovery takes
// both the record's id and its file name from this text.
std::string headerObjectID(const cryptofile::PrivateHeader& h) {
  return base::SimpleLower(base::HexEncode(base::ByteView(h.AssetID.data(), h.AssetID.size())));
}

bool validRecoveryHeader(std::string_view rootPath, const cryptofile::PrivateHeader& h) {
  // An id of zero bytes throughout counts as no id; a single byte that is not zero clears the flag
  // for good.
  bool zero = true;
  for (std::uint8_t b : h.AssetID) zero = zero && b == 0;
  if (zero) return false;
  if (base::TrimSpace(h.OriginalName).empty()) return false;
  // The leading slash is looked for in the trimmed path, so blanks in front cannot hide it.
  // confinedRootPath then gets the path as the header holds it and has the last word for this
  // root.
  const std::string_view rel = base::TrimSpace(h.RelativePath);
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  return confinedRootPath(rootPath, h.RelativePath).ok();
}

// One differing fact is enough to refuse, for example a duration of 1000 against 1001 ms. The
// caller learns only that the two do not belong together, not which field differed.
bool recoveryHeaderMatchesAsset(const cryptofile::PrivateHeader& h, const catalogue::Asset& asset) {
  // The id is derived from the asset instead of being read from asset.ID; an asset that yields
  // none matches no header.
  auto id = protectedObjectIDForAsset(asset);
  if (!id.ok() || *id != h.AssetID) return false;
  const catalogue::AssetPrivate& p = asset.Private;
  if (p.PlaintextSize != h.PlaintextSize) return false;
  // Gathers the differing bits of all byte pairs, so the loop runs to its end wherever the first
  // difference lies. Equal bytes add nothing, while 0x0F against 0x0E leaves 1 in diff.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < h.PlaintextSHA256.size(); ++i) diff |= h.PlaintextSHA256[i] ^ p.PlaintextSHA256[i];
  if (diff != 0) return false;
  if (p.OriginalName != h.OriginalName) return false;
  // The path goes through pathsEqual, while the name above has to be the same byte for byte.
  if (!pathsEqual(p.RelativePath, h.RelativePath)) return false;
  return p.Facts.MIMEType == h.MIMEType && p.Facts.Container == h.Container && p.Facts.VideoCodec == h.VideoCodec &&
         p.Facts.AudioCodec == h.AudioCodec && p.Facts.DurationMS == h.DurationMS && p.Facts.Width == h.Width &&
         p.Facts.Height == h.Height;
}

// Builds the record in memory and leaves storing it to the caller. Nothing is checked here: a
// header with a zero AssetID would give an id made of zeros, a case that validRecoveryHeader
// refuses.
catalogue::Asset assetFromProtectedRecovery(std::string_view storageRootID, std::string_view relativePath,
                                            const cryptofile::PrivateHeader& h, std::int64_t nowUnixMS) {
  catalogue::Asset a;
  a.ID = headerObjectID(h);
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = std::string(catalogue::kAssetEncrypted);
  a.StorageRootID = std::string(storageRootID);
  a.OpaqueBasename = a.ID + ".bak";
  // An import time below 1 counts as not recorded, so 0 gives nowUnixMS while 1 is kept.
  a.CreatedUnixMS = h.ImportedUnixMS >= 1 ? h.ImportedUnixMS : nowUnixMS;
  a.UpdatedUnixMS = nowUnixMS;
  catalogue::AssetPrivate& p = a.Private;
  p.Version = 1;
  p.OriginalName = h.OriginalName;
  p.RelativePath = h.RelativePath;
  p.Facts.MIMEType = h.MIMEType;
  p.Facts.Container = h.Container;
  p.Facts.VideoCodec = h.VideoCodec;
  p.Facts.AudioCodec = h.AudioCodec;
  p.Facts.DurationMS = h.DurationMS;
  p.Facts.Width = h.Width;
  p.Facts.Height = h.Height;
  p.PlaintextSize = h.PlaintextSize;
  p.PlaintextSHA256 = h.PlaintextSHA256;
  p.ProtectionMode = "secure";
  // This is the place the caller names for the protected file. RelativePath above comes from the
  // header instead, so the two normally differ.
  p.ProtectedPath = std::string(relativePath);
  return a;
}

// Climbs from the file to the first store folder and takes the folder above that as the root. For
// /media/a/.zelvane/x.bak the root is /media/a and the relative path .zelvane\x.bak; for
// /media/a/x.bak the root is the same and the relative path is x.bak. A blank, relative or
// unusable path is reported as not found, a name without the .bak ending as a mismatch.
base::Result<movedLocation> movedCandidateLocation(std::string_view candidatePath) {
  // An absolute path only: a relative one is never resolved against the
  // process's folder.
  auto clean = absoluteFolderPath(base::TrimSpace(candidatePath));
  if (!clean.ok() || *clean == "/") return ErrMovedMediaNotFound;
  const std::string name = base::BaseName(*clean);
  if (!endsWithBak(name)) return ErrProtectedMediaMismatch;
  movedLocation out;
  out.path = *clean;
  // The nearest ".zelvane" folder above the file.
  std::vector<std::string> below{name};
  std::string folder = base::DirName(*clean);
  while (true) {
    const std::string element = base::BaseName(folder);
    // The top folder is ruled out first, so a match has a folder above it that can serve as the
    // root.
    if (folder != "/" && isStoreName(element)) {
      below.push_back(element);
      out.root = base::DirName(folder);
      std::string rel;
      // The names were collected from the file upward, so they are read backwards: x.bak, 2024,
      // .zelvane becomes .zelvane\2024\x.bak.
      for (auto it = below.rbegin(); it != below.rend(); ++it) {
        if (!rel.empty()) rel += '\\';
        rel += *it;
      }
      auto canonical = paths::CanonicalRelative(rel);
      if (!canonical.ok()) return ErrProtectedMediaMismatch;
      out.relative = std::move(*canonical);
      return out;
    }
    // The top has no parent, so without this stop the climb would not end for a file outside a
    // store folder.
    if (folder == "/") break;
    below.push_back(element);
    folder = base::DirName(folder);
  }
  // No store folder lies above the file, so its own folder becomes the root and the bare name the
  // relative path.
  out.root = base::DirName(*clean);
  auto canonical = paths::CanonicalRelative(name);
  if (!canonical.ok()) return ErrProtectedMediaMismatch;
  out.relative = std::move(*canonical);
  return out;
}

// Accepts a file directly inside a store folder at the top of the root. Everything before the last
// backslash is compared with the store's name, so .zelvane\x.bak passes, .zelvane\a\x.bak does
// not, and x.bak fails for want of a separator.
bool protectedStoreRelative(std::string_view relative) {
  auto canonical = paths::CanonicalRelative(relative);
  if (!canonical.ok()) return false;
  const std::size_t sep = canonical->rfind('\\');
  if (sep == std::string::npos) return false;
  return isStoreName(std::string_view(*canonical).substr(0, sep));
}

// A failure at any step counts as not in place, so false can also mean that the root could not be
// opened. The object's contents are not looked at.
bool currentProtectedAssetExists(const catalogue::StorageRoot& root, const catalogue::Asset& asset) {
  if (root.Path.empty()) return false;
  const std::string rel = protectedRelativeForAsset(asset);
  if (!confinedRootPath(root.Path, rel).ok()) return false;
  auto store = storage::NewLocalFileStorage(root.Path);
  if (!store.ok()) return false;
  // Lstat describes a symbolic link itself, so a link standing at the object's place is not taken
  // for a regular file.
  auto info = store->Lstat(rel);
  return info.ok() && info->IsRegular();
}

// Compares three views of one file: the open handle now, the path now, and the stat kept from when
// the file was proved. Device, inode, type and size have to agree, so another file moved to the
// same name is refused by its inode. Times and contents play no part.
base::Status sameFileStill(const base::File& file, const struct stat& proved, const std::string& path) {
  struct stat now {};
  struct stat there {};
  if (!file.valid() || ::fstat(file.fd(), &now) != 0) return ErrMovedMediaNotFound;
  // The link itself is examined, not its target, so a link put in the file's place fails the
  // regular file test below.
  if (::fstatat(AT_FDCWD, path.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return ErrMovedMediaNotFound;
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           a.st_size == b.st_size;
  };
  // Comparing now with both of the others also makes those two equal to each other.
  if (!S_ISREG(there.st_mode) || !same(now, there) || !same(now, proved)) return ErrMovedMediaNotFound;
  return base::Ok();
}

// Looks at the first six characters with their case: video/mp4 gives Video, while VIDEO/mp4 falls
// through to the last answer. Shorter and empty strings are fine, since substr cuts the count to
// what is there.
std::string recoveryMediaType(std::string_view mime) {
  const std::string_view head = mime.substr(0, 6);
  if (head == "video/") return "Video";
  if (head == "audio/") return "Audio";
  if (head == "image/") return "Image";
  return "Protected media";
}

namespace {

// Without a message the key is absent instead of null.
void putMessage(nlohmann::ordered_json& j, const std::optional<localisation::Message>& m) {
  if (m) j["detailMessage"] = *m;
}

}  // namespace

// An empty assetId or mimeType is left out; the other text members are written even when empty.
void to_json(nlohmann::ordered_json& j, const RemovedProtectedMediaView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  if (!v.AssetID.empty()) j["assetId"] = v.AssetID;
  j["name"] = v.Name;
  j["protectedFilename"] = v.ProtectedFilename;
  if (!v.MIMEType.empty()) j["mimeType"] = v.MIMEType;
  j["mediaType"] = v.MediaType;
  j["plaintextSize"] = v.PlaintextSize;
  j["protectedSize"] = v.ProtectedSize;
  j["source"] = v.Source;
  j["status"] = v.Status;
  j["detail"] = v.Detail;
  putMessage(j, v.DetailMessage);
  j["canRestore"] = v.CanRestore;
}

// Each inner pair begins with a string, which makes nlohmann build an object from the list instead
// of an array.
void to_json(nlohmann::ordered_json& j, const ProtectedMediaDiscoveryLocation& l) {
  j = nlohmann::ordered_json{{"path", l.Path}, {"label", l.Label}, {"kind", l.Kind}, {"capacity", l.Capacity}};
}

namespace {

void diagnosticIDs(nlohmann::ordered_json& j, const std::string& scan, const std::string& candidate) {
  if (!scan.empty()) j["diagnosticScanId"] = scan;
  if (!candidate.empty()) j["diagnosticCandidateId"] = candidate;
}

}  // namespace

namespace {

// The members that a reconnect and an adoption candidate share, in their
// order; the reconnect's previous root stands after the media type and
// each names its own flag.
template <typename Candidate>
void offeredCandidate(nlohmann::ordered_json& j, const Candidate& c, const std::string* previousRoot,
                      const char* flagKey, bool flag) {
  j = nlohmann::ordered_json::object();
  diagnosticIDs(j, c.DiagnosticScanID, c.DiagnosticCandidateID);
  j["assetId"] = c.AssetID;
  j["name"] = c.Name;
  j["mediaType"] = c.MediaType;
  // A null pointer leaves the key out, whereas an empty previous root would still be written.
  if (previousRoot) j["previousRoot"] = *previousRoot;
  j["foundRoot"] = c.FoundRoot;
  j["candidatePath"] = c.CandidatePath;
  j["protectedSize"] = c.ProtectedSize;
  j[flagKey] = flag;
  j["status"] = c.Status;
  j["detail"] = c.Detail;
  putMessage(j, c.DetailMessage);
  // Zero is left out, so a reader has to take a missing key as no duplicates.
  if (c.DuplicateCopies != 0) j["duplicateCopies"] = c.DuplicateCopies;
  j["protectionMode"] = c.ProtectionMode;
  j["reasonCode"] = c.ReasonCode;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MovedMediaCandidate& c) {
  offeredCandidate(j, c, &c.PreviousRoot, "canReconnect", c.CanReconnect);
}

void to_json(nlohmann::ordered_json& j, const ProtectedMediaAdoptionCandidate& c) {
  offeredCandidate(j, c, nullptr, "canAdopt", c.CanAdopt);
}

// This kind carries no asset id, media type, size or flag, and its protectionMode may be missing,
// while offeredCandidate writes that key each time.
void to_json(nlohmann::ordered_json& j, const ProtectedMediaUnavailableCandidate& c) {
  j = nlohmann::ordered_json::object();
  diagnosticIDs(j, c.DiagnosticScanID, c.DiagnosticCandidateID);
  j["name"] = c.Name;
  j["foundRoot"] = c.FoundRoot;
  j["candidatePath"] = c.CandidatePath;
  j["status"] = c.Status;
  j["detail"] = c.Detail;
  putMessage(j, c.DetailMessage);
  if (!c.ProtectionMode.empty()) j["protectionMode"] = c.ProtectionMode;
  j["reasonCode"] = c.ReasonCode;
}

void to_json(nlohmann::ordered_json& j, const MovedMediaScanResult& r) {
  j = nlohmann::ordered_json::object();
  j["scanId"] = r.ScanID;
  j["scanType"] = r.ScanType;
  j["selectedRoots"] = r.SelectedRoots;
  if (r.SelectedRoots.empty()) j["selectedRoots"] = nlohmann::ordered_json::array();
  j["resultSource"] = r.ResultSource;
  j["requestedAtUtc"] = r.RequestedAtUTC;
  j["executionStartedAtUtc"] = r.ExecutionStartedAtUTC;
  // An empty time is left out, so a missing key means that no time was recorded for that stage.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("firstCandidateAtUtc", r.FirstCandidateAtUTC);
  optional("lastCandidateAtUtc", r.LastCandidateAtUTC);
  optional("classificationCompleteUtc", r.ClassificationCompleteUTC);
  optional("resultCommittedAtUtc", r.ResultCommittedAtUTC);
  optional("completedAtUtc", r.CompletedAtUTC);
  // Starting from an empty array keeps the key a list when there are no items. Each push_back
  // converts the item through the to_json overload for its type.
  auto list = [&](const char* key, const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(item);
    j[key] = std::move(a);
  };
  list("candidates", r.Candidates);
  list("adoptionCandidates", r.AdoptionCandidates);
  list("cannotAdd", r.CannotAdd);
  j["locationsScanned"] = r.LocationsScanned;
  j["protectedExamined"] = r.ProtectedExamined;
  j["alreadyPresent"] = r.AlreadyPresent;
  j["unrelatedIgnored"] = r.UnrelatedIgnored;
  j["invalidIgnored"] = r.InvalidIgnored;
  j["inaccessibleSkipped"] = r.InaccessibleSkipped;
  j["directoriesExamined"] = r.DirectoriesExamined;
  j["filesExamined"] = r.FilesExamined;
  j["reparsePointsSkipped"] = r.ReparsePointsSkipped;
  j["authenticatedHeaderBytes"] = r.AuthenticatedHeaderBytes;
  j["durationMs"] = r.DurationMS;
  j["cancelled"] = r.Cancelled;
  j["fullyProtectedRecognised"] = r.FullyProtectedRecognised;
  j["fastProtectedRecognised"] = r.FastProtectedRecognised;
  j["unsupportedFiles"] = r.UnsupportedFiles;
  j["unreadableFiles"] = r.UnreadableFiles;
  j["validationFailed"] = r.ValidationFailed;
  j["notZelvane"] = r.NotZelvane;
  j["skippedFiles"] = r.SkippedFiles;
  j["progressUpdates"] = r.ProgressUpdates;
  j["progressUpdatesPerSecond"] = r.ProgressUpdatesPerSecond;
  j["peakScannerWorkers"] = r.PeakScannerWorkers;
  j["peakQueueDepth"] = r.PeakQueueDepth;
  j["peakDatabaseOperations"] = r.PeakDatabaseOperations;
  j["databaseOperations"] = r.DatabaseOperations;
  j["peakPendingUiUpdates"] = r.PeakPendingUIUpdates;
  j["goroutinesAtStart"] = r.GoroutinesAtStart;
  j["peakGoroutines"] = r.PeakGoroutines;
  j["goroutinesAtCompletion"] = r.GoroutinesAtCompletion;
  j["filesystemMetadataCalls"] = r.FilesystemMetadataCalls;
  j["candidateFileOpens"] = r.CandidateFileOpens;
  j["targetEnumerationMs"] = r.TargetEnumerationMS;
  j["catalogueLookupMs"] = r.CatalogueLookupMS;
  j["directoryEnumerationMs"] = r.DirectoryEnumerationMS;
  j["headerInspectionMs"] = r.HeaderInspectionMS;
  j["candidateClassificationMs"] = r.CandidateClassificationMS;
  j["metadataInspectionMs"] = r.MetadataInspectionMS;
  j["catalogueReconciliationMs"] = r.CatalogueReconciliationMS;
  j["resultAssemblyMs"] = r.ResultAssemblyMS;
  j["workerPriority"] = r.WorkerPriority;
}

}  // namespace zelvane::library
