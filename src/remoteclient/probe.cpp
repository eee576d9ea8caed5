/*
 * Makes first contact with a server and turns what it shows into an Endpoint. Probe normalises the
 * address, fetches the public server record through a client without a pin, and accepts it only if
 * its fields are well formed, its version fits and its fingerprints match the connection that
 * carried it. NewPinnedHTTPClient then takes such an Endpoint and uses its key fingerprint as the
 * pin for later connections. decodeBounded is the shared way to read a JSON body under a size
 * limit.
 */
#include "remoteclient/probe.h"

#include "base/bytes.h"
#include "remoteclient/errors.h"
#include "remoteclient/records.h"
#include "servermode/friendly_name.h"
#include "servermode/strict_json.h"

namespace zelvane::remoteclient {

namespace {

constexpr char kMinimumClientVersion[] = "0.6.0-quarn6";

}  // namespace

// Collects the whole body before parsing. Too large, broken off and malformed all give the same
// ErrRemoteServerUnavailable. The wiper covers text on every return, but chunk is wiped by hand,
// so a new exit from the loop needs its own Wipe.
base::Error decodeBounded(base::Reader& body, const std::function<bool(servermode::StrictReader&)>& read) {
  std::string text;
  struct wipe {
    std::string& s;
    ~wipe() { base::Wipe(s); }
  } wiper{text};
  std::uint8_t chunk[16384];
  for (;;) {
    auto r = body.Read(base::MutableByteView(chunk, sizeof chunk));
    // Tested before appending, so text never exceeds kMaxJSONBody; a body of exactly that size
    // passes. r.n is counted before r.err is looked at, because a read may bring bytes along with
    // an error.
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
  // An empty fingerprint means that the certificate or key could not be encoded; it must not reach
  // a comparison.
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
    // An ended context is reported as unavailable too; only a refused identity keeps its own
    // error.
    return base::Is(sent.error(), ErrServerIdentity) ? ErrServerIdentity : ErrRemoteServerUnavailable;
  }
  std::unique_ptr<HTTPResponse> res = std::move(*sent);
  if (res->Status() != 200) return ErrRemoteServerUnavailable;
  publicServerRecord p;
  if (decodeBounded(*res, [&](servermode::StrictReader& r) { return readPublicServer(r, p); })) {
    return ErrRemoteServerUnavailable;
  }
  // The name must already be in its cleaned form; one that cleaning would change is refused, not
  // corrected.
  if (!validID(p.ServerID) || servermode::CleanFriendlyName(p.FriendlyName) != p.FriendlyName) {
    return ErrRemoteServerUnavailable;
  }
  if (p.ProductVersion.empty() || p.ProductVersion.size() > 64 || p.TLSHelp.size() > 512 || p.Protocol.size() > 64 ||
      p.ExpiresUnixMS < 0) {
    return ErrRemoteServerUnavailable;
  }
  // A server that accepts devices must also offer the shared vault, name a protocol and give a
  // non-zero expiry. Otherwise an expiry of 0 is allowed.
  if (p.AcceptingDevice && (!p.SharedVault || p.Protocol.empty() || p.ExpiresUnixMS == 0)) {
    return ErrRemoteServerUnavailable;
  }
  // Comes after the checks of form, so ErrIncompatibleAPI speaks of a well-formed record. The
  // minimum version is compared for equality, not order: a lower one is refused as well as a
  // higher one.
  if (p.APIMajor != 1 || p.MinimumClientVersion != kMinimumClientVersion || p.State != "Running" || !p.DirectPlay ||
      p.Transcoding) {
    return ErrIncompatibleAPI;
  }
  auto fps = responseFingerprints(*res);
  if (!fps.ok()) return ErrServerIdentity;
  // Ties the record to this connection: the fingerprints the server states must be those seen in
  // the handshake.
  if (!sameFingerprint(p.SPKIFingerprint, fps->SPKI) || !sameFingerprint(p.CertificateFingerprint, fps->Certificate)) {
    return ErrServerIdentity;
  }
  Endpoint e;
  e.BaseURL = normalised->BaseURL;
  e.DialAddress = normalised->DialAddress;
  e.ServerName = normalised->ServerName;
  e.ServerID = p.ServerID;
  e.FriendlyName = p.FriendlyName;
  // Taken from the handshake, not from the record's text; this value becomes the pin.
  e.SPKIFingerprint = fps->SPKI;
  e.CertificateFingerprint = fps->Certificate;
  e.APIMajor = p.APIMajor;
  e.ProductVersion = p.ProductVersion;
  // Comes from a response header, not the record, and is "" when the server sends none.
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
