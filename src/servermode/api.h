// The small toolkit every endpoint of the LAN API shares: the JSON error
// body and its codes, strict JSON request decoding and response writing,
// the security headers, cookies, the bare 404 of the plain side, the
// request validators (client fields, Host, browser Origin and CSRF), the
// catalogue's paging rule, the path parsers of the route table and the
// Allow value of an API path that matched no route. Pure functions of
// their inputs or of one response writer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "httpserver/server.h"
#include "servermode/strict_json.h"

namespace zelvane::servermode {

using httpserver::Request;
using httpserver::ResponseWriter;

inline constexpr std::size_t kMaxJSONBody = 64 * 1024;

inline constexpr char kSessionCookie[] = "__Host-zelvane_session";
inline constexpr char kTrustCookie[] = "__Host-zelvane_trust";
inline constexpr char kDeviceCookie[] = "__Host-zelvane_device";
inline constexpr char kCSRFHeader[] = "X-Zelvane-CSRF";

// Equal length and equal bytes, compared over the whole length without an
// early exit (CRYPTO_memcmp).
bool secretEqual(std::string_view a, std::string_view b);

// Content-Type and Cache-Control of a JSON answer, the status, the value
// as Go writes it ("<", ">", "&" escaped) and a newline.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The same for an answer that carries a secret: the caller built the text
// in a wiped buffer; it is sent with a final newline added here.
void writeSecretJSON(ResponseWriter& w, int status, const SecretText& body);
// Appends "key":"value" to a JSON object being built in a wiped buffer,
// opening it with "{" when first (which it then clears).
void appendSecretMember(SecretText& out, bool& first, std::string_view key, std::string_view value);

// A writer that records what went out: the status sent (a body write
// before any sends 200), the body bytes written and the first write error
// (a short write with no error counts as a short-write error).
class responseWriteObserver final : public ResponseWriter {
public:
  explicit responseWriteObserver(ResponseWriter& inner) : inner_(inner) {}
  httpserver::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  base::IOResult Write(base::ByteView data) override;
  void SetStallCheck(std::function<bool()> keepWaiting) override { inner_.SetStallCheck(std::move(keepWaiting)); }
  void Abort() override { inner_.Abort(); }

  int status = 0;
  std::int64_t written = 0;
  base::Error writeErr;
  bool wroteHeader = false;

private:
  ResponseWriter& inner_;
};

// A JSON answer built in a wiped buffer (it carries a secret), sent in one
// write with its length; the bytes written and the write's error.
base::IOResult writeJSONObserved(ResponseWriter& w, int status, const SecretText& body);

// {"code", "error"} of the standard table for the status.
void writeAPIError(ResponseWriter& w, int status);
void writeErrorBody(ResponseWriter& w, int status, std::string_view code, std::string_view text);
// 423 {"server_locked", ...}.
void writeLocked(ResponseWriter& w);
// The bare 404 of the plain side: no body, no Date, three headers.
void writeCastNotFound(ResponseWriter& w);
void setSecurityHeaders(httpserver::Headers& h);

// Path "/", Secure, HttpOnly, SameSite Strict; a positive lifetime adds
// Max-Age (whole seconds) and Expires (now + lifetime).
void setCookie(ResponseWriter& w, std::string_view name, std::string_view value, std::chrono::seconds lifetime,
               base::WallTime now);
void clearCookie(ResponseWriter& w, std::string_view name);
// IMF-fixdate in English whatever the locale: "Thu, 01 Jan 1970 00:00:01 GMT".
std::string httpDate(base::WallTime t);
// The value of the first cookie of that name among the Cookie headers.
std::optional<std::string> cookieValue(const Request& r, std::string_view name);

// The session credential a request carries: the bearer token of an
// "Authorization" of exactly "Bearer " and 64 characters, else the first
// session cookie (Cookie true), else nothing (an empty bearer token).
struct RequestCredential {
  std::string Token;
  bool Cookie = false;
};
RequestCredential requestCredential(const Request& r);

// The query's key and value pairs in order, each unescaped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// The body as exactly one JSON value read by read: Content-Type exactly
// "application/json", at most 64 KiB, only white space after the value.
// Writes nothing; false means the caller answers 400.
bool decodeJSON(const Request& r, const std::function<bool(StrictReader&)>& read);

// The device id is 32 hex digits, the name is in clean form (or empty) and
// the client type is one of "desktop", "browser", "headset", "tv".
bool validClient(std::string_view deviceID, std::string_view deviceName, std::string_view clientType);
bool validDeviceID(std::string_view deviceID);
bool validClientType(std::string_view clientType);
// The Host rule; hostName is the computer's name as the system reports it.
bool validRequestHost(const Request& r, const httpserver::Endpoint& local, std::uint16_t port,
                      std::string_view hostName);
// The same, asking for the name only when the Host is a name.
bool validRequestHost(const Request& r, const httpserver::Endpoint& local, std::uint16_t port,
                      const std::function<std::string()>& hostName);
// The Origin is https with the request's host; with a token, X-Zelvane-CSRF
// carries it.
bool validBrowserMutation(const Request& r, std::string_view expectedCSRF);

struct PageRequest {
  std::int64_t Offset = 0;
  std::int64_t Limit = 50;
  std::string Query;
};
// The paging rule of the catalogue listing; nullopt when it fails.
std::optional<PageRequest> pagination(std::string_view rawQuery);

// Path parsers of the route table.
bool isHexID(std::string_view s);        // 32 hex digits, either case
bool isPlaybackID(std::string_view s);   // 64 lower-case hex digits
std::optional<std::string> mediaRatingID(std::string_view path);
struct ThumbnailPath {
  std::string MediaID;
  int Frame = 0;
};
std::optional<ThumbnailPath> mediaThumbnailPath(std::string_view path);
std::optional<std::string> mediaThumbnailRebuildPath(std::string_view path);
std::optional<std::string> mediaImageContentPath(std::string_view path);
struct SavedMomentsPath {
  std::string MediaID;
  std::string Kind;
  std::string ItemID;
};
std::optional<SavedMomentsPath> parseSavedMomentsPath(std::string_view path);
std::optional<std::string> playbackHistoryID(std::string_view path, std::string_view suffix);
std::optional<std::string> mediaSubtitlesPath(std::string_view path);
bool isPlaybackStreamPath(std::string_view path);
bool isPlaybackHeartbeatPath(std::string_view path);
bool isPlaybackStopPath(std::string_view path);
struct PlaybackSubtitlePath {
  std::string PlaybackID;
  std::string TrackID;
};
std::optional<PlaybackSubtitlePath> playbackSubtitlePath(std::string_view path);
bool isCastSessionPath(std::string_view path);
// The Allow value of an API path that matched no route; "" when the path
// names no resource.
std::string allowedMethods(std::string_view path);

// Passes everything to the wrapped writer and calls onFirst once, with the
// byte count of the first write that wrote anything.
class firstWriteResponse final : public ResponseWriter {
public:
  firstWriteResponse(ResponseWriter& inner, std::function<void(std::size_t)> onFirst)
      : inner_(inner), onFirst_(std::move(onFirst)) {}
  httpserver::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::IOResult Write(base::ByteView data) override;
  void SetStallCheck(std::function<bool()> keepWaiting) override { inner_.SetStallCheck(std::move(keepWaiting)); }
  void Abort() override { inner_.Abort(); }

private:
  ResponseWriter& inner_;
  std::function<void(std::size_t)> onFirst_;
  std::once_flag once_;
};

}  // namespace zelvane::servermode
