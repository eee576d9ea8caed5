// The NSS trust store against temporary databases under a temporary home
// with a Firefox profile, read back with certutil.
#include "platform/nss_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/testutil/command_output.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A self-signed P-256 certificate; every one has the same subject, as a
// reissued server certificate does.
base::Bytes selfSigned(long serial) {
  // The serial is what a caller varies, but each call also makes a new key, so two certificates
  // differ in their DER bytes and hashes.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zelvane"), -1, -1, 0);
  // Issuer equal to subject, signed with its own key below, makes it self-signed. Signing comes
  // last because the signature covers every field set before it.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  base::Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

// Builds the 20-byte reference that Remove expects.
base::Bytes sha1(const base::Bytes& der) {
  base::Bytes sum(SHA_DIGEST_LENGTH);
  SHA1(der.data(), der.size(), sum.data());
  return sum;
}

std::string run(const std::string& cmd) { return testutil::CommandOutput(cmd); }

// certutil's listing of the database: one line per certificate with its
// trust flags.
std::string listing(const std::string& db) { return run("certutil -L -d sql:" + db); }

// The number of certificates the listing shows.
int count(const std::string& db) {
  // Counts occurrences of the nickname that Install gives. Moving pos one past each match start is
  // what lets the search go on; otherwise it would find the same match forever.
  int n = 0;
  std::string all = listing(db);
  std::size_t pos = 0;
  while ((pos = all.find("Zelvane LAN server", pos)) != std::string::npos) {
    ++n;
    ++pos;
  }
  return n;
}

// A temporary home with one Firefox profile whose database has an empty password. The shared
// database is only named, not made, so the store starts by seeing it as New.
struct Home {
  Home() {
    std::string ff = dir / ".mozilla/firefox";
    std::filesystem::create_directories(ff + "/abcd.default-release");
    std::ofstream(ff + "/profiles.ini") << "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default-release\n"
                                           "IsRelative=1\nPath=abcd.default-release\nDefault=1\n";
    firefox = ff + "/abcd.default-release";
    // Without a database file the store would pass over this profile as one not yet run.
    run("certutil -N --empty-password -d sql:" + firefox);
    shared = dir / ".pki/nssdb";
  }
  // Appends to profiles.ini, so profiles are listed in the order they were added, numbered from 1
  // after the constructor's Profile0. Any make other than "password" gives a legacy profile.
  void addProfile(const std::string& name, const std::string& make) {
    std::string ff = dir / ".mozilla/firefox";
    std::filesystem::create_directories(ff + "/" + name);
    std::ofstream(ff + "/profiles.ini", std::ios::app)
        << "\n[Profile" << ++profiles << "]\nName=" << name << "\nIsRelative=1\nPath=" << name << "\n";
    if (make == "password") {
      std::ofstream(dir / "pw") << "primary-secret\n";
      run("certutil -N -f " + (dir / "pw") + " -d sql:" + ff + "/" + name);
    } else {
      // An empty file is enough: the store tells a legacy database by the file's presence and does
      // not open it.
      std::ofstream(ff + "/" + name + "/cert8.db") << "";
    }
  }
  testutil::TempDir dir;
  std::string firefox, shared;
  int profiles = 0;
};

TEST(NSSTrust, SetupReuseSupersedeAndLoss) {
  Home home;
  BrowserTrustStore store(home.dir.path());
  ASSERT_TRUE(store.Supported());
  auto a = selfSigned(1);
  // Dereferencing the result also relies on the call having succeeded: false here is an answer,
  // not an error.
  EXPECT_FALSE(*store.Contains(a));

  // The shared database is made, with its empty password, and both get
  // the certificate trusted for TLS servers only.
  ASSERT_TRUE(store.Install(a).ok());
  for (const auto& db : {home.shared, home.firefox}) {
    SCOPED_TRACE(db);
    EXPECT_THAT(listing(db), HasSubstr("P,,"));
    EXPECT_EQ(count(db), 1);
  }
  struct stat st{};
  ASSERT_EQ(::stat(home.shared.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions makeFolder asked for.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(*store.Contains(a));

  // Reuse: nothing doubles.
  ASSERT_TRUE(store.Install(a).ok());
  EXPECT_EQ(count(home.firefox), 1);

  // A reissued certificate with the same subject; the superseded one goes
  // by its hash and the new one stays.
  auto b = selfSigned(2);
  // For a moment both databases hold a and b under one nickname, so only the hash can tell Remove
  // which to delete.
  ASSERT_TRUE(store.Install(b).ok());
  ASSERT_TRUE(store.Remove(sha1(a)).ok());
  EXPECT_FALSE(*store.Contains(a));
  EXPECT_TRUE(*store.Contains(b));
  for (const auto& db : {home.shared, home.firefox}) {
    EXPECT_EQ(count(db), 1) << db;
    EXPECT_THAT(listing(db), HasSubstr("P,,"));
  }
  EXPECT_TRUE(store.Remove(sha1(a)).ok());  // absent: success
  // One byte short of a SHA-1, so it is refused before any database is opened.
  EXPECT_EQ(store.Remove(base::Bytes(19)).error().Text(), "invalid certificate reference");

  // Deleted by hand from one database.
  run("certutil -D -n 'Zelvane LAN server' -d sql:" + home.firefox);
  // The shared database still holds b, but one Usable database without it is enough for false.
  // Installing again fills the gap.
  EXPECT_FALSE(*store.Contains(b));
  ASSERT_TRUE(store.Install(b).ok());
  EXPECT_TRUE(*store.Contains(b));
}

// Covers the path where Install finds the certificate and only sets its trust, with the same
// certificate in two databases.
TEST(NSSTrust, AlreadyInTwoDatabasesGetsTrustInEach) {
  Home home;
  std::filesystem::create_directories(home.shared);
  run("certutil -N --empty-password -d sql:" + home.shared);
  auto a = selfSigned(3);
  std::ofstream(home.dir / "a.der", std::ios::binary).write(reinterpret_cast<const char*>(a.data()), a.size());
  for (const auto& db : {home.shared, home.firefox}) {
    // The trust ",," stores the certificate with no trust at all, so Contains is false below
    // although both databases have it.
    run("certutil -A -n 'Zelvane LAN server' -t ',,' -i " + (home.dir / "a.der") + " -d sql:" + db);
    ASSERT_EQ(count(db), 1) << listing(db);
  }
  BrowserTrustStore store(home.dir.path());
  EXPECT_FALSE(*store.Contains(a));
  ASSERT_TRUE(store.Install(a).ok());
  for (const auto& db : {home.shared, home.firefox}) EXPECT_THAT(listing(db), HasSubstr("P,,")) << db;
  EXPECT_TRUE(*store.Contains(a));
}

TEST(NSSTrust, ProtectedAndLegacyDatabasesAreLeftOut) {
  Home home;
  home.addProfile("locked", "password");
  home.addProfile("old", "legacy");
  BrowserTrustStore store(home.dir.path());
  auto left = store.LeftOut();
  // The good Firefox profile and the shared database that can still be made are not among these
  // two.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].state, TrustDatabase::State::PasswordProtected);
  EXPECT_THAT(left[0].path, HasSubstr("/locked"));
  EXPECT_EQ(left[1].state, TrustDatabase::State::Legacy);
  EXPECT_THAT(left[1].path, HasSubstr("/old"));
  auto a = selfSigned(4);
  // Databases left out do not make Install fail as long as another can be written.
  ASSERT_TRUE(store.Install(a).ok());
  EXPECT_TRUE(*store.Contains(a));
  EXPECT_THAT(listing(home.dir / ".mozilla/firefox/locked"), Not(HasSubstr("Zelvane")));
  EXPECT_EQ(count(home.firefox), 1);
}

TEST(NSSTrust, NoDatabasePossible) {
  testutil::TempDir dir;
  // A regular file where the .pki folder belongs, so canMake refuses, and there are no Firefox
  // profiles to fall back on.
  std::ofstream(dir / ".pki") << "not a folder";
  BrowserTrustStore store(dir.path());
  EXPECT_FALSE(store.Supported());
  EXPECT_FALSE(store.Install(selfSigned(5)).ok());
  // Having no database is a plain false for Contains, while for Install it is an error.
  EXPECT_FALSE(*store.Contains(selfSigned(6)));
}

}  // namespace
}  // namespace zelvane::platform
