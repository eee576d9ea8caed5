// Strict readers of the LAN server's catalogue records, as the client
// decodes them: every key the record declares, and no other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"

#include "servermode/host.h"

namespace zelvane::servermode {
class StrictReader;
}

namespace zelvane::remoteclient {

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

struct loginResponse {
  base::SecretBuffer accessToken;
  base::SecretBuffer csrfToken;
  base::SecretBuffer trustCredential;
  std::string deviceID;
  std::int64_t expiresInSeconds = 0;
  std::string libraryScope;
};

struct playbackRecord {
  std::string playbackID;
  std::string streamPath;
  std::string mimeType;
  bool seekable = false;
  std::string deliveryMode;
};

// The login answer of both kinds of sign-in, and the playback session.
bool readPublicServer(servermode::StrictReader& r, publicServerRecord& p);
bool readLogin(servermode::StrictReader& r, loginResponse& l);
bool readPlayback(servermode::StrictReader& r, playbackRecord& p);
bool readRemoteMedia(servermode::StrictReader& r, servermode::RemoteMedia& m);
bool readCataloguePage(servermode::StrictReader& r, servermode::CataloguePage& p);

// The "code" text of an error body that is a well-formed JSON object of
// at most 2 MiB, whatever else it holds; "" otherwise.
std::string errorCode(std::string_view body);

}  // namespace zelvane::remoteclient
