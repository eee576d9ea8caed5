// The controller's trusted browser access: what it copies under its lock
// and how the setup saves, around the status and the setup steps of
// browser_trust.cpp. Built with the NSS side so that the server package
// itself links no NSS.
#include <nlohmann/json.hpp>

#include "servermode/browser_trust.h"
#include "servermode/controller.h"

namespace zelvane::servermode {

namespace {

diagnostics::Fields toFields(const nlohmann::ordered_json& j) {
  diagnostics::Fields f;
  for (const auto& [k, v] : j.items()) {
    if (v.is_boolean()) {
      // Fields of other kinds, such as null, floating-point numbers, arrays and objects, are
      // dropped without an error.
      f[k] = v.get<bool>();
    } else if (v.is_number_unsigned()) {
      // Tested before the signed case because is_number_integer is also true for unsigned values;
      // swapped, a count above the int64 range would be converted wrongly.
      f[k] = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      f[k] = v.get<std::int64_t>();
    } else if (v.is_string()) {
      f[k] = v.get<std::string>();
    }
  }
  return f;
}

}  // namespace

base::Result<Controller::browserRequirements> Controller::requireBrowser(const base::Context& ctx, int port) {
  if (port < 1024 || port > 65535) return ErrInvalidPort;
  std::function<base::Result<std::vector<LANAddress>>()> find;
  planAccessHook plan;
  {
    base::MutexLock lock(mu);
    // The two functions are copied under mu and called after it is released, so finding and
    // planning addresses does not hold up the controller.
    find = findEligible_;
    plan = planAccess_;
  }
  ZV_ASSIGN_OR_RETURN(auto eligible, find());
  auto planned = plan(ctx, eligible);
  if (planned.Err) return planned.Err;
  if (!planned.Policy) return ErrNoApprovedNetworkAddress;
  // Called only for its error, which ends the request before any requirement is built for this
  // port.
  ZV_TRY(planned.Policy->ListenAddresses(port));
  browserRequirements req;
  // Host "study" gives "study" and "study.local"; an empty host name leaves Names empty and the
  // certificate rests on the addresses.
  if (const std::string host = hostName(); !host.empty()) req.Names = {host, host + ".local"};
  std::vector<std::string> texts;
  for (const auto& ip : planned.Policy->IPs()) {
    req.IPs.emplace_back(ip.begin(), ip.end());
    texts.push_back(ipText(ip));
  }
  req.URLs = browserURLsForAddresses(texts, port);
  return req;
}

base::Result<servermode::BrowserTrustStatus> Controller::BrowserTrustStatus(const base::Context& ctx, int port) {
  if (auto e = ctx.Err()) return e;
  BrowserTrustInputs in;
  {
    base::MutexLock lock(mu);
    if (!unlocked_) return ErrUnavailable;
    in.Identity = persisted_.Server;
    // A server in the Running state without a TLS identity counts as not running here, so the
    // saved certificate is judged instead.
    in.Running = state_ == "Running" && tlsIdentity_.has_value();
    if (in.Running) {
      in.RunningCertificate = tlsIdentity_->CertificateDER;
      in.RunningAddresses = addresses_;
      in.RunningPort = port_;
    }
  }
  if (!browserTrustStore_ || !browserTrustStore_->Supported()) {
    // The null store makes the evaluation answer "unsupported", and doing so before requireBrowser
    // keeps a port or network error from hiding that answer.
    return EvaluateBrowserTrust(ctx, nullptr, in, clock_->WallNow());
  }
  // A running server is described by its own port and addresses; the port argument is neither used
  // nor range-checked then.
  if (!in.Running) {
    ZV_ASSIGN_OR_RETURN(auto req, requireBrowser(ctx, port));
    in.Names = std::move(req.Names);
    in.IPs = std::move(req.IPs);
    in.URLs = std::move(req.URLs);
  }
  return EvaluateBrowserTrust(ctx, browserTrustStore_.get(), in, clock_->WallNow());
}

base::Result<servermode::BrowserTrustStatus> Controller::SetupBrowserTrust(const base::Context& ctx, int port) {
  // Held for the whole setup so that two setups cannot interleave their saves and installs. It is
  // taken before mu, which is held only briefly.
  base::MutexLock serial(browserTrustMu);
  if (auto e = ctx.Err()) return e;
  ZV_ASSIGN_OR_RETURN(auto req, requireBrowser(ctx, port));
  ServerIdentity identity;
  StateStore* store = nullptr;
  {
    base::MutexLock lock(mu);
    if (!unlocked_ || !store_) return ErrUnavailable;
    identity = persisted_.Server;
    // Kept only to compare with store_ later; it is never dereferenced, since a lock may have
    // replaced the store by then.
    store = store_.get();
  }
  // A lock or an unlock may pass between the steps: each save checks that
  // the same state store (and, for the certificate, the same key) still
  // holds the state.
  BrowserTrustSetupHooks hooks;
  hooks.SaveCertificate = [&](const base::Bytes& der) {
    return saveChange([&](PersistedState& next) -> base::Status {
      mu.AssertHeld();
      // The certificate was issued over the key copied above; stored beside a different key it
      // would fail validBrowserCertificate.
      if (store_.get() != store || next.Server.PrivateKeyPKCS8 != identity.PrivateKeyPKCS8) return ErrUnavailable;
      next.Server.CertificateDER = der;
      return base::Ok();
    });
  };
  hooks.SaveConfigured = [&](const base::Bytes& reference) {
    return saveChange([&](PersistedState& next) -> base::Status {
      mu.AssertHeld();
      if (store_.get() != store) return ErrUnavailable;
      next.Server.BrowserTrustConfigured = true;
      next.Server.BrowserTrustCertificate = reference;
      return base::Ok();
    });
  };
  hooks.Record = [this](const std::string& event, const nlohmann::ordered_json& fields) {
    record("ServerSetup", event, toFields(fields));
  };
  ZV_TRY(InstallBrowserTrust(ctx, browserTrustStore_.get(), identity, req.Names, req.IPs, req.URLs.size(),
                             clock_->WallNow(), hooks));
  // The status takes mu itself, so mu must not be held here. It reads the saved state afresh
  // instead of assuming the outcome.
  return BrowserTrustStatus(ctx, port);
}

}  // namespace zelvane::servermode
