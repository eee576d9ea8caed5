// Keyed identities of files and logical folders. They name media without
// revealing a path: HMAC-SHA-256 under the catalogue key over a fixed label,
// the root id and the path's identity form (leading separators dropped,
// Windows lexical clean, simple lower-casing). Volume forms and ".." that
// climbs out of the root have no identity form and are refused.
#include <algorithm>
#include <array>
#include <string>

#include "base/bytes.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "crypto/crypto.h"
#include "paths/paths.h"

namespace zelvane::catalogue {
namespace {

// Fixed for good: stored row ids, user records and saved moments are keyed
// by these hashes. The terminating zero byte is part of what is hashed.
constexpr char kMediaPathLabel[] = "zelvane.catalogue.media-path-token";
constexpr char kFolderLabel[] = "zelvane.catalogue.logical-folder";
static_assert(sizeof(kMediaPathLabel) == 35);
static_assert(sizeof(kFolderLabel) == 33);

std::array<std::uint8_t, 32> keyedHash(crypto::HmacSha256Hasher& h, base::ByteView label, std::string_view rootID,
                                       std::string_view form) {
  const std::uint8_t zero = 0;
  // One call into the MAC for a message that fits on the stack: each call
  // costs about as much as a block of the hash, and the message is short.
  std::array<std::uint8_t, 256> joined;
  const std::size_t n = label.size() + rootID.size() + 1 + form.size();
  if (n <= joined.size()) {
    std::uint8_t* at = std::copy(label.begin(), label.end(), joined.begin());
    at = std::copy(rootID.begin(), rootID.end(), at);
    *at++ = zero;
    std::copy(form.begin(), form.end(), at);
    h.Update(base::ByteView(joined.data(), n));
    return h.Final();
  }
  h.Update(label);
  h.Update(base::AsBytes(rootID));
  h.Update(base::ByteView(&zero, 1));
  h.Update(base::AsBytes(form));
  return h.Final();
}

std::string first16Hex(const std::array<std::uint8_t, 32>& mac) {
  return base::HexEncode(base::ByteView(mac.data(), 16));
}

base::Result<std::array<std::uint8_t, 32>> pathToken(crypto::HmacSha256Hasher& h, std::string_view rootID,
                                                     std::string_view relativePath) {
  auto form = paths::IdentityForm(relativePath);
  if (!form.ok()) return ErrInvalidRecord;
  auto label = base::ByteView(reinterpret_cast<const std::uint8_t*>(kMediaPathLabel), sizeof(kMediaPathLabel));
  return keyedHash(h, label, rootID, *form);
}

// Only blanks, or nothing: a path that names no file. A path that starts
// with a plain character other than a blank is settled without decoding.
bool blank(std::string_view path) {
  if (!path.empty()) {
    const unsigned char c = static_cast<unsigned char>(path[0]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return false;
  }
  return base::TrimSpace(path).empty();
}

}  // namespace

MediaIdentityHasher::MediaIdentityHasher(const secureblob::Key& key) : mac(key.view()) {}

base::Result<MediaIdentityBytes> MediaIdentityHasher::MediaIdentityOf(std::string_view rootID,
                                                                     std::string_view relativePath) {
  // A loop over one root's items checks its id once.
  if (!rootChecked || rootID != checkedRoot) {
    if (!validID(rootID)) return ErrInvalidRecord;
    checkedRoot.assign(rootID);
    rootChecked = true;
  }
  if (blank(relativePath)) return ErrInvalidRecord;
  // The path is hashed as given: a leading blank is part of the name.
  auto token = pathToken(mac, rootID, relativePath);
  if (!token.ok()) return token.error();
  MediaIdentityBytes first{};
  std::copy(token->begin(), token->begin() + first.size(), first.begin());
  return first;
}

base::Result<std::string> MediaIdentityHasher::MediaIdentity(std::string_view rootID, std::string_view relativePath) {
  auto identity = MediaIdentityOf(rootID, relativePath);
  if (!identity.ok()) return identity.error();
  return base::HexEncode(base::ByteView(identity->data(), identity->size()));
}

base::Result<std::array<std::uint8_t, 32>> MediaIdentityHasher::PathToken(std::string_view rootID,
                                                                         std::string_view relativePath) {
  return pathToken(mac, rootID, relativePath);
}

MediaIdentityHasher Catalogue::MediaIdentities() const { return MediaIdentityHasher(key); }

base::Result<std::array<std::uint8_t, 32>> Catalogue::mediaPathToken(std::string_view rootID,
                                                                     std::string_view relativePath) const {
  return MediaIdentities().PathToken(rootID, relativePath);
}

base::Result<std::string> Catalogue::MediaIdentity(std::string_view rootID, std::string_view relativePath) const {
  return MediaIdentities().MediaIdentity(rootID, relativePath);
}

base::Result<std::string> Catalogue::FolderIdentity(std::string_view rootID, std::string_view relativePath) const {
  if (!validID(rootID)) return ErrInvalidRecord;
  auto form = paths::IdentityForm(base::TrimSpace(relativePath));
  if (!form.ok()) return ErrInvalidRecord;
  // The empty path, ".", blanks and "\" all name the root's top folder.
  if (*form == ".") form->clear();
  auto label = base::ByteView(reinterpret_cast<const std::uint8_t*>(kFolderLabel), sizeof(kFolderLabel));
  crypto::HmacSha256Hasher h(key.view());
  return first16Hex(keyedHash(h, label, rootID, *form));
}

}  // namespace zelvane::catalogue
