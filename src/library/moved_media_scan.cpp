// The moved-media scan: the drives offered, the search roots, one scan run
// over a snapshot of the catalogue on a thread of its own at a lowered
// priority, and the classification of every ".bak" file found directly in
// a ".zelvane" folder. The scan writes no catalogue row; the only files it
// writes are the Fast Mode sidecars of objects it has verified.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "cryptofile/errors.h"
#include "diagnostics/store.h"
#include "fastconceal/errors.h"
#include "library/error_category.h"
#include "library/errors.h"
#include "library/fast_portability.h"
#include "library/moved_media_walk.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "rootid/rootid.h"

namespace zelvane::library {

namespace {

// Unforced progress is dropped within this time of the last report. MovedMediaScanStarted states
// the same 500 ms as a number of its own, so both must change together.
constexpr auto kScanProgressInterval = std::chrono::milliseconds(500);
// Limits the diagnostic events, not the counters: with 100 unreadable folders, 8 events are
// written while InaccessibleSkipped still reaches 100.
constexpr int kMaxInaccessibleEvents = 8;

localisation::Message keyedMessage(std::string key, localisation::ParameterMap params = {}) {
  return localisation::Message{"", std::move(key), std::move(params)};
}

// Counts the threads of this process, one entry in /proc/self/task for each. If the folder cannot
// be read the answer is still 1, since the calling thread exists.
std::int64_t taskCount() {
  std::error_code ec;
  std::int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return std::max<std::int64_t>(n, 1);
}

// These are the two errors that stop a whole scan; other errors concern one file or one folder.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// Gives the part from the last dot on, in lower case and with the dot: "Film.MP4.BAK" gives
// ".bak", "README" gives an empty string.
std::string extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::SimpleLower(name.substr(dot));
}

// The throttled progress of one scan.
struct scanReporter {
  // Points to the caller's function, which must outlive the scan. Both the pointer and the
  // function behind it may be empty, and then nothing is reported.
  const RecoveryProgressFunc* callback = nullptr;
  // The live result: its counters are copied into each report, and the reporter writes its own
  // counts back into it.
  MovedMediaScanResult* result = nullptr;
  const base::Clock* clock = nullptr;
  // Empty until the first report, so the first one passes the throttle even when it is not forced.
  std::optional<base::SteadyTime> last;

  // Fills in the counters itself, so callers supply just the phase, text and place. The callback
  // runs at once on the scan's thread, so a slow callback slows the scan.
  void emit(bool force, RecoveryProgress p) {
    if (!callback || !*callback || !result) return;
    const base::SteadyTime now = clock->SteadyNow();
    // A forced report also moves last, so it starts a new interval: after a forced one at 0 ms, an
    // unforced one at 300 ms is dropped and one at 500 ms goes out.
    if (!force && last && now - *last < kScanProgressInterval) return;
    last = now;
    const MovedMediaScanResult& r = *result;
    p.Operation = "reconnect_scan";
    p.ItemIndex = r.ProtectedExamined;
    p.DirectoriesInspected = r.DirectoriesExamined;
    p.FilesInspected = r.FilesExamined;
    p.FullyProtectedFound = r.FullyProtectedRecognised;
    p.FastProtectedFound = r.FastProtectedRecognised;
    // InvalidIgnored is left out of the sum because wherever it grows, one of these counters grows
    // too, and the file would count twice.
    p.OtherFiles = r.NotZelvane + r.UnrelatedIgnored + r.UnsupportedFiles + r.UnreadableFiles + r.ValidationFailed;
    // Raised before the callback and just for reports really sent, so dropped ones do not enter
    // the rate computed at the end.
    ++result->ProgressUpdates;
    result->PeakPendingUIUpdates = std::max<std::int64_t>(result->PeakPendingUIUpdates, 1);
    (*callback)(p);
  }
};

RecoveryProgress progressOf(std::string_view phase, std::string_view detail, std::optional<localisation::Message> m,
                            std::string location = "") {
  RecoveryProgress p;
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.DetailMessage = std::move(m);
  p.Location = std::move(location);
  return p;
}

// One candidate's diagnostics summary.
struct candidateSummary {
  diagnostics::Fields fields;
  // The path of decisions in order. Stages are added and not replaced, while a later set on the
  // same field overwrites the earlier value.
  std::vector<std::string> stages{"FILE_DISCOVERED"};
  void stage(std::string s) { stages.push_back(std::move(s)); }
  void set(const std::string& k, diagnostics::Value v) { fields[k] = std::move(v); }
};

// The reasons of a refused header read that no other verdict claims.
std::string discoveryFailureReason(const base::Error& err) {
  // The first match wins. An error that fits none of the tests comes out as UNREADABLE_FILE, so
  // the caller always has a reason to show.
  if (base::Is(err, base::ErrPermission)) return "ACCESS_DENIED";
  if (base::Is(err, cryptofile::ErrInvalidPrivateHeader) || base::Is(err, cryptofile::ErrAuthenticationFailed)) {
    return "INVALID_HEADER";
  }
  if (base::Is(err, cryptofile::ErrInvalidFormat)) return "NOT_ZELVANE";
  return "UNREADABLE_FILE";
}

}  // namespace

// A cheap look at the first bytes, used by secure after the header read has failed. It proves
// nothing about the object; it just helps to word the refusal. With err set, both flags stay
// false.
signatureSniff classifyProtectedSignature(const std::string& path) {
  signatureSniff out;
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) {
    out.err = file.error();
    return out;
  }
  struct stat st {};
  // Tested on the open descriptor, so a device or a pipe under a ".bak" name is turned away before
  // any read.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.err = cryptofile::ErrInvalidFormat;
    (void)file->Close();
    return out;
  }
  std::uint8_t b[16] = {};
  std::size_t n = 0;
  // A read may return less than asked, so the loop goes on until 16 bytes, the end of the file or
  // an error. A shorter file is no error: n then tells how many bytes count.
  while (n < sizeof b) {
    base::IOResult r = file->ReadAt(base::MutableByteView(b + n, sizeof b - n), static_cast<std::int64_t>(n));
    n += r.n;
    if (r.err) {
      // An error after some bytes is dropped and those bytes are judged. With nothing read, an
      // error other than the end of the file is reported.
      if (n == 0 && !base::Is(r.err, base::ErrEOF)) out.err = r.err;
      break;
    }
    if (r.n == 0) break;
  }
  (void)file->Close();
  if (out.err) return out;
  // Compares only when the whole mark lies within the bytes read: with n at 10, a four-byte mark
  // at offset 8 needs 12 and is false.
  auto at = [&](std::size_t off, std::string_view s) {
    return n >= off + s.size() && std::equal(s.begin(), s.end(), b + off);
  };
  out.fastConcealed = at(0, "ZLVNMARK") || at(0, "ZLVN") || at(0, "ZLV") ||
                      (n >= 8 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 2 && at(4, "zlvn")) ||
                      at(8, "MARK");
  // This longer mark also begins with "ZLV", so the test above has already set fastConcealed; it
  // must be cleared here or the object would be taken for a fast one.
  if (n >= 10 && at(0, "ZLVMBAK1")) {
    out.fastConcealed = false;
    // The two bytes form a number with the low byte first: 1 and 0 give 1, which is supported; 2
    // and 0 give 2, and 0 and 1 give 256, which are not.
    out.unsupportedSecure = (static_cast<unsigned>(b[8]) | (static_cast<unsigned>(b[9]) << 8)) != 1;
  }
  return out;
}

// One scan: its snapshot, result, groups and summaries.
class movedScan {
public:
  movedScan(Service& s, const base::Context& ctx, std::string scanType, MovedMediaScanResult& r,
            const RecoveryProgressFunc& progress)
      : s(s), ctx(ctx), scanType(std::move(scanType)), r(r) {
    // Both addresses belong to the caller: the callback and the result must stay in place for as
    // long as this object is used.
    reporter.callback = &progress;
    reporter.result = &r;
    reporter.clock = s.clock;
  }

  void snapshot(std::vector<catalogue::StorageRoot> roots, std::vector<catalogue::Asset> assets) {
    // The lists are moved in before the maps are built, because the maps hold pointers into these
    // vectors. Neither vector may grow or be replaced afterwards.
    rootList = std::move(roots);
    assetList = std::move(assets);
    for (const catalogue::StorageRoot& root : rootList) rootsByID[root.ID] = &root;
    for (const catalogue::Asset& a : assetList) {
      assetsByID[a.ID] = &a;
      // Secure objects are found by their object ID, as lower-case hex, so their file name does
      // not matter. A record that yields no ID is left out of this index but stays in assetsByID,
      // where secure can still see a conflict.
      if (a.Private.ProtectionMode != "fast") {
        if (auto id = protectedObjectIDForAsset(a); id.ok()) {
          secureIndex[base::SimpleLower(base::HexEncode(base::ByteView(id->data(), id->size())))].push_back(&a);
        }
      } else if (a.State != catalogue::kAssetRestored) {
        // Fast objects are found by file name alone, in lower case. Two records may share a name,
        // so each key holds a list, and fastPlan treats more than one match as undecided.
        fastIndex[base::SimpleLower(lastElement(protectedRelativeForAsset(a)))].push_back(&a);
      }
    }
  }

  void volumeRoots(const std::vector<rootid::Volume>& volumes) {
    // "/" is entered even when no volume could be listed, so a search from "/" still leaves out
    // the system folders.
    volumeRootPaths.insert("/");
    for (const rootid::Volume& v : volumes) {
      if (auto clean = absoluteFolderPath(v.MountPoint); clean.ok()) volumeRootPaths.insert(*clean);
    }
  }

  base::Status run(const std::vector<std::string>& searchRoots);
  void finishCancelled();
  std::vector<diagnostics::Record> summaries();
  diagnostics::Fields diagnosticFields() const;
  std::string now() const { return base::FormatRFC3339Nano(s.clock->WallNow()); }

  // The start of the request, set by discoverMoved before run. DurationMS is measured from here
  // and so includes the catalogue lookup and the wait for mu.
  base::SteadyTime requested{};
  scanReporter reporter;

private:
  // Called for each entry of the walk; the step it returns steers the walk, and an error ends it.
  base::Result<movedWalkStep> visit(const movedWalkEntry* e, const base::Error& walkErr);
  void uptake(const std::string& entryPath, const std::string& name, const movedLocation& loc);
  // True from fastPlan or companion means that the candidate is settled; false lets the next step
  // judge it. secure comes last and settles what is left.
  bool fastPlan(const std::string& id, const std::string& name, const movedLocation& loc, candidateSummary& sum);
  bool companion(const std::string& id, const std::string& name, const movedLocation& loc, candidateSummary& sum);
  base::Status secure(const std::string& id, const std::string& name, const movedLocation& loc,
                      candidateSummary& sum);
  void inaccessible(const std::string& path, const base::Error& err);
  void cannotAdd(const std::string& id, const std::string& name, const movedLocation& loc, std::string status,
                 std::string reason, std::string mode, std::string detail, std::optional<localisation::Message> m);
  // An offered candidate ("ready") in its list and its group.
  void offerReconnect(const std::string& id, const catalogue::Asset& asset, const movedLocation& loc,
                      std::int64_t size, std::string mode, std::string detail, std::string key);
  void offerAdoption(const std::string& id, const std::string& group, const std::string& assetID,
                     const std::string& name, const std::string& mime, const movedLocation& loc, std::int64_t size,
                     std::string mode, std::string detail, std::optional<localisation::Message> m);
  bool skipSystemFolder(const std::string& folder) const;
  std::string rootPathOf(const catalogue::Asset& a) const {
    auto it = rootsByID.find(a.StorageRootID);
    return it == rootsByID.end() ? "" : it->second->Path;
  }
  bool objectInPlace(const catalogue::Asset& a) const {
    auto it = rootsByID.find(a.StorageRootID);
    return it != rootsByID.end() && currentProtectedAssetExists(*it->second, a);
  }

  Service& s;
  const base::Context& ctx;
  std::string scanType;
  // Owned by discoverMoved and written from the scan's thread; the caller reads it after the join.
  MovedMediaScanResult& r;
  // The root being walked. skipSystemFolder and the report of a failure without an entry depend on
  // it, so run sets it before each walk.
  std::string searchRoot;
  // A snapshot: changes made to the catalogue during the scan are not seen here. reconnect and
  // adopt therefore check again on fresh records.
  std::vector<catalogue::StorageRoot> rootList;
  std::vector<catalogue::Asset> assetList;
  std::map<std::string, const catalogue::StorageRoot*> rootsByID;
  std::map<std::string, const catalogue::Asset*> assetsByID;
  std::map<std::string, std::vector<const catalogue::Asset*>> secureIndex;
  std::map<std::string, std::vector<const catalogue::Asset*>> fastIndex;
  std::set<std::string> volumeRootPaths;
  // Shared by all search roots, so overlapping roots do not offer one file twice.
  std::set<std::string> seen;
  // Asset ID to positions in r.Candidates. The positions hold just until the lists are sorted.
  std::map<std::string, std::vector<std::size_t>> reconnectGroups;
  // Object or asset ID to positions in r.AdoptionCandidates, under the same condition.
  std::map<std::string, std::vector<std::size_t>> adoptionGroups;
  std::map<std::string, std::string> reconnectCandidateIDs;  // position key to candidate id
  // A std::map, whose elements stay where they are as it grows; uptake relies on that while it
  // holds a reference to one summary.
  std::map<std::string, candidateSummary> fields;
  std::vector<std::string> pending;  // candidate ids, in order
  int inaccessibleEvents = 0;
  // Carries a cancellation out of uptake, which returns nothing, so that visit can end the walk
  // with it.
  base::Error walkFailure;
};

// Applies just when a whole volume is searched, and there just to the folders directly below its
// root. With "/mnt/usb" as root, "/mnt/usb/Recovery" is left out but "/mnt/usb/old/Recovery" is
// searched. A user who selects such a folder itself still gets it searched.
bool movedScan::skipSystemFolder(const std::string& folder) const {
  if (!volumeRootPaths.contains(searchRoot)) return false;
  if (base::DirName(folder) != searchRoot) return false;
  const std::string name = base::SimpleLower(base::BaseName(folder));
  static const std::set<std::string> windows = {"windows", "recovery", "$recycle.bin", "system volume information",
                                                "lost+found", ".trash"};
  if (windows.contains(name)) return true;
  // The trash folder that a desktop makes at the top of a volume for this user, such as
  // ".trash-1000" for user id 1000. Folders of other users are not matched.
  if (name == base::Sprintf(".trash-%d", static_cast<std::int64_t>(::getuid()))) return true;
  // These names are ordinary on a data drive, so they are left out at the top of the system's root
  // alone.
  if (searchRoot == "/" && (name == "usr" || name == "etc" || name == "boot")) return true;
  return false;
}

void movedScan::inaccessible(const std::string& path, const base::Error& err) {
  // Callers raise their counters before this call, so the totals stay complete after the events
  // stop.
  if (inaccessibleEvents >= kMaxInaccessibleEvents) return;
  ++inaccessibleEvents;
  s.diagnostic("Recovery", "MovedMediaPathInaccessible", {{"location", path}, {"errorCategory", safeErrorCode(err)}});
}

// Sorts each entry by cheap tests and hands what remains to uptake. A folder is either entered or
// skipped whole; a file must be no link, end in ".bak", lie at a valid place in a protected store
// and be new to this scan.
base::Result<movedWalkStep> movedScan::visit(const movedWalkEntry* e, const base::Error& walkErr) {
  // Asked first for each entry, so a cancellation takes effect at the next file or folder, even
  // where no candidates are found.
  if (base::Error err = ctx.Err()) return err;
  // A failed entry is counted and passed over, not fatal. Without an entry the failure is reported
  // under the search root. A folder that failed is not entered.
  if (walkErr) {
    ++r.InaccessibleSkipped;
    ++r.SkippedFiles;
    inaccessible(e ? e->path : searchRoot, walkErr);
    return e && e->isDir ? movedWalkStep::SkipFolder : movedWalkStep::Continue;
  }
  if (e->isDir) {
    ++r.DirectoriesExamined;
    ++r.FilesystemMetadataCalls;
    // Tested before the link and mount flags: when it is unknown which file system a folder is on,
    // it is not entered.
    if (e->mountErr) {
      ++r.InaccessibleSkipped;
      inaccessible(e->path, e->mountErr);
      return movedWalkStep::SkipFolder;
    }
    // Links and other mounts are not followed. This keeps the walk on the chosen volume and out of
    // loops; another drive is searched when it is a root itself.
    if (e->isLink || e->otherMount) {
      ++r.InaccessibleSkipped;
      ++r.ReparsePointsSkipped;
      s.diagnostic("Recovery", "MovedMediaReparsePointSkipped", {{"location", e->path}});
      return movedWalkStep::SkipFolder;
    }
    if (!e->name.empty() && skipSystemFolder(e->path)) {
      ++r.InaccessibleSkipped;
      return movedWalkStep::SkipFolder;
    }
    reporter.emit(false, progressOf("scanning", "Scanning selected location", std::nullopt, e->path));
    return movedWalkStep::Continue;
  }
  // The reparse test of a file is whether it is a link, which its entry
  // type already tells: counted, with no second look at the disk.
  if (!e->isLink && extensionOf(e->name).empty()) ++r.FilesystemMetadataCalls;
  ++r.FilesExamined;
  // Counted as examined above, but left before the name is tested, so a link ending in ".bak" does
  // not become a candidate.
  if (e->isLink) {
    ++r.ReparsePointsSkipped;
    ++r.SkippedFiles;
    return movedWalkStep::Continue;
  }
  if (extensionOf(e->name) != ".bak") {
    ++r.UnrelatedIgnored;
    return movedWalkStep::Continue;
  }
  auto loc = movedCandidateLocation(e->path);
  // A ".bak" file elsewhere, such as an ordinary backup, ends here without being opened.
  if (!loc.ok() || !protectedStoreRelative(loc->relative)) {
    ++r.InvalidIgnored;
    ++r.NotZelvane;
    return movedWalkStep::Continue;
  }
  ++r.FilesystemMetadataCalls;
  // Exact: two paths that differ in letter case are two files here.
  if (!seen.insert(loc->path).second) return movedWalkStep::Continue;
  // Classification happens inside the walk, one candidate at a time, so nothing waits in a queue.
  uptake(e->path, e->name, *loc);
  if (walkFailure) return walkFailure;
  return movedWalkStep::Continue;
}

// Gives the candidate its number and summary, then tries three proofs in order: the catalogue's
// fast plan, the sidecar, the secure header. The first that settles it ends the chain. A step that
// does not settle it may leave its notes in the summary, where later steps overwrite the fields
// they share.
void movedScan::uptake(const std::string& entryPath, const std::string& name, const movedLocation& loc) {
  const base::SteadyTime started = s.clock->SteadyNow();
  ++r.ProtectedExamined;
  // Counted just above, so the third candidate is "PM-00000003". The same id stands in the result
  // lists and in the diagnostics, which ties the two together.
  const std::string id = base::Sprintf("PM-%08d", r.ProtectedExamined);
  const std::string at = now();
  if (r.FirstCandidateAtUTC.empty()) r.FirstCandidateAtUTC = at;
  r.LastCandidateAtUTC = at;
  candidateSummary& sum = fields[id];
  // Each field starts with a "not yet" value, so a summary written after a cancellation still
  // shows how far the candidate came.
  sum.fields = {{"scanId", r.ScanID},
                {"scanType", scanType},
                {"resultSource", r.ResultSource},
                {"candidateId", id},
                {"candidateOrdinal", r.ProtectedExamined},
                {"candidateName", name},
                {"fileExtension", extensionOf(name)},
                {"classification", "PENDING"},
                {"protectionMetadataClass", "ZELVANE_PROTECTION"},
                {"protectionMetadataSourceType", "NOT_YET_RESOLVED"},
                {"protectionMetadataLookupResult", "NOT_ATTEMPTED"},
                {"protectionMetadataReadResult", "NOT_ATTEMPTED"},
                {"protectionMetadataParseResult", "NOT_ATTEMPTED"},
                {"catalogueLookupResult", "NOT_ATTEMPTED"},
                {"containerMetadataClass", "MEDIA_CONTAINER"},
                {"containerMetadataInspection", "NOT_ATTEMPTED"},
                {"containerMetadataResult", "NOT_INSPECTED"},
                {"containerMetadataInfluencedEligibility", false},
                {"importEligibility", "PENDING"},
                {"reason", "PENDING"}};
  // Keeps the order of discovery for the summaries.
  pending.push_back(id);
  reporter.emit(false, progressOf("authenticating", "Validating a protected media candidate",
                                  keyedMessage("recovery.instruction.validating_a_protected_media_candidate"), entryPath));
  if (!fastPlan(id, name, loc, sum) && !companion(id, name, loc, sum)) {
    // secure returns an error for a cancellation alone; a refused file is a normal outcome and
    // goes on CannotAdd.
    if (base::Status st = secure(id, name, loc, sum); !st.ok()) walkFailure = st.error();
  }
  // Measured also after a cancellation, so the last summary has its time.
  const std::int64_t elapsed = s.clock->MillisSince(started);
  sum.set("elapsedMs", elapsed);
  r.CandidateClassificationMS += elapsed;
}

// Judges a file by a fast record of the same file name. The name just finds the record; the stored
// plan must then fit the file itself. Returns false for no match, several matches or a failed
// verification, so that the sidecar and the secure header still get their turn.
bool movedScan::fastPlan(const std::string& id, const std::string& name, const movedLocation& loc,
                         candidateSummary& sum) {
  auto it = fastIndex.find(base::SimpleLower(name));
  const std::size_t matches = it == fastIndex.end() ? 0 : it->second.size();
  sum.set("protectionMetadataSourceType", "CATALOGUE_FAST_PLAN_BY_PROTECTED_FILENAME");
  sum.set("protectionMetadataLookupResult", matches > 0 ? "MATCH_FOUND" : "NOT_FOUND");
  sum.set("catalogueLookupResult", matches == 0 ? "NO_FAST_PLAN_MATCH" : "SINGLE_FAST_PLAN_MATCH");
  sum.stage("CATALOGUE_FAST_PLAN_LOOKUP");
  // Several records with one name give no ground to choose, so none is verified here. A sidecar
  // may still tell which object it is.
  if (matches > 1) {
    sum.set("catalogueLookupResult", "MULTIPLE_FAST_PLAN_MATCHES");
    sum.set("protectionMetadataAvailable", false);
    sum.set("protectionMetadataReadResult", "AMBIGUOUS");
    sum.set("protectionMetadataParseResult", "NOT_APPLICABLE");
    sum.set("reason", "FAST_PROTECT_CATALOGUE_PLAN_AMBIGUOUS_BY_PROTECTED_FILENAME");
    return false;
  }
  if (matches == 0) {
    sum.set("protectionMetadataAvailable", false);
    sum.set("protectionMetadataReadResult", "NOT_FOUND");
    sum.set("protectionMetadataParseResult", "NOT_APPLICABLE");
    sum.set("reason", "FAST_PROTECT_CATALOGUE_PLAN_NOT_FOUND_BY_PROTECTED_FILENAME");
    return false;
  }
  const catalogue::Asset& asset = *it->second.front();
  sum.set("protectionMetadataReadResult", "SUCCESS");
  sum.set("protectionMetadataParseResult", "SUCCESS");
  sum.set("protectionMetadataAvailable", true);
  sum.set("requiredProtectionState", "CATALOGUE_FAST_PLAN_REGIONS_SIZE_AND_PROTECTED_FILENAME");
  sum.stage("CATALOGUE_FAST_PLAN_LOADED");
  ++r.CandidateFileOpens;
  const base::SteadyTime started = s.clock->SteadyNow();
  auto verified = verifyFastMovedCandidate(loc.path, asset);
  const std::int64_t took = s.clock->MillisSince(started);
  // Both times receive the same span, here and in secure. They are two names for one measurement
  // and must not be added together.
  r.HeaderInspectionMS += took;
  r.MetadataInspectionMS += took;
  if (!verified.ok()) {
    sum.set("classification", "FAST_PROTECT_CATALOGUE_MATCH_UNVERIFIED");
    sum.set("protectionMetadataVerificationResult", "FAILURE");
    sum.set("verificationErrorCategory", safeErrorCode(verified.error()));
    sum.set("reason", "FAST_PROTECT_CATALOGUE_PLAN_VERIFICATION_FAILED");
    sum.stage("FAST_PLAN_VERIFICATION_FAILED");
    // Not a refusal yet: a secure object may happen to carry the file name of a fast record.
    return false;
  }
  sum.set("classification", "FAST_PROTECT");
  sum.set("protectionMetadataVerificationResult", "SUCCESS");
  sum.set("reason", "FAST_PROTECT_CATALOGUE_PLAN_FOUND");
  sum.stage("FAST_PLAN_VERIFIED");
  sum.stage("MEDIA_CONTAINER_METADATA_NOT_INSPECTED");
  ++r.FastProtectedRecognised;
  // Writes the sidecar once the object is verified, so that adopt can recognise it without this
  // catalogue. A failed write, for example on a read-only drive, is noted in the summary and does
  // not change the verdict.
  if (base::Status st = s.writeFastPortabilityMetadata(loc.path, asset); !st.ok()) {
    sum.set("portabilityMetadataMigration", "WRITE_FAILED");
    sum.set("portabilityMetadataErrorCategory", safeErrorCode(st.error()));
  } else {
    sum.set("portabilityMetadataMigration", "AVAILABLE");
  }
  // The recorded place still holds the object, so this file is counted as present and not offered.
  if (objectInPlace(asset)) {
    sum.set("importEligibility", "ALREADY_KNOWN");
    sum.set("reason", "ALREADY_CATALOGUED");
    sum.stage("CATALOGUE_LOCATION_ALREADY_AVAILABLE");
    ++r.AlreadyPresent;
    return true;
  }
  offerReconnect(id, asset, loc, *verified, "fast", "Verified Fast Mode media matches this existing library item.",
                 "recovery.instruction.verified_fast_mode_media_matches_this_existing_library_item");
  sum.set("importEligibility", "READY_TO_RECONNECT");
  sum.stage("IMPORT_ELIGIBILITY_READY");
  return true;
}

// Judges a file by the sidecar beside it. Returns false just when that lookup answers ErrNotExist;
// any other outcome is final, so a sidecar that fails does not go on to the secure check.
bool movedScan::companion(const std::string& id, const std::string& name, const movedLocation& loc,
                          candidateSummary& sum) {
  auto portable = s.portableFastAsset(ctx, loc.path, catalogue::randomID(), loc.relative);
  if (!portable.ok()) {
    if (base::Is(portable.error(), base::ErrNotExist)) return false;
    sum.set("portabilityMetadataReadResult", "FAILURE");
    sum.set("portabilityMetadataErrorCategory", safeErrorCode(portable.error()));
    sum.set("classification", "FAST_PROTECT_PORTABILITY_REJECTED");
    sum.set("importEligibility", "REJECTED");
    sum.set("reason", "FAST_PROTECT_METADATA_UNAVAILABLE");
    ++r.FastProtectedRecognised;
    cannotAdd(id, name, loc, "fast_metadata_unavailable", "FAST_PROTECT_METADATA_UNAVAILABLE", "fast",
              "Fast Protect media was recognised, but its portability metadata could not be authenticated or did not "
              "match this media.",
              std::nullopt);
    return true;
  }
  const catalogue::Asset& asset = portable->asset;
  // The asset named by the sidecar is already in the catalogue, but fastPlan did not settle this
  // file with it. Offering it as new would put two objects under one identity, so it is refused.
  if (assetsByID.contains(asset.ID)) {
    sum.set("classification", "FAST_PROTECT_IDENTITY_CONFLICT");
    sum.set("importEligibility", "REJECTED");
    sum.set("reason", "DUPLICATE_OBJECT");
    cannotAdd(id, asset.Private.OriginalName, loc, "identity_conflict", "DUPLICATE_OBJECT", "fast",
              "Authenticated Fast Protect metadata conflicts with an existing library identity.", std::nullopt);
    return true;
  }
  sum.set("classification", "FAST_PROTECT");
  sum.set("protectionMetadataSourceType", "AUTHENTICATED_FAST_PORTABILITY_COMPANION");
  sum.set("protectionMetadataReadResult", "SUCCESS");
  sum.set("protectionMetadataParseResult", "SUCCESS");
  sum.set("protectionMetadataVerificationResult", "SUCCESS");
  sum.set("importEligibility", "READY_TO_ADOPT");
  sum.set("reason", "FAST_PROTECT_RECOGNISED");
  sum.set("requiredProtectionState", "IDENTITY_NAME_PATH_MEDIA_PROFILE_SIZE_FINGERPRINT_AND_REGIONS");
  sum.stage("FAST_PORTABILITY_AUTHENTICATED");
  sum.stage("FAST_MEDIA_BINDING_VERIFIED");
  sum.stage("IMPORT_ELIGIBILITY_READY");
  ++r.FastProtectedRecognised;
  // Grouped by asset ID, so two copies carrying the same identity meet in one group and are both
  // withdrawn by run.
  offerAdoption(id, asset.ID, asset.ID, asset.Private.OriginalName, asset.Private.Facts.MIMEType, loc,
                static_cast<std::int64_t>(asset.Private.PlaintextSize), "fast",
                "Authenticated Fast Protect portability metadata matches this protected object and is ready to add.",
                std::nullopt);
  return true;
}

// Entries here belong to no group: the search for duplicates passes them by, and each refused copy
// stays on the list with its own reason.
void movedScan::cannotAdd(const std::string& id, const std::string& name, const movedLocation& loc,
                          std::string status, std::string reason, std::string mode, std::string detail,
                          std::optional<localisation::Message> m) {
  ProtectedMediaUnavailableCandidate c;
  c.DiagnosticScanID = r.ScanID;
  c.DiagnosticCandidateID = id;
  c.Name = name;
  c.FoundRoot = loc.root;
  c.CandidatePath = loc.path;
  c.Status = std::move(status);
  c.Detail = std::move(detail);
  c.DetailMessage = std::move(m);
  c.ProtectionMode = std::move(mode);
  c.ReasonCode = std::move(reason);
  r.CannotAdd.push_back(std::move(c));
}

namespace {

// The fields that every offered candidate ("ready") of either list has;
// the reason code follows the protection mode.
template <typename Candidate>
Candidate offeredCandidate(const std::string& scanID, const std::string& id, const std::string& assetID,
                           const std::string& name, const std::string& mime, const movedLocation& loc,
                           std::int64_t size, std::string mode, std::string detail,
                           std::optional<localisation::Message> m) {
  Candidate c;
  c.DiagnosticScanID = scanID;
  c.DiagnosticCandidateID = id;
  c.AssetID = assetID;
  c.Name = name;
  c.MediaType = recoveryMediaType(mime);
  c.FoundRoot = loc.root;
  c.CandidatePath = loc.path;
  c.ProtectedSize = size;
  c.Status = "ready";
  c.Detail = std::move(detail);
  c.DetailMessage = std::move(m);
  // Must come before the next line, which moves mode away.
  c.ReasonCode = mode == "fast" ? "FAST_PROTECT_RECOGNISED" : "FULL_PROTECT_RECOGNISED";
  c.ProtectionMode = std::move(mode);
  return c;
}

}  // namespace

void movedScan::offerReconnect(const std::string& id, const catalogue::Asset& asset, const movedLocation& loc,
                               std::int64_t size, std::string mode, std::string detail, std::string key) {
  auto c = offeredCandidate<MovedMediaCandidate>(r.ScanID, id, asset.ID, asset.Private.OriginalName,
                                                 asset.Private.Facts.MIMEType, loc, size, std::move(mode),
                                                 std::move(detail), keyedMessage(std::move(key)));
  // Empty when the recorded root is no longer in the snapshot.
  c.PreviousRoot = rootPathOf(asset);
  c.CanReconnect = true;
  // The size before the push is the position that the new entry is about to take: the first
  // candidate is noted as 0.
  reconnectGroups[asset.ID].push_back(r.Candidates.size());
  r.Candidates.push_back(std::move(c));
}

// group and assetID are separate, because secure groups by the object ID from the header while the
// asset ID shown may come from a hidden record.
void movedScan::offerAdoption(const std::string& id, const std::string& group, const std::string& assetID,
                              const std::string& name, const std::string& mime, const movedLocation& loc,
                              std::int64_t size, std::string mode, std::string detail,
                              std::optional<localisation::Message> m) {
  auto c = offeredCandidate<ProtectedMediaAdoptionCandidate>(r.ScanID, id, assetID, name, mime, loc, size,
                                                             std::move(mode), std::move(detail), std::move(m));
  c.CanAdopt = true;
  adoptionGroups[group].push_back(r.AdoptionCandidates.size());
  r.AdoptionCandidates.push_back(std::move(c));
}

// The last step, so it must reach a verdict for whatever it is given. It reads the private header,
// and on failure tells apart a cancellation, a missing key, a fast object, an unsupported version
// and the rest. On success it looks the object up in the snapshot and offers, refuses or counts
// it. Its one error is a cancellation.
base::Status movedScan::secure(const std::string& id, const std::string& name, const movedLocation& loc,
                               candidateSummary& sum) {
  // Stands in for a catalogue root during the read and is not stored, so a scanned folder does not
  // become a root.
  catalogue::StorageRoot provisional;
  provisional.ID = catalogue::randomID();
  provisional.Path = loc.root;
  provisional.Active = true;
  sum.set("secureProtectionMetadataSourceType", "AUTHENTICATED_SECURE_PRIVATE_HEADER");
  sum.set("secureProtectionMetadataLookupResult", "ATTEMPTED");
  sum.stage("SECURE_PRIVATE_HEADER_LOOKUP_ATTEMPTED");
  ++r.CandidateFileOpens;
  r.FilesystemMetadataCalls += 2;
  const base::SteadyTime started = s.clock->SteadyNow();
  recoveryRead read = recoveryWork::readProtectedDiscoveryCandidate(s, ctx, loc.relative, provisional);
  const std::int64_t took = s.clock->MillisSince(started);
  r.HeaderInspectionMS += took;
  r.MetadataInspectionMS += took;
  // Added before the error is tested, so bytes read for refused files count too.
  r.AuthenticatedHeaderBytes += read.authenticatedHeaderBytes;
  if (read.err) {
    const std::string category = safeErrorCode(read.err);
    sum.set("secureProtectionMetadataReadResult", "FAILURE");
    sum.set("secureProtectionMetadataParseResult", "FAILURE");
    sum.set("secureProtectionMetadataErrorCategory", category);
    sum.stage("SECURE_PRIVATE_HEADER_LOOKUP_FAILED");
    // Must come before the other verdicts: a read cut short says nothing about the file and must
    // not put it on CannotAdd.
    if (isCancellation(read.err)) {
      sum.set("classification", "CANCELLED");
      sum.set("importEligibility", "CANCELLED");
      sum.set("reason", category);
      return read.err;
    }
    // Decided from the read error, without looking at the signature: the file is protected media,
    // but no key at hand opens it.
    if (base::Is(read.err, ErrNeedsKeyFromAnotherComputer)) {
      sum.set("classification", "SECURE_PROTECT_KEY_UNAVAILABLE");
      sum.set("importEligibility", "REJECTED");
      sum.set("reason", "UNREADABLE_FILE");
      ++r.UnreadableFiles;
      cannotAdd(id, name, loc, "needs_key", "UNREADABLE_FILE", "",
                "Protected media found but cannot be added with the currently available keys.",
                keyedMessage("recovery.instruction.protected_media_found_but_cannot_be_added_with_the_currently"));
      return base::Ok();
    }
    // The signature check opens the file a second time, hence the second count for this candidate.
    ++r.CandidateFileOpens;
    signatureSniff sniff = classifyProtectedSignature(loc.path);
    if (!sniff.err && sniff.fastConcealed) {
      sum.set("classification", "FAST_PROTECT");
      sum.set("signatureClassificationResult", "FAST_PROTECT_DETECTED");
      sum.set("importEligibility", "REJECTED");
      // The field "reason" is not touched here. It still holds what fastPlan wrote, for example
      // that no plan was found for this file name, while "uiReason" has the code shown to the
      // user.
      sum.set("uiReason", "FAST_PROTECT_METADATA_UNAVAILABLE");
      sum.set("missingRequirement", "CATALOGUE_FAST_PLAN_REGIONS_SIZE_AND_PROTECTED_FILENAME");
      sum.stage("FAST_SIGNATURE_DETECTED");
      sum.stage("MEDIA_CONTAINER_METADATA_NOT_INSPECTED");
      sum.stage("IMPORT_ELIGIBILITY_REJECTED");
      ++r.FastProtectedRecognised;
      cannotAdd(id, name, loc, "fast_metadata_required", "FAST_PROTECT_METADATA_UNAVAILABLE", "fast",
                "Fast Protect media was recognised, but its encrypted catalogue recovery metadata is not available on "
                "this computer.",
                std::nullopt);
      return base::Ok();
    }
    if (!sniff.err && sniff.unsupportedSecure) {
      sum.set("classification", "SECURE_PROTECT_UNSUPPORTED_VERSION");
      sum.set("signatureClassificationResult", "UNSUPPORTED_SECURE_VERSION");
      sum.set("importEligibility", "REJECTED");
      sum.set("reason", "UNKNOWN_PROTECTED_VERSION");
      ++r.UnsupportedFiles;
      cannotAdd(id, name, loc, "unsupported_version", "UNKNOWN_PROTECTED_VERSION", "secure",
                "The protected-media version is not supported by this build.", std::nullopt);
      return base::Ok();
    }
    // Nothing has recognised the file. Each reason below also raises exactly one more counter:
    // unreadable, not Zelvane or validation failed.
    ++r.InvalidIgnored;
    const std::string reason = discoveryFailureReason(read.err);
    sum.set("classification", "NOT_IMPORTABLE_PROTECTED_MEDIA");
    sum.set("signatureClassificationResult", sniff.err ? "READ_FAILURE" : "NOT_ZELVANE");
    sum.set("importEligibility", "REJECTED");
    sum.set("reason", reason);
    std::string detail = "The file could not be read safely.";
    if (reason == "ACCESS_DENIED" || reason == "UNREADABLE_FILE") ++r.UnreadableFiles;
    if (reason == "ACCESS_DENIED") detail = "The file could not be read because Windows denied access.";
    if (reason == "NOT_ZELVANE") {
      ++r.NotZelvane;
      detail = "The file is not a compatible Zelvane protected object.";
    }
    if (reason == "INVALID_HEADER") {
      ++r.ValidationFailed;
      detail = "The protected-media header could not be validated.";
    }
    // The status is the reason in lower case, so NOT_ZELVANE becomes "not_zelvane".
    cannotAdd(id, name, loc, base::SimpleLower(reason), reason, "", detail, std::nullopt);
    return base::Ok();
  }

  sum.set("classification", "SECURE_PROTECT");
  sum.set("protectionMetadataSourceType", "AUTHENTICATED_SECURE_PRIVATE_HEADER");
  sum.set("protectionMetadataLookupResult", "FOUND");
  sum.set("protectionMetadataReadResult", "SUCCESS");
  sum.set("protectionMetadataParseResult", "SUCCESS");
  sum.set("secureProtectionMetadataReadResult", "SUCCESS");
  sum.set("secureProtectionMetadataParseResult", "SUCCESS");
  sum.set("protectionMetadataAvailable", true);
  sum.stage("SECURE_PRIVATE_HEADER_AUTHENTICATED");
  sum.stage("MEDIA_CONTAINER_METADATA_NOT_INSPECTED");
  ++r.FullyProtectedRecognised;
  const std::string objectID = headerObjectID(read.header);
  // The keys are lower-case hex, so headerObjectID must give the same form for a match.
  auto it = secureIndex.find(objectID);
  const std::size_t matches = it == secureIndex.end() ? 0 : it->second.size();
  sum.set("catalogueLookupResult", matches == 0 ? "NO_SECURE_IDENTITY_MATCH" : "SINGLE_SECURE_IDENTITY_MATCH");
  // Shared by a hidden record and an unknown object. Both are grouped by the object ID, so copies
  // of one object meet whichever way they came in.
  auto adoption = [&](const std::string& assetID, const std::string& shownName, const std::string& mime,
                      const char* detail, const char* key) {
    sum.set("importEligibility", "READY_TO_ADOPT");
    sum.set("reason", "FULL_PROTECT_RECOGNISED");
    sum.stage("IMPORT_ELIGIBILITY_READY");
    offerAdoption(id, objectID, assetID, shownName, mime, loc, read.size, "secure", detail, keyedMessage(key));
  };
  if (matches == 1) {
    const catalogue::Asset& asset = *it->second.front();
    // The same object ID is not enough: the rest of the header must fit the record too, by the
    // test that reconnect and adopt apply later.
    if (!recoveryHeaderMatchesAsset(read.header, asset)) {
      sum.set("importEligibility", "REJECTED");
      sum.set("reason", "INVALID_HEADER");
      ++r.InvalidIgnored;
      ++r.ValidationFailed;
      cannotAdd(id, read.header.OriginalName, loc, "identity_mismatch", "INVALID_HEADER", "secure",
                "The authenticated protected-media identity does not match the existing catalogue record.",
                std::nullopt);
      return base::Ok();
    }
    // Tested before the place is looked at, so a hidden object is offered even when it still lies
    // where it was recorded. It has to go to adoption, since reconnect refuses hidden records.
    if (asset.State == catalogue::kAssetHidden) {
      adoption(asset.ID, asset.Private.OriginalName, asset.Private.Facts.MIMEType,
               "Authenticated protected media previously removed from the library is available to add again.",
               "recovery.instruction.authenticated_protected_media_previously_removed_from_the_library_is_available");
      return base::Ok();
    }
    if (asset.State != catalogue::kAssetRestored && !objectInPlace(asset)) {
      sum.set("importEligibility", "READY_TO_RECONNECT");
      sum.set("reason", "FULL_PROTECT_RECOGNISED");
      sum.stage("IMPORT_ELIGIBILITY_READY");
      offerReconnect(id, asset, loc, read.size, "secure",
                     "Authenticated encrypted media matches this existing library item.",
                     "recovery.instruction.authenticated_encrypted_media_matches_this_existing_library_item");
      return base::Ok();
    }
    // What is left is an object still in its recorded place or a record marked as restored.
    // Neither is offered; both are counted as present.
    sum.set("importEligibility", "ALREADY_KNOWN");
    sum.set("reason", "ALREADY_CATALOGUED");
    ++r.AlreadyPresent;
    return base::Ok();
  }
  // More than one record claims this object, so there is no telling which one a reconnect should
  // move.
  if (matches > 1) {
    sum.set("catalogueLookupResult", "MULTIPLE_SECURE_IDENTITY_MATCHES");
    sum.set("importEligibility", "REJECTED");
    sum.set("reason", "DUPLICATE_OBJECT");
    cannotAdd(id, read.header.OriginalName, loc, "identity_conflict", "DUPLICATE_OBJECT", "secure",
              "Authenticated protected media cannot be added because more than one catalogue record claims its "
              "identity.",
              keyedMessage("recovery.instruction.authenticated_protected_media_cannot_be_added_because_more_than_one"));
    return base::Ok();
  }
  // No secure record matched by object ID, yet the ID is taken, for instance by a fast record.
  // adopt would find that record under the same ID, so the conflict is shown here instead.
  if (assetsByID.contains(objectID)) {
    sum.set("importEligibility", "REJECTED");
    sum.set("reason", "DUPLICATE_OBJECT");
    sum.stage("CATALOGUE_IDENTITY_CONFLICT");
    sum.stage("IMPORT_ELIGIBILITY_REJECTED");
    cannotAdd(id, read.header.OriginalName, loc, "identity_conflict", "DUPLICATE_OBJECT", "secure",
              "Authenticated protected media cannot be added because its identity conflicts with an existing "
              "library item.",
              keyedMessage("recovery.instruction.authenticated_protected_media_cannot_be_added_because_its_identity_"
                    "conflicts"));
    return base::Ok();
  }
  adoption(objectID, read.header.OriginalName, read.header.MIMEType,
           "Authenticated existing protected media is available to add to this library.",
           "recovery.instruction.authenticated_existing_protected_media_is_available_to_add_to_this");
  return base::Ok();
}

// Walks the roots one after another, then settles duplicates, sorts, reports and writes the
// diagnostics, in that order. An error means cancellation and leaves before the settling: the
// lists then stay in walk order with their copies unmarked, and finishCancelled closes the result
// instead.
base::Status movedScan::run(const std::vector<std::string>& searchRoots) {
  reporter.emit(true, progressOf("scanning", "Searching for existing protected media",
                                 keyedMessage("recovery.instruction.searching_for_existing_protected_media")));
  s.diagnostic("Recovery", "MovedMediaScanStarted",
               {{"scanId", r.ScanID},
                {"locations", static_cast<std::int64_t>(searchRoots.size())},
                {"scanType", scanType},
                {"selectedLocations", r.SelectedRoots},
                {"resultSource", r.ResultSource},
                {"requestedAtUtc", r.RequestedAtUTC},
                {"executionStartedAtUtc", r.ExecutionStartedAtUTC},
                {"concurrency", 1},
                {"activeWorkers", 1},
                {"peakWorkers", 1},
                {"queueDepth", 0},
                {"peakQueueDepth", 0},
                {"workerPriority", r.WorkerPriority},
                {"fullContentVerificationDeferred", true},
                {"progressMinimumIntervalMs", static_cast<std::int64_t>(500)}});
  const base::SteadyTime walkStart = s.clock->SteadyNow();
  const movedWalkFault fault = [this](const std::string& folder) -> base::Error {
    // Looked up at each call; without a seam the answer is an empty error and the folder is opened
    // as usual.
    const recoverySeams* seam = recoveryWork::seams(s);
    return seam && seam->folderOpenFault ? seam->folderOpenFault(folder) : base::Error();
  };
  for (const std::string& root : searchRoots) {
    if (base::Error err = ctx.Err()) return err;
    // lstat and not stat, so a root that is itself a link is recognised and passed over, like
    // links inside the tree.
    struct stat st {};
    const bool looked = ::lstat(root.c_str(), &st) == 0;
    const base::Error lookErr = looked ? base::Error() : base::PathErr("lstat", root, errno);
    r.FilesystemMetadataCalls += 2;
    const bool link = looked && S_ISLNK(st.st_mode);
    // A root that is gone, is a link or is no folder is skipped and noted, and the other roots are
    // still searched.
    if (!looked || link || !S_ISDIR(st.st_mode)) {
      ++r.InaccessibleSkipped;
      if (link) ++r.ReparsePointsSkipped;
      s.diagnostic("Recovery", "MovedMediaLocationSkipped",
                   {{"scanType", scanType},
                    {"location", root},
                    {"reparsePoint", link},
                    {"errorCategory", lookErr ? safeErrorCode(lookErr) : std::string("FILE_PROCESSING_FAILED")}});
      continue;
    }
    ++r.LocationsScanned;
    searchRoot = root;
    reporter.emit(true, progressOf("scanning", "Scanning selected location", std::nullopt, root));
    base::Status walked = walkMovedMediaTree(
        root, [this](const movedWalkEntry* e, const base::Error& err) { return visit(e, err); }, fault);
    // A walk that fails for any reason but cancellation ends this root alone. What it found stays
    // in the result.
    if (!walked.ok()) {
      if (isCancellation(walked.error())) return walked.error();
    }
  }
  // Covers the whole walk with the classification done inside it, so it overlaps
  // CandidateClassificationMS and is not a part to be added to it.
  r.DirectoryEnumerationMS = s.clock->MillisSince(walkStart);
  r.ClassificationCompleteUTC = now();
  const base::SteadyTime reconcileStart = s.clock->SteadyNow();
  const std::string reconnectKey =
      "backend.discover_moved_protected_media_locked.status_message.more_than_one_authenticated_copy_was_found_select_"
      "a_narrower_folder_containing_the_intended";
  const std::string duplicateDetail =
      "More than one authenticated copy was found. Select a narrower folder containing the intended copy.";
  auto rejectSummary = [&](const std::string& candidateID) {
    // Looked up with find, since indexing the map would create an empty summary for an unknown id.
    auto it = fields.find(candidateID);
    if (it == fields.end()) return;
    it->second.set("importEligibility", "REJECTED");
    it->second.set("reason", "DUPLICATE_OBJECT");
    it->second.stage("DUPLICATE_COPY_RECONCILIATION");
    it->second.stage("IMPORT_ELIGIBILITY_REJECTED");
  };
  // Must run before the sorting below, because the groups hold positions. If an asset was found at
  // positions 0, 2 and 5, all three are withdrawn with DuplicateCopies 3; no copy is preferred, as
  // each one was verified.
  for (const auto& [assetID, positions] : reconnectGroups) {
    // A group of one keeps its "ready" status.
    if (positions.size() < 2) continue;
    for (std::size_t i : positions) {
      MovedMediaCandidate& c = r.Candidates[i];
      c.CanReconnect = false;
      c.Status = "duplicate_copies";
      c.ReasonCode = "DUPLICATE_OBJECT";
      c.DuplicateCopies = static_cast<std::int64_t>(positions.size());
      c.Detail = duplicateDetail;
      c.DetailMessage = keyedMessage(reconnectKey);
      rejectSummary(c.DiagnosticCandidateID);
    }
  }
  // The same rule for adoptions, with a message key of its own.
  for (const auto& [objectID, positions] : adoptionGroups) {
    if (positions.size() < 2) continue;
    for (std::size_t i : positions) {
      ProtectedMediaAdoptionCandidate& c = r.AdoptionCandidates[i];
      c.CanAdopt = false;
      c.Status = "duplicate_copies";
      c.ReasonCode = "DUPLICATE_OBJECT";
      c.DuplicateCopies = static_cast<std::int64_t>(positions.size());
      c.Detail = duplicateDetail;
      c.DetailMessage = keyedMessage(reconnectKey + ".context_2");
      rejectSummary(c.DiagnosticCandidateID);
    }
  }
  auto byNameThenRoot = [](const auto& a, const auto& b) {
    const std::string na = base::SimpleLower(a.Name), nb = base::SimpleLower(b.Name);
    if (na != nb) return na < nb;
    return base::SimpleLower(a.FoundRoot) < base::SimpleLower(b.FoundRoot);
  };
  // From here on the positions in both group maps are out of date. The sort is stable, so entries
  // with equal name and root keep the order in which they were found.
  std::stable_sort(r.Candidates.begin(), r.Candidates.end(), byNameThenRoot);
  std::stable_sort(r.AdoptionCandidates.begin(), r.AdoptionCandidates.end(), byNameThenRoot);
  std::stable_sort(r.CannotAdd.begin(), r.CannotAdd.end(), [](const auto& a, const auto& b) {
    return base::SimpleLower(a.Name) < base::SimpleLower(b.Name);
  });
  r.CatalogueReconciliationMS = s.clock->MillisSince(reconcileStart);
  r.ResultAssemblyMS = r.CatalogueReconciliationMS;
  r.ResultCommittedAtUTC = now();
  // Fixed before the last report, so time spent in that callback is not part of the duration.
  r.DurationMS = s.clock->MillisSince(requested);
  r.GoroutinesAtCompletion = taskCount();
  r.PeakGoroutines = std::max(r.GoroutinesAtStart, r.GoroutinesAtCompletion);
  reporter.emit(true, progressOf("scan_complete", base::Sprintf("Checked %d protected media file(s)", r.ProtectedExamined),
                                 keyedMessage("recovery.other.checked_value1_protected_media_file_s",
                                       {{"result_protected_examined", std::to_string(r.ProtectedExamined)}})));
  r.CompletedAtUTC = now();
  // Computed after the last report so that it is included: 12 reports in 4000 ms give 3.0. A
  // duration of 0 ms gives 0 instead of a division by zero.
  r.ProgressUpdatesPerSecond =
      r.DurationMS == 0 ? 0 : static_cast<double>(r.ProgressUpdates) * 1000.0 / static_cast<double>(r.DurationMS);
  // After the duplicates are settled, so that the summaries carry the final verdicts.
  if (s.developerDiagnostics) s.developerDiagnostics->RecordBatch(summaries());
  s.diagnostic("Recovery", "MovedMediaScanCompleted", diagnosticFields());
  return base::Ok();
}

// Closes a scan that stopped early. Counters and lists keep what was gathered, while the times of
// classification and commit stay empty because those steps were not reached.
void movedScan::finishCancelled() {
  r.Cancelled = true;
  r.DurationMS = s.clock->MillisSince(requested);
  r.CompletedAtUTC = now();
  r.GoroutinesAtCompletion = taskCount();
  reporter.emit(true, progressOf("cancelled", "Protected-media scan cancelled", std::nullopt));
  r.ProgressUpdatesPerSecond =
      r.DurationMS == 0 ? 0 : static_cast<double>(r.ProgressUpdates) * 1000.0 / static_cast<double>(r.DurationMS);
  if (s.developerDiagnostics) s.developerDiagnostics->RecordBatch(summaries());
  s.diagnostic("Recovery", "MovedMediaScanCancelled", diagnosticFields());
}

// One record for each pending candidate, in the order found. The list of pending ids is emptied,
// so a second call returns nothing.
std::vector<diagnostics::Record> movedScan::summaries() {
  std::vector<diagnostics::Record> out;
  for (const std::string& id : pending) {
    candidateSummary& sum = fields[id];
    // A copy, so that decisionStages is added to the record and not to the kept summary.
    diagnostics::Fields f = sum.fields;
    f["decisionStages"] = sum.stages;
    out.push_back({"Recovery", "ProtectedMediaCandidateSummary", std::move(f)});
  }
  pending.clear();
  return out;
}

// Call it once the end values are set, since it just copies the result. Some entries are fixed and
// not measured: the active workers, queued work and active database operations are written as 0,
// as nothing runs any more at this point.
diagnostics::Fields movedScan::diagnosticFields() const {
  return {{"scanId", r.ScanID},
          {"scanType", r.ScanType},
          {"resultSource", r.ResultSource},
          {"selectedLocations", r.SelectedRoots},
          {"freshScan", r.ResultSource == "FRESH_SCAN"},
          {"cachedDiscoveryStateUsed", false},
          {"requestedAtUtc", r.RequestedAtUTC},
          {"executionStartedAtUtc", r.ExecutionStartedAtUTC},
          {"firstCandidateAtUtc", r.FirstCandidateAtUTC},
          {"lastCandidateAtUtc", r.LastCandidateAtUTC},
          {"classificationCompleteUtc", r.ClassificationCompleteUTC},
          {"resultCommittedAtUtc", r.ResultCommittedAtUTC},
          {"completedAtUtc", r.CompletedAtUTC},
          {"durationMs", r.DurationMS},
          {"locations", r.LocationsScanned},
          {"targetEnumerationMs", r.TargetEnumerationMS},
          {"catalogueLookupMs", r.CatalogueLookupMS},
          {"directoryEnumerationMs", r.DirectoryEnumerationMS},
          {"headerInspectionMs", r.HeaderInspectionMS},
          {"candidateClassificationMs", r.CandidateClassificationMS},
          {"metadataInspectionMs", r.MetadataInspectionMS},
          {"catalogueReconciliationMs", r.CatalogueReconciliationMS},
          {"resultAssemblyMs", r.ResultAssemblyMS},
          {"directoriesExamined", r.DirectoriesExamined},
          {"filesExamined", r.FilesExamined},
          {"protectedExamined", r.ProtectedExamined},
          {"fullyProtectedRecognised", r.FullyProtectedRecognised},
          {"fastProtectedRecognised", r.FastProtectedRecognised},
          {"alreadyPresent", r.AlreadyPresent},
          {"unsupportedFiles", r.UnsupportedFiles},
          {"unreadableFiles", r.UnreadableFiles},
          {"validationFailed", r.ValidationFailed},
          {"notZelvane", r.NotZelvane},
          {"skippedFiles", r.SkippedFiles},
          {"reparsePointsSkipped", r.ReparsePointsSkipped},
          {"filesystemMetadataCalls", r.FilesystemMetadataCalls},
          {"candidateFileOpens", r.CandidateFileOpens},
          {"authenticatedHeaderBytes", r.AuthenticatedHeaderBytes},
          {"fullContentBytesRead", 0},
          {"activeScannerWorkers", 0},
          {"queuedScanWork", 0},
          {"activeDatabaseOperations", 0},
          {"peakScannerWorkers", r.PeakScannerWorkers},
          {"peakQueueDepth", r.PeakQueueDepth},
          {"peakDatabaseOperations", r.PeakDatabaseOperations},
          {"databaseOperations", r.DatabaseOperations},
          {"peakPendingUiUpdates", r.PeakPendingUIUpdates},
          {"progressUpdates", r.ProgressUpdates},
          {"progressUpdatesPerSecond", r.ProgressUpdatesPerSecond},
          {"goroutinesAtStart", r.GoroutinesAtStart},
          {"peakGoroutines", r.PeakGoroutines},
          {"goroutinesAtCompletion", r.GoroutinesAtCompletion},
          {"workerPriority", r.WorkerPriority},
          {"reconnectMatches", static_cast<std::int64_t>(r.Candidates.size())},
          {"adoptionMatches", static_cast<std::int64_t>(r.AdoptionCandidates.size())},
          {"cannotAdd", static_cast<std::int64_t>(r.CannotAdd.size())},
          {"heavyweightWorkDeferred", true}};
}

namespace {

// Trimmed, absolute, cleaned, each once in input order (exactly: letter
// case counts on Linux).
std::vector<std::string> uniqueSearchRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seenRoots;
  for (const std::string& p : paths) {
    auto clean = absoluteFolderPath(base::TrimSpace(p));
    // A path that cannot be made clean is left out without an error. If none remains,
    // discoverMoved answers ErrMovedMediaNotFound.
    if (!clean.ok()) continue;
    if (seenRoots.insert(*clean).second) out.push_back(*clean);
  }
  return out;
}

bool defaultLowerThreadPriority() {
  // On Linux the priority calls accept a thread id and then act on that thread alone, so the rest
  // of the program keeps its priority.
  const int tid = static_cast<int>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno tells an error apart, and it must be cleared
  // before the call.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return false;
  // Capped at 19, the weakest priority: a thread at 0 goes to 10, one at 12 goes to 19 and not to
  // 22.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(current + 10, 19)) == 0;
}

}  // namespace

// Prepares the roots, copies the catalogue lists under mu, and runs the scan on a worker thread
// while the caller waits. mu is free during the walk, so other library calls go on. An error
// returned before the worker starts comes with a result filled just as far as that point. Progress
// is reported from the worker thread, not from the caller's.
MovedMediaScanOutcome recoveryWork::discoverMoved(Service& s, const base::Context& ctx,
                                                  const std::vector<std::string>& paths, std::string_view scanType,
                                                  const RecoveryProgressFunc& progress) {
  MovedMediaScanOutcome out;
  MovedMediaScanResult& r = out.result;
  const base::SteadyTime requested = s.clock->SteadyNow();
  r.ScanID = "scan-" + catalogue::randomID();
  r.ScanType = std::string(scanType);
  r.RequestedAtUTC = base::FormatRFC3339Nano(s.clock->WallNow());
  r.ResultSource = "FRESH_SCAN";
  r.PeakScannerWorkers = 1;
  r.PeakDatabaseOperations = 1;
  r.GoroutinesAtStart = taskCount();
  r.SelectedRoots = uniqueSearchRoots(paths);
  r.TargetEnumerationMS = s.clock->MillisSince(requested);
  // Without roots the scan ends before the catalogue is touched and before any scan event is
  // written.
  if (r.SelectedRoots.empty()) {
    out.err = ErrMovedMediaNotFound;
    return out;
  }
  s.diagnostic("Recovery", "MovedMediaScanRequested",
               {{"scanId", r.ScanID},
                {"scanType", r.ScanType},
                {"selectedLocations", r.SelectedRoots},
                {"resultSource", r.ResultSource},
                {"requestedAtUtc", r.RequestedAtUTC}});
  std::vector<catalogue::StorageRoot> roots;
  std::vector<catalogue::Asset> assets;
  {
    // Started before the lock is taken, so CatalogueLookupMS includes the wait for mu.
    const base::SteadyTime lookup = s.clock->SteadyNow();
    base::MutexLock held(s.mu);
    if (!s.catalogue) {
      out.err = ErrProfileLocked;
      return out;
    }
    if (base::Status st = s.requireFullScopeLocked(); !st.ok()) {
      out.err = st.error();
      return out;
    }
    auto listedRoots = s.catalogue->ListStorageRoots(ctx);
    if (!listedRoots.ok()) {
      // A failed listing counts as cancelled just when the context has ended; otherwise it is a
      // plain error.
      r.Cancelled = ctx.Done();
      out.err = listedRoots.error();
      return out;
    }
    ++r.DatabaseOperations;
    auto listedAssets = s.catalogue->ListAssets(ctx);
    if (!listedAssets.ok()) {
      r.Cancelled = ctx.Done();
      out.err = listedAssets.error();
      return out;
    }
    ++r.DatabaseOperations;
    r.CatalogueLookupMS = s.clock->MillisSince(lookup);
    // Moved out to locals that outlive the lock. The scan works on these copies and not on the
    // catalogue.
    roots = std::move(*listedRoots);
    assets = std::move(*listedAssets);
  }
  const std::vector<rootid::Volume> volumes = s.mountedVolumesOrNone();

  // The scan runs on a thread of its own whose nice value is raised by 10;
  // an unprivileged thread cannot lower it again, so the thread ends with
  // the scan and is joined.
  std::thread worker([&] {
    // The thread captures locals of this function by reference, which holds because it is joined
    // before the function returns.
    const recoverySeams* seam = seams(s);
    const bool lowered = seam && seam->lowerThreadPriority ? seam->lowerThreadPriority() : defaultLowerThreadPriority();
    // A failure to lower the priority does not stop the scan; the result merely says "normal".
    r.WorkerPriority = lowered ? "below_normal" : "normal";
    r.ExecutionStartedAtUTC = base::FormatRFC3339Nano(s.clock->WallNow());
    movedScan scan(s, ctx, r.ScanType, r, progress);
    // These three calls must precede run: it measures from requested, looks up in the snapshot and
    // needs the volume roots to leave out system folders.
    scan.requested = requested;
    scan.snapshot(std::move(roots), std::move(assets));
    scan.volumeRoots(volumes);
    base::Status ran = scan.run(r.SelectedRoots);
    if (!ran.ok()) {
      scan.finishCancelled();
      // Set beside the partial result, so the caller receives both.
      out.err = ran.error();
    }
  });
  worker.join();
  return out;
}

// Lists mounted volumes of the two kinds that can be scanned, so network drives and other kinds do
// not appear. These paths are also the measure for DiscoverMovedProtectedMediaOnSelectedDrives.
base::Result<std::vector<ProtectedMediaDiscoveryLocation>> Service::ListProtectedMediaDiscoveryLocations() {
  auto volumes = listMountedVolumes();
  if (!volumes.ok()) return volumes.error();
  std::vector<ProtectedMediaDiscoveryLocation> out;
  for (const rootid::Volume& v : *volumes) {
    const std::string& kind = v.Identity.DriveKind;
    if (kind != "fixed" && kind != "removable") continue;
    ProtectedMediaDiscoveryLocation l;
    auto clean = absoluteFolderPath(v.MountPoint);
    // A mount point that cannot be cleaned is still offered, as it stands.
    l.Path = clean.ok() ? *clean : v.MountPoint;
    l.Label = std::string(base::TrimSpace(v.Identity.VolumeLabel));
    // A drive without a label, or with one of blanks alone, gets a general name by its kind.
    if (l.Label.empty()) l.Label = kind == "removable" ? "Removable drive" : "Local drive";
    l.Kind = kind;
    l.Capacity = v.Identity.VolumeCapacity;
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return base::SimpleLower(a.Path) < base::SimpleLower(b.Path);
  });
  return out;
}

MovedMediaScanOutcome Service::DiscoverMovedProtectedMedia(const base::Context& ctx,
                                                           const std::vector<std::string>& folders,
                                                           const RecoveryProgressFunc& progress) {
  return recoveryWork::discoverMoved(*this, ctx, folders, "selected_folder", progress);
}

// Takes the mount points of the same kinds as the list of drives. If there are none, discoverMoved
// answers ErrMovedMediaNotFound for the empty list.
MovedMediaScanOutcome Service::DiscoverMovedProtectedMediaOnAvailableDrives(const base::Context& ctx,
                                                                            const RecoveryProgressFunc& progress) {
  MovedMediaScanOutcome out;
  auto volumes = listMountedVolumes();
  if (!volumes.ok()) {
    out.err = volumes.error();
    return out;
  }
  std::vector<std::string> drives;
  for (const rootid::Volume& v : *volumes) {
    if (v.Identity.DriveKind == "fixed" || v.Identity.DriveKind == "removable") drives.push_back(v.MountPoint);
  }
  return recoveryWork::discoverMoved(*this, ctx, drives, "all_local_drives", progress);
}

// Searches just those requested drives that are mounted now and would be offered. A path that is
// not the root of such a drive is dropped without an error, and if none is left the scan does not
// start.
MovedMediaScanOutcome Service::DiscoverMovedProtectedMediaOnSelectedDrives(const base::Context& ctx,
                                                                           const std::vector<std::string>& drives,
                                                                           const RecoveryProgressFunc& progress) {
  MovedMediaScanOutcome out;
  auto listed = ListProtectedMediaDiscoveryLocations();
  if (!listed.ok()) {
    out.err = listed.error();
    return out;
  }
  std::map<std::string, std::string> byKey;
  // emplace keeps the first path when two share a key.
  for (const ProtectedMediaDiscoveryLocation& l : *listed) byKey.emplace(pathKey(l.Path), l.Path);
  std::vector<std::string> kept;
  for (const std::string& root : uniqueSearchRoots(drives)) {
    // Takes the listed spelling of the path and not the caller's.
    if (auto it = byKey.find(pathKey(root)); it != byKey.end()) kept.push_back(it->second);
  }
  if (kept.empty()) {
    out.err = ErrMovedMediaNotFound;
    return out;
  }
  return recoveryWork::discoverMoved(*this, ctx, kept, "selected_drives", progress);
}

}  // namespace zelvane::library
