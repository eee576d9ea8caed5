/*
 * Keeps the process's single HostPlaces record behind a mutex and resolves the service user's uid
 * from it. Places hands out a reference to the live record, so the calls that change it belong at
 * startup, before other threads read it.
 */
#include "hostservice/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <mutex>
#include <vector>

#include "base/format.h"

namespace zelvane::hostservice {

namespace {
std::mutex placesMu;
HostPlaces* current() {
  static HostPlaces places;
  return &places;
}
}  // namespace

const HostPlaces& Places() {
  std::lock_guard<std::mutex> held(placesMu);
  return *current();
}

void SetPlacesForTesting(HostPlaces places) {
  std::lock_guard<std::mutex> held(placesMu);
  *current() = std::move(places);
}

void UseServiceManagerPlaces() {
  std::lock_guard<std::mutex> held(placesMu);
  HostPlaces& p = *current();
  if (const char* dirs = std::getenv("RUNTIME_DIRECTORY"); dirs && dirs[0] == '/') {
    std::string first(dirs);
    // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and the whole value
    // stays.
    first = first.substr(0, first.find(':'));
    p.runtimeDir = first;
  }
  p.serviceUID = ::geteuid();
}

base::Result<uid_t> serviceUID() {
  const HostPlaces& p = Places();
  if (p.serviceUID) return *p.serviceUID;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown account returns 0 with found left null, so both are tested.
  if (::getpwnam_r(p.serviceUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Errorf("background service: could not resolve the service identity");
  }
  return found->pw_uid;
}

}  // namespace zelvane::hostservice
