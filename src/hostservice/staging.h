// The staged service program: a root-owned copy of this build in
// "Service/<version>-<build>/zelvane-service" under the program-data folder,
// made only from a source proven to be this release (a regular file with
// one link, reached without links, signed by the build's anchor), with the
// tree's ownership and modes checked after every change rather than trusted.
// Also the check the desktop makes before it hands any program to the
// privileged launcher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hostservice/report.h"

namespace zelvane::hostservice {

inline constexpr char kExpectedReleaseVersion[] = "0.38.1.0";
// The organisation the signing certificate names (a build setting).
#ifndef ZELVANE_EXPECTED_PUBLISHER
#define ZELVANE_EXPECTED_PUBLISHER "Zelvane"
#endif
inline constexpr char kExpectedPublisher[] = ZELVANE_EXPECTED_PUBLISHER;
inline constexpr char kBootstrapPrefix[] = "zelvane-bootstrap-";

inline const base::Error ErrReparseInStagingPath =
    base::NewError("background service: a reparse point is not permitted in the service staging path");
inline const base::Error ErrHardLinkedExecutable =
    base::NewError("background service: hard-linked executables are not permitted for service staging");
inline const base::Error ErrSourceNotRegular =
    base::NewError("background service: service source is not a regular file");
inline const base::Error ErrStagedNotRegular =
    base::NewError("background service: staged service executable is not a regular file");
inline const base::Error ErrStagedVerificationFailed =
    base::NewError("background service: staged executable verification failed");
inline const base::Error ErrStagedOutsideRoot =
    base::NewError("background service: staged executable is outside the protected service directory");
inline const base::Error ErrUnexpectedStagingPath =
    base::NewError("background service: refusing to remove an unexpected staging path");
inline const base::Error ErrStageNotProtected =
    base::NewError("background service: the service staging tree is not protected");
inline const base::Error ErrStageAccessNotVerified = base::NewError(
    "background service: staged executable ACL does not grant the service identity read and execute access");

struct serviceStageResult {
  std::string SourcePath;
  std::string SourcePathCategory;
  std::string StagedPath;
  std::string SourceHash;
  std::string StagedHash;
  std::string ProductVersion;
  std::string Publisher;
  std::string BuildIdentity;
  bool CopyRequired = false;
  bool SignatureValid = false;
  bool HashMatch = false;
};
struct StageOutcome {
  serviceStageResult result;
  base::Error err;
};

// "<program-data>/Service".
base::Result<std::string> serviceStagingRoot();
// The sanitised version: each run of characters outside [A-Za-z0-9._-]
// becomes one "-".
std::string sanitisedStageVersion(std::string_view version);
// The stage folder's build id: the commit's first 12 characters, or the
// first 12 digits of the source's digest when the build has no commit.
base::Result<std::string> stageBuildID(const std::string& sourcePath, std::string_view commit);
base::Result<std::string> expectedStagedServiceExecutable(const std::string& sourcePath);

// Every component from "/" opened without following a link: a link is the
// reparse error; the first missing component ends the walk without error.
base::Status rejectReparseComponents(const std::string& path);
base::Status rejectHardLinkedFile(const std::string& path);
// 64 upper-case hex digits of the file's SHA-256 (of the descriptor when
// one is given).
base::Result<std::string> fileSHA256(const std::string& path);
base::Result<std::string> fdSHA256(int fd, std::int64_t size);
int compareWindowsVersions(std::string_view a, std::string_view b);
bool signerHasExpectedPublisher(std::string_view subject);
base::Status validateTrustedServiceIdentity(const ServiceExecutableIdentity& id);
std::string serviceSourcePathCategory(const std::string& path);
bool pathWithin(const std::string& root, const std::string& path);

// Stages the running program (its image, opened once): trust check, the
// stage tree made and checked, the copy beside the staged path (".new"),
// verified, renamed into place with its signature, then the media tools.
using StepHook = std::function<void(const char* step)>;
StageOutcome stageCurrentServiceExecutable(const std::string& sourcePath, const StepHook& hook = {});
base::Result<std::pair<std::string, bool>> verifyStagedCopyMatchesTrustedSource(const std::string& path,
                                                                              const std::string& expected);
// The tree from the program-data folder down to the stage folder (and its
// media tools): root-owned, folders and programs 0755, files 0644, no
// ACL entry that writes; the ancestors of the program-data folder
// root-owned and writable by no one else (a sticky folder is allowed).
base::Status checkServiceStageTree(const std::string& stagedPath);
// The service user's effective rights on the staged program and each
// folder above it, read back: read and execute.
base::Status grantAndVerifyServiceStageAccess(const std::string& stagedPath);
// The service user's effective rights (bits rwx) on path: owner, named
// user, group (masked) or other entry, as the kernel decides.
base::Result<unsigned> effectiveRights(const std::string& path, uid_t uid);
base::Status removeServiceStage();
// Removes a file or a whole tree without following any link inside it (a
// link is removed, never entered); a missing path is no error.
base::Status removeTreeWithoutLinks(const std::string& path);

// The polkit action that lets the staged program run through the launcher
// with one authentication kept for a few minutes.
inline constexpr char kPolkitHelperAction[] = "org.zelvane.background-service.helper";
std::string polkitHelperActionPath();
base::Status writeHelperPolkitAction(const std::string& stagedPath);

// The desktop's side: whether path is a program it may hand to the
// launcher (root-owned, one link, in folders only root can write, no link
// on the way, and its bytes those of the running image).
base::Status verifyTrustedLaunchProgram(const std::string& path, const std::string& imageDigest);

// The signature file the helper trusts for its own image: "<self>.sig",
// or, for a bootstrap copy, the one beside the program that launched it.
std::string helperSignatureSource(const std::string& self);
// At the helper's start: bootstrap copies but its own removed; at its end,
// its own (when it is one).
void removeStaleBootstrapCopies(const std::string& self);
void removeOwnBootstrapCopy(const std::string& self);

}  // namespace zelvane::hostservice
