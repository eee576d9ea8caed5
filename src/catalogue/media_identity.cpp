// Keyed identities of files and logical folders. They name media without
// revealing a path: HMAC-SHA-256 under the catalogue key over a fixed label,
// the root id and the path's identity form (leading separators dropped,
// Windows lexical clean, simple lower-casing). Volume forms and ".." that
// climbs out of the root have no identity form and are refused.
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
  h.Update(label);
  h.Update(base::AsBytes(rootID));
  const std::uint8_t zero = 0;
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

}  // namespace

MediaIdentityHasher::MediaIdentityHasher(const secureblob::Key& key) : mac(key.view()) {}

base::Result<std::string> MediaIdentityHasher::MediaIdentity(std::string_view rootID, std::string_view relativePath) {
  if (!validID(rootID) || base::TrimSpace(relativePath).empty()) return ErrInvalidRecord;
  // The path is hashed as given: a leading blank is part of the name.
  auto token = pathToken(mac, rootID, relativePath);
  if (!token.ok()) return token.error();
  return first16Hex(*token);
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
