/*
 * Turns a probed server's record into JSON and supplies the checks made on its identity.
 * Certificate or key bytes become a printable fingerprint, and two such texts are compared after
 * both are brought to one form, so case and surrounding blanks do not matter. The id and dial
 * address helpers test text alone and contact nothing. The endpoint check builds on the id test
 * and reports through an error value, where an empty one means acceptance. The functions share no
 * state and need no order of calls.
 */
#include "remoteclient/endpoint.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "remoteclient/errors.h"

namespace zelvane::remoteclient {

void to_json(nlohmann::ordered_json& j, const Endpoint& e) {
  j = nlohmann::ordered_json{{"baseUrl", e.BaseURL},
                             {"serverId", e.ServerID},
                             {"friendlyName", e.FriendlyName},
                             {"serverIdentityFingerprint", e.SPKIFingerprint},
                             {"currentCertificateFingerprint", e.CertificateFingerprint},
                             {"apiMajor", e.APIMajor},
                             {"productVersion", e.ProductVersion},
                             {"buildCommit", e.BuildCommit},
                             {"minimumClientVersion", e.MinimumClientVersion},
                             {"tlsHelp", e.TLSHelp},
                             {"remoteMutation", e.RemoteMutation},
                             {"sharedVault", e.SharedVault},
                             {"casting", e.Casting},
                             {"savedMoments", e.SavedMoments},
                             {"skipScenes", e.SkipScenes},
                             {"thumbnailFrames", e.ThumbnailFrames},
                             {"subtitles", e.Subtitles},
                             {"images", e.Images},
                             {"playlists", e.Playlists},
                             {"sharedVaultAccepting", e.SharedVaultAccepting},
                             {"sharedVaultExpiresUnixMs", e.SharedVaultExpiresMS},
                             {"sharedVaultProtocol", e.SharedVaultProtocol}};
}

std::string fingerprint(base::ByteView der) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const crypto::Digest d = crypto::Sha256(der);
  std::string out;
  // Thirty-two pairs of digits and 31 colons make 95 characters.
  out.reserve(95);
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i != 0) out.push_back(':');
    // The high half of the byte comes first and a leading zero is kept, so 0x0A gives "0A" and the
    // length never varies.
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xF]);
  }
  return out;
}

namespace {

// ASCII upper-casing: fingerprints are hex digits and colons, and any other
// byte simply fails to match.
std::string canonical(std::string_view s) { return base::UpperASCII(base::TrimSpace(s)); }

}  // namespace

bool sameFingerprint(std::string_view a, std::string_view b) {
  const std::string x = canonical(a);
  const std::string y = canonical(b);
  if (x.size() != y.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and are never cleared, so one mismatch anywhere leaves it
  // non-zero; there is no early exit.
  for (std::size_t i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

bool validID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

// The port is zeroed before anything can fail. The host may be null when only the port is wanted,
// and it is already written when a bad port makes the call return false, so use it only after
// true.
bool splitDialAddress(std::string_view dial, std::string* host, std::uint16_t* port) {
  *port = 0;
  const auto colon = dial.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (host != nullptr) *host = std::string(dial.substr(0, colon));
  const std::string_view digits = dial.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing end with the end of the text rejects trailing characters, as in "80x", where parsing
  // stops after 80. "65536" parses but fails the range test, and a number too large for the type
  // fails through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) {
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// The pin and the addresses are only tested for being non-empty; their form is not examined here.
base::Error validateEndpoint(const Endpoint& e) {
  if (e.APIMajor != 1 || !validID(e.ServerID) || e.SPKIFingerprint.empty() || e.BaseURL.empty() ||
      e.DialAddress.empty() || e.ServerName.empty()) {
    return ErrServerIdentity;
  }
  return {};
}

}  // namespace zelvane::remoteclient
