/*
 * Works on the NSS databases found under one home folder: it lists them, then looks for, adds or
 * deletes a certificate in each in turn. Public methods first call initialiseOnce, then take
 * nssMu, then call listDatabases, which sorts folders into states by the files in them. The state
 * decides what follows: Install works on Usable and New databases, Contains and Remove on Usable
 * ones. OpenDatabase ties each open slot to a scope, so the slot is closed before the loop reaches
 * the next folder. Nothing is cached between calls; the folders are read afresh each time.
 */
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "platform/nss_trust.h"

namespace zelvane::platform {
namespace {

// NSS keeps process-wide state: one lock for every call into it.
base::Mutex nssMu;

// The label given at import, not an identity: lookups go by DER bytes and Remove goes by hash. The
// tests count certificates by this exact text.
constexpr const char* kNickname = "Zelvane LAN server";

// Follows symbolic links, so a link to a folder counts as a folder.
bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Uses lstat so that a dangling link still counts as present; canMake relies on this to refuse a
// name that mkdir could not create.
bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}
bool isFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative or empty HOME is passed over in favour of the passwd entry. The result can be empty,
// and listDatabases then finds nothing.
std::string homeFolder() {
  const char* h = std::getenv("HOME");
  if (h && *h == '/') return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Reads NSS's last error code, so it must be called before another NSS call can replace that code.
std::string nssError(const char* what) {
  return base::Sprintf("%s: NSS error %d", what, static_cast<int>(PORT_GetError()));
}

// The first caller's outcome is kept for the life of the process: a failed start is not tried
// again. NSS that was already initialised elsewhere in the process counts as success.
base::Status initialiseOnce() {
  static std::once_flag once;
  static SECStatus result = SECFailure;
  std::call_once(once, [] {
    result = NSS_IsInitialized() ? SECSuccess : NSS_NoDB_Init(nullptr);
  });
  if (result != SECSuccess) return base::NewError(nssError("initialise NSS"));
  return base::Ok();
}

// One database open as a slot; closed when it goes.
class OpenDatabase {
public:
  static base::Result<OpenDatabase> open(const std::string& path) {
    // NSS's module parameter string quotes the folder with single quotes; a
    // folder that would need escaping is not opened.
    if (path.find_first_of("'\"\\") != std::string::npos) {
      return base::Errorf("NSS database folder %s cannot be named safely", base::Quote(path));
    }
    // The token is labelled with at most the last 20 characters of the folder. A path of 21
    // characters starts at index 1; one of 20 is used whole.
    std::string spec = "configdir='sql:" + path + "' tokenDescription='Zelvane trust " + path.substr(path.size() > 20 ? path.size() - 20 : 0) + "'";
    PK11SlotInfo* slot = SECMOD_OpenUserDB(spec.c_str());
    if (!slot) return base::NewError(nssError(("open NSS database " + path).c_str()));
    return OpenDatabase(slot);
  }
  // The source gives up its slot, so that its destructor does not close the database a second time
  // when open returns through a Result.
  OpenDatabase(OpenDatabase&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  OpenDatabase(const OpenDatabase&) = delete;
  ~OpenDatabase() {
    if (slot_) {
      SECMOD_CloseUserDB(slot_);
      // Closing the database does not drop the slot reference that SECMOD_OpenUserDB returned;
      // that is released separately, and last.
      PK11_FreeSlot(slot_);
    }
  }
  PK11SlotInfo* slot() const { return slot_; }

  // A new database gets its empty password first, so it can be written.
  base::Status initialiseIfNew() {
    // A database that already has a password set up, even an empty one, is left as it is.
    if (PK11_NeedUserInit(slot_) && PK11_InitPin(slot_, "", "") != SECSuccess) {
      return base::NewError(nssError("initialise NSS database password"));
    }
    return base::Ok();
  }
  // A password other than the empty one (Firefox's Primary Password).
  bool passwordProtected() const {
    // The order matters: a database with no password set up yet is not protected, and one that
    // needs no login has nothing to test. Only then is the empty password tried.
    if (PK11_NeedUserInit(slot_)) return false;
    if (!PK11_NeedLogin(slot_)) return false;
    return PK11_CheckUserPassword(slot_, "") != SECSuccess;
  }
  // The outcome is not reported here; a login that failed shows up when the following write is
  // refused.
  void loginEmpty() {
    if (PK11_NeedLogin(slot_) && !PK11_IsLoggedIn(slot_, nullptr)) PK11_CheckUserPassword(slot_, "");
  }

private:
  explicit OpenDatabase(PK11SlotInfo* s) : slot_(s) {}
  PK11SlotInfo* slot_;
};

// Borrows the bytes of der without copying, so der must outlive the item. The const_cast is there
// because SECItem has no const form.
SECItem item(const base::Bytes& der) {
  SECItem it{};
  it.type = siDERCertBuffer;
  it.data = const_cast<unsigned char*>(der.data());
  it.len = static_cast<unsigned int>(der.size());
  return it;
}

// Owns one certificate reference. Declared after the OpenDatabase it came from, it is destroyed
// first, so the certificate is released before its slot closes.
struct CertRef {
  CERTCertificate* c = nullptr;
  ~CertRef() {
    if (c) CERT_DestroyCertificate(c);
  }
};

// Presence alone is not enough: the SSL flags must hold both bits that "P" stands for. A
// certificate stored with ",," is found here and still gives false.
bool holdsTrusted(PK11SlotInfo* slot, const base::Bytes& der) {
  SECItem it = item(der);
  CertRef cert{PK11_FindCertFromDERCertItem(slot, &it, nullptr)};
  if (!cert.c) return false;
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert.c, &trust) != SECSuccess) return false;
  unsigned want = CERTDB_TRUSTED | CERTDB_TERMINAL_RECORD;
  return (trust.sslFlags & want) == want;
}

// The ordinary, Snap and Flatpak locations; one that does not exist simply yields no profiles.
std::vector<std::string> firefoxRoots(const std::string& home) {
  return {home + "/.mozilla/firefox", home + "/snap/firefox/common/.mozilla/firefox",
          home + "/.var/app/org.mozilla.firefox/.mozilla/firefox"};
}

// The profile folders profiles.ini lists under root, in its order.
std::vector<std::string> firefoxProfiles(const std::string& root) {
  std::vector<std::string> out;
  std::ifstream in(root + "/profiles.ini");
  std::string line, path;
  bool inProfile = false, relative = true;
  // Ends one section: its path is resolved only now, so Path and IsRelative may come in either
  // order. With root /h/ff, "Path=x" gives /h/ff/x, while IsRelative=0 takes the path as written
  // and drops it unless it is absolute.
  auto flush = [&] {
    if (inProfile && !path.empty()) {
      std::string full = relative ? root + "/" + path : path;
      if (!full.empty() && full[0] == '/') out.push_back(full);
    }
    path.clear();
    relative = true;
  };
  while (std::getline(in, line)) {
    std::string t(base::TrimSpace(line));
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      flush();
      inProfile = t.rfind("[Profile", 0) == 0;
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key(base::TrimSpace(t.substr(0, eq)));
    std::string value(base::TrimSpace(t.substr(eq + 1)));
    if (key == "Path") path = value;
    if (key == "IsRelative") relative = value != "0";
  }
  // No header follows the last section, so it has to be ended here or its profile would be lost.
  flush();
  return out;
}

bool canMake(const std::string& home) {
  if (!isDir(home)) return false;
  std::string pki = home + "/.pki";
  if (exists(pki) && !isDir(pki)) return false;
  std::string db = pki + "/nssdb";
  if (exists(db) && !isDir(db)) return false;
  // Write access is tested on the deepest folder that exists, since that is where the next entry
  // will be made: home if there is no .pki, .pki if there is no nssdb.
  return ::access(isDir(db) ? db.c_str() : isDir(pki) ? pki.c_str() : home.c_str(), W_OK) == 0;
}

// Makes one level only, so parents come first. A folder that is already there is accepted and
// keeps its mode.
base::Status makeFolder(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return base::MakeError<base::PathError>("mkdir", p, errno);
  return base::Ok();
}

// The databases under home; a Usable one is checked for a password here.
std::vector<TrustDatabase> listDatabases(const std::string& home) REQUIRES(nssMu) {
  std::vector<TrustDatabase> out;
  if (home.empty()) return out;
  // cert9.db is looked for first, so a folder holding both formats is not Legacy. If the database
  // cannot be opened here it stays Usable, and the caller's own open then reports the error.
  auto classify = [](TrustDatabase d) -> std::optional<TrustDatabase> {
    if (isFile(d.path + "/cert9.db")) {
      d.state = TrustDatabase::State::Usable;
      auto db = OpenDatabase::open(d.path);
      if (db.ok() && db->passwordProtected()) d.state = TrustDatabase::State::PasswordProtected;
      return d;
    }
    if (isFile(d.path + "/cert8.db")) {
      d.state = TrustDatabase::State::Legacy;
      return d;
    }
    return std::nullopt;
  };
  TrustDatabase shared{TrustDatabase::Kind::Shared, home + "/.pki/nssdb", TrustDatabase::State::New};
  // classify works on a copy, so shared is still New when neither database file is found.
  if (auto d = classify(shared)) {
    out.push_back(*d);
  } else if (canMake(home)) {
    out.push_back(shared);
  }
  for (const auto& root : firefoxRoots(home)) {
    for (const auto& p : firefoxProfiles(root)) {
      // A profile Firefox has not run yet has no database; Firefox makes
      // its own.
      if (auto d = classify(TrustDatabase{TrustDatabase::Kind::Firefox, p, TrustDatabase::State::Usable})) {
        out.push_back(*d);
      }
    }
  }
  return out;
}

bool writable(const TrustDatabase& d) {
  return d.state == TrustDatabase::State::Usable || d.state == TrustDatabase::State::New;
}

}  // namespace

// An empty home is resolved once, here; later changes to HOME do not move the store.
BrowserTrustStore::BrowserTrustStore(std::string home) : home_(home.empty() ? homeFolder() : std::move(home)) {}

std::vector<TrustDatabase> BrowserTrustStore::Databases() const {
  // A failed NSS start reads as no databases, which makes Supported false; Contains, Install and
  // Remove return the error instead.
  if (!initialiseOnce().ok()) return {};
  base::MutexLock held(nssMu);
  return listDatabases(home_);
}

std::vector<TrustDatabase> BrowserTrustStore::LeftOut() const {
  std::vector<TrustDatabase> out;
  for (auto& d : Databases()) {
    if (!writable(d)) out.push_back(std::move(d));
  }
  return out;
}

bool BrowserTrustStore::Supported() const {
  for (const auto& d : Databases()) {
    if (writable(d)) return true;
  }
  return false;
}

base::Result<bool> BrowserTrustStore::Contains(const base::Bytes& der) const {
  if (der.empty()) return false;
  ZV_TRY(initialiseOnce());
  base::MutexLock held(nssMu);
  // Stays false when no Usable database was seen, so an empty list does not count as holding the
  // certificate.
  bool any = false;
  // Calls listDatabases directly because the lock is already held; Databases would take nssMu
  // again.
  for (const auto& d : listDatabases(home_)) {
    if (d.state != TrustDatabase::State::Usable) continue;
    ZV_ASSIGN_OR_RETURN(auto db, OpenDatabase::open(d.path));
    if (!holdsTrusted(db.slot(), der)) return false;
    any = true;
  }
  return any;
}

// Safe to repeat: a certificate already present is not imported again, only given its trust. The
// first failure returns at once, and databases handled before it keep their change.
base::Status BrowserTrustStore::Install(const base::Bytes& der) const {
  if (der.empty()) return base::NewError("empty certificate");
  ZV_TRY(initialiseOnce());
  base::MutexLock held(nssMu);
  bool any = false;
  for (const auto& d : listDatabases(home_)) {
    if (!writable(d)) continue;
    if (d.state == TrustDatabase::State::New) {
      ZV_TRY(makeFolder(home_ + "/.pki"));
      ZV_TRY(makeFolder(d.path));
    }
    ZV_ASSIGN_OR_RETURN(auto db, OpenDatabase::open(d.path));
    // The password must be set up before the login, and both come before the import and the trust
    // change, which write to the database.
    ZV_TRY(db.initialiseIfNew());
    db.loginEmpty();
    SECItem it = item(der);
    CertRef cert{PK11_FindCertFromDERCertItem(db.slot(), &it, nullptr)};
    if (!cert.c) {
      if (PK11_ImportDERCert(db.slot(), &it, CK_INVALID_HANDLE, const_cast<char*>(kNickname), PR_FALSE) !=
          SECSuccess) {
        return base::Errorf("%s: %s", d.path, nssError("import certificate"));
      }
      // The import returns no certificate object, so it is looked up again to have something to
      // set trust on.
      cert.c = PK11_FindCertFromDERCertItem(db.slot(), &it, nullptr);
      if (!cert.c) return base::Errorf("%s: %s", d.path, nssError("find imported certificate"));
    }
    CERTCertTrust trust{};
    if (CERT_DecodeTrustString(&trust, "P,,") != SECSuccess ||
        CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert.c, &trust) != SECSuccess) {
      return base::Errorf("%s: %s", d.path, nssError("set certificate trust"));
    }
    // Read back from this slot, so a trust change that NSS accepted but this database does not
    // show ends as an error.
    if (!holdsTrusted(db.slot(), der)) {
      return base::Errorf("%s: the database did not retain the certificate's trust", d.path);
    }
    any = true;
  }
  if (!any) return base::NewError("no NSS certificate database can be written");
  return base::Ok();
}

base::Status BrowserTrustStore::Remove(const base::Bytes& reference) const {
  // The comparison below runs over the length of reference: an empty one would match every
  // certificate, and one longer than 20 bytes would read past sum.
  if (reference.size() != SHA_DIGEST_LENGTH) return base::NewError("invalid certificate reference");
  ZV_TRY(initialiseOnce());
  base::MutexLock held(nssMu);
  for (const auto& d : listDatabases(home_)) {
    if (d.state != TrustDatabase::State::Usable) continue;
    ZV_ASSIGN_OR_RETURN(auto db, OpenDatabase::open(d.path));
    db.loginEmpty();
    CERTCertList* list = PK11_ListCertsInSlot(db.slot());
    if (!list) continue;
    base::Status result;
    // Found by the hash of its DER bytes, never by nickname: certificates
    // with one subject share their nickname.
    for (CERTCertListNode* n = CERT_LIST_HEAD(list); !CERT_LIST_END(n, list); n = CERT_LIST_NEXT(n)) {
      unsigned char sum[SHA_DIGEST_LENGTH];
      SHA1(n->cert->derCert.data, n->cert->derCert.len, sum);
      if (!std::equal(reference.begin(), reference.end(), sum)) continue;
      if (SEC_DeletePermCertificate(n->cert) != SECSuccess) {
        // Kept rather than returned, so the loop finishes and the list is freed before the error
        // leaves the function.
        result = base::Errorf("%s: %s", d.path, nssError("delete certificate"));
      }
    }
    CERT_DestroyCertList(list);
    ZV_TRY(result);
  }
  return base::Ok();
}

}  // namespace zelvane::platform
