/*
 * Prepares the private link through which a child reads a local medium, and decides which URLs
 * count as loopback or playback URLs. InputLink owns a folder and a link and removes both when
 * destroyed, so it must outlive the child's use of the path. Both URL rules work on the parts that
 * ParseURL splits off, never on the raw text, so a host hidden behind userinfo is judged
 * correctly.
 */
#include "metaprobe/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace zelvane::metaprobe {

InputLink::~InputLink() {
  // The link goes first because rmdir removes only an empty folder. An empty string marks a step
  // that never succeeded and is skipped.
  if (!link_.empty()) ::unlink(link_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

base::Status InputLink::Create(std::string_view extension) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty or relative TMPDIR is ignored, so the link's path doesn't depend on the working
  // directory.
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string templ = base::JoinPath(base, "zelvane-input-XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return base::PathErr("mkdtemp", templ, errno);
  // Stored before the symlink is tried, so that the destructor removes the folder even if that
  // step fails.
  dir_ = templ;  // mkdtemp makes it 0700
  std::string link = base::JoinPath(dir_, "in" + std::string(extension));
  // /proc/self is resolved by the process that opens the link, so the number means the child's
  // descriptor and not this process's.
  std::string target = "/proc/self/fd/" + std::to_string(kChildInputFd);
  if (::symlink(target.c_str(), link.c_str()) != 0) return base::PathErr("symlink", link, errno);
  link_ = link;
  return base::Ok();
}

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  u.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view portPart;
  // Brackets are handled before the search for a colon, since an IPv6 literal such as [::1]
  // contains colons itself.
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      u.hasPort = true;
      portPart = after.substr(1);
    }
  } else if (std::size_t c = host.find(':'); c != std::string_view::npos) {
    u.hasPort = true;
    portPart = host.substr(c + 1);
    host = host.substr(0, c);
  }
  u.host = std::string(host);
  u.port = std::string(portPart);

  std::size_t pathEnd = tail.find_first_of("?#");
  u.path = std::string(tail.substr(0, pathEnd));
  if (pathEnd != std::string_view::npos) {
    std::string_view after = tail.substr(pathEnd);
    u.hasFragment = after.find('#') != std::string_view::npos;
    // A "?" after "#" belongs to the fragment, so only a leading one starts a query.
    u.hasQuery = after[0] == '?';
  }
  return u;
}

bool IsLoopbackURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || !base::EqualFold(u->scheme, "http") || u->hasUserinfo) return false;
  return u->host == "127.0.0.1" || u->host == "[::1]" || base::EqualFold(u->host, "localhost");
}

bool IsPlaybackURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "http" || u->hasUserinfo || u->host != "127.0.0.1" || u->hasQuery || u->hasFragment) {
    return false;
  }
  // At most five digits keep the sum below at 99999 or less, so it can't overflow.
  if (u->port.empty() || u->port.size() > 5 || u->port[0] == '0') return false;
  unsigned port = 0;
  for (char c : u->port) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return false;
  constexpr std::string_view kPrefix = "/play/";
  // The path must be exactly 6 + 64 = 70 characters long, which leaves no room for a further
  // segment.
  if (u->path.size() != kPrefix.size() + 64 || u->path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (std::size_t i = kPrefix.size(); i < u->path.size(); ++i) {
    if (!isLowerHex(u->path[i])) return false;
  }
  return true;
}

}  // namespace zelvane::metaprobe
