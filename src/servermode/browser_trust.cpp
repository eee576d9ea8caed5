/*
 * Judges whether this user's browsers trust the server's certificate, and carries out the setup
 * that makes them trust it. The status takes one candidate, from the running server or from the
 * saved identity, checks it against the identity's key and the clock, and only then asks the
 * TrustStore whether it is held. The setup saves the certificate, installs it and reads it back
 * before it marks the setup done and drops the superseded one. Neither takes a lock: the caller
 * passes in copies, and saved state changes only through the hooks.
 */
#include "servermode/browser_trust.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/x509.h"
#include "servermode/lan_interfaces.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {

const base::Error ErrBrowserTrustUnavailable =
    base::NewError("server mode: trusted browser setup is unavailable on this platform");
const base::Error ErrInvalidBrowserCertificate = base::NewError("server mode: invalid browser certificate");

namespace {

constexpr const char* kUnsupportedMessage =
    "Trusted browser setup needs an NSS certificate database that Firefox or a Chromium-based browser reads, and "
    "none can be written for this user.";
constexpr const char* kNotConfiguredMessage = "Trusted browser access has not been set up for this user account.";
constexpr const char* kInvalidMessage =
    "Trusted browser access needs repair because the saved certificate is no longer valid for the current address.";
constexpr const char* kMissingMessage =
    "The Zelvane certificate is missing from the certificate databases of Firefox or Chromium-based browsers and "
    "needs repair.";
constexpr const char* kConfiguredMessage =
    "Trusted browser access is configured for this user account in Firefox and Chromium-based browsers.";

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The databases left out, named after the message.
std::string withLeftOut(std::string message, TrustStore& store) {
  auto left = store.LeftOut();
  if (left.empty()) return message;
  message += " Left out:";
  // The first entry follows a space and later ones a semicolon: "M." with entries a and b becomes
  // "M. Left out: a; b.".
  for (std::size_t i = 0; i < left.size(); ++i) message += (i ? "; " : " ") + left[i];
  return message + ".";
}

class NSSTrustStore final : public TrustStore {
public:
  explicit NSSTrustStore(std::string home) : store_(std::move(home)) {}
  bool Supported() override { return store_.Supported(); }
  base::Result<bool> Contains(const base::Bytes& der) override { return store_.Contains(der); }
  base::Status Install(const base::Bytes& der) override { return store_.Install(der); }
  base::Status Remove(const base::Bytes& reference) override { return store_.Remove(reference); }
  std::vector<std::string> LeftOut() override {
    std::vector<std::string> out;
    for (const auto& d : store_.LeftOut()) {
      // Each state other than Legacy gets the password wording, so a further state that can be
      // left out needs its own branch here.
      out.push_back(d.path + (d.state == platform::TrustDatabase::State::Legacy
                                  ? " (a legacy cert8.db database)"
                                  : " (protected by a Primary Password)"));
    }
    return out;
  }

private:
  platform::BrowserTrustStore store_;
};

}  // namespace

std::unique_ptr<TrustStore> NewNSSTrustStore(std::string home) {
  return std::make_unique<NSSTrustStore>(std::move(home));
}

std::vector<std::string> browserURLsForAddresses(const std::vector<std::string>& addresses, int port) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    IPv4 ip{};
    in6_addr six{};
    if (::inet_pton(AF_INET, a.c_str(), ip.data()) == 1) {
      // as it stands
    } else if (::inet_pton(AF_INET6, a.c_str(), &six) == 1) {
      auto v4 = toIPv4(std::span<const std::uint8_t>(six.s6_addr, 16));
      if (!v4) continue;
      ip = *v4;
    } else {
      continue;
    }
    if (!isPrivateIPv4(ip)) continue;
    // Duplicates are kept, so the result follows the input's order and repeats.
    out.push_back("https://" + ipText(ip) + ":" + std::to_string(port));
  }
  return out;
}

std::string certificateFingerprint(base::ByteView der) {
  auto sum = crypto::Sha256(der);
  return formatFingerprint(base::ByteView(sum.data(), sum.size()));
}

bool validBrowserCertificate(base::ByteView der, const std::vector<std::string>& names,
                             const std::vector<base::Bytes>& ips, const ServerIdentity& identity, base::WallTime now) {
  if (der.empty()) return false;
  auto cert = crypto::ParseCertificate(der);
  if (!cert.ok()) return false;
  // The parsed key is compared with the certificate's SPKI, so a certificate over another key is
  // refused even when its dates and names fit.
  auto spki = parsePrivateKey(identity.PrivateKeyPKCS8.view());
  if (!spki.ok()) return false;
  if (!names.empty() || !ips.empty()) {
    // One non-empty list is enough to demand the full match, an empty one included; the looser
    // check below compares no names or addresses at all.
    return reusableCertificate(*cert, *spki, safeDNSNames(names), safeCertificateIPs(ips), now);
  }
  std::int64_t t = unixSeconds(now);
  // The end of validity is exclusive: with NotAfterUnix 1000 the certificate passes at 999 and
  // fails at 1000.
  return cert->P256 && cert->SPKI == *spki && cert->SelfSignatureValid && t >= cert->NotBeforeUnix &&
         t < cert->NotAfterUnix && !cert->IsCA && cert->BasicConstraintsPresent;
}

base::Result<BrowserTrustStatus> EvaluateBrowserTrust(const base::Context& ctx, TrustStore* store,
                                                      const BrowserTrustInputs& in, base::WallTime now) {
  if (ctx.Done()) return ctx.Err();
  BrowserTrustStatus st;
  // Returning before BrowserURLs is set leaves it nullopt, which toJson writes as null.
  if (!store || !store->Supported()) {
    st.State = std::string(kTrustUnsupported);
    st.Message = kUnsupportedMessage;
    return st;
  }
  base::Bytes candidate;
  bool valid = false;
  if (in.Running) {
    st.BrowserURLs = browserURLsForAddresses(in.RunningAddresses, in.RunningPort);
    candidate = in.RunningCertificate;
    // Empty lists choose the check without names: a running server is judged on the certificate it
    // serves, not on what a new plan would ask for.
    valid = validBrowserCertificate(candidate, {}, {}, in.Identity, now);
  } else {
    st.BrowserURLs = in.URLs;
    candidate = in.Identity.CertificateDER;
    valid = validBrowserCertificate(candidate, in.Names, in.IPs, in.Identity, now);
  }
  st.Supported = true;
  st.State = std::string(kTrustNotConfigured);
  st.Message = kNotConfiguredMessage;
  if (candidate.empty() || !valid) {
    // An identity that was never set up has nothing to repair, so a missing or unfit certificate
    // leaves it at not_configured. Fingerprint and expiry stay unset on this path, and toJson
    // omits them.
    if (in.Identity.BrowserTrustConfigured) {
      st.State = std::string(kTrustNeedsRepair);
      st.Message = kInvalidMessage;
    }
    st.Message = withLeftOut(st.Message, *store);
    return st;
  }
  auto cert = crypto::ParseCertificate(candidate);
  if (!cert.ok()) return ErrInvalidBrowserCertificate;
  st.CertificateFingerprint = certificateFingerprint(candidate);
  st.ExpiresUnixMS = cert->NotAfterUnix * 1000;
  auto contained = store->Contains(candidate);
  if (!contained.ok()) return base::Errorf("server mode: inspect browser trust: %w", contained.error());
  // What the store holds outranks the saved flag: a certificate found there counts as configured
  // even if BrowserTrustConfigured is false. The flag only separates a lost certificate from one
  // never installed.
  if (*contained) {
    st.State = std::string(kTrustConfigured);
    st.Message = kConfiguredMessage;
  } else if (in.Identity.BrowserTrustConfigured) {
    st.State = std::string(kTrustNeedsRepair);
    st.Message = kMissingMessage;
  }
  st.Message = withLeftOut(st.Message, *store);
  return st;
}

base::Result<base::Bytes> InstallBrowserTrust(const base::Context& ctx, TrustStore* store,
                                              const ServerIdentity& identity, const std::vector<std::string>& names,
                                              const std::vector<base::Bytes>& ips, std::size_t urlCount,
                                              base::WallTime now, const BrowserTrustSetupHooks& hooks) {
  if (ctx.Done()) return ctx.Err();
  if (!store || !store->Supported()) return ErrBrowserTrustUnavailable;
  ZV_ASSIGN_OR_RETURN(auto tls, BuildTLSIdentity(names, ips, now, identity, nullptr));
  const base::Bytes& der = tls.CertificateDER;
  auto sum = crypto::Sha1(der);
  // The 20-byte SHA-1 is the handle by which TrustStore::Remove finds a certificate; the
  // fingerprint shown to users is SHA-256.
  base::Bytes reference(sum.begin(), sum.end());
  // Copied before any hook runs, since identity is a reference and SaveConfigured may write to the
  // very object behind it. Read afterwards, previous could equal reference and the old certificate
  // would never be removed.
  const base::Bytes previous = identity.BrowserTrustCertificate;
  // Saved ahead of the install, so the databases are not given a certificate that the state failed
  // to keep.
  ZV_TRY(hooks.SaveCertificate(der));
  if (auto s = store->Install(der); !s.ok()) {
    return base::Errorf("server mode: install trusted browser certificate: %w", s.error());
  }
  // A successful Install is not taken as proof; the certificate must be found again before the
  // setup is marked done.
  auto held = store->Contains(der);
  if (!held.ok()) return base::Errorf("server mode: verify trusted browser certificate: %w", held.error());
  if (!*held) {
    return base::Errorf("server mode: verify trusted browser certificate: %w",
                        base::NewError("the NSS certificate databases did not retain the certificate"));
  }
  // Until this save the state keeps the old reference, so a setup that fails earlier can still
  // clean up the old certificate when run again.
  ZV_TRY(hooks.SaveConfigured(reference));
  // The size test skips a first setup, where no reference is saved. The inequality protects a
  // reused certificate, which would otherwise be deleted right after its install.
  if (previous.size() == 20 && previous != reference) {
    // Remove comes first in the condition, so it runs even without a Record hook. Its failure is
    // only recorded, because the new certificate is already in place.
    if (!store->Remove(previous).ok() && hooks.Record) {
      hooks.Record("SupersededBrowserTrustCleanupFailed", {{"errorCategory", "certificate-store-cleanup"}});
    }
  }
  if (hooks.Record) {
    hooks.Record("BrowserTrustConfigured", {{"scope", "current-user"},
                                            {"certificateType", "exact-non-ca-leaf"},
                                            {"addressCount", urlCount}});
  }
  return reference;
}

nlohmann::ordered_json BrowserTrustStatus::toJson() const {
  nlohmann::ordered_json j;
  j["supported"] = Supported;
  j["state"] = State;
  if (BrowserURLs) {
    j["browserUrls"] = *BrowserURLs;
  } else {
    j["browserUrls"] = nullptr;
  }
  if (!CertificateFingerprint.empty()) j["certificateFingerprint"] = CertificateFingerprint;
  if (ExpiresUnixMS != 0) j["expiresUnixMs"] = ExpiresUnixMS;
  j["message"] = Message;
  return j;
}

}  // namespace zelvane::servermode
