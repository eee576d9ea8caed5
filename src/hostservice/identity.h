// What the desktop learns of an executable without running it: its
// existence and time, the four-part version and build commit it carries as
// plain marker bytes (one chunked scan finds both, cached per path, size and
// modification time), and its detached signature "<exe>.sig", checked in
// process against the build's trust anchor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "hostservice/report.h"

namespace zelvane::hostservice {

inline constexpr char kBuildCommitMarker[] = "ZELVANE_BUILD_COMMIT=";
inline constexpr char kProductVersionMarker[] = "ZELVANE_PRODUCT_VERSION=";
inline constexpr std::int64_t kMaxScannedExecutable = 512ll << 20;
inline constexpr std::size_t kScanChunk = 64 << 10;

// The first 40-digit commit after the commit marker, lower-cased; empty when
// none.
std::string extractEmbeddedBuildCommit(std::string_view text);
// The first dotted four-part version (each part at most 65535) after the
// version marker; empty when none.
std::string extractEmbeddedProductVersion(std::string_view text);

struct EmbeddedIdentity {
  std::string commit;
  std::string productVersion;
  bool complete = false;  // the whole expected size was read
};
// The scan over the file in 64 KiB chunks with a carry between them, ending
// once both are found. Never maps the file.
EmbeddedIdentity scanEmbeddedIdentity(const std::string& path, std::int64_t size);
std::pair<std::string, bool> scanEmbeddedBuildCommitWithStatus(const std::string& path, std::int64_t size);

// Through the process-wide cache: an unchanged file (same size and
// modification time in nanoseconds) is not read again; a complete negative
// answer is kept too.
EmbeddedIdentity embeddedIdentityFromExecutable(const std::string& path, std::int64_t size, std::int64_t modifiedNS);
std::string embeddedBuildIdentityFromExecutable(const std::string& path, std::int64_t size, std::int64_t modifiedNS);
// The file version and product version (both the embedded four-part one),
// empty when the file carries none.
std::pair<std::string, std::string> readExecutableFixedVersion(const std::string& path);
// How many files the scan has opened: lets tests see the cache work.
std::uint64_t embeddedScanCountForTesting();

// ---- The detached signature ----

struct SignatureInspection {
  std::string status;  // "VALID", "NOTSIGNED", "HASHMISMATCH", "UNKNOWNERROR"; empty when it could not run
  std::string signer;  // the certificate's subject
  base::Error failure;  // why the inspection itself failed (INSPECTION_FAILED)
};
// The trust anchor the build signs with (PEM); tests replace it.
void setSignatureTrustAnchorForTesting(std::string pem);
const std::string& signatureTrustAnchor();
// Checks "<path>.sig" (a PEM certificate of the signer and a PEM
// "ZELVANE SIGNATURE" block holding an ECDSA P-256 signature in DER over
// the file's SHA-256) within the time limit.
SignatureInspection inspectDetachedSignature(const std::string& path, std::chrono::milliseconds limit);
// The same check of "<path>.sig" against a SHA-256 the caller computed of
// the very bytes it acts on (a copy hashed as it is made).
SignatureInspection inspectDetachedSignatureOfDigest(const std::string& path, const std::array<unsigned char, 32>& sha256);
// The inspection's answer in the identity record.
void applySignatureInspection(ServiceExecutableIdentity& id, const SignatureInspection& s);

// The file's identity (see the record); the signature is checked only when
// asked. The desktop path is the running executable's.
ServiceExecutableIdentity captureExecutableIdentityWithTimeout(const std::string& path, const std::string& desktopPath,
                                                               bool inspectSignature,
                                                               std::chrono::milliseconds limit);

// Both known, neither "unavailable" nor "development", equal ignoring case.
bool sameAuthoritativeBuild(std::string_view a, std::string_view b);
// This process's executable ("/proc/self/exe"); empty when unreadable.
std::string runningExecutablePath();

}  // namespace zelvane::hostservice
