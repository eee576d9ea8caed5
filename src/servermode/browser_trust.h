// Trusted browser access: the server's own certificate trusted by this
// user's browsers, over the user's NSS databases (the shared one Chromium-
// family browsers read, and each Firefox profile's). GNOME Web trusts
// through GnuTLS and p11-kit, not NSS, so the messages name only the
// browsers that read these databases.
//
// The status and the setup are built here over narrow hooks, so that the
// controller keeps its own locking and state store: it hands in what it
// copied under its lock and saves through the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/nss_trust.h"
#include "servermode/state.h"

namespace zelvane::servermode {

inline constexpr std::string_view kTrustUnsupported = "unsupported";
inline constexpr std::string_view kTrustNotConfigured = "not_configured";
inline constexpr std::string_view kTrustNeedsRepair = "needs_repair";
inline constexpr std::string_view kTrustConfigured = "configured";

extern const base::Error ErrBrowserTrustUnavailable;  // no database can be written
extern const base::Error ErrInvalidBrowserCertificate;

struct BrowserTrustStatus {
  bool Supported = false;
  std::string State;
  // nullopt (JSON null) in the state "unsupported".
  std::optional<std::vector<std::string>> BrowserURLs;
  std::string CertificateFingerprint;
  std::int64_t ExpiresUnixMS = 0;
  std::string Message;

  nlohmann::ordered_json toJson() const;
};

// The store the status and the setup use; the NSS one in the program.
class TrustStore {
public:
  virtual ~TrustStore() = default;
  virtual bool Supported() = 0;
  virtual base::Result<bool> Contains(const base::Bytes& der) = 0;
  virtual base::Status Install(const base::Bytes& der) = 0;
  // Deletes the certificate whose SHA-1 is reference; absence is success.
  virtual base::Status Remove(const base::Bytes& reference) = 0;
  // One phrase per database left out, for the status message.
  virtual std::vector<std::string> LeftOut() = 0;
};
std::unique_ptr<TrustStore> NewNSSTrustStore(std::string home = "");

// "https://<address>:<port>" for each private IPv4 address text, in order.
std::vector<std::string> browserURLsForAddresses(const std::vector<std::string>& addresses, int port);
// SHA-256 of the DER bytes as upper-case hex pairs joined by ":".
std::string certificateFingerprint(base::ByteView der);
// With names or ips: reusable for exactly them. Without either: the running
// server's certificate, over the identity's key and valid now.
bool validBrowserCertificate(base::ByteView der, const std::vector<std::string>& names,
                             const std::vector<base::Bytes>& ips, const ServerIdentity& identity, base::WallTime now);

// What the status reads, copied by the caller under its lock.
struct BrowserTrustInputs {
  ServerIdentity Identity;  // the persisted identity
  bool Running = false;     // running with a TLS certificate
  base::Bytes RunningCertificate;
  std::vector<std::string> RunningAddresses;
  int RunningPort = 0;
  // When not running: the browser requirements for the asked port.
  std::vector<std::string> Names;
  std::vector<base::Bytes> IPs;
  std::vector<std::string> URLs;
};

base::Result<BrowserTrustStatus> EvaluateBrowserTrust(const base::Context& ctx, TrustStore* store,
                                                      const BrowserTrustInputs& in, base::WallTime now);

// The setup's saving steps, run by the controller under its lock with its
// checks (still unlocked, same store, same key).
struct BrowserTrustSetupHooks {
  // Saves the certificate as the identity's certificate.
  std::function<base::Status(const base::Bytes& der)> SaveCertificate;
  // Marks setup done with the certificate's 20-byte reference.
  std::function<base::Status(const base::Bytes& reference)> SaveConfigured;
  // A diagnostic event in the "ServerSetup" category.
  std::function<void(const std::string& event, const nlohmann::ordered_json& fields)> Record;
};

// Steps of the setup after the requirements: the certificate for them
// (reused or issued over the same key), saved, installed and verified,
// the setup marked done, the superseded certificate removed. Returns the
// new reference.
base::Result<base::Bytes> InstallBrowserTrust(const base::Context& ctx, TrustStore* store,
                                              const ServerIdentity& identity, const std::vector<std::string>& names,
                                              const std::vector<base::Bytes>& ips, std::size_t urlCount,
                                              base::WallTime now, const BrowserTrustSetupHooks& hooks);

}  // namespace zelvane::servermode
