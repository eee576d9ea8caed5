/*
 * Turns raw request text into checked values and writes the answers of the HTTP API. The path
 * parsers give a result only when the whole path fits, and allowedMethods builds on them to name
 * the methods a path takes. The checks of host, origin, cookies, query and body work from the
 * request and what the caller passes in, and keep no state between requests. JSON answers set
 * their headers before WriteHeader and send the body in one write, with secret bodies held in
 * SecretText. Two wrappers, responseWriteObserver and firstWriteResponse, sit in front of a writer
 * to notice what was sent.
 */
#include "servermode/api.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/bytes.h"
#include "base/format.h"
#include "base/gojson.h"
#include "base/text.h"
#include "httpserver/target.h"
#include "servermode/friendly_name.h"

namespace zelvane::servermode {

namespace {

constexpr char kJSONType[] = "application/json; charset=utf-8";
constexpr char kNoStore[] = "no-store, private, max-age=0";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}


// The segments of a path split at "/".
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

constexpr std::string_view kMediaPrefix = "/api/v1/media/";
constexpr std::string_view kPlaybackPrefix = "/api/v1/playback-sessions/";

// The media id of "/api/v1/media/" id suffix.
std::optional<std::string> mediaIDWithSuffix(std::string_view path, std::string_view suffix) {
  if (!startsWith(path, kMediaPrefix) || !endsWith(path, suffix)) return std::nullopt;
  // Prefix and suffix can share a slash. "/api/v1/media/rating" has 20 characters and passes both
  // tests above for "/rating", yet prefix and suffix need 14 + 7 = 21. Without this check the
  // unsigned length below would wrap.
  if (path.size() < kMediaPrefix.size() + suffix.size()) return std::nullopt;
  const std::string_view id = path.substr(kMediaPrefix.size(), path.size() - kMediaPrefix.size() - suffix.size());
  if (!isHexID(id)) return std::nullopt;
  return std::string(id);
}

// With an empty suffix everything after the prefix must be the id, which is how the stop path is
// recognised.
bool playbackWithSuffix(std::string_view path, std::string_view suffix) {
  if (!startsWith(path, kPlaybackPrefix) || !endsWith(path, suffix)) return false;
  if (path.size() < kPlaybackPrefix.size() + suffix.size()) return false;
  return isPlaybackID(path.substr(kPlaybackPrefix.size(), path.size() - kPlaybackPrefix.size() - suffix.size()));
}

void addCookie(ResponseWriter& w, std::string header) { w.Header().Add("Set-Cookie", header); }

}  // namespace

// Go's query parsing: pairs split at "&", "+" as a space, a pair with a
// bad escape or a ";" in it dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  auto unescape = [](std::string_view s) -> std::optional<std::string> {
    std::string plus(s);
    // Plus signs become spaces before the percent escapes are decoded, so an escaped "%2B" still
    // comes out as a plus.
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return httpserver::PercentDecode(plus);
  };
  std::string_view rest = raw;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// Writes out only on success, so a caller's value survives a failed parse.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  // Go's strconv.Atoi: an optional sign, then digits only.
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before each new digit, so v is at most 100000000000 when multiplied and the result
    // stays far inside 64 bits however many digits follow.
    if (v > 100000000000LL) return false;  // far past every limit checked
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
// much of a guess was right. Only the length is compared openly. Two empty strings are equal, so a
// caller must rule out an empty expected secret itself.
bool secretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Encodes before touching the headers because Content-Length needs the size, with one byte added
// for the closing newline. If encoding fails, the status still goes out, without a length or a
// body.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  auto text = base::EncodeGoJSON(value);
  w.Header().Set("Content-Type", kJSONType);
  w.Header().Set("Cache-Control", kNoStore);
  // A known length: the answer leaves in one write, with no chunk framing.
  if (text.ok()) w.Header().Set("Content-Length", std::to_string(text->size() + 1));
  w.WriteHeader(status);
  if (!text.ok()) return;
  text->push_back('\n');
  (void)w.Write(base::AsBytes(*text));
}

// For callers that have no use for the outcome of the write; the result is dropped.
void writeSecretJSON(ResponseWriter& w, int status, const SecretText& body) {
  (void)writeJSONObserved(w, status, body);
}

void responseWriteObserver::WriteHeader(int s) {
  // Only the first status counts. A later call is ignored, so status keeps the value that was
  // passed on to the inner writer.
  if (wroteHeader) return;
  wroteHeader = true;
  status = s;
  inner_.WriteHeader(s);
}

base::IOResult responseWriteObserver::Write(base::ByteView data) {
  // A body written before any header implies 200, and going through WriteHeader here records that
  // status too.
  if (!wroteHeader) WriteHeader(200);
  base::IOResult got = inner_.Write(data);
  // A short count without an error is turned into ErrShortWrite, so a truncated body cannot pass
  // for a complete one.
  if (!got.err && got.n < data.size()) got.err = base::ErrShortWrite;
  // Bytes taken before a failure still count. writeErr keeps the first error, and later ones go
  // only to the caller of that write.
  written += static_cast<std::int64_t>(got.n);
  if (got.err && !writeErr) writeErr = got.err;
  return got;
}

base::IOResult writeJSONObserved(ResponseWriter& w, int status, const SecretText& body) {
  // The newline goes into a second SecretText rather than a plain string, so the secret body is
  // not copied into ordinary memory and still leaves in one write.
  SecretText out;
  out.Append(body.text());
  out.Append('\n');
  w.Header().Set("Content-Type", kJSONType);
  w.Header().Set("Cache-Control", kNoStore);
  w.Header().Set("Content-Length", std::to_string(out.size()));
  w.WriteHeader(status);
  base::IOResult got = w.Write(out.view());
  if (!got.err && got.n < out.size()) got.err = base::ErrShortWrite;
  return got;
}

// Adds one member to an object under construction. The first call opens the brace and clears
// first, later calls start with a comma, and the caller appends the closing brace. Members a and b
// with values 1 and 2 give {"a":"1","b":"2" so far.
void appendSecretMember(SecretText& out, bool& first, std::string_view key, std::string_view value) {
  std::string head = first ? "{" : ",";
  first = false;
  base::AppendGoJSONString(head, key);
  head += ":";
  out.Append(head);
  std::string quoted;
  base::AppendGoJSONString(quoted, value);
  out.Append(quoted);
  // The quoted copy holds the secret in a plain string, so it is wiped before it is freed. The
  // head holds only the key and needs no wiping.
  base::Wipe(quoted);
}

// The ordered object keeps code ahead of error. Clients can act on the code, while the text is for
// people.
void writeErrorBody(ResponseWriter& w, int status, std::string_view code, std::string_view text) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["error"] = text;
  writeJSON(w, status, body);
}

// Maps a status to a fixed code and text, so no detail of the failure reaches the client. A status
// not listed, such as 409, is still sent as it is, with the general code request_failed.
void writeAPIError(ResponseWriter& w, int status) {
  switch (status) {
    case 400: return writeErrorBody(w, status, "invalid_request", "request failed");
    case 404: return writeErrorBody(w, status, "not_found", "request failed");
    case 429: return writeErrorBody(w, status, "rate_limited", "try again later");
    case 500: return writeErrorBody(w, status, "internal_error", "server could not complete request");
    case 503: return writeErrorBody(w, status, "server_unavailable", "server unavailable");
    default: return writeErrorBody(w, status, "request_failed", "request failed");
  }
}

void writeLocked(ResponseWriter& w) {
  writeErrorBody(w, 423, "server_locked", "server is locked; unlock it on the host");
}

void writeCastNotFound(ResponseWriter& w) {
  httpserver::Headers& h = w.Header();
  // Drops all headers set so far, the security headers included, so the answer carries just those
  // set below. Anything that must be sent has to be set after this.
  h.Clear();
  // An empty Date tells the layer to send none.
  h.Set("Date", "");
  h.Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.Set("Content-Length", "0");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
}

// Set replaces a value already present, so a handler that needs a different policy must set it
// after this call. Scripts and styles may come only from the server itself, which also rules out
// inline ones, and no page may frame the content.
void setSecurityHeaders(httpserver::Headers& h) {
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
        "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
}

std::string httpDate(base::WallTime t) {
  return httpserver::HTTPDate(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::time_point(t.time_since_epoch())));
}

// The name and value are written as given, so they must hold no semicolon or control character. A
// lifetime of zero or less adds neither Expires nor Max-Age, which makes it a cookie for the
// browser session. With 3600 seconds, Expires is now plus an hour and Max-Age is 3600.
void setCookie(ResponseWriter& w, std::string_view name, std::string_view value, std::chrono::seconds lifetime,
               base::WallTime now) {
  std::string c(name);
  c += "=";
  c += value;
  c += "; Path=/";
  if (lifetime.count() > 0) {
    c += "; Expires=" + httpDate(now + lifetime);
    c += "; Max-Age=" + std::to_string(lifetime.count());
  }
  c += "; HttpOnly; Secure; SameSite=Strict";
  addCookie(w, std::move(c));
}

void clearCookie(ResponseWriter& w, std::string_view name) {
  // Browsers replace a cookie only when name, domain and path match, so Path must stay the same as
  // in setCookie, or the old cookie would remain.
  addCookie(w, std::string(name) + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
                                   "SameSite=Strict");
}

// Goes through every Cookie header and returns the first match, even an empty one. Names are
// compared exactly, including case, and parts without "=" are skipped.
std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  for (const auto& line : r.Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // A quoted value is read without its quotes, as browsers send it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

RequestCredential requestCredential(const Request& r) {
  RequestCredential out;
  const std::string authorization = r.Header.Get("Authorization");
  // "Bearer " is 7 characters and the token 64, together 71. A header of another length or scheme
  // is passed over and the session cookie is tried. Cookie tells the caller which of the two
  // supplied the token.
  if (authorization.size() == 71 && authorization.compare(0, 7, "Bearer ") == 0) {
    out.Token = authorization.substr(7);
  } else if (auto value = cookieValue(r, kSessionCookie)) {
    out.Token = std::move(*value);
    out.Cookie = true;
  }
  return out;
}

// Accepts exactly one Content-Type with no parameters, so "application/json; charset=utf-8" is
// refused. The read callback runs before the closing checks, so what it filled in may be used only
// when this returns true.
bool decodeJSON(const Request& r, const std::function<bool(StrictReader&)>& read) {
  const auto types = r.Header.Values("Content-Type");
  if (types.size() != 1 || types[0] != "application/json") return false;
  if (r.BodyTooLarge || r.Body.size() > kMaxJSONBody) return false;
  StrictReader reader(r.Body);
  return read(reader) && reader.Failure().empty() && reader.End();
}

bool validDeviceID(std::string_view deviceID) { return isHexID(deviceID); }

bool validClientType(std::string_view t) { return t == "desktop" || t == "browser" || t == "headset" || t == "tv"; }

bool validClient(std::string_view deviceID, std::string_view deviceName, std::string_view clientType) {
  // The name must already equal its cleaned form; it is refused, not corrected.
  return validDeviceID(deviceID) && CleanFriendlyName(deviceName) == deviceName && validClientType(clientType);
}

namespace {

// An IP literal's 16 bytes in IPv6 form (IPv4 mapped), or nothing.
std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::array<std::uint8_t, 16> endpointIP(const httpserver::Endpoint& e) {
  std::array<std::uint8_t, 16> out{};
  if (e.IPv6) return e.Address;
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, e.Address.data(), 4);
  return out;
}

bool isLoopback(const httpserver::Endpoint& e) {
  const auto ip = endpointIP(e);
  static const std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kV6Loopback) return true;
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  return mapped && ip[12] == 127;
}

// Go's net.SplitHostPort for a Host value.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // too many colons
  port = hostport.substr(colon + 1);
  return true;
}

std::string_view dropOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

bool validRequestHost(const Request& r, const httpserver::Endpoint& local, std::uint16_t port,
                      std::string_view hostName) {
  return validRequestHost(r, local, port, [&] { return std::string(hostName); });
}

// Guards against DNS rebinding, where a foreign name is made to resolve to this server: the Host
// must name the server itself, with the port it serves on.
bool validRequestHost(const Request& r, const httpserver::Endpoint& local, std::uint16_t port,
                      const std::function<std::string()>& hostName) {
  std::string_view host, portText;
  if (!splitHostPort(r.Host, host, portText)) return false;
  // Compared as text, so "08443" does not pass for port 8443.
  if (portText != std::to_string(port)) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address literal is settled here: it must be the very address the connection arrived on.
  // Another address of the same machine is refused.
  if (auto ip = parseIP(host)) return *ip == endpointIP(local);
  const std::string name = base::LowerASCII(dropOneDot(host));
  if (name == "localhost") return isLoopback(local);
  // The host name is asked for only when the Host is neither an address nor localhost, so the
  // other cases do not pay for the lookup.
  const std::string reported = hostName();
  const std::string own = base::LowerASCII(dropOneDot(base::TrimSpace(reported)));
  if (own.empty()) return false;
  // A machine reporting "Studio." has the own name "studio" and accepts "studio" and
  // "studio.local", in any ASCII case and with one closing dot.
  return name == own || name == own + ".local";
}

// Requires an https Origin whose host and port equal the request's Host, so a form or script on
// another site cannot make the change with the user's cookies. A missing Origin fails as well.
// With an empty expectedCSRF the origin check is the whole test, so a caller that has a token must
// pass it.
bool validBrowserMutation(const Request& r, std::string_view expectedCSRF) {
  const std::string origin = r.Header.Get("Origin");
  constexpr std::string_view kScheme = "https://";
  if (origin.size() < kScheme.size() || base::LowerASCII(origin.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view rest = std::string_view(origin).substr(kScheme.size());
  // The host with its port ends where a path, query or fragment begins;
  // user information is not a host.
  const auto end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  if (!base::EqualFold(host, r.Host)) return false;
  if (expectedCSRF.empty()) return true;
  return secretEqual(r.Header.Get(kCSRFHeader), expectedCSRF);
}

std::optional<PageRequest> pagination(std::string_view rawQuery) {
  PageRequest page;
  std::string offsetText, limitText;
  bool seenQ = false, seenOffset = false, seenLimit = false;
  for (auto& [key, value] : parseQuery(rawQuery)) {
    bool* seen = key == "q" ? &seenQ : key == "offset" ? &seenOffset : key == "limit" ? &seenLimit : nullptr;
    // An unknown or repeated key fails the whole query, so "limit=10&limit=20" is refused rather
    // than resolved one way or the other.
    if (seen == nullptr || *seen) return std::nullopt;
    *seen = true;
    if (key == "q") page.Query = std::move(value);
    if (key == "offset") offsetText = std::move(value);
    if (key == "limit") limitText = std::move(value);
  }
  // An absent value and an empty one, as in "offset=", both take the default: offset 0 and limit
  // 50.
  if (offsetText.empty()) offsetText = "0";
  if (limitText.empty()) limitText = "50";
  if (!parseDecimal(offsetText, page.Offset) || page.Offset < 0 || page.Offset > 1000000) return std::nullopt;
  if (!parseDecimal(limitText, page.Limit) || page.Limit < 1 || page.Limit > 100) return std::nullopt;
  // Counted in bytes after decoding, so the limit allows fewer characters outside ASCII.
  if (page.Query.size() > 256) return std::nullopt;
  return page;
}

bool isHexID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

// Stricter than isHexID: 64 digits in lower case only, so each id has a single accepted spelling.
bool isPlaybackID(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> mediaRatingID(std::string_view path) { return mediaIDWithSuffix(path, "/rating"); }

std::optional<ThumbnailPath> mediaThumbnailPath(std::string_view path) {
  if (!startsWith(path, kMediaPrefix)) return std::nullopt;
  const auto parts = split(path.substr(kMediaPrefix.size()));
  if (parts.empty() || !isHexID(parts[0])) return std::nullopt;
  // The short form means index 0, the same result as "/thumbnails/0".
  if (parts.size() == 2 && parts[1] == "thumbnail") return ThumbnailPath{std::string(parts[0]), 0};
  // One digit from 0 to 4, so "05" and "5" are both refused.
  if (parts.size() == 3 && parts[1] == "thumbnails" && parts[2].size() == 1 && parts[2][0] >= '0' &&
      parts[2][0] <= '4') {
    return ThumbnailPath{std::string(parts[0]), parts[2][0] - '0'};
  }
  return std::nullopt;
}

std::optional<std::string> mediaThumbnailRebuildPath(std::string_view path) {
  return mediaIDWithSuffix(path, "/thumbnail/rebuild");
}

std::optional<std::string> mediaImageContentPath(std::string_view path) {
  return mediaIDWithSuffix(path, "/content");
}

// Accepts id/kind or id/kind/item. "moments" takes no item, while the other three kinds leave
// ItemID empty when the path names the whole collection. An item id must be well formed, so a
// trailing slash is refused.
std::optional<SavedMomentsPath> parseSavedMomentsPath(std::string_view path) {
  if (!startsWith(path, kMediaPrefix)) return std::nullopt;
  const auto parts = split(path.substr(kMediaPrefix.size()));
  if (parts.size() < 2 || parts.size() > 3 || !isHexID(parts[0])) return std::nullopt;
  const std::string_view kind = parts[1];
  if (kind == "moments") {
    if (parts.size() != 2) return std::nullopt;
  } else if (kind != "markers" && kind != "saved-sessions" && kind != "skip-scenes") {
    return std::nullopt;
  }
  SavedMomentsPath out{std::string(parts[0]), std::string(kind), {}};
  if (parts.size() == 3) {
    if (!isHexID(parts[2])) return std::nullopt;
    out.ItemID = std::string(parts[2]);
  }
  return out;
}

std::optional<std::string> playbackHistoryID(std::string_view path, std::string_view suffix) {
  return mediaIDWithSuffix(path, suffix);
}

std::optional<std::string> mediaSubtitlesPath(std::string_view path) { return mediaIDWithSuffix(path, "/subtitles"); }

bool isPlaybackStreamPath(std::string_view path) { return playbackWithSuffix(path, "/stream"); }
bool isPlaybackHeartbeatPath(std::string_view path) { return playbackWithSuffix(path, "/heartbeat"); }
bool isPlaybackStopPath(std::string_view path) { return playbackWithSuffix(path, ""); }

std::optional<PlaybackSubtitlePath> playbackSubtitlePath(std::string_view path) {
  if (!startsWith(path, kPlaybackPrefix)) return std::nullopt;
  const auto parts = split(path.substr(kPlaybackPrefix.size()));
  // Three segments exactly: a playback id of 64 digits, the word subtitles and a subtitle id of
  // 32.
  if (parts.size() != 3 || !isPlaybackID(parts[0]) || parts[1] != "subtitles" || !isHexID(parts[2])) {
    return std::nullopt;
  }
  return PlaybackSubtitlePath{std::string(parts[0]), std::string(parts[2])};
}

bool isCastSessionPath(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/cast/sessions/";
  return startsWith(path, prefix) && isHexID(path.substr(prefix.size()));
}

// Names the methods for a path, in the form of an Allow header; an empty result means the path is
// not known here. It must be kept in step with the routes by hand.
std::string allowedMethods(std::string_view path) {
  if (mediaSubtitlesPath(path)) return "GET";
  if (mediaThumbnailPath(path) || mediaImageContentPath(path)) return "GET, HEAD";
  if (mediaRatingID(path)) return "PATCH";
  if (mediaThumbnailRebuildPath(path) || playbackHistoryID(path, "/playback/start") ||
      playbackHistoryID(path, "/playback/checkpoint")) {
    return "POST";
  }
  if (auto moments = parseSavedMomentsPath(path)) {
    // The combined view is read only. An item can be changed or deleted, and a collection takes
    // new entries by POST.
    if (moments->Kind == "moments") return "GET";
    if (!moments->ItemID.empty()) return "PATCH, DELETE";
    return "POST";
  }
  static const std::string_view kGet[] = {"/api/v1/media",          "/api/v1/server",        "/api/v1/folders",
                                          "/api/v1/library",        "/api/v1/playlists",     "/api/v1/vault/offer",
                                          "/api/v1/auth/session",   "/api/v1/public/server", "/api/v1/cast/commands",
                                          "/api/v1/cast/receivers"};
  static const std::string_view kPost[] = {
      "/api/v1/cast/play",      "/api/v1/auth/login",          "/api/v1/auth/logout",
      "/api/v1/auth/refresh",   "/api/v1/auth/pairing",        "/api/v1/auth/pairing/status",
      "/api/v1/auth/pin-recovery", "/api/v1/vault/bind",       "/api/v1/vault/confirm",
      "/api/v1/vault/status",   "/api/v1/vault/complete",      "/api/v1/vault/authenticate",
      "/api/v1/vault/merge",    "/api/v1/playback-sessions"};
  for (auto p : kGet) {
    if (path == p) return "GET";
  }
  for (auto p : kPost) {
    if (path == p) return "POST";
  }
  if (path == "/api/v1/cast/sessions" || path == "/api/v1/cast/settings") return "GET, POST";
  // Catches the media paths the parsers above did not take, so it has to stay below them: placed
  // first, it would answer GET for a rating path, which takes PATCH.
  if (startsWith(path, kMediaPrefix)) return "GET";
  if (isPlaybackStopPath(path)) return "DELETE";
  if (isPlaybackHeartbeatPath(path)) return "POST";
  if (isPlaybackStreamPath(path) || playbackSubtitlePath(path)) return "GET, HEAD";
  if (isCastSessionPath(path)) return "DELETE";
  return "";
}

base::IOResult firstWriteResponse::Write(base::ByteView data) {
  auto res = inner_.Write(data);
  // An empty or wholly failed write does not count as the first. The callback gets the byte count
  // of that one write, after the bytes went to the inner writer, and call_once keeps it to a
  // single run even if writes overlap.
  if (res.n > 0 && onFirst_) {
    std::call_once(once_, [&] { onFirst_(res.n); });
  }
  return res;
}

}  // namespace zelvane::servermode
