#include "remoteclient/probe.h"

#include "base/bytes.h"
#include "remoteclient/errors.h"
#include "servermode/friendly_name.h"
#include "servermode/strict_json.h"

namespace zelvane::remoteclient {

namespace {

// The public description exactly as the server sends it.
struct publicServerRecord {
  std::int64_t APIMajor = 0;
  std::string ServerID;
  std::string FriendlyName;
  std::string SPKIFingerprint;
  std::string CertificateFingerprint;
  std::string State;
  std::string ProductVersion;
  std::string MinimumClientVersion;
  bool DirectPlay = false;
  bool Transcoding = false;
  bool HeadsetCompatiblePlayback = false;
  bool RemoteMutation = false;
  bool SharedVault = false;
  bool Casting = false;
  bool SavedMoments = false;
  bool SkipScenes = false;
  bool ThumbnailFrames = false;
  bool Subtitles = false;
  bool Images = false;
  bool Playlists = false;
  bool AcceptingDevice = false;
  std::int64_t ExpiresUnixMS = 0;
  std::string Protocol;
  std::string TLSHelp;
};

bool readPublicServer(servermode::StrictReader& r, publicServerRecord& p) {
  return r.Object([&](std::string_view key) {
    if (key == "apiMajor") return r.Int64(p.APIMajor);
    if (key == "serverId") return r.String(p.ServerID);
    if (key == "friendlyName") return r.String(p.FriendlyName);
    if (key == "serverIdentityFingerprint") return r.String(p.SPKIFingerprint);
    if (key == "currentCertificateFingerprint") return r.String(p.CertificateFingerprint);
    if (key == "state") return r.String(p.State);
    if (key == "productVersion") return r.String(p.ProductVersion);
    if (key == "minimumClientVersion") return r.String(p.MinimumClientVersion);
    if (key == "tlsHelp") return r.String(p.TLSHelp);
    if (key == "capabilities") {
      return r.Object([&](std::string_view k) {
        if (k == "directPlay") return r.Bool(p.DirectPlay);
        if (k == "transcoding") return r.Bool(p.Transcoding);
        if (k == "headsetCompatiblePlayback") return r.Bool(p.HeadsetCompatiblePlayback);
        if (k == "remoteMutation") return r.Bool(p.RemoteMutation);
        if (k == "sharedVault") return r.Bool(p.SharedVault);
        if (k == "casting") return r.Bool(p.Casting);
        if (k == "savedMoments") return r.Bool(p.SavedMoments);
        if (k == "skipScenes") return r.Bool(p.SkipScenes);
        if (k == "thumbnailFrames") return r.Bool(p.ThumbnailFrames);
        if (k == "subtitles") return r.Bool(p.Subtitles);
        if (k == "images") return r.Bool(p.Images);
        if (k == "playlists") return r.Bool(p.Playlists);
        return false;
      });
    }
    if (key == "sharedVaultStatus") {
      return r.Object([&](std::string_view k) {
        if (k == "acceptingDevice") return r.Bool(p.AcceptingDevice);
        if (k == "expiresUnixMs") return r.Int64(p.ExpiresUnixMS);
        if (k == "protocol") return r.String(p.Protocol);
        return false;
      });
    }
    return false;
  });
}

constexpr char kMinimumClientVersion[] = "0.6.0-quarn6";

}  // namespace

base::Error decodeBounded(base::Reader& body, const std::function<bool(servermode::StrictReader&)>& read) {
  std::string text;
  struct wipe {
    std::string& s;
    ~wipe() { base::Wipe(s); }
  } wiper{text};
  std::uint8_t chunk[16384];
  for (;;) {
    auto r = body.Read(base::MutableByteView(chunk, sizeof chunk));
    if (text.size() + r.n > kMaxJSONBody) {
      base::Wipe(chunk, sizeof chunk);
      return ErrRemoteServerUnavailable;
    }
    if (text.capacity() < text.size() + r.n) text.reserve(std::max(text.capacity() * 2, text.size() + r.n));
    text.append(reinterpret_cast<const char*>(chunk), r.n);
    if (base::Is(r.err, base::ErrEOF)) break;
    if (r.err) {
      base::Wipe(chunk, sizeof chunk);
      return ErrRemoteServerUnavailable;
    }
  }
  base::Wipe(chunk, sizeof chunk);
  servermode::StrictReader reader(text);
  if (!read(reader) || !reader.End()) return ErrRemoteServerUnavailable;
  return {};
}

base::Result<ResponseFingerprints> responseFingerprints(const HTTPResponse& res) {
  const auto& facts = res.Connection();
  if (facts.PeerCertificates != 1 || facts.SPKIFingerprint.empty() || facts.CertificateFingerprint.empty()) {
    return ErrServerIdentity;
  }
  return ResponseFingerprints{facts.SPKIFingerprint, facts.CertificateFingerprint};
}

base::Result<std::shared_ptr<HTTPClient>> NewPinnedHTTPClient(const Endpoint& e, ClientTimeouts timeouts) {
  if (validateEndpoint(e)) return ErrServerIdentity;
  return newHTTPClient(e.DialAddress, e.ServerName, e.SPKIFingerprint, timeouts);
}

base::Result<Endpoint> Probe(const base::Context& ctx, std::string_view address, const ProbeOptions& options) {
  auto normalised = normaliseAddress(ctx, address, options.resolver);
  if (!normalised.ok()) return normalised.error();
  auto client = newHTTPClient(normalised->DialAddress, normalised->ServerName, "", options.timeouts);
  HTTPRequest req;
  req.URL = normalised->BaseURL + "/api/v1/public/server";
  auto sent = client->Do(ctx, req);
  if (!sent.ok()) {
    return base::Is(sent.error(), ErrServerIdentity) ? ErrServerIdentity : ErrRemoteServerUnavailable;
  }
  std::unique_ptr<HTTPResponse> res = std::move(*sent);
  if (res->Status() != 200) return ErrRemoteServerUnavailable;
  publicServerRecord p;
  if (decodeBounded(*res, [&](servermode::StrictReader& r) { return readPublicServer(r, p); })) {
    return ErrRemoteServerUnavailable;
  }
  if (!validID(p.ServerID) || servermode::CleanFriendlyName(p.FriendlyName) != p.FriendlyName) {
    return ErrRemoteServerUnavailable;
  }
  if (p.ProductVersion.empty() || p.ProductVersion.size() > 64 || p.TLSHelp.size() > 512 || p.Protocol.size() > 64 ||
      p.ExpiresUnixMS < 0) {
    return ErrRemoteServerUnavailable;
  }
  if (p.AcceptingDevice && (!p.SharedVault || p.Protocol.empty() || p.ExpiresUnixMS == 0)) {
    return ErrRemoteServerUnavailable;
  }
  if (p.APIMajor != 1 || p.MinimumClientVersion != kMinimumClientVersion || p.State != "Running" || !p.DirectPlay ||
      p.Transcoding) {
    return ErrIncompatibleAPI;
  }
  auto fps = responseFingerprints(*res);
  if (!fps.ok()) return ErrServerIdentity;
  if (!sameFingerprint(p.SPKIFingerprint, fps->SPKI) || !sameFingerprint(p.CertificateFingerprint, fps->Certificate)) {
    return ErrServerIdentity;
  }
  Endpoint e;
  e.BaseURL = normalised->BaseURL;
  e.DialAddress = normalised->DialAddress;
  e.ServerName = normalised->ServerName;
  e.ServerID = p.ServerID;
  e.FriendlyName = p.FriendlyName;
  e.SPKIFingerprint = fps->SPKI;
  e.CertificateFingerprint = fps->Certificate;
  e.APIMajor = p.APIMajor;
  e.ProductVersion = p.ProductVersion;
  e.BuildCommit = res->Header("X-Zelvane-Build-Commit");
  e.MinimumClientVersion = p.MinimumClientVersion;
  e.TLSHelp = p.TLSHelp;
  e.RemoteMutation = p.RemoteMutation;
  e.SharedVault = p.SharedVault;
  e.Casting = p.Casting;
  e.SavedMoments = p.SavedMoments;
  e.SkipScenes = p.SkipScenes;
  e.ThumbnailFrames = p.ThumbnailFrames;
  e.Subtitles = p.Subtitles;
  e.Images = p.Images;
  e.Playlists = p.Playlists;
  e.SharedVaultAccepting = p.AcceptingDevice;
  e.SharedVaultExpiresMS = p.ExpiresUnixMS;
  e.SharedVaultProtocol = p.Protocol;
  e.LocalAddress = res->Connection().LocalAddress;
  e.RemoteAddress = res->Connection().RemoteAddress;
  return e;
}

}  // namespace zelvane::remoteclient
