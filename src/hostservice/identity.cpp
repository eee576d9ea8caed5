/*
 * Works out which build an executable comes from and whether its detached signature holds. A
 * chunked scan looks for a commit and a version embedded in the bytes, and a mutex-guarded cache
 * keyed by cleaned path spares a rescan while size and modification time stay the same. Signature
 * inspection reads the .sig file beside the executable, chains its certificate to the trust
 * anchor, then verifies the signature over the file's SHA-256.
 * captureExecutableIdentityWithTimeout joins both halves into one record.
 */
#include "hostservice/identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/scm.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {

namespace {
constexpr std::string_view kCommitMarker = kBuildCommitMarker;
constexpr std::string_view kVersionMarker = kProductVersionMarker;
constexpr std::size_t kMaxVersionText = 23;  // "65535.65535.65535.65535"

// The next occurrence of the marker from the offset (glibc's memmem is far
// quicker over a chunk than a character-wise search).
std::size_t findFrom(std::string_view text, std::string_view marker, std::size_t from) {
  // Also keeps the subtraction below from wrapping when the offset lies past the end.
  if (from >= text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, marker.data(), marker.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}


// The dotted four-part version at the start of s, or empty.
std::string versionAt(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return {};
      out += '.';
      ++i;
    }
    std::size_t start = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 5) v = v * 10 + static_cast<std::uint32_t>(s[i++] - '0');
    // Five digits at most keep v under 100000, so it cannot overflow before this range test:
    // "65535" passes, "65536" and an empty part do not.
    if (i == start || v > 65535) return {};
    // The digits are copied as written, so leading zeros survive.
    out.append(s.substr(start, i - start));
  }
  // A longer number or another part would make it some other text.
  if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return {};
  return out;
}

// What one scan found, good only while the file still has this size and modification time.
struct CacheEntry {
  std::int64_t size = 0;
  std::int64_t modifiedNS = 0;
  EmbeddedIdentity identity;
};
std::mutex cacheMu;
// Built on first use; callers hold cacheMu for as long as they touch the map or an iterator into
// it.
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> entries;
  return entries;
}
// Counts scans that got as far as opening the file, so a cache hit leaves it unchanged. Atomic
// because it is raised outside cacheMu.
std::atomic<std::uint64_t> scanCount{0};

std::string formatModified(const struct stat& st) {
  using namespace std::chrono;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  auto tp = system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                            nanoseconds(st.st_mtim.tv_nsec)));
  return formatJournalTime(tp);
}

std::int64_t modifiedNS(const struct stat& st) {
  // Widened before multiplying so the product is formed in 64 bits: 1 s and 5 ns give 1000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

// Returns the first marker followed by 40 hex digits, in lower case, or empty. A marker with
// anything else behind it is passed over and the search goes on.
std::string extractEmbeddedBuildCommit(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = findFrom(text, kCommitMarker, from);
    if (at == std::string_view::npos) return {};
    const std::size_t digits = at + kCommitMarker.size();
    // The marker was found whole, so digits is at most text.size() and the subtraction cannot
    // wrap.
    if (text.size() - digits >= 40) {
      std::string_view c = text.substr(digits, 40);
      if (std::all_of(c.begin(), c.end(), base::IsHexDigit)) return base::LowerASCII(c);
    }
    from = digits;
  }
}

std::string extractEmbeddedProductVersion(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = findFrom(text, kVersionMarker, from);
    if (at == std::string_view::npos) return {};
    from = at + kVersionMarker.size();
    // One character more than the longest version is handed over, so versionAt can see what
    // follows and refuse "1.2.3.4.5" or a six-digit last part.
    std::string v = versionAt(text.substr(from, kMaxVersionText + 1));
    // A version cut by the end of the text may go on in the next chunk:
    // only a terminated one counts.
    if (!v.empty() && from + v.size() < text.size()) return v;
  }
}

namespace {
// Both markers begin with "ZELVANE_": a place where its first byte 'Z' and,
// seven on, its '_' both stand is a candidate, which is then compared with
// both markers whole. With SSE2 sixteen places are tested at once (two
// loads, two compares); a candidate is rare in an executable, so the pass
// costs little more than reading the bytes, for both markers at once.
constexpr std::string_view kShared = "ZELVANE_";
// The candidate test looks at this prefix alone, so a marker that began differently would be
// missed without any error.
static_assert(kCommitMarker.substr(0, kShared.size()) == kShared &&
              kVersionMarker.substr(0, kShared.size()) == kShared);
constexpr std::size_t kLastShared = kShared.size() - 1;
constexpr std::size_t kShortestMarker = std::min(kCommitMarker.size(), kVersionMarker.size());

// Takes what the candidate at at is; true once both are known.
bool takeCandidate(std::string_view text, std::size_t at, EmbeddedIdentity& out) {
  const std::string_view rest = text.substr(at);
  if (out.commit.empty() && rest.starts_with(kCommitMarker)) {
    // The slice ends where this candidate's digits would end; without it the extractor would
    // search the whole rest of the text at every false candidate.
    out.commit = extractEmbeddedBuildCommit(rest.substr(0, kCommitMarker.size() + 40));
  } else if (out.productVersion.empty() && rest.starts_with(kVersionMarker)) {
    // The extra character is the terminator the extractor insists on. At the end of the text the
    // slice is shorter, and a version touching that end is left for the next chunk.
    out.productVersion = extractEmbeddedProductVersion(rest.substr(0, kVersionMarker.size() + kMaxVersionText + 1));
  }
  return !out.commit.empty() && !out.productVersion.empty();
}

#if defined(__SSE2__)
// The candidates among the 16 places from p, one bit each.
inline unsigned candidateMask(const char* p, __m128i first, __m128i last) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kLastShared));
  // Bit k is set when p[k] is the first shared byte and p[k + kLastShared] the last one.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
}
#endif

// Every candidate in order, until both markers are known. Only places where
// the shorter marker fits whole can hold one: a marker cut by the end of the
// text is found again in the carry.
void findMarkers(std::string_view text, EmbeddedIdentity& out) {
  // Guards the unsigned subtraction below, which would wrap for a shorter text.
  if (text.size() < kShortestMarker) return;
  const std::size_t places = text.size() - kShortestMarker + 1;
  const char* const p = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each load ends at most kLastShared + 15 bytes past a place, inside the
  // text since the shortest marker is longer than that.
  static_assert(kShortestMarker > kLastShared + 1);
  const __m128i first = _mm_set1_epi8(kShared.front());
  const __m128i last = _mm_set1_epi8(kShared.back());
  for (; i + 32 <= places; i += 32) {
    const unsigned lo = candidateMask(p + i, first, last);
    const unsigned hi = candidateMask(p + i + 16, first, last);
    // The usual case: no candidate among these 32 places.
    if ((lo | hi) == 0) continue;
    // Takes set bits from the lowest up, so candidates come in file order; bits & (bits - 1)
    // clears the one just handled. Bit 3 of hi becomes bit 19, which is place i + 19.
    for (std::uint32_t bits = lo | (hi << 16); bits != 0; bits &= bits - 1) {
      if (takeCandidate(text, i + static_cast<std::size_t>(__builtin_ctz(bits)), out)) return;
    }
  }
#endif
  // Handles the fewer than 32 places left over, or all of them when built without SSE2.
  for (; i < places; ++i) {
    if (p[i] == kShared.front() && p[i + kLastShared] == kShared.back() && takeCandidate(text, i, out)) return;
  }
}
}  // namespace

// Reads at most size bytes. complete means that both values were found or that all size bytes were
// read, so an empty field in a complete result means the file holds no such value. Open and read
// errors leave it false.
EmbeddedIdentity scanEmbeddedIdentity(const std::string& path, std::int64_t size) {
  EmbeddedIdentity out;
  if (size <= 0 || size > kMaxScannedExecutable) return out;
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_NONBLOCK
  // keeps it from hanging on a FIFO without a writer.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return out;
  scanCount.fetch_add(1);
  // The longest piece that can still be undecided at a chunk's end: a commit marker with 39 of its
  // 40 digits, or a version marker with a full 23-character version whose terminator is yet to
  // come.
  const std::size_t carryMax = std::max(kCommitMarker.size() + 39, kVersionMarker.size() + kMaxVersionText);
  // Each read lands at the same aligned place, the carry just before it.
  constexpr std::size_t kPrefix = 64;
  // The carry is written backwards from chunk into the prefix, so a longer one would start before
  // the allocation.
  static_assert(kPrefix >= std::max(kCommitMarker.size() + 39, kVersionMarker.size() + kMaxVersionText));
  std::unique_ptr<char, decltype(&std::free)> mem(static_cast<char*>(std::aligned_alloc(64, kPrefix + kScanChunk)),
                                                  &std::free);
  if (!mem) return out;
  char* const chunk = mem.get() + kPrefix;
  std::size_t carry = 0;
  std::int64_t read = 0;
  while (read < size) {
    // Stops at the size the caller saw, even if the file has grown since.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kScanChunk, size - read));
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;  // not complete
    }
    // The file ended before size bytes, so complete stays false below.
    if (n == 0) break;
    read += n;
    const std::string_view joined(chunk - carry, carry + static_cast<std::size_t>(n));
    findMarkers(joined, out);
    if (!out.commit.empty() && !out.productVersion.empty()) {
      // Nothing later could change the result, since the first hits are kept.
      out.complete = true;
      return out;
    }
    // After a short read, joined can hold fewer bytes than carryMax.
    const std::size_t keep = std::min(carryMax, joined.size());
    // memmove, because the ranges overlap when a read returns little: with 60 bytes kept and 5
    // read, the source starts just 5 bytes after the target.
    std::memmove(chunk - keep, joined.data() + joined.size() - keep, keep);
    carry = keep;
  }
  // A version right at the end of the file has nothing after it.
  if (out.productVersion.empty()) {
    // The added newline serves as the terminator, so a version that ends the file is accepted.
    std::string tail(chunk - carry, carry);
    tail += '\n';
    out.productVersion = extractEmbeddedProductVersion(tail);
  }
  out.complete = read >= size;
  return out;
}

// The flag tells "no commit in the file" (empty, true) from "could not tell" (empty, false).
std::pair<std::string, bool> scanEmbeddedBuildCommitWithStatus(const std::string& path, std::int64_t size) {
  EmbeddedIdentity id = scanEmbeddedIdentity(path, size);
  return {id.commit, id.complete || !id.commit.empty()};
}

// Serves from the cache when size and mtime both match, otherwise scans and stores. The caller
// passes values from its own stat of the file, and a changed file overwrites the entry under its
// path.
EmbeddedIdentity embeddedIdentityFromExecutable(const std::string& path, std::int64_t size, std::int64_t mtimeNS) {
  if (size <= 0 || size > kMaxScannedExecutable) return {};
  // Paths are compared as the filesystem does: cleaned, case kept.
  const std::string key = base::CleanPOSIX(path);
  {
    // The lock is dropped before the scan so that slow reads do not block other paths. Two threads
    // may then scan the same file at once, and the later store replaces the earlier.
    std::lock_guard<std::mutex> lock(cacheMu);
    auto it = cache().find(key);
    if (it != cache().end() && it->second.size == size && it->second.modifiedNS == mtimeNS) return it->second.identity;
  }
  EmbeddedIdentity id = scanEmbeddedIdentity(path, size);
  // Failed scans are not remembered, so the next call tries again. A commit found before a read
  // error is enough to keep the entry.
  if (id.complete || !id.commit.empty()) {
    std::lock_guard<std::mutex> lock(cacheMu);
    cache()[key] = CacheEntry{size, mtimeNS, id};
  }
  return id;
}

std::string embeddedBuildIdentityFromExecutable(const std::string& path, std::int64_t size, std::int64_t mtimeNS) {
  return embeddedIdentityFromExecutable(path, size, mtimeNS).commit;
}

// Gives the embedded version as both halves of the pair; both are empty for a path that is
// missing, not a regular file or without a version.
std::pair<std::string, std::string> readExecutableFixedVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string v = embeddedIdentityFromExecutable(path, st.st_size, modifiedNS(st)).productVersion;
  return {v, v};
}

std::uint64_t embeddedScanCountForTesting() { return scanCount.load(); }

// ---- Signature ----

namespace {
std::mutex anchorMu;
std::string& anchorSlot() {
  static std::string pem;
  return pem;
}
// Kept apart from the text so that an anchor deliberately set to empty is not replaced by the
// built-in one. Guarded by anchorMu.
bool anchorSet = false;

// Turns an OpenSSL free function into a stateless deleter. F must return void, which BIO_free_all
// does and BIO_free does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::string subjectText(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // Copies the text out, because the memory BIO owns data and frees it on return.
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
  // prime256v1 is OpenSSL's name for the P-256 curve.
  return std::string_view(group) == "prime256v1";
}
}  // namespace

void setSignatureTrustAnchorForTesting(std::string pem) {
  std::lock_guard<std::mutex> lock(anchorMu);
  anchorSlot() = std::move(pem);
  anchorSet = true;
}

// Must end in a NUL, as it is copied below as a C string.
extern "C" const char zelvane_release_trust_anchor[];

// Fills the slot from the built-in anchor on first use, unless the setter has been there before.
const std::string& signatureTrustAnchor() {
  std::lock_guard<std::mutex> lock(anchorMu);
  if (!anchorSet) {
    anchorSlot() = zelvane_release_trust_anchor;
    anchorSet = true;
  }
  return anchorSlot();
}

namespace {
// Either status holds a verdict, or it stays empty and failure says why none was reached. The
// certificate is judged before the file is hashed, so an untrusted signer costs no read of the
// executable. With known given, path serves just to find the .sig file.
SignatureInspection inspectSignature(const std::string& path, std::chrono::milliseconds limit,
                                     const std::optional<std::array<unsigned char, 32>>& known) {
  SignatureInspection out;
  if (limit <= std::chrono::milliseconds::zero()) limit = std::chrono::seconds(8);
  // Time spent on the .sig file and the chain counts too, though the deadline is tested only in
  // the hashing loop.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto sig = base::ReadFileBounded(path + ".sig", 64 << 10);
  if (!sig.ok()) {
    // A missing .sig file is a verdict of its own; any other read error leaves the question open.
    if (base::Is(sig.error(), base::ErrNotExist)) {
      out.status = "NOTSIGNED";
    } else {
      out.failure = sig.error();
    }
    return out;
  }
  // The signer's certificate, then the signature block.
  BioPtr in(BIO_new_mem_buf(sig->data(), static_cast<int>(sig->size())));
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  std::vector<unsigned char> signature;
  if (cert) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    while (PEM_read_bio(in.get(), &name, &header, &data, &len) == 1) {
      const bool ours = std::string_view(name) == "ZELVANE SIGNATURE";
      // The first matching block counts; other blocks are skipped, but their buffers must still be
      // freed below.
      if (ours && signature.empty()) signature.assign(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
  }
  if (!cert || signature.empty()) {
    out.status = "HASHMISMATCH";
    return out;
  }
  // Set before the trust check, so a NOTTRUSTED result still names the signer.
  out.signer = subjectText(cert.get());

  // The signer must chain to the build's anchor.
  const std::string& anchorPEM = signatureTrustAnchor();
  BioPtr anchorIn(BIO_new_mem_buf(anchorPEM.data(), static_cast<int>(anchorPEM.size())));
  X509Ptr anchor(PEM_read_bio_X509(anchorIn.get(), nullptr, nullptr, nullptr));
  StorePtr store(X509_STORE_new());
  StoreCtxPtr sctx(X509_STORE_CTX_new());
  // The anchor is the one certificate in the store, and the null argument passes no intermediates,
  // so the signer needs to be issued by the anchor directly or be the anchor itself.
  if (!anchor || !store || !sctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
      X509_STORE_CTX_init(sctx.get(), store.get(), cert.get(), nullptr) != 1) {
    out.failure = base::NewError("background service: signature trust anchor is unusable");
    return out;
  }
  // By default this also checks validity dates, so an expired certificate ends as NOTTRUSTED.
  if (X509_verify_cert(sctx.get()) != 1) {
    out.status = "NOTTRUSTED";
    return out;
  }
  PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key || !isP256(key.get())) {
    out.status = "HASHMISMATCH";
    return out;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (known) {
    std::copy(known->begin(), known->end(), digest);
    digestLen = static_cast<unsigned int>(known->size());
  } else {
    // SHA-256 of the file, piece by piece, within the limit.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
      out.failure = base::PathErr("open", path, errno);
      return out;
    }
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      out.failure = base::NewError("background service: SHA-256 is unavailable");
      return out;
    }
    std::vector<unsigned char> buf(kScanChunk);
    while (true) {
      // Tested before each chunk; a read already under way is not interrupted.
      if (std::chrono::steady_clock::now() >= deadline) {
        out.failure = base::NewError("background service: signature inspection timed out");
        return out;
      }
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        out.failure = base::PathErr("read", path, errno);
        return out;
      }
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    }
    EVP_DigestFinal_ex(md.get(), digest, &digestLen);
  }
  PkeyCtxPtr vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // EVP_PKEY_verify takes a finished digest and does no hashing, so it is told here which hash
  // made it.
  if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()) != 1) {
    out.failure = base::NewError("background service: signature verification is unavailable");
    return out;
  }
  const int ok = EVP_PKEY_verify(vctx.get(), signature.data(), signature.size(), digest, digestLen);
  // Any result but 1 counts as a mismatch, including the negative codes OpenSSL may return for a
  // malformed signature.
  out.status = ok == 1 ? "VALID" : "HASHMISMATCH";
  return out;
}
}  // namespace

SignatureInspection inspectDetachedSignature(const std::string& path, std::chrono::milliseconds limit) {
  return inspectSignature(path, limit, std::nullopt);
}

// Skips the hashing, so the caller must pass the SHA-256 of the very file at path. The limit has
// no effect here, since the loop that tests it is not entered.
SignatureInspection inspectDetachedSignatureOfDigest(const std::string& path,
                                                     const std::array<unsigned char, 32>& sha256) {
  return inspectSignature(path, std::chrono::seconds(8), sha256);
}

void applySignatureInspection(ServiceExecutableIdentity& id, const SignatureInspection& s) {
  // An empty status means no verdict, so the signer and both flags keep the values they had.
  if (s.status.empty()) {
    id.SignatureStatus = "INSPECTION_FAILED";
    return;
  }
  id.SignatureStatus = s.status;
  // Signed says that a .sig file was found, not that it holds: NOTTRUSTED and HASHMISMATCH set it
  // too.
  id.Signed = s.status != "NOTSIGNED";
  id.SignatureValid = s.status == "VALID";
  id.Signer = s.signer;
}

// The bool parameter hides the function inspectSignature in this body, so the inspection goes
// through inspectDetachedSignature.
ServiceExecutableIdentity captureExecutableIdentityWithTimeout(const std::string& path, const std::string& desktopPath,
                                                               bool inspectSignature,
                                                               std::chrono::milliseconds limit) {
  ServiceExecutableIdentity id;
  id.ConfiguredPath = id.ResolvedPath = path;
  if (path.empty()) {
    id.SignatureStatus = "NOT_AVAILABLE";
    return id;
  }
  // If the path cannot be made absolute, ResolvedPath keeps the configured one.
  if (auto abs = base::Absolute(path); abs.ok()) id.ResolvedPath = *abs;
  struct stat st {};
  if (::stat(id.ResolvedPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    id.Exists = true;
    id.ModifiedAt = formatModified(st);
    EmbeddedIdentity e = embeddedIdentityFromExecutable(id.ResolvedPath, st.st_size, modifiedNS(st));
    id.FileVersion = id.ProductVersion = e.productVersion;
    id.BuildIdentity = e.commit;
  }
  id.MatchesDesktopBinary = sameExecutablePath(id.ResolvedPath, desktopPath);
  // An embedded commit takes precedence; BuildCommit() fills in only when the path is the
  // desktop's own binary and the scan found none.
  if (id.MatchesDesktopBinary && id.BuildIdentity.empty()) id.BuildIdentity = servermode::BuildCommit();
  if (!inspectSignature || !id.Exists) {
    id.SignatureStatus = "NOT_INSPECTED";
    return id;
  }
  applySignatureInspection(id, inspectDetachedSignature(id.ResolvedPath, limit));
  return id;
}

// Ignores case and outer white space, so " ABC1 " equals "abc1". An unknown identity matches
// nothing, not even itself: two "development" builds compare as different.
bool sameAuthoritativeBuild(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  auto unknown = [](std::string_view s) {
    return s.empty() || base::EqualFoldASCII(s, "unavailable") || base::EqualFoldASCII(s, "development");
  };
  if (unknown(a) || unknown(b)) return false;
  return base::EqualFoldASCII(a, b);
}

std::string runningExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the length has to come from n.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace zelvane::hostservice
