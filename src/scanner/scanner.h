// The directory walk that classifies every entry of a folder tree, so that
// only supported media that is readable and at rest is offered for
// protection. A file is at rest when its size and modification time equal
// the previous walk's snapshot and one byte of it can be read.
//
// Relative paths are in the canonical root-relative form ("a\b.mp4"), each
// folder's entries are visited in byte order, links are never followed and
// FIFOs, sockets and devices are never opened. The walk stays on its root's
// mount: a folder on another mount counts as a link.
//
// Names that the canonical form cannot carry (a "\" in the name, invalid
// UTF-8, a top-level name that reads like a drive, or a name that differs
// only in letter case from one seen before it in the same folder) are not
// indexed: they come back as StatusInaccessible with a Reason, a folder with
// its whole subtree unwalked, and their RelativePath shows invalid bytes as
// U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::scanner {

inline constexpr std::string_view StatusSupportedStable = "supported_stable";
inline constexpr std::string_view StatusSupportedChanging = "supported_changing";
inline constexpr std::string_view StatusUnsupported = "unsupported";
inline constexpr std::string_view StatusInaccessible = "inaccessible";
inline constexpr std::string_view StatusIgnored = "ignored";
inline constexpr std::string_view StatusLinkSkipped = "link_skipped";
inline constexpr std::string_view StatusIncompletePriorOperation = "incomplete_prior_operation";
inline constexpr std::string_view StatusUnknownBackup = "unknown_backup";
inline constexpr std::string_view StatusMissingStorage = "missing_storage";

// Reasons given beside a status where the status alone does not say why.
inline constexpr std::string_view ReasonBackslashInName = "name contains a backslash";
inline constexpr std::string_view ReasonInvalidUTF8 = "name is not valid UTF-8";
inline constexpr std::string_view ReasonDriveLikeName = "top-level name looks like a drive";
inline constexpr std::string_view ReasonCaseTwin = "name differs only in letter case from another in the same folder";
inline constexpr std::string_view ReasonOtherMount = "folder is another mount";

struct Snapshot {
  std::int64_t Size = 0;
  std::int64_t ModifiedUnixNano = 0;
  bool operator==(const Snapshot&) const = default;
};

using Snapshots = std::unordered_map<std::string, Snapshot>;

struct Candidate {
  std::string RelativePath;
  std::string Status;
  scanner::Snapshot Snapshot;  // supported regular files only
  std::string Reason;          // empty unless the status needs one
};

struct ScanResult {
  std::string Root;  // as passed
  std::vector<Candidate> Candidates;
  Snapshots NewSnapshots;
  // The regular files with one of the scanner's side extensions, in the
  // order of Candidates (where each keeps its own status).
  std::vector<std::string> SideFiles;
};

class Scanner {
public:
  // Never fails: problems become statuses.
  ScanResult Scan(const std::string& root, const Snapshots* previous = nullptr) const;

  // The canonical relative path is an ignored path or lies inside one,
  // compared exactly (letter case counts, as on the file system).
  bool isIgnored(std::string_view rel) const;
  const std::set<std::string, std::less<>>& supportedExtensions() const { return supported; }
  const std::set<std::string, std::less<>>& sideExtensions() const { return side; }

private:
  friend Scanner New(const std::vector<std::string>& supported, const std::vector<std::string>& ignored,
                     const std::vector<std::string>& side);
  std::set<std::string, std::less<>> supported;  // lower case, each with its leading "."
  std::set<std::string, std::less<>> side;       // the same form, none of them supported
  std::vector<std::string> ignored;  // canonical
};

// Extensions are trimmed, lower-cased and given a leading "."; empty ones
// are dropped. Ignored paths are read in the canonical form; empty ones,
// "." and ones that are no root-relative path are dropped. Side extensions
// let one walk serve a second look for other files: a file with one of
// them is classified as without it, and when it is a regular file (what a
// scanner supporting that extension would list as supported) it is also
// listed in ScanResult::SideFiles. A side extension that is supported is
// dropped.
Scanner New(const std::vector<std::string>& supported, const std::vector<std::string>& ignored,
            const std::vector<std::string>& side = {});

namespace testhooks {
// Called before a subfolder is opened ("opendir"), before a folder is read
// ("readdir") and before the read test of a file ("open"), with the
// canonical relative path; a non-zero result is taken as that errno. Null
// clears it.
void SetFault(std::function<int(std::string_view op, std::string_view rel)> fault);
}  // namespace testhooks

}  // namespace zelvane::scanner
