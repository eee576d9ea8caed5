/*
 * Converts the vault records to and from JSON, with a reader and a writer for each record whose
 * key names must stay the same. Readers hand StrictReader a callback that picks the field by key
 * and returns false for a key it does not know, which makes the request handlers answer 400.
 * Writers append to a SecretText through SecretObjectWriter, which places the commas and escapes
 * the text. Nested records use the same reader or output as the record around them.
 */
#include "servermode/vault_records.h"

#include <fmt/format.h>

#include "base/gojson.h"

namespace zelvane::servermode {

namespace {

// The escaped copy lives in an ordinary string for a moment, so it is wiped once it has been
// appended.
void appendQuoted(SecretText& out, std::string_view s) {
  std::string quoted;
  base::AppendGoJSONString(quoted, s);
  out.Append(quoted);
  base::Wipe(quoted);
}

}  // namespace

// Writes the comma before each field except the first, then the name and the colon. Exactly one
// value must follow, either from the methods below or from a nested record's writer.
void SecretObjectWriter::Key(std::string_view key) {
  if (!first_) out_.Append(',');
  first_ = false;
  appendQuoted(out_, key);
  out_.Append(':');
}

void SecretObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  appendQuoted(out_, value);
}

// Escapes byte by byte straight into out_, so the secret does not pass through an ordinary string
// as it would in String. Beyond what JSON requires, it also escapes <, > and &, and the line
// separators U+2028 and U+2029.
void SecretObjectWriter::SecretString(std::string_view key, base::ByteView value) {
  Key(key);
  out_.Append('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::uint8_t c = value[i];
    if (c == '"' || c == '\\') {
      out_.Append('\\');
      out_.Append(static_cast<char>(c));
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out_.Append(std::string_view(esc, 6));
    } else if (c == 0xE2 && i + 2 < value.size() && value[i + 1] == 0x80 &&
               (value[i + 2] == 0xA8 || value[i + 2] == 0xA9)) {
      // In UTF-8 these separators are E2 80 A8 and E2 80 A9. The length test keeps the look-ahead
      // inside value, and skipping two bytes here plus one in the loop uses up all three.
      out_.Append(value[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out_.Append(static_cast<char>(c));
    }
  }
  out_.Append('"');
}

// Base64 has no character that JSON would escape, so the text goes between the quotes as it is.
void SecretObjectWriter::Bytes(std::string_view key, base::ByteView value) {
  Key(key);
  out_.Append('"');
  AppendBase64(out_, value);
  out_.Append('"');
}

// The digits pass through an ordinary string that is not wiped; the writers here use this for
// counts and expiry times.
void SecretObjectWriter::Int(std::string_view key, std::int64_t value) {
  Key(key);
  out_.Append(fmt::format("{}", value));
}

void SecretObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_.Append(value ? "true" : "false");
}

void SecretObjectWriter::Null(std::string_view key) {
  Key(key);
  out_.Append("null");
}

// ---- Readers ----

bool readVaultPublicIdentity(StrictReader& r, VaultPublicIdentity& out) {
  // The callback must read the value that belongs to the key. It does not record which keys it has
  // seen, so a missing field goes unreported here and leaves that member of out as it was. The
  // same holds for the readers below.
  return r.Object([&](std::string_view k) {
    if (k == "deviceId") return r.String(out.DeviceID);
    if (k == "friendlyName") return r.String(out.FriendlyName);
    if (k == "spkiDer") return r.Bytes(out.SPKIDER);
    if (k == "ecdhPublicKey") return r.Bytes(out.ECDHPublicKey);
    if (k == "spkiFingerprint") return r.String(out.SPKIFingerprint);
    return false;
  });
}

bool readVaultOfferPublic(StrictReader& r, VaultOfferPublic& out) {
  return r.Object([&](std::string_view k) {
    if (k == "protocol") return r.String(out.Protocol);
    if (k == "offerId") return r.String(out.OfferID);
    if (k == "nonce") return r.Bytes(out.Nonce);
    if (k == "expiresUnixMs") return r.Int64(out.ExpiresUnixMs);
    // The nested object is read from the same reader, so an unknown key inside "host" makes the
    // whole offer fail.
    if (k == "host") return readVaultPublicIdentity(r, out.Host);
    return false;
  });
}

bool readVaultBindRequest(StrictReader& r, VaultBindRequest& out) {
  return r.Object([&](std::string_view k) {
    if (k == "offerId") return r.String(out.OfferID);
    if (k == "joiner") return readVaultPublicIdentity(r, out.Joiner);
    return false;
  });
}

bool readVaultBindResponse(StrictReader& r, VaultBindResponse& out) {
  return r.Object([&](std::string_view k) {
    if (k == "pairingCode") return r.String(out.PairingCode);
    if (k == "transcriptHash") return r.Bytes(out.TranscriptHash);
    if (k == "expiresUnixMs") return r.Int64(out.ExpiresUnixMs);
    return false;
  });
}

// The proof goes through SecretBytes and not Bytes, into a member that the request handler clears
// after use.
bool readVaultConfirmRequest(StrictReader& r, VaultConfirmRequest& out) {
  return r.Object([&](std::string_view k) {
    if (k == "offerId") return r.String(out.OfferID);
    if (k == "transcriptHash") return r.Bytes(out.TranscriptHash);
    if (k == "proof") return r.SecretBytes(out.Proof);
    if (k == "matches") return r.Bool(out.Matches);
    return false;
  });
}

// Takes the fields of the confirm request without "matches"; sending that key here is refused.
bool readVaultProofRequest(StrictReader& r, VaultProofRequest& out) {
  return r.Object([&](std::string_view k) {
    if (k == "offerId") return r.String(out.OfferID);
    if (k == "transcriptHash") return r.Bytes(out.TranscriptHash);
    if (k == "proof") return r.SecretBytes(out.Proof);
    return false;
  });
}

namespace {
// Handles the fields that both authenticate readers share. It returns false for any other key, so
// a reader with extra fields must test those before calling it.
bool authenticateField(StrictReader& r, std::string_view k, VaultAuthenticateRequest& out) {
  if (k == "offerId") return r.String(out.OfferID);
  if (k == "transcriptHash") return r.Bytes(out.TranscriptHash);
  if (k == "joinerAssetCount") return r.Int64(out.JoinerAssetCount);
  if (k == "joinerKeyCount") return r.Int64(out.JoinerKeyCount);
  return false;
}
}  // namespace

// The form without a password: a "password" key is unknown here and makes the read fail.
bool readVaultAuthenticateRequest(StrictReader& r, VaultAuthenticateRequest& out) {
  return r.Object([&](std::string_view k) { return authenticateField(r, k, out); });
}

// Takes the password out first and passes the other keys on to Request, so the password stays
// apart from the record handed to the host.
bool readVaultAuthenticateHTTP(StrictReader& r, VaultAuthenticateHTTP& out) {
  return r.Object([&](std::string_view k) {
    if (k == "password") return r.SecretString(out.Password);
    return authenticateField(r, k, out.Request);
  });
}

// The counts are not compared with each other here, so a merged count that does not fit the other
// two is left to the caller.
bool readVaultMergeSummary(StrictReader& r, VaultMergeSummary& out) {
  return r.Object([&](std::string_view k) {
    if (k == "hostAssetCount") return r.Int64(out.HostAssetCount);
    if (k == "joinerAssetCount") return r.Int64(out.JoinerAssetCount);
    if (k == "hostKeyCount") return r.Int64(out.HostKeyCount);
    if (k == "joinerKeyCount") return r.Int64(out.JoinerKeyCount);
    if (k == "mergedKeyCount") return r.Int64(out.MergedKeyCount);
    return false;
  });
}

bool readVaultMergeRequest(StrictReader& r, VaultMergeRequest& out) {
  return r.Object([&](std::string_view k) {
    if (k == "offerId") return r.String(out.OfferID);
    if (k == "transcriptHash") return r.Bytes(out.TranscriptHash);
    if (k == "protectedRing") return r.SecretBytes(out.ProtectedRing);
    if (k == "acceptMerge") return r.Bool(out.AcceptMerge);
    return false;
  });
}

bool readVaultMergeResponse(StrictReader& r, VaultMergeResponse& out) {
  return r.Object([&](std::string_view k) {
    if (k == "protectedRing") return r.SecretBytes(out.ProtectedRing);
    if (k == "completed") return r.Bool(out.Completed);
    return false;
  });
}

// writeVaultCeremonyStatus leaves out "peerName" and "terminalReason" when they are empty. Read
// into a fresh record, or the text of an earlier status stays in it.
bool readVaultCeremonyStatus(StrictReader& r, VaultCeremonyStatus& out) {
  return r.Object([&](std::string_view k) {
    if (k == "state") return r.String(out.State);
    if (k == "hostConfirmed") return r.Bool(out.HostConfirmed);
    if (k == "joinerConfirmed") return r.Bool(out.JoinerConfirmed);
    if (k == "bothConfirmed") return r.Bool(out.BothConfirmed);
    if (k == "passwordVerified") return r.Bool(out.PasswordVerified);
    if (k == "mergeStarted") return r.Bool(out.MergeStarted);
    if (k == "completed") return r.Bool(out.Completed);
    if (k == "expiresUnixMs") return r.Int64(out.ExpiresUnixMs);
    if (k == "peerName") return r.String(out.PeerName);
    if (k == "terminalReason") return r.String(out.TerminalReason);
    return false;
  });
}

// ---- Writers ----

void writeVaultPublicIdentity(SecretText& out, const VaultPublicIdentity& v) {
  SecretObjectWriter w(out);
  w.String("deviceId", v.DeviceID);
  w.String("friendlyName", v.FriendlyName);
  w.Bytes("spkiDer", v.SPKIDER);
  w.Bytes("ecdhPublicKey", v.ECDHPublicKey);
  w.String("spkiFingerprint", v.SPKIFingerprint);
  w.End();
}

void writeVaultOfferPublic(SecretText& out, const VaultOfferPublic& v) {
  SecretObjectWriter w(out);
  w.String("protocol", v.Protocol);
  w.String("offerId", v.OfferID);
  w.Bytes("nonce", v.Nonce);
  w.Int("expiresUnixMs", v.ExpiresUnixMs);
  // Leaves the name and colon waiting for a value, which the nested writer then supplies. That
  // writer keeps its own comma state, so its first field gets no comma.
  w.Key("host");
  writeVaultPublicIdentity(out, v.Host);
  w.End();
}

void writeVaultBindRequest(SecretText& out, const VaultBindRequest& v) {
  SecretObjectWriter w(out);
  w.String("offerId", v.OfferID);
  // As with "host" above, the nested object must be written directly after its key and before End.
  w.Key("joiner");
  writeVaultPublicIdentity(out, v.Joiner);
  w.End();
}

void writeVaultBindResponse(SecretText& out, const VaultBindResponse& v) {
  SecretObjectWriter w(out);
  w.String("pairingCode", v.PairingCode);
  w.Bytes("transcriptHash", v.TranscriptHash);
  w.Int("expiresUnixMs", v.ExpiresUnixMs);
  w.End();
}

void writeVaultConfirmRequest(SecretText& out, const VaultConfirmRequest& v) {
  SecretObjectWriter w(out);
  w.String("offerId", v.OfferID);
  w.Bytes("transcriptHash", v.TranscriptHash);
  // Encoded from the view into the output, without an unencoded copy being made here.
  w.Bytes("proof", v.Proof.view());
  w.Bool("matches", v.Matches);
  w.End();
}

void writeVaultProofRequest(SecretText& out, const VaultProofRequest& v) {
  SecretObjectWriter w(out);
  w.String("offerId", v.OfferID);
  w.Bytes("transcriptHash", v.TranscriptHash);
  w.Bytes("proof", v.Proof.view());
  w.End();
}

namespace {
// Takes the open writer and not the output, so the comma state carries on into whatever field the
// caller adds next.
void authenticateFields(SecretObjectWriter& w, const VaultAuthenticateRequest& v) {
  w.String("offerId", v.OfferID);
  w.Bytes("transcriptHash", v.TranscriptHash);
  w.Int("joinerAssetCount", v.JoinerAssetCount);
  w.Int("joinerKeyCount", v.JoinerKeyCount);
}
}  // namespace

void writeVaultAuthenticateRequest(SecretText& out, const VaultAuthenticateRequest& v) {
  SecretObjectWriter w(out);
  authenticateFields(w, v);
  w.End();
}

// Here the password comes as a separate view and not inside a record, so the caller keeps
// ownership of it. It is written last, but the reader takes the keys in any order.
void writeVaultAuthenticateHTTP(SecretText& out, const VaultAuthenticateRequest& v, base::ByteView password) {
  SecretObjectWriter w(out);
  authenticateFields(w, v);
  w.SecretString("password", password);
  w.End();
}

void writeVaultMergeSummary(SecretText& out, const VaultMergeSummary& v) {
  SecretObjectWriter w(out);
  w.Int("hostAssetCount", v.HostAssetCount);
  w.Int("joinerAssetCount", v.JoinerAssetCount);
  w.Int("hostKeyCount", v.HostKeyCount);
  w.Int("joinerKeyCount", v.JoinerKeyCount);
  w.Int("mergedKeyCount", v.MergedKeyCount);
  w.End();
}

void writeVaultMergeRequest(SecretText& out, const VaultMergeRequest& v) {
  SecretObjectWriter w(out);
  w.String("offerId", v.OfferID);
  w.Bytes("transcriptHash", v.TranscriptHash);
  // An empty ring is sent as null and not as an empty string, and the key is still present.
  // writeVaultMergeResponse makes no such distinction and writes a quoted string even for an empty
  // ring.
  if (v.ProtectedRing.empty()) {
    w.Null("protectedRing");
  } else {
    w.Bytes("protectedRing", v.ProtectedRing.view());
  }
  w.Bool("acceptMerge", v.AcceptMerge);
  w.End();
}

void writeVaultMergeResponse(SecretText& out, const VaultMergeResponse& v) {
  SecretObjectWriter w(out);
  w.Bytes("protectedRing", v.ProtectedRing.view());
  w.Bool("completed", v.Completed);
  w.End();
}

void writeVaultCeremonyStatus(SecretText& out, const VaultCeremonyStatus& v) {
  SecretObjectWriter w(out);
  w.String("state", v.State);
  w.Bool("hostConfirmed", v.HostConfirmed);
  w.Bool("joinerConfirmed", v.JoinerConfirmed);
  w.Bool("bothConfirmed", v.BothConfirmed);
  w.Bool("passwordVerified", v.PasswordVerified);
  w.Bool("mergeStarted", v.MergeStarted);
  w.Bool("completed", v.Completed);
  w.Int("expiresUnixMs", v.ExpiresUnixMs);
  // These two appear only when they have text, unlike the flags and the expiry, which are written
  // even when false or zero.
  if (!v.PeerName.empty()) w.String("peerName", v.PeerName);
  if (!v.TerminalReason.empty()) w.String("terminalReason", v.TerminalReason);
  w.End();
}

}  // namespace zelvane::servermode
