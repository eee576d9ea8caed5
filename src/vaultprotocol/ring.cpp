/*
 * Converts a transported ring to one JSON object and back. Encoding appends straight to the
 * caller's wiped text, and decoding walks the input once, with nested callbacks that all advance
 * the same reader. Optional fields left out on the way out come back as the struct defaults. A
 * failed decode clears the keys read so far before the error is returned.
 */
#include "vaultprotocol/ring.h"

#include "servermode/errors.h"
#include "servermode/vault_records.h"

namespace zelvane::vaultprotocol {

using servermode::SecretObjectWriter;
using servermode::StrictReader;

// Only the key bytes go; the entries, their ids and names and the device list stay in place.
void clearTransportedRing(TransportedRing& ring) {
  for (auto& k : ring.Keys) k.Key.Clear();
}

void encodeTransportedRing(servermode::SecretText& out, const TransportedRing& ring) {
  SecretObjectWriter w(out);
  w.Int("version", ring.Version);
  w.String("senderId", ring.SenderID);
  w.Key("keys");
  // The brackets and commas are written by hand, as each element gets its own object writer on the
  // same text. Every element must reach End() before the next comma is appended.
  out.Append('[');
  for (std::size_t i = 0; i < ring.Keys.size(); ++i) {
    const TransportedKey& k = ring.Keys[i];
    if (i > 0) out.Append(',');
    SecretObjectWriter kw(out);
    kw.String("id", k.ID);
    kw.String("role", k.Role);
    kw.Bytes("key", k.Key.view());
    if (!k.OriginDeviceID.empty()) kw.String("originDeviceId", k.OriginDeviceID);
    if (!k.OriginName.empty()) kw.String("originName", k.OriginName);
    kw.Int("createdUnixMs", k.CreatedUnixMs);
    if (k.ImportedUnixMs != 0) kw.Int("importedUnixMs", k.ImportedUnixMs);
    kw.End();
  }
  out.Append(']');
  w.Key("devices");
  out.Append('[');
  for (std::size_t i = 0; i < ring.Devices.size(); ++i) {
    const TransportedDevice& d = ring.Devices[i];
    if (i > 0) out.Append(',');
    SecretObjectWriter dw(out);
    dw.String("id", d.ID);
    dw.String("friendlyName", d.FriendlyName);
    dw.String("spkiFingerprint", d.SPKIFingerprint);
    dw.Int("enrolledUnixMs", d.EnrolledUnixMs);
    dw.Int("lastSeenUnixMs", d.LastSeenUnixMs);
    if (d.RemovedUnixMs != 0) dw.Int("removedUnixMs", d.RemovedUnixMs);
    dw.End();
  }
  out.Append(']');
  w.End();
}

namespace {

bool readKey(StrictReader& r, TransportedKey& k) {
  // The callback must consume the value of each name it accepts. A field that is absent goes
  // unnoticed and keeps its default.
  return r.Object([&](std::string_view f) {
    if (f == "id") return r.String(k.ID);
    if (f == "role") return r.String(k.Role);
    if (f == "key") return r.SecretBytes(k.Key);
    if (f == "originDeviceId") return r.String(k.OriginDeviceID);
    if (f == "originName") return r.String(k.OriginName);
    if (f == "createdUnixMs") return r.Int64(k.CreatedUnixMs);
    if (f == "importedUnixMs") return r.Int64(k.ImportedUnixMs);
    return false;
  });
}

bool readDevice(StrictReader& r, TransportedDevice& d) {
  return r.Object([&](std::string_view f) {
    if (f == "id") return r.String(d.ID);
    if (f == "friendlyName") return r.String(d.FriendlyName);
    if (f == "spkiFingerprint") return r.String(d.SPKIFingerprint);
    if (f == "enrolledUnixMs") return r.Int64(d.EnrolledUnixMs);
    if (f == "lastSeenUnixMs") return r.Int64(d.LastSeenUnixMs);
    if (f == "removedUnixMs") return r.Int64(d.RemovedUnixMs);
    return false;
  });
}

}  // namespace

base::Result<TransportedRing> decodeTransportedRing(base::ByteView json) {
  TransportedRing ring;
  StrictReader r(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  const bool ok = r.Object([&](std::string_view f) {
    if (f == "version") {
      std::uint32_t v = 0;
      // Read as 32 bits first, so 70000 is refused instead of being narrowed to 4464.
      if (!r.Uint32(v) || v > 0xFFFF) return false;
      ring.Version = static_cast<std::uint16_t>(v);
      return true;
    }
    if (f == "senderId") return r.String(ring.SenderID);
    if (f == "keys") {
      return r.Array([&] {
        // The element joins the ring before it is read, so a key that fails halfway is still
        // reached by the clearing below.
        ring.Keys.emplace_back();
        return readKey(r, ring.Keys.back());
      });
    }
    if (f == "devices") {
      return r.Array([&] {
        ring.Devices.emplace_back();
        return readDevice(r, ring.Devices.back());
      });
    }
    return false;
  });
  // End() refuses text after the closing brace, even when the object itself was read in full.
  if (!ok || !r.End()) {
    clearTransportedRing(ring);
    return servermode::ErrInvalidRequest;
  }
  return ring;
}

}  // namespace zelvane::vaultprotocol
