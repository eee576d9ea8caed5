/*
 * Tests the reading of an executable's identity in two halves. The first plants commit and version
 * markers in files, then compares the chunked scan with expected values and with a search of the
 * whole text, and counts file opens to see the cache work. The second writes a file with a ".sig"
 * beside it, sets a trust anchor, and checks the status that comes back, both for a fixed
 * signature and for random ones that OpenSSL judges as well. The scan counter, the cache and the
 * trust anchor are process-wide, so the tests compare counter differences and set the anchor
 * before they inspect.
 */
#include "hostservice/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "hostservice/test_support.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {
namespace {

using testing::TempDir;

// Replaces the whole file. The stream closes when the function returns, so the bytes are on the
// file before the caller scans or inspects it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Forty digits, already in lower case, so it compares equal to what the extraction returns after
// its lower-casing.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(EmbeddedIdentity, MarkerSearch) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  // 39 digits, then a valid marker in capitals: the second, lower-cased.
  EXPECT_EQ(extractEmbeddedBuildCommit(std::string(kBuildCommitMarker) + kCommit.substr(0, 39) + "-" +
                                       kBuildCommitMarker + upper),
            "abcdef0123456789abcdef0123456789abcdef01");
  // The text ends after 39 digits, one short of a commit, so nothing is found.
  EXPECT_EQ(extractEmbeddedBuildCommit(std::string("x") + kBuildCommitMarker + kCommit.substr(0, 39)), "");
  EXPECT_EQ(extractEmbeddedProductVersion(std::string(kProductVersionMarker) + "0.38.1.0"), "");  // may go on
  EXPECT_EQ(extractEmbeddedProductVersion(std::string(kProductVersionMarker) + "0.38.1.0" + '\0'), "0.38.1.0");
  EXPECT_EQ(extractEmbeddedProductVersion(std::string(kProductVersionMarker) + "1.2.3" + '\0'), "");
  // Four parts, but 70000 is above the limit of 65535 for one part, so the whole version is
  // refused.
  EXPECT_EQ(extractEmbeddedProductVersion(std::string(kProductVersionMarker) + "1.2.3.70000" + '\0'), "");
  // Surrounding spaces and case do not count. The refusals below show that equal text is not
  // enough: a placeholder or an empty value never matches, even with itself.
  EXPECT_TRUE(sameAuthoritativeBuild(" ABC ", "abc"));
  EXPECT_FALSE(sameAuthoritativeBuild("unavailable", "unavailable"));
  EXPECT_FALSE(sameAuthoritativeBuild("Development", "development"));
  EXPECT_FALSE(sameAuthoritativeBuild("", ""));
}

TEST(EmbeddedIdentity, ScanAcrossChunksAndCache) {
  TempDir dir;
  const std::string path = dir.sub("exe");
  // Marker and digits straddle the first 64 KiB boundary; the version sits
  // across the second.
  std::string bytes(kScanChunk - 30, 'x');
  // The 21-byte marker starts at 65506, so its digits start at 65527 and the boundary at 65536
  // leaves 9 of them in the first chunk and 31 in the second. Without the carry neither chunk
  // would hold a commit.
  bytes += kBuildCommitMarker + kCommit;
  // The filler is 'y', which is no hex digit, so the commit ends after its 40 digits. The size
  // puts the version marker 10 bytes before the second boundary, which cuts it after "ZELVANE_PR".
  bytes.resize(2 * kScanChunk - 10, 'y');
  bytes += std::string(kProductVersionMarker) + "0.38.1.0";
  bytes += std::string(5000, '\0');
  writeFile(path, bytes);
  auto scanned = scanEmbeddedIdentity(path, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(scanned.commit, kCommit);
  EXPECT_EQ(scanned.productVersion, "0.38.1.0");
  EXPECT_TRUE(scanned.complete);

  // The count is for the whole process and other tests add to it, so the checks below use
  // differences from this value.
  const auto before = embeddedScanCountForTesting();
  auto first = captureExecutableIdentityWithTimeout(path, "", false, {});
  EXPECT_TRUE(first.Exists);
  EXPECT_EQ(first.BuildIdentity, kCommit);
  EXPECT_EQ(first.ProductVersion, "0.38.1.0");
  EXPECT_EQ(first.SignatureStatus, "NOT_INSPECTED");
  auto second = captureExecutableIdentityWithTimeout(path, "", false, {});
  EXPECT_EQ(second.BuildIdentity, kCommit);
  // One more open for two captures. It also shows that the direct scan above left nothing in the
  // cache, or the first capture would have opened no file.
  EXPECT_EQ(embeddedScanCountForTesting(), before + 1);  // the unchanged file is not read again
  // Moves the modification time and leaves size and content alone, so a further open can come only
  // from the time being part of the cache key.
  struct utimbuf t {1000000, 1000000};
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
  (void)captureExecutableIdentityWithTimeout(path, "", false, {});
  EXPECT_EQ(embeddedScanCountForTesting(), before + 2);

  // A file without markers is read whole once, and the empty answer kept.
  writeFile(dir.sub("plain"), std::string(3 * kScanChunk, 'z'));
  auto plain = captureExecutableIdentityWithTimeout(dir.sub("plain"), "", false, {});
  EXPECT_EQ(plain.BuildIdentity, "");
  (void)captureExecutableIdentityWithTimeout(dir.sub("plain"), "", false, {});
  // Two captures of the plain file add one open: the answer "no markers" is served from the cache
  // like a found one.
  EXPECT_EQ(embeddedScanCountForTesting(), before + 3);

  // The desktop's own file without a commit takes the running build's.
  auto own = captureExecutableIdentityWithTimeout(dir.sub("plain"), dir.sub("plain"), false, {});
  // Passing the same path as file and desktop path is what makes it the desktop's own; the capture
  // of this file above, with an empty desktop path, left the commit empty.
  EXPECT_TRUE(own.MatchesDesktopBinary);
  EXPECT_EQ(own.BuildIdentity, servermode::BuildCommit());

  // The signature is asked for in both cases, yet there is nothing to check. An empty path and a
  // path without a file are told apart by their status.
  EXPECT_EQ(captureExecutableIdentityWithTimeout("", "", true, {}).SignatureStatus, "NOT_AVAILABLE");
  auto missing = captureExecutableIdentityWithTimeout(dir.sub("missing"), "", true, {});
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.SignatureStatus, "NOT_INSPECTED");
}

// The chunked scan against the whole text searched at once, over files
// strewn with near misses (the shared prefix alone, its first and last byte
// alone, a marker cut short, 39 digits, versions out of range or going on)
// and a few real markers, many of them across a chunk boundary.
TEST(EmbeddedIdentity, TheScanAgreesWithTheWholeText) {
  TempDir dir;
  // A fixed seed, so a failing round comes back on the next run; the round number is printed with
  // each failure.
  std::mt19937 rng(66);
  const std::string commitMarker = kBuildCommitMarker, versionMarker = kProductVersionMarker;
  // Digits in both cases, so the lower-casing of a found commit is tested too.
  auto hex = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdefABCDEF"[rng() % 22];
    return out;
  };
  // Each entry draws afresh when called. The cut markers keep from 1 byte to all but the last, so
  // they are never whole. The real commits have 40 to 42 digits, and the last entry's first part
  // runs to 69999, so some of its versions are out of range.
  const std::vector<std::function<std::string()>> pieces = {
      [&] { return std::string("ZELVANE_"); },
      [&] { return std::string("Z") + hex(6) + "_"; },
      [&] { return commitMarker.substr(0, 1 + rng() % (commitMarker.size() - 1)); },
      [&] { return versionMarker.substr(0, 1 + rng() % (versionMarker.size() - 1)); },
      [&] { return commitMarker + hex(39) + "-"; },
      [&] { return commitMarker + hex(40 + rng() % 3); },
      [&] { return versionMarker + "1.2.3" + '\0'; },
      [&] { return versionMarker + "0.38.1.70000" + '\0'; },
      [&] { return versionMarker + "1.2.3.4.5" + '\0'; },
      [&] { return versionMarker + std::to_string(rng() % 70000) + "." + std::to_string(rng() % 9) + ".0." +
                   std::to_string(rng() % 65536) + (rng() % 2 ? std::string(1, '\0') : std::string("x")); },
  };
  const std::string path = dir.sub("exe");
  for (int round = 0; round < 150; ++round) {
    std::string bytes(static_cast<std::size_t>(rng() % (4 * kScanChunk)) + 1, '\0');
    // About a quarter of the bytes are 'Z', the first byte of both markers, which gives the search
    // many false starts.
    for (auto& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? 'Z' : rng());
    const int planted = static_cast<int>(rng() % 12);
    for (int k = 0; k < planted; ++k) {
      const std::string piece = pieces[rng() % pieces.size()]();
      // Half of them straddle or end at a chunk boundary.
      std::size_t at = rng() % bytes.size();
      if (k % 2 == 0) {
        // The piece starts from 0 to its size plus 1 bytes before the boundary. For the 61-byte
        // piece with 39 digits, 0 starts it on the boundary, 1 to 60 split it, 61 ends it exactly
        // there and 62 leaves a gap of one byte.
        const std::size_t boundary = (1 + rng() % 4) * kScanChunk;
        at = boundary - std::min<std::size_t>(boundary, rng() % (piece.size() + 2));
      }
      // A piece that would pass the end is dropped, since replacing there would lengthen the file.
      // A later piece may overwrite an earlier one; the whole-text search sees the same bytes, so
      // the comparison still holds.
      if (at + piece.size() <= bytes.size()) bytes.replace(at, piece.size(), piece);
    }
    writeFile(path, bytes);
    const auto scanned = scanEmbeddedIdentity(path, static_cast<std::int64_t>(bytes.size()));
    // The scan may stop before the end only when it has found both values; with one missing it
    // must have read the whole size.
    ASSERT_TRUE(scanned.complete || (!scanned.commit.empty() && !scanned.productVersion.empty())) << round;
    EXPECT_EQ(scanned.commit, extractEmbeddedBuildCommit(bytes)) << round;
    // The scan takes a version at the very end of the file as ended there.
    EXPECT_EQ(scanned.productVersion, extractEmbeddedProductVersion(bytes + '\n')) << round;
  }
}

// A fixed signature made with OpenSSL's command line: the trust anchor, the
// signer's certificate it issued, and the signature of the message.
constexpr char kKatAnchor[] = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATWgAwIBAgIUZmp8u+AZlUhhyeg0Cma/rmqaeXEwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKS0FUIGFuY2hvcjAeFw0yNjEyMTcxMTAxMjhaFw00NjEyMTIx
MTAxMjhaMBUxEzARBgNVBAMMCktBVCBhbmNob3IwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATLv8S3gM0L1VUO2O9W7U1DVx91dOSQh/7yMoLvkK3NrmKIppVmFYF4
LG4U95jq6Sp90SWlL1zVgNHOGhQrZOuao2MwYTAdBgNVHQ4EFgQU6EaOFFYNnnvb
Neyce+oPUDQLmYUwHwYDVR0jBBgwFoAU6EaOFFYNnnvbNeyce+oPUDQLmYUwDwYD
VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwCgYIKoZIzj0EAwIDSAAwRQIh
APqUkm7z9h0d+nFW5tji6mDJA5PdL2Hu2krI0oKoc4w7AiAptdr1jwEXYx3WovRY
V9ddLZfhEnZW33Arhdfwub4MAg==
-----END CERTIFICATE-----
)";
constexpr char kKatMessage[] = "zelvane known answer\n";
// The complete text of a ".sig" file: the signer's certificate first, then the signature block. It
// fits kKatMessage byte for byte, the final newline included.
constexpr char kKatSig[] = R"(-----BEGIN CERTIFICATE-----
MIIBiTCCAS+gAwIBAgIUFHiAXv/cIO82wPRs+7cVgLKjRZEwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKS0FUIGFuY2hvcjAeFw0yNjEyMTcxMTAxMjhaFw00NjEyMTIx
MTAxMjhaMBUxEzARBgNVBAMMCktBVCBzaWduZXIwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQEv92GXUIHmo/YDI4LRgIgIJagVTEqmY+yffRDYbv1MWqZ0wLUB4uF
/dWP8Aj/4jzPPKZmR3mghWVgdP9DouSeo10wWzAJBgNVHRMEAjAAMA4GA1UdDwEB
/wQEAwIHgDAdBgNVHQ4EFgQUQPbVby9V6NdUVQ4Rz7UblPcPFxEwHwYDVR0jBBgw
FoAU6EaOFFYNnnvbNeyce+oPUDQLmYUwCgYIKoZIzj0EAwIDSAAwRQIgJ9YxmlyE
F6mUuK/h4337nTKyjZddwBMmEuV6BTRVhdwCIQCLQniJW4kDFfDqMkyr3F7AjjD1
O31dUr0AGFSOOcpTew==
-----END CERTIFICATE-----
-----BEGIN ZELVANE SIGNATURE-----
MEUCIQCEYepyVOUmmZMO2pkZWpzzhWriitwOU/2tIC5lq0uNxAIgLRmLEdT6fLAe
YxEimGzelMT4s756SJ9zWz1iRJdzqmM=
-----END ZELVANE SIGNATURE-----
)";

class SignatureTest : public ::testing::Test {
protected:
  void TearDown() override { setSignatureTrustAnchorForTesting(zelvaneAnchor()); }
  static std::string zelvaneAnchor() {
    static const std::string built = signatureTrustAnchor();
    return built;
  }
  // An anchor and a signer it issued, made with OpenSSL's command line.
  static bool makeSigner(const std::string& dir, const std::string& name) {
    const std::string d = dir + "/" + name;
    // "set -e" ends the shell at the first failing step, so its exit status speaks for the whole
    // chain. The extensions matter: the anchor is marked as a CA that may sign certificates, the
    // signer as a non-CA for digital signatures. The directory and name go into the command
    // unquoted and must be plain words.
    const std::string cmd =
        "set -e; mkdir -p " + d + "; cd " + d +
        "; openssl ecparam -name prime256v1 -genkey -noout -out anchor.key"
        "; openssl req -new -x509 -key anchor.key -sha256 -days 30 -subj /CN=" + name +
        "-anchor -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out anchor.pem"
        "; openssl ecparam -name prime256v1 -genkey -noout -out signer.key"
        "; openssl req -new -key signer.key -subj /CN=" + name + "-signer -out signer.csr"
        "; printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > ext"
        "; openssl x509 -req -in signer.csr -CA anchor.pem -CAkey anchor.key -CAcreateserial -days 30 -sha256"
        " -extfile ext -out signer.pem 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  static std::string pemSignature(const std::vector<unsigned char>& der) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, "ZELVANE SIGNATURE", "", der.data(), static_cast<long>(der.size()));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
  static std::vector<unsigned char> sign(EVP_PKEY* key, const std::string& bytes) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // With no output buffer this call only reports the largest possible size. An ECDSA signature
    // in DER varies in length, so the second call sets the true one and the vector is cut to it.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::vector<unsigned char> sig(len);
    EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return sig;
  }
  static std::string readAll(const std::string& p) { return testing::readText(p); }
};

TEST_F(SignatureTest, KnownAnswerAndItsFaults) {
  TempDir dir;
  setSignatureTrustAnchorForTesting(kKatAnchor);
  const std::string exe = dir.sub("exe");
  writeFile(exe, kKatMessage);
  // No ".sig" exists yet, which is an answer of its own and not a failure. The limit of zero
  // milliseconds used throughout must not cut the check short.
  EXPECT_EQ(inspectDetachedSignature(exe, {}).status, "NOTSIGNED");
  writeFile(exe + ".sig", kKatSig);
  auto ok = inspectDetachedSignature(exe, {});
  EXPECT_EQ(ok.status, "VALID");
  EXPECT_EQ(ok.signer, "CN=KAT signer");
  auto id = captureExecutableIdentityWithTimeout(exe, "", true, {});
  EXPECT_TRUE(id.Signed);
  EXPECT_TRUE(id.SignatureValid);
  EXPECT_EQ(id.Signer, "CN=KAT signer");

  std::string changed = kKatMessage;
  // Same length, one byte different, so the hash alone gives the change away.
  changed[0] = 'Z';
  writeFile(exe, changed);
  EXPECT_EQ(inspectDetachedSignature(exe, {}).status, "HASHMISMATCH");
  writeFile(exe, kKatMessage);
  writeFile(exe + ".sig", "not a signature");
  // A ".sig" that is there but holds no PEM counts as a mismatch, not as unsigned.
  EXPECT_EQ(inspectDetachedSignature(exe, {}).status, "HASHMISMATCH");

  // Another anchor: the signer is not ours.
  ASSERT_TRUE(makeSigner(dir.path, "other"));
  // The file and its signature fit each other again; only the anchor has changed, so the result
  // isolates trust in the signer. The file still counts as signed, but not validly.
  setSignatureTrustAnchorForTesting(readAll(dir.sub("other/anchor.pem")));
  writeFile(exe + ".sig", kKatSig);
  auto other = captureExecutableIdentityWithTimeout(exe, "", true, {});
  EXPECT_EQ(other.SignatureStatus, "NOTTRUSTED");
  EXPECT_TRUE(other.Signed);
  EXPECT_FALSE(other.SignatureValid);

  // A .sig that cannot be read is a failed inspection.
  ::unlink((exe + ".sig").c_str());
  // A directory of that name exists but cannot be read as a file. This also works when the tests
  // run as root, whom file permissions would not stop.
  ASSERT_EQ(::mkdir((exe + ".sig").c_str(), 0700), 0);
  EXPECT_EQ(captureExecutableIdentityWithTimeout(exe, "", true, {}).SignatureStatus, "INSPECTION_FAILED");
}

// Our check (hash the file, verify the digest) against OpenSSL's own
// one-shot verification of the same bytes, on random files, keys and faults.
TEST_F(SignatureTest, AgreesWithOpenSSLOnRandomFiles) {
  TempDir dir;
  ASSERT_TRUE(makeSigner(dir.path, "rand"));
  setSignatureTrustAnchorForTesting(readAll(dir.sub("rand/anchor.pem")));
  FILE* kf = std::fopen(dir.sub("rand/signer.key").c_str(), "r");
  ASSERT_NE(kf, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  ASSERT_NE(key, nullptr);
  const std::string cert = readAll(dir.sub("rand/signer.pem"));
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  // Returns a reference of its own, which is why the key and the certificate are each freed at the
  // end.
  EVP_PKEY* pub = X509_get_pubkey(x);
  std::mt19937_64 rng(std::random_device{}());
  const std::string exe = dir.sub("file");
  int valid = 0, invalid = 0;
  for (int i = 0; i < 60; ++i) {
    // The size runs from 0 to just under three chunks, so an empty file can occur.
    std::string bytes(rng() % (3 * kScanChunk), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::vector<unsigned char> sig = sign(key, bytes);
    const int fault = static_cast<int>(rng() % 3);
    // The signature was made before this, so the file no longer fits it. The XOR value is 1 to
    // 255, never 0, so the chosen byte always changes.
    if (fault == 1 && !bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    if (fault == 2) sig[rng() % sig.size()] ^= static_cast<char>(1 + rng() % 255);
    writeFile(exe, bytes);
    writeFile(exe + ".sig", cert + pemSignature(sig));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub);
    // Only 1 means verified; a damaged DER encoding may give a negative value, which must not
    // count as true.
    const bool theirs = EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size()) == 1;
    EVP_MD_CTX_free(md);
    const auto ours = inspectDetachedSignature(exe, {});
    // The expectation comes from OpenSSL's verdict and not from the fault number, because fault 1
    // leaves an empty file unchanged and its signature valid.
    EXPECT_EQ(ours.status == "VALID", theirs) << "case " << i << " fault " << fault << " " << ours.status;
    EXPECT_TRUE(ours.status == "VALID" || ours.status == "HASHMISMATCH") << ours.status;
    (theirs ? valid : invalid)++;
  }
  // Guards against a run that proves nothing because every case went the same way.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  EVP_PKEY_free(pub);
  X509_free(x);
  EVP_PKEY_free(key);
}

// The build signs the program it links with its anchor's signer.
TEST(ReleaseSigning, TheBuildAnchorIsACertificate) {
  EXPECT_NE(signatureTrustAnchor().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace zelvane::hostservice
