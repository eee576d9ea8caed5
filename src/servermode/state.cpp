/*
 * Moves the server-mode state between memory and an encrypted file, and holds the rules a state
 * must meet in both directions. Loading reads the file, opens the sealed blob, decodes strict JSON
 * and then validates. Saving validates first, then encodes, seals and replaces the file, so a
 * state that breaks the rules is neither handed out nor written. The readers must know every key
 * that writeState can emit, because an unknown key fails the decode. New identities and trust
 * credentials are made here too, in the form that validation expects.
 */
#include "servermode/state.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <set>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "crypto/x509.h"
#include "secureblob/secureblob.h"
#include "servermode/friendly_name.h"
#include "servermode/identifiers.h"
#include "servermode/strict_json.h"
#include "servermode/tls_identity.h"

namespace zelvane::servermode {

namespace {

// These pair an English message with a localisation key. validateState returns at its first
// failing check, so the order of its checks decides which message is given.
const base::Error errInvalidState =
    localisation::Identify(base::NewError("server mode: invalid encrypted state"), "errors.networking.server_mode_invalid_encrypted_state");
const base::Error errInvalidServerID =
    localisation::Identify(base::NewError("server mode: invalid server id"), "errors.networking.server_mode_invalid_server_id");
const base::Error errInvalidCertificate = localisation::Identify(base::NewError("server mode: invalid persisted TLS certificate"), "errors.networking.server_mode_invalid_persisted_tls_certificate");
const base::Error errInvalidBrowserTrust =
    localisation::Identify(base::NewError("server mode: invalid browser trust certificate reference"), "errors.networking.server_mode_invalid_browser_trust_certificate_reference");
const base::Error errExceedsLimits =
    localisation::Identify(base::NewError("server mode: encrypted state exceeds limits"), "errors.networking.server_mode_encrypted_state_exceeds_limits");
const base::Error errInvalidTrusted =
    localisation::Identify(base::NewError("server mode: invalid trusted device"), "errors.networking.server_mode_invalid_trusted_device");
const base::Error errDuplicateTrusted =
    localisation::Identify(base::NewError("server mode: duplicate trusted device"), "errors.networking.server_mode_duplicate_trusted_device");
const base::Error errInvalidRemembered =
    localisation::Identify(base::NewError("server mode: invalid remembered server"), "errors.networking.server_mode_invalid_remembered_server");
const base::Error errDuplicateRemembered =
    localisation::Identify(base::NewError("server mode: duplicate remembered server"), "errors.networking.server_mode_duplicate_remembered_server");
const base::Error errInvalidKnown =
    localisation::Identify(base::NewError("server mode: invalid known server"), "errors.networking.server_mode_invalid_known_server");
const base::Error errDuplicateKnown =
    localisation::Identify(base::NewError("server mode: duplicate known server"), "errors.networking.server_mode_duplicate_known_server");
const base::Error errInvalidCasting =
    localisation::Identify(base::NewError("server mode: invalid casting settings"), "errors.networking.server_mode_invalid_casting_settings");
const base::Error errEmptyPath =
    localisation::Identify(base::NewError("server mode: state path is empty"), "errors.networking.server_mode_state_path_is_empty");

// The sealed blob holds at most 16 MiB of plaintext.
constexpr std::size_t kMaxFileBytes = secureblob::kMaxPlaintext + secureblob::kOverhead;

// n counts bytes, not characters: n = 16 wants 32 digits and n = 32 wants 64. An empty string
// therefore fails for any n above zero.
bool hexBytes(std::string_view s, std::size_t n) {
  if (s.size() != 2 * n) return false;
  for (char c : s) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

// True when cleaning would change nothing. This relies on CleanFriendlyName leaving its own output
// alone; otherwise a freshly cleaned name would fail validation.
bool cleaned(const std::string& s) { return CleanFriendlyName(s) == s; }

// --- writing ---------------------------------------------------------------

class Writer {
public:
  void raw(std::string_view s) { out.Append(s); }
  // needComma_ means a value has just ended at the current level. A key or element spends it by
  // writing the comma, and a value or closing bracket sets it again. For [1,2], open clears it,
  // the first element writes nothing, 1 sets it, the second element writes the comma, 2 sets it,
  // and close leaves it set for the next key.
  void key(std::string_view k) {
    if (needComma_) out.Append(',');
    needComma_ = false;
    std::string q;
    base::AppendGoJSONString(q, k);
    out.Append(q);
    out.Append(':');
  }
  void open(char c) {
    out.Append(c);
    needComma_ = false;
  }
  void close(char c) {
    out.Append(c);
    needComma_ = true;
  }
  // Must come before each array value, since the values themselves do not write commas.
  void element() {
    if (needComma_) out.Append(',');
    needComma_ = false;
  }
  void str(std::string_view s) {
    // q is an ordinary string that is not wiped, so secrets go through secretText or bytes
    // instead.
    std::string q;
    base::AppendGoJSONString(q, s);
    out.Append(q);
    needComma_ = true;
  }
  // Text of hex or base64 digits, which needs no escaping; it never passes
  // through an ordinary string.
  void secretText(std::string_view s) {
    out.Append('"');
    out.Append(s);
    out.Append('"');
    needComma_ = true;
  }
  void bytes(base::ByteView b) {
    out.Append('"');
    AppendBase64(out, b);
    out.Append('"');
    needComma_ = true;
  }
  void num(std::int64_t v) {
    out.Append(std::to_string(v));
    needComma_ = true;
  }
  void unum(std::uint64_t v) {
    out.Append(std::to_string(v));
    needComma_ = true;
  }
  void boolean(bool v) {
    out.Append(v ? "true" : "false");
    needComma_ = true;
  }
  // Holds the private key and the trust credentials in clear while the JSON is being built, hence
  // the secret type.
  SecretText out;

private:
  bool needComma_ = false;
};

// Optional fields are left out when empty, zero or false, and the reader then leaves the member at
// its default. A member whose default is anything else would not survive a save and load. Nothing
// is checked here.
void writeState(Writer& w, const PersistedState& s) {
  w.open('{');
  w.key("version");
  w.num(s.Version);
  w.key("server");
  w.open('{');
  const auto& id = s.Server;
  w.key("id");
  w.str(id.ID);
  w.key("friendlyName");
  w.str(id.FriendlyName);
  w.key("privateKeyPkcs8");
  w.bytes(id.PrivateKeyPKCS8.view());
  if (!id.CertificateDER.empty()) {
    w.key("certificateDer");
    w.bytes(id.CertificateDER);
  }
  if (id.BrowserTrustConfigured) {
    w.key("browserTrustConfigured");
    w.boolean(true);
  }
  if (!id.BrowserTrustCertificate.empty()) {
    w.key("browserTrustCertificate");
    w.bytes(id.BrowserTrustCertificate);
  }
  w.key("createdUnixMs");
  w.num(id.CreatedUnixMS);
  w.close('}');

  w.key("trustedDevices");
  w.open('[');
  for (const auto& d : s.Trusted) {
    w.element();
    w.open('{');
    w.key("id");
    w.str(d.ID);
    w.key("name");
    w.str(d.Name);
    if (!d.ClientType.empty()) {
      w.key("clientType");
      w.str(d.ClientType);
    }
    w.key("verifier");
    // The verifier is an array of numbers, not base64 like the other binary fields, to match
    // ByteArray32 on the reading side.
    w.open('[');
    for (auto b : d.Verifier) {
      w.element();
      w.unum(b);
    }
    w.close(']');
    w.key("createdUnixMs");
    w.num(d.CreatedUnixMS);
    if (d.LastUsedUnixMS != 0) {
      w.key("lastUsedUnixMs");
      w.num(d.LastUsedUnixMS);
    }
    if (d.RevokedUnixMS != 0) {
      w.key("revokedUnixMs");
      w.num(d.RevokedUnixMS);
    }
    if (!d.LibraryScope.empty()) {
      w.key("libraryScope");
      w.str(d.LibraryScope);
    }
    w.close('}');
  }
  w.close(']');

  w.key("rememberedServers");
  w.open('[');
  for (const auto& r : s.Remembered) {
    w.element();
    w.open('{');
    w.key("serverId");
    w.str(r.ServerID);
    w.key("friendlyName");
    w.str(r.FriendlyName);
    w.key("address");
    w.str(r.Address);
    w.key("spkiFingerprint");
    w.str(r.SPKIFingerprint);
    w.key("deviceId");
    w.str(r.DeviceID);
    w.key("deviceName");
    w.str(r.DeviceName);
    w.key("trustCredential");
    // No escaping is done, so the credential has to be plain hex by now. Save makes sure of that
    // by running validateState before encodeState; any other caller of encodeState must do the
    // same.
    w.secretText(r.TrustCredential.text());
    w.key("updatedUnixMs");
    w.num(r.UpdatedUnixMS);
    w.close('}');
  }
  w.close(']');

  // The two lists above are written as [] when empty, but this key is dropped altogether.
  if (!s.Known.empty()) {
    w.key("knownServers");
    w.open('[');
    for (const auto& k : s.Known) {
      w.element();
      w.open('{');
      w.key("serverId");
      w.str(k.ServerID);
      w.key("friendlyName");
      w.str(k.FriendlyName);
      w.key("address");
      w.str(k.Address);
      w.key("spkiFingerprint");
      w.str(k.SPKIFingerprint);
      w.key("discoveryMethod");
      w.str(k.DiscoveryMethod);
      w.key("manual");
      w.boolean(k.Manual);
      w.key("lastSeenUnixMs");
      w.num(k.LastSeenUnixMS);
      w.key("lastSuccessfulUnixMs");
      w.num(k.LastSuccessfulUnixMS);
      w.close('}');
    }
    w.close(']');
  }

  // The object is written even when each setting is at its default, and is then just {}.
  w.key("casting");
  w.open('{');
  const auto& c = s.Casting;
  if (c.Enabled) {
    w.key("enabled");
    w.boolean(true);
  }
  if (c.ConsentGranted) {
    w.key("consentGranted");
    w.boolean(true);
  }
  if (c.ConsentEpoch != 0) {
    w.key("consentEpoch");
    w.unum(c.ConsentEpoch);
  }
  if (c.SendRealTitle) {
    w.key("sendRealTitle");
    w.boolean(true);
  }
  if (!c.LastReceiver.empty()) {
    w.key("lastReceiver");
    w.str(c.LastReceiver);
  }
  w.close('}');
  w.close('}');
}

// --- reading ---------------------------------------------------------------

bool readSecretBytes(StrictReader& r, SecretBytes& out) {
  // The decoded bytes go from one secret buffer into out without an ordinary string in between,
  // and out stays untouched if the read fails.
  base::SecretBuffer b;
  if (!r.SecretBytes(b)) return false;
  out = SecretBytes(std::move(b));
  return true;
}

// A key that is not listed returns false and fails the whole decode, here and in the readers
// below. A field added to writeState needs its line in the matching reader, or files that contain
// it can no longer be loaded.
bool readIdentity(StrictReader& r, ServerIdentity& id) {
  return r.Object([&](std::string_view k) {
    if (k == "id") return r.String(id.ID);
    if (k == "friendlyName") return r.String(id.FriendlyName);
    if (k == "privateKeyPkcs8") return readSecretBytes(r, id.PrivateKeyPKCS8);
    if (k == "certificateDer") return r.Bytes(id.CertificateDER);
    if (k == "browserTrustConfigured") return r.Bool(id.BrowserTrustConfigured);
    if (k == "browserTrustCertificate") return r.Bytes(id.BrowserTrustCertificate);
    if (k == "createdUnixMs") return r.Int64(id.CreatedUnixMS);
    return false;
  });
}

bool readTrusted(StrictReader& r, TrustedDevice& d) {
  return r.Object([&](std::string_view k) {
    if (k == "id") return r.String(d.ID);
    if (k == "name") return r.String(d.Name);
    if (k == "clientType") return r.String(d.ClientType);
    if (k == "verifier") return r.ByteArray32(d.Verifier);
    if (k == "createdUnixMs") return r.Int64(d.CreatedUnixMS);
    if (k == "lastUsedUnixMs") return r.Int64(d.LastUsedUnixMS);
    if (k == "revokedUnixMs") return r.Int64(d.RevokedUnixMS);
    if (k == "libraryScope") return r.String(d.LibraryScope);
    return false;
  });
}

bool readRemembered(StrictReader& r, RememberedServer& s) {
  return r.Object([&](std::string_view k) {
    if (k == "serverId") return r.String(s.ServerID);
    if (k == "friendlyName") return r.String(s.FriendlyName);
    if (k == "address") return r.String(s.Address);
    if (k == "spkiFingerprint") return r.String(s.SPKIFingerprint);
    if (k == "deviceId") return r.String(s.DeviceID);
    if (k == "deviceName") return r.String(s.DeviceName);
    if (k == "trustCredential") {
      // Read as text rather than base64, because secretText wrote the hex digits as they stand.
      base::SecretBuffer b;
      if (!r.SecretString(b)) return false;
      s.TrustCredential = SecretBytes(std::move(b));
      return true;
    }
    if (k == "updatedUnixMs") return r.Int64(s.UpdatedUnixMS);
    return false;
  });
}

bool readKnown(StrictReader& r, KnownServer& s) {
  return r.Object([&](std::string_view k) {
    if (k == "serverId") return r.String(s.ServerID);
    if (k == "friendlyName") return r.String(s.FriendlyName);
    if (k == "address") return r.String(s.Address);
    if (k == "spkiFingerprint") return r.String(s.SPKIFingerprint);
    if (k == "discoveryMethod") return r.String(s.DiscoveryMethod);
    if (k == "manual") return r.Bool(s.Manual);
    if (k == "lastSeenUnixMs") return r.Int64(s.LastSeenUnixMS);
    if (k == "lastSuccessfulUnixMs") return r.Int64(s.LastSuccessfulUnixMS);
    return false;
  });
}

bool readCasting(StrictReader& r, CastSettings& c) {
  return r.Object([&](std::string_view k) {
    if (k == "enabled") return r.Bool(c.Enabled);
    if (k == "consentGranted") return r.Bool(c.ConsentGranted);
    if (k == "consentEpoch") return r.Uint64(c.ConsentEpoch);
    if (k == "sendRealTitle") return r.Bool(c.SendRealTitle);
    if (k == "lastReceiver") return r.String(c.LastReceiver);
    return false;
  });
}

// A list longer than its limit is refused as it is read, before it costs
// memory; validateState refuses it again with its own error.
template <typename T, typename F>
bool readList(StrictReader& r, std::vector<T>& out, std::size_t limit, F readOne) {
  out.clear();
  return r.Array([&] {
    // The test runs before the new element is added, so the list can reach limit + 1. With a limit
    // of 2, the third element is still read because the size is 2, and the fourth is refused at
    // size 3. That one extra element is how decodeState and validateState can tell that the limit
    // was passed.
    if (out.size() > limit) return false;
    // The element is added first and filled in place, so a failed read leaves a partly filled last
    // entry. decodeState then returns an error and drops the whole state.
    out.emplace_back();
    return readOne(r, out.back());
  });
}

}  // namespace

base::SecretBuffer encodeState(const PersistedState& state) {
  Writer w;
  writeState(w, state);
  return base::SecretBuffer::CopyOf(w.out.view());
}

// Judges only the form of the JSON. Version, IDs, names and addresses are left to validateState,
// so a decoded state should not be used before that has passed.
base::Result<PersistedState> decodeState(std::string_view json) {
  PersistedState s;
  StrictReader r(json);
  const bool ok = r.Object([&](std::string_view k) {
    if (k == "version") return r.Int32(s.Version);
    if (k == "server") return readIdentity(r, s.Server);
    if (k == "trustedDevices") return readList(r, s.Trusted, kMaxTrustedDevices, readTrusted);
    if (k == "rememberedServers") return readList(r, s.Remembered, kMaxRememberedServers, readRemembered);
    if (k == "knownServers") return readList(r, s.Known, kMaxKnownServers, readKnown);
    if (k == "casting") return readCasting(r, s.Casting);
    return false;
  }) && r.End();
  if (!ok) {
    // Over a limit: the limits error, as validation would give it.
    if (s.Trusted.size() > kMaxTrustedDevices || s.Remembered.size() > kMaxRememberedServers ||
        s.Known.size() > kMaxKnownServers) {
      return errExceedsLimits;
    }
    return localisation::Errorf("errors.networking.server_mode_decode_state_w", "server mode: decode state: %s",
                                {"err"}, {"%s"}, {r.Failure()});
  }
  return s;
}

// Wants 32 groups of two hex digits joined by colons, 95 characters in all. Empty text or a
// trailing colon yields an empty group, which hexBytes refuses, and 31 or 33 good groups fail the
// final count.
bool validFingerprint(std::string_view text) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(':', start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!hexBytes(part, 1)) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 32;
}

// Accepts an https scheme in any letter case, a host, an optional port and at most a single slash
// after it. Refusing "?", "#" and "@" keeps out queries, fragments and user names, so what stands
// before the slash is just host and port.
bool validRememberedAddress(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::LowerASCII(text.substr(0, colon));
  if (scheme != "https") return false;
  const std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("?#@") != std::string_view::npos) return false;
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty() || (path != "" && path != "/")) return false;
  if (host.find_first_of(" \t\r\n\\") != std::string_view::npos) return false;
  // An optional port: digits after the last ":" outside an IPv6 literal.
  const std::size_t close = host.rfind(']');
  const std::size_t portColon = host.rfind(':');
  // For "[a::b]:8443" the last colon lies after the bracket, so the port digits are checked. For
  // "[a::b]" it lies inside and there is no port. For "a::b" the first and last colons differ, and
  // the address is refused.
  if (portColon != std::string_view::npos && (close == std::string_view::npos || portColon > close)) {
    if (host[0] != '[' && host.find(':') != portColon) return false;  // a bare IPv6 address
    for (char c : host.substr(portColon + 1)) {
      if (c < '0' || c > '9') return false;
    }
    // ":8443" gets past the digit check but has no host in front of the port.
    if (portColon == 0) return false;
  }
  return true;
}

// Runs after every decode and before every save. A rule made stricter here can stop an existing
// file from loading, and LoadOrCreate then reports the error rather than starting afresh.
base::Status validateState(const PersistedState& s) {
  const auto& id = s.Server;
  // A server ID of the wrong length gives the general error; one of 32 characters that are not all
  // hex gives the server ID error below.
  if (s.Version != 1 || id.ID.size() != 32 || !cleaned(id.FriendlyName) || id.PrivateKeyPKCS8.empty()) {
    return errInvalidState;
  }
  if (!hexBytes(id.ID, 16)) return errInvalidServerID;
  // Parsing proves that the key is usable and yields the public key info that the certificate is
  // compared with.
  auto spki = parsePrivateKey(id.PrivateKeyPKCS8.view());
  if (!spki.ok()) return spki.error();
  // A missing certificate is fine, as in a new identity. One that is present must be P-256, carry
  // the public half of this private key and have a valid self-signature, so the key cannot be
  // replaced without replacing the certificate too.
  if (!id.CertificateDER.empty()) {
    auto cert = crypto::ParseCertificate(id.CertificateDER);
    if (!cert.ok() || !cert->P256 || cert->SPKI != *spki || !cert->SelfSignatureValid) return errInvalidCertificate;
  }
  // A 20-byte reference passes with the flag on or off. No reference passes only with the flag
  // off, and any other length fails.
  if ((!id.BrowserTrustCertificate.empty() && id.BrowserTrustCertificate.size() != 20) ||
      (id.BrowserTrustConfigured && id.BrowserTrustCertificate.size() != 20)) {
    return errInvalidBrowserTrust;
  }
  // A list exactly at its limit passes. This also covers states built in memory, which never went
  // through readList.
  if (s.Trusted.size() > kMaxTrustedDevices || s.Remembered.size() > kMaxRememberedServers ||
      s.Known.size() > kMaxKnownServers) {
    return errExceedsLimits;
  }
  std::set<std::string> seen;
  for (const auto& d : s.Trusted) {
    const bool typeOK = d.ClientType.empty() || d.ClientType == "desktop" || d.ClientType == "browser" ||
                        d.ClientType == "headset" || d.ClientType == "tv";
    const bool scopeOK = d.LibraryScope.empty() || d.LibraryScope == "FULL" || d.LibraryScope == "FAMILY";
    if (!hexBytes(d.ID, 16) || !cleaned(d.Name) || !typeOK || !scopeOK) return errInvalidTrusted;
    if (!seen.insert(d.ID).second) return errDuplicateTrusted;
  }
  // IDs must be unique within one list, not across lists: the same server may be both remembered
  // and known.
  seen.clear();
  for (const auto& r : s.Remembered) {
    if (!hexBytes(r.TrustCredential.text(), 32) || !hexBytes(r.ServerID, 16) || !hexBytes(r.DeviceID, 16) ||
        !validFingerprint(r.SPKIFingerprint) || !cleaned(r.FriendlyName) || !cleaned(r.DeviceName) ||
        !validRememberedAddress(r.Address)) {
      return errInvalidRemembered;
    }
    if (!seen.insert(r.ServerID).second) return errDuplicateRemembered;
  }
  seen.clear();
  // Built on the first call and kept. A new discovery method has to be added here, or a single
  // known server that uses it makes Save refuse the whole state.
  static const std::set<std::string> kMethods = {"mdns",           "manual",         "unknown",
                                                 "known-endpoint", "neighbor-cache", "directed-broadcast"};
  for (const auto& k : s.Known) {
    if (!hexBytes(k.ServerID, 16) || !validFingerprint(k.SPKIFingerprint) || !cleaned(k.FriendlyName) ||
        !validRememberedAddress(k.Address) || kMethods.count(k.DiscoveryMethod) == 0 || k.LastSeenUnixMS < 0 ||
        k.LastSuccessfulUnixMS < 0) {
      return errInvalidKnown;
    }
    if (!seen.insert(k.ServerID).second) return errDuplicateKnown;
  }
  if (!s.Casting.LastReceiver.empty() && !cleaned(s.Casting.LastReceiver)) return errInvalidCasting;
  return base::Ok();
}

base::Result<ServerIdentity> newServerIdentity(const std::string& friendlyName, base::Reader* random,
                                               const base::Clock& now) {
  const std::string name = CleanFriendlyName(friendlyName);
  auto id = GenerateOpaqueID(random);
  if (!id.ok()) {
    return localisation::Wrapf("errors.networking.server_mode_generate_server_id_w",
                               "server mode: generate server id: %w", id.error());
  }
  auto key = generatePrivateKey(random);
  if (!key.ok()) return key.error();
  // The certificate and browser trust fields stay unset, which validateState allows.
  ServerIdentity out;
  out.ID = std::move(*id);
  // If cleaning leaves nothing, a fixed default is used. That default must itself come through
  // CleanFriendlyName unchanged, or the first Save would fail.
  out.FriendlyName = name.empty() ? "Zelvane" : name;
  out.PrivateKeyPKCS8 = std::move(*key);
  out.CreatedUnixMS = now.NowUnixMilli();
  return out;
}

// HMAC-SHA256 with the label as key and the credential as message. The label length is the full
// sizeof, while the state file label drops its last byte. Changing the label or its length changes
// the verifiers, and devices already stored would no longer match.
std::array<std::uint8_t, 32> TrustVerifier(std::string_view credential) {
  const auto digest = crypto::HmacSha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(kTrustVerifierLabel), sizeof kTrustVerifierLabel),
      base::AsBytes(credential));
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how close a
// guess was. A match says nothing about revocation, since RevokedUnixMS is not seen here.
bool VerifyTrustCredential(std::string_view credential, const std::array<std::uint8_t, 32>& verifier) {
  auto computed = TrustVerifier(credential);
  const bool equal = CRYPTO_memcmp(computed.data(), verifier.data(), computed.size()) == 0;
  base::Wipe(computed.data(), computed.size());
  return equal;
}

base::Result<Credential> GenerateCredential(base::Reader* random) {
  base::SecretBuffer raw(32);
  base::Reader& src = random != nullptr ? *random : base::SystemRandom();
  // All 32 bytes must arrive; a short read returns an error instead of a credential with unfilled
  // bytes.
  if (auto rr = base::ReadFull(src, raw.span()); rr.err) return rr.err;
  static constexpr char kHex[] = "0123456789abcdef";
  // The hex is built by hand so that the text stays in a secret buffer. Byte 0xa7 gives 'a' from
  // 0xa7 >> 4 = 10 and '7' from 0xa7 & 15 = 7. The result is the 64 digits validateState demands
  // of a TrustCredential.
  base::SecretBuffer text(64);
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = static_cast<std::uint8_t>(kHex[raw[i] >> 4]);
    text[2 * i + 1] = static_cast<std::uint8_t>(kHex[raw[i] & 15]);
  }
  Credential c;
  c.Text = SecretBytes(std::move(text));
  // Taken over the 64-character text, not the raw bytes, so a credential presented later must
  // match in letter case as well.
  c.Verifier = TrustVerifier(c.Text.text());
  return c;
}

// The key is cloned, so the caller's copy may go away. The reader and clock are kept as plain
// pointers and must outlive the store; a null clock means the system clock.
StateStore::StateStore(std::string path, const base::SecretArray<32>& key, base::Reader* random,
                       const base::Clock* clock)
    : path_(std::move(path)), key_(key.Clone()), random_(random), now_(clock != nullptr ? clock : &base::SystemClock()) {}

// Errors are passed on unchanged, because Load has to tell a missing file from a damaged one.
base::Result<PersistedState> StateStore::openPath(const std::string& path) {
  // The bound is the largest plaintext plus the sealing overhead, so an oversized file is not read
  // whole into memory.
  auto raw = base::ReadFileBounded(path, kMaxFileBytes);
  if (!raw.ok()) return raw.error();
  auto plain = secureblob::Open(*raw, base::AsBytes(std::string_view(kStateFileLabel, sizeof kStateFileLabel - 1)), key_);
  // Wiped before the result is looked at, so the failure path clears it too.
  base::Wipe(*raw);
  if (!plain.ok()) return plain.error();
  auto state = decodeState(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!state.ok()) return state.error();
  if (auto st = validateState(*state); !st.ok()) return st.error();
  return state;
}

base::Result<PersistedState> StateStore::Load() {
  auto primary = openPath(path_);
  if (primary.ok()) return primary;
  // A file that exists but cannot be opened, decoded or validated stops here. Falling through to
  // ".new" or reporting it as missing could let LoadOrCreate overwrite an existing identity.
  if (!base::Is(primary.error(), base::ErrNotExist)) {
    return localisation::Errorf("errors.networking.server_mode_open_encrypted_state_w",
                                "server mode: open encrypted state: %w", {"primary_err"}, {"%v"}, {primary.error()});
  }
  // No file: a replacement cut after its ".new" was written but before the
  // rename. The ".new" is taken when it is whole.
  auto fresh = openPath(path_ + ".new");
  if (fresh.ok()) return fresh;
  // Whatever was wrong with the ".new", the caller gets the first not-exist error, which
  // LoadOrCreate takes as leave to create a state.
  return primary.error();
}

base::Result<PersistedState> StateStore::LoadOrCreate(const std::string& friendlyName) {
  auto loaded = Load();
  // Only a missing file leads to a new identity; other errors go back to the caller.
  if (loaded.ok() || !base::Is(loaded.error(), base::ErrNotExist)) return loaded;
  auto identity = newServerIdentity(friendlyName, random_, *now_);
  if (!identity.ok()) return identity.error();
  PersistedState s;
  s.Version = 1;
  s.Server = std::move(*identity);
  // The new state is returned only once it is stored. Otherwise the server could run under an ID
  // and key that are gone at the next start.
  if (auto st = Save(s); !st.ok()) return st.error();
  return s;
}

base::Status StateStore::Save(const PersistedState& state) {
  // Checked before anything touches the disk, so a refused state leaves the old file as it was.
  if (auto st = validateState(state); !st.ok()) return st;
  if (path_.empty()) return errEmptyPath;
  if (auto st = base::MakeDirs(base::DirName(path_), 0700); !st.ok()) return st;
  base::SecretBuffer json = encodeState(state);
  // The label and key must be the same as in openPath, or the file could not be opened again.
  auto sealed = secureblob::Seal(json.view(), base::AsBytes(std::string_view(kStateFileLabel, sizeof kStateFileLabel - 1)),
                                 random_, key_);
  if (!sealed.ok()) return sealed.error();
  // The sealed bytes go to a ".new" file that is then renamed over the old one, which is why Load
  // looks for a leftover ".new". Mode 0600 limits the file to its owner.
  base::Status st = base::ReplaceStateFile(path_, *sealed, 0600);
  base::Wipe(*sealed);
  return st;
}

}  // namespace zelvane::servermode
